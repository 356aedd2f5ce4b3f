// The launcher program: keeps a copy of the command line, then lets the
// toolkit create one zarn_gui_app and run its start-up. GTK takes its own
// options (--name, --class, --display, ...) out of the command line while the
// toolkit starts; the copy still has them, so they end the launcher as
// unknown options. The help and the version are handled before the
// toolkit starts, so they need no display.
#include "launcher/launcher_app.h"

wxIMPLEMENT_APP_NO_MAIN(zarn_gui_app);

int main(int argc, char** argv) {
  launcher_command_line_without_display(argc, argv);
  launcher_keep_command_line(argc, argv);
  return wxEntry(argc, argv);
}
