// The launcher application object, its start-up and the splash frame.
#include "launcher/launcher_app.h"

#include <signal.h>
#include <stdio.h>

#include <string>
#include <vector>

#include <wx/display.h>
#include <wx/image.h>
#include <wx/mstream.h>

#include "client/debug_log.h"
#include "core/buffer.h"
#include "core/words.h"
#include "gfx/bitmap.h"
#include "gfx/utf8_print.h"
#include "launcher/launcher_config.h"
#include "launcher/launcher_state.h"
#include "net/ssl_context.h"
#include "os/file_ops.h"
#include "resources/splash_image.h"
#include "update/update_run.h"
#include "vandrel_settings.h"

// Brings the launcher from its raw arguments to a visible splash with an update under way. The
// arguments are kept as strings before the toolkit starts; OnInit then names the log, loads the
// settings, fills the shared paths, applies the arguments in order and builds the frame. The
// frame's client window starts its own timer while it is constructed, so start-up can return
// without the updater lock and leave the retries to that timer. A help or version request takes a
// shorter path that needs no display but runs the same argument handler.
wxIconBundle zarn_gui_app::global_frame_icons;
// Turns true with the first added icon. Until then the getter returns null, so new frames skip
// SetIcons instead of receiving an empty bundle.
bool zarn_gui_app::global_frame_icons_built = false;

namespace {

// The arguments as main() received them (launcher_keep_command_line).
std::vector<std::string> original_arguments;

void log_help(const char* program) {
  if (zarn_client_debug_log_level > 0) zarn_client_debug_log_function("Syntax:\n");
  if (zarn_client_debug_log_level > 0) zarn_client_debug_log_function("%s [-h] [-b] [-u] [-v]\n", program);
  if (zarn_client_debug_log_level > 0) zarn_client_debug_log_function("\n");
  if (zarn_client_debug_log_level > 0) zarn_client_debug_log_function("Options are:\n");
  if (zarn_client_debug_log_level > 0) zarn_client_debug_log_function("  -h   - this help screen\n");
  if (zarn_client_debug_log_level > 0) zarn_client_debug_log_function("  -b   - switch to beta test mode\n");
  if (zarn_client_debug_log_level > 0) zarn_client_debug_log_function("  -u   - switch out of beta test mode\n");
  if (zarn_client_debug_log_level > 0) zarn_client_debug_log_function("  -v   - more verbose debug printing\n");
  if (zarn_client_debug_log_level > 0) zarn_client_debug_log_function("\n");
}

// The help on standard output too, for a player at a terminal (the log
// keeps the lines above), with --version.
void print_help(const char* program) {
  printf("Syntax:\n%s [-h] [-b] [-u] [-v] [--version]\n\nOptions are:\n"
         "  -h   - this help screen\n  -b   - switch to beta test mode\n"
         "  -u   - switch out of beta test mode\n  -v   - more verbose debug printing\n"
         "  --version - show the version\n\n"
         "The debug log is ferrow_launcher_log.txt in the configuration directory.\n",
         program);
}

// One command-line argument after the program name; takes effect at once.
void handle_argument(const char* arg, const char* program) {
  // The second string lists the accepted spellings, separated by spaces.
  if (multiword_wordcmp(arg, "-h --help")) {
    log_help(program);
    print_help(program);
    launcher_exit(0);
  } else if (multiword_wordcmp(arg, "--version")) {
    printf("%s %s\n", VANDREL_PACKAGE_NAME, VANDREL_VERSION);
    launcher_exit(0);
  } else if (multiword_wordcmp(arg, "-b --beta")) {
    if (zarn_client_debug_log_level > 0) zarn_client_debug_log_function("Forcing beta test mode.\n");
    // The setter saves launcher.cfg when the value changes, so the option outlasts this run. With
    // 0 stored, "-b -u" saves 1 and then 0, while a lone "-u" writes nothing.
    config_set_beta_test_enable(1);
  } else if (multiword_wordcmp(arg, "-u --unbeta")) {
    if (zarn_client_debug_log_level > 0) {
      zarn_client_debug_log_function("Forcing non-beta test mode.\n");
    }
    config_set_beta_test_enable(0);
  } else if (multiword_wordcmp(arg, "-v --verbose")) {
    if (zarn_client_debug_log_level > 0) {
      zarn_client_debug_log_function("Setting verbose printing mode.\n");
    }
    downloader_verbose_level = 1;
  } else {
    if (zarn_client_debug_log_level > 0) {
      zarn_client_debug_log_function(
          "Sorry, unknown command line option '%s'.  Use '-h' for a list.\n", arg);
    }
    // Arguments before the unknown one have already acted: "-b --foo" ends with status 1 but
    // leaves beta mode saved.
    launcher_exit(1);
  }
}

// A display size below 1 is bogus: logged and replaced by the fallback.
int usable_display_size(int size, const char* axis, int fallback) {
  if (size >= 1) return size;
  if (zarn_client_debug_log_level > 0) {
    zarn_client_debug_log_function(
        "Error in OnInit(), got bogus screen/display %s of %d.  Setting to %d.\n", axis, size,
        fallback);
  }
  return fallback;
}

// Start-up's first two steps: the configuration directory (its failure
// ends the process with status 1) and the debug log's file name.
void set_up_config_directory_and_log() {
  if (!zarn_client_set_up_config_directory("Vandrel")) {
    // Goes to standard output because the log has no file name yet; its file would lie in the very
    // directory that could not be had.
    puts("Boot failed, unable to get at system config directory.");
    launcher_exit(1);
  }
  Buffer log_name;
  log_name.append(zarn_client_get_config_directory_path());
  log_name.append("/ferrow_launcher_log.txt");
  zarn_client_set_debug_logfile_name(log_name);
}

// config directory + suffix, into an empty Buffer.
void build_path(Buffer& path, const char* suffix) {
  // Without the clear, a Buffer that already holds a path would get the new one appended to it.
  path.clear();
  path.append(zarn_client_get_config_directory_path());
  path.append(suffix);
}

}  // namespace

