// The launcher application: the toolkit's application object with the
// start-up routine (configuration directory, debug log, TLS, launcher.cfg,
// working paths, command line, splash image, splash window, updater lock,
// update thread), the program's frame base class, and the splash frame.
//
// Start-up runs once on the main thread before the event loop; afterwards
// the launcher window's timer drives everything (launcher/boot.h). Every
// start-up failure ends the process (status 1) instead of returning false.
#ifndef VANDREL_LAUNCHER_LAUNCHER_APP_H
#define VANDREL_LAUNCHER_LAUNCHER_APP_H

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/iconbndl.h>

#include "launcher/launcher_mw.h"

// The splash frame's style: clip children, all keys to the window, tool
// window; no caption, menu, buttons or resize border (0x440004).
#define LAUNCHER_FRAME_STYLE (wxCLIP_CHILDREN | wxWANTS_CHARS | wxFRAME_TOOL_WINDOW)

class zarn_gui_app : public wxApp {
 public:
  // The start-up sequence; returns true (failures end the process).
  virtual bool OnInit() override;
  // Logs the exit banner at level above 2; returns 0.
  virtual int OnExit() override;

  // Ignores SIGPIPE and starts TLS: 1 on success, 0 when TLS failed.
  static int zarn_gui_app_network_startup();
  // The icons for new frames, or null while no icon was added. The bundle
  // belongs to the application.
  static wxIconBundle* zarn_gui_app_get_frame_icon_bundle();
  // Adds an icon; frames created afterwards carry the bundle.
  static void zarn_gui_app_set_frame_icon(const wxIcon& icon);

  static wxIconBundle global_frame_icons;
  static bool global_frame_icons_built;
};

// Base of the program's top-level windows: the toolkit frame named
// "zarn frame " + title, with the application's icons when there are any.
class zarn_frame : public wxFrame {
 public:
  zarn_frame(wxWindow* parent, int id, const wxString& title, const wxPoint& pos,
             const wxSize& size, long style);
};

// The splash frame; its client window is a member, destroyed with it.
class launcher_frame : public zarn_frame {
 public:
  launcher_frame(const wxString& title, const wxPoint& pos, const wxSize& size);
  virtual ~launcher_frame();

  launcher_mw mw;
};

// Decodes the compiled-in splash PNG into splash_screen_bitmap.
void construct_all_images();

// Keeps a copy of the program's arguments as main() received them, before
// the toolkit removes its own; start-up reads the copy. Without one it reads
// the toolkit's arguments.
void launcher_keep_command_line(int argc, char** argv);
// -h / --help and --version need no display: when one of them comes before
// any unknown argument, the command line is handled here, before the
// toolkit starts (configuration directory, debug log and launcher.cfg
// first, then every argument in order, as start-up would), and the process
// ends with status 0 after printing the help (also logged) or the version
// to standard output. Returns only when neither is there.
void launcher_command_line_without_display(int argc, char** argv);

#endif
