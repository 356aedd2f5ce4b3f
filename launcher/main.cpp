// The launcher program: the toolkit's entry creates one zarn_gui_app and
// runs its start-up.
#include "launcher/launcher_app.h"

wxIMPLEMENT_APP(zarn_gui_app);