// The order matters: the directory comes first because the log, the settings and the paths are
// built on it, and the settings are loaded before the arguments so that -b and -u override the
// stored value.
bool zarn_gui_app::OnInit() {
  set_up_config_directory_and_log();
  if (zarn_client_debug_log_level > 2) {
    zarn_client_debug_log_function(
        "--------------------------- LAUNCHER START --------------------------\n");
  }
  zarn_gui_app_network_startup();
  load_system_config();

  // The update thread and the boot use these paths, so they are filled before the window, its
  // timer or the thread exists. A configuration directory of /c gives
  // /c/executables/update_manifest.lst, /c/executables and /c/bootname.txt.
  build_path(manifest_file_name, "/executables/update_manifest.lst");
  build_path(executable_dest_dir, "/executables");
  build_path(crash_detect_filename, "/bootname.txt");

  Buffer program;
  // An empty copy means launcher_keep_command_line was not called or had nothing to keep; the loop
  // then reads the toolkit's argc and argv.
  int count = original_arguments.empty() ? argc : static_cast<int>(original_arguments.size());
  for (int i = 0; i < count; i++) {
    Buffer arg;
    if (original_arguments.empty()) {
      wx_utf8_buffer_print(argv[i], arg);
    } else {
      // Converted as the toolkit converts its own arguments.
      wx_utf8_buffer_print(wxString(wxSafeConvertMB2WX(original_arguments[i].c_str())), arg);
    }
    if (i == 0) {
      program.append(arg);
      if (zarn_client_debug_log_level > 0) {
        zarn_client_debug_log_function("Executable name '%s'.\n", arg.text());
      }
    } else {
      handle_argument(arg, program);
    }
  }

  // Has to come before the frame: the window's repaint draws no splash while splash_screen_bitmap
  // is null.
  construct_all_images();

  // The name shown to players (VANDREL_DISPLAY_NAME) is the window's title.
  launcher_frame* frame = new launcher_frame(wxString::FromUTF8(VANDREL_DISPLAY_NAME),
                                             wxDefaultPosition, wxSize(480, 300));
  int index = wxDisplay::GetFromWindow(frame);
  // A frame that lies on no display gives wxNOT_FOUND, which cannot be used as an index; display 0
  // stands in.
  wxDisplay display(index == wxNOT_FOUND ? 0u : static_cast<unsigned>(index));
  wxRect area = display.GetClientArea();
  global_display_xsize = usable_display_size(area.GetWidth(), "xsize", 640);
  global_display_ysize = usable_display_size(area.GetHeight(), "ysize", 480);
  if (zarn_client_debug_log_level > 1) {
    zarn_client_debug_log_function("OnInit(), got screen/display size of %d, %d.\n",
                                   global_display_xsize, global_display_ysize);
  }
  // Centres the 480 by 300 frame: a 1920 by 1080 area gives (720, 390), the 640 by 480 fallback
  // gives (80, 90).
  frame->Move((global_display_xsize - 480) / 2, (global_display_ysize - 300) / 2);
  frame->Show(true);
  SetTopWindow(frame);

  build_path(global_lock_filename, "/executables/lock.tmp");
  // Comes before the lock attempt because the lock file lies in the executables directory, which
  // may not exist on a first start. Mode 0700 gives access to the owner alone.
  zarn_recursive_mkdir(global_lock_filename, 0700, nullptr);
  global_lock_fd.store(zarn_try_get_file_lock(global_lock_filename));
  if (global_lock_fd.load() < 0) {
    if (zarn_client_debug_log_level > 1) {
      zarn_client_debug_log_function("OnInit(), unable to get updater file lock.\n");
    }
    // Still true without the lock: false would make the toolkit end the program, whereas the
    // window's timer is already running and tries again.
    return true;
  }
  // Reached only with the lock held. The thread takes over its release and gives it up when the
  // run ends.
  frame->mw.start_executable_updater_thread();
  return true;
}

int zarn_gui_app::OnExit() {
  if (zarn_client_debug_log_level > 2) {
    zarn_client_debug_log_function(
        "--------------------------- LAUNCHER EXIT --------------------------\n");
  }
  return 0;
}

int zarn_gui_app::zarn_gui_app_network_startup() {
  // By default, writing to a connection the peer has closed raises SIGPIPE and kills the process;
  // when ignored, the write fails with an error instead.
  signal(SIGPIPE, SIG_IGN);
  if (zarn_ssl_startup()) return 1;
  if (zarn_client_debug_log_level > 0) {
    zarn_client_debug_log_function("Boot failed, SSL startup is broken.\n");
  }
  return 0;
}

wxIconBundle* zarn_gui_app::zarn_gui_app_get_frame_icon_bundle() {
  return global_frame_icons_built ? &global_frame_icons : nullptr;
}

void zarn_gui_app::zarn_gui_app_set_frame_icon(const wxIcon& icon) {
  // The toolkit's bundle keeps one icon per size, so an icon of a size already present replaces
  // the older one.
  global_frame_icons.AddIcon(icon);
  global_frame_icons_built = true;
}

zarn_frame::zarn_frame(wxWindow* parent, int id, const wxString& title, const wxPoint& pos,
                       const wxSize& size, long style)
    : wxFrame(parent, id, title, pos, size, style, title) {
  // The base constructor was given the bare title as the window name; this replaces it with the
  // prefixed one.
  SetName(wxT("zarn frame ") + title);
  wxIconBundle* icons = zarn_gui_app::zarn_gui_app_get_frame_icon_bundle();
  if (icons) SetIcons(*icons);
}

launcher_frame::launcher_frame(const wxString& title, const wxPoint& pos, const wxSize& size)
    : zarn_frame(nullptr, -1, title, pos, size, LAUNCHER_FRAME_STYLE),
      mw(this, -1, title, pos, size, wxBORDER_NONE) {}

// The member mw is destroyed before the wxFrame base and takes itself off the parent's child list,
// so the base does not try to delete it as a child.
launcher_frame::~launcher_frame() {}

void launcher_command_line_without_display(int argc, char** argv) {
  int found = 0;
  for (int i = 1; i < argc && !found; i++) {
    // This first pass only looks and changes nothing. It stops at the first help or version
    // argument, since handling that one ends the process before later arguments count. "-b
    // --version" is accepted here, while "--foo --help" returns at --foo.
    if (multiword_wordcmp(argv[i], "-h --help --version"))
      found = 1;
    else if (!multiword_wordcmp(argv[i], "-b --beta -u --unbeta -v --verbose"))
      return;  // an unknown argument first: start-up reports it
  }
  if (!found) return;
  // Start-up's first steps, as OnInit takes them, then the arguments in
  // order; the help or the version ends the process.
  set_up_config_directory_and_log();
  load_system_config();
  if (zarn_client_debug_log_level > 0) zarn_client_debug_log_function("Executable name '%s'.\n", argv[0]);
  // Acts on the arguments before the help or version too, so "-b --version" saves beta mode before
  // it prints.
  for (int i = 1; i < argc; i++) handle_argument(argv[i], argv[0]);
}

void launcher_keep_command_line(int argc, char** argv) {
  original_arguments.clear();
  // Copies the strings, so later changes to argv do not reach them. A null entry ends the copy
  // even when argc is larger.
  for (int i = 0; i < argc && argv[i]; i++) original_arguments.push_back(argv[i]);
}

void construct_all_images() {
  // The PNG handler must be registered before the image is decoded below. The toolkit owns it from
  // here on and deletes it at shutdown.
  wxImage::AddHandler(new wxPNGHandler);
  // The stream reads the compiled-in bytes in place, without copying them.
  wxMemoryInputStream stream(vandrel_splash_png, vandrel_splash_png_size);
  wxImage image(stream, wxBITMAP_TYPE_PNG, -1);
  splash_screen_bitmap = new zarn_bitmap(image);
}
