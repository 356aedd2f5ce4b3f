// The launcher window: status lines, progress bar, keys, and the timer that
// drives the boot.
#include "launcher/launcher_mw.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

#include <wx/app.h>
#include <wx/stopwatch.h>
#include <wx/utils.h>

#include "client/debug_log.h"
#include "core/buffer.h"
#include "launcher/boot.h"
#include "launcher/launcher_config.h"
#include "launcher/launcher_state.h"
#include "os/file_ops.h"
#include "os/image_launch.h"
#include "update/destination_dir.h"
#include "update/update_run.h"
#include "update/update_server.h"

// Shows the splash with its status lines and progress bar, and feeds a 20 ms timer into
// launcher_timer_tick, which decides when to retry the lock, give up or boot. The update runs on a
// second thread that never touches the controls: it stores the percentage and posts an event, and
// the main thread redraws. The updater lock is taken on the main thread, passed on through
// global_lock_fd and released by the update thread, which then sets downloader_finished. That flag
// lets the timer boot and the B key start another run.
wxBEGIN_EVENT_TABLE(launcher_mw, zarn_embedded_window)
  EVT_TIMER(launcher_mw_timer_id, launcher_mw::OnTimer)
  EVT_TIMER(launcher_mw_progress_id, launcher_mw::progress_update_handler)
  EVT_KEY_DOWN(launcher_mw::KeyDownEvent)
wxEND_EVENT_TABLE()

namespace {

// How long the splash shows a failure before the launcher ends.
const int failure_shown_ms = 4000;

// 0 when the last update run gave up early (the list not fetched, the
// destination unusable): with no image at hand the splash says so.
std::atomic<int> update_run_reached_end{1};

// Set while show_failure() runs: only Q acts then (no new run, no options).
bool showing_failure = false;

// The update run's hooks (see update/update_run.h): the beta-test setting
// and the update thread's way to the window.
int beta_test_hook(void*) { return config_get_beta_test_enable(); }
// Runs on the update thread, so it may only use the window's posting method, not its controls.
void forward_progress_to_window(void* window, double percent) {
  if (window) static_cast<launcher_mw*>(window)->update_download_progress_bar(percent);
}

// The timer's actions on the real world.
class launcher_mw_timer_actions : public launcher_timer_actions {
 public:
  explicit launcher_mw_timer_actions(launcher_mw* window) : window_(window) {}
  void advance_animation(int ms) override { zarn_embedded_window::animation_update(ms); }
  int try_updater_lock() override { return zarn_try_get_file_lock(global_lock_filename); }
  void start_updater() override { window_->start_executable_updater_thread(); }
  std::string lock_file_problem() override {
    // Tests only whether the file opens and takes no lock. O_CREAT keeps a file that is merely
    // missing from counting as a problem, and O_CLOEXEC keeps the descriptor out of any program
    // started meanwhile.
    int fd = open(global_lock_filename, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      return "";
    }
    // errno still belongs to the failed open; a call placed in between could overwrite it.
    return zarn_update_lock_file_problem(global_lock_filename, errno);
  }
  void give_up_on_lock(const std::string& problem) override {
    // Stopped first because show_failure runs the event loop: another tick in there would enter
    // the state machine again.
    window_->update_timer.Stop();
    if (problem.empty())
      window_->show_failure("Another launcher is downloading updates right now.",
                            "Please try again when it has finished.");
    else
      window_->show_failure("The launcher cannot open its lock file (see the log).",
                            "ferrow_launcher_log.txt says why and what to do.");
    window_->GetParent()->Destroy();
    launcher_exit(0);
  }
  void boot() override {
    window_->update_timer.Stop();
    // With the real start function this returns only when no image was started, so what follows
    // merely picks the message and ends the process.
    launcher_boot_result result = launcher_boot(start_image);
    // An empty candidate list has two explanations: the update run gave up early, or it reached
    // its end and there is still nothing to start.
    if (result == boot_no_executables && !update_run_reached_end.load())
      // The list did not come: the network, or a server that answered
      // wrongly (the log says which).
      window_->show_failure("No game installed yet, and none came from the update server.",
                            "Check your network, or tell the game admin (see the log).");
    else if (result == boot_no_executables)
      window_->show_failure("Sorry, no game found - cannot start the game.",
                            "Start the launcher again to download it; if this goes on, tell the game admin.");
    else
      window_->show_failure("Sorry, no game image could be started.",
                            "If this goes on, please tell the game admin (see ferrow_launcher_log.txt).");
    if (result == boot_no_executables) window_->GetParent()->Destroy();
    launcher_exit(0);
  }

 private:
  static void start_image(const char* path, int descriptor, const char* const argv[]) {
    // Descriptor 0 is valid, so the test is not for a positive number. A descriptor means the
    // image was checked and that opened file must run; path then only names it.
    if (descriptor >= 0)
      zarn_boot_exec_descriptor(descriptor, path, argv);
    else
      zarn_boot_exec(path, argv);
  }
  launcher_mw* window_;
};

wxString ascii_text(const Buffer& text) { return wxString::FromAscii(text.text()); }

}  // namespace

launcher_mw::launcher_mw(wxWindow* parent, int id, const wxString& label, const wxPoint& pos,
                         const wxSize& size, long style)
    : zarn_embedded_window(parent, id, label, pos, size, style),
      keyboard_mode(0),
      update_timer(this, launcher_mw_timer_id),
      timer_elapsed_ms(0),
      config_dir_line(nullptr),
      info_line(nullptr),
      status_line(nullptr),
      progress_bar(nullptr) {
  // The style keeps the control's size when SetLabel changes its text; otherwise each new message
  // would resize the line.
  config_dir_line = new wxStaticText(this, -1, label, wxDefaultPosition, wxDefaultSize,
                                     wxST_NO_AUTORESIZE, wxStaticTextNameStr);
  info_line = new wxStaticText(this, -1, label, wxDefaultPosition, wxDefaultSize,
                               wxST_NO_AUTORESIZE, wxStaticTextNameStr);
  status_line = new wxStaticText(this, -1, label, wxDefaultPosition, wxDefaultSize,
                                 wxST_NO_AUTORESIZE, wxStaticTextNameStr);
  SetBackgroundColour(*wxBLACK);

  progress_bar = new zarn_progress_bar(this, -1, wxT("Downloader progress bar"));
  progress_bar->set_bg_color(32, 32, 32);
  progress_bar->set_fg_color(128, 128, 128);
  progress_bar->SetSize(10, 280, 460, 10);
  progress_bar->Show();

  // Three lines of 15 pixels start at 230, 245 and 260 and end at 275, which leaves 5 pixels above
  // the bar at 280.
  config_dir_line->Move(10, 230);
  config_dir_line->SetSize(460, 15);
  info_line->Move(10, 245);
  info_line->SetSize(460, 15);
  status_line->Move(10, 260);
  status_line->SetSize(460, 15);

  keyboard_mode = 0;
  // Set once all the controls exist and before the timer starts, because a tick that finds it
  // unset only logs.
  mw_constructor_finished = 1;
  timer_elapsed_ms = 0;
  update_timer.Start(20, wxTIMER_CONTINUOUS);
  SetFocus();
}

launcher_mw::~launcher_mw() { update_timer.Stop(); }

// Rebuilds all three lines from the current state, so callers change the state first and then call
// this. Main thread only.
void launcher_mw::display_keyboard_handler_message() {
  config_dir_line->SetForegroundColour(*wxWHITE);
  info_line->SetForegroundColour(*wxWHITE);
  status_line->SetForegroundColour(*wxWHITE);
  // Read once, so that the three lines agree with each other.
  int beta = config_get_beta_test_enable();

  Buffer text;
  if (beta) {
    text.append("Config Dir: ");
    text.append(zarn_client_get_config_directory_path());
  }
  // Outside beta mode the text is still empty, which clears a path shown earlier.
  config_dir_line->SetLabel(ascii_text(text));

  if (keyboard_mode) {
    text.clear();
    text.append("Launcher Version: ");
    text.append(config_get_launcher_version());
    if (beta) text.append(" - beta test mode enabled");
    info_line->SetLabel(ascii_text(text));
    text.clear();
    text.append(beta ? "Press 'escape' to continue, 'b' to leave BETA TEST mode."
                     : "Press 'escape' to continue, 'b' to enter BETA TEST mode.");
    status_line->SetLabel(ascii_text(text));
  } else {
    text.clear();
    text.append(beta ? "(beta test mode - press 'escape' for options)"
                     : "(press 'escape' for options)");
    info_line->SetLabel(ascii_text(text));
    text.clear();
    // Relaxed order is enough: the number is only displayed, and no other data is read on the
    // strength of it.
    double percent = progress_bar->progress_percent.load(std::memory_order_relaxed);
    if (percent > 0) {
      char line[100];
      // A value of 37.46 shows as "Downloading - 37.5%". At 0 the line says that updates are being
      // checked, provided a thread was started.
      snprintf(line, sizeof line, "Downloading - %.1f%%", percent);
      text.append(line);
    } else if (download_thread_started) {
      text.append("Checking for updates...");
    }
    status_line->SetLabel(ascii_text(text));
  }
}

void launcher_mw::KeyDownEvent(wxKeyEvent& event) {
  if (showing_failure && event.GetKeyCode() != 'Q') {
    event.Skip();
    return;
  }
  switch (event.GetKeyCode()) {
    // Key-down events carry the upper-case letter whatever the shift state, so 'Q' and 'B' match
    // the plain keys too. This case has no break because launcher_exit ends the process.
    case 'Q':
      launcher_exit(0);
    case 'B':
      toggle_beta_mode();
      break;
    case WXK_ESCAPE:
      toggle_keyboard_mode();
      break;
    default:
      break;
  }
  event.Skip();
}

void launcher_mw::toggle_keyboard_mode() {
  // Non-zero holds the boot back while the options are shown; going back to 0 lets a later tick
  // boot.
  keyboard_mode = !keyboard_mode;
  display_keyboard_handler_message();
}

void launcher_mw::toggle_beta_mode() {
  config_set_beta_test_enable(!config_get_beta_test_enable());
  display_keyboard_handler_message();
  // While a run is in progress, only the setting changes. After a finished run, a new one is
  // started under the new setting, which needs the lock again because the thread released it.
  if (!downloader_finished.load(std::memory_order_acquire)) return;
  int fd = zarn_try_get_file_lock(global_lock_filename);
  global_lock_fd.store(fd);
  if (fd < 0) return;
  if (zarn_client_debug_log_level > 1) {
    zarn_client_debug_log_function("OnTimer(), late start of updater thread.\n");
  }
  start_executable_updater_thread();
}

void launcher_mw::OnTimer(wxTimerEvent& event) {
  launcher_mw_timer_actions actions(this);
  launcher_timer_tick(actions, &timer_elapsed_ms, keyboard_mode);
}

void launcher_mw::progress_update_handler(wxTimerEvent& event) {
  progress_bar->display();
  display_keyboard_handler_message();
}

void launcher_mw::update_download_progress_bar(double percent) {
  // Only stores the number; painting is left to the main thread.
  progress_bar->set_progress_percent_nodisplay(percent);
  wxTimerEvent event(update_timer);
  // The event is built from update_timer and would carry its id, landing in OnTimer as an extra
  // tick. The other id sends it to progress_update_handler.
  event.SetId(launcher_mw_progress_id);
  event.SetEventObject(this);
  // Queues a copy of the event for the main thread, so the local one may go out of scope.
  AddPendingEvent(event);
}

void launcher_mw::show_failure(const char* first, const char* second) {
  // Never reset, as the callers end the process afterwards.
  showing_failure = true;
  keyboard_mode = 0;
  info_line->SetForegroundColour(*wxWHITE);
  status_line->SetForegroundColour(*wxWHITE);
  info_line->SetLabel(wxString::FromAscii(first));
  status_line->SetLabel(wxString::FromAscii(second));
  GetParent()->Refresh();
  // Paints at once, so the message is visible before the wait starts.
  GetParent()->Update();
  wxStopWatch shown;
  while (shown.Time() < failure_shown_ms) {
    // Handles events during the wait, so Q and repainting still work. The argument true makes a
    // nested call return quietly. With 20 ms of sleep per round, 4000 ms takes about 200 rounds at
    // most.
    wxTheApp->Yield(true);
    wxMilliSleep(20);
  }
}

void launcher_mw::start_executable_updater_thread() {
  // Cleared before the thread exists: done afterwards, it could wipe out the 1 of a run that
  // finished quickly, and the boot would wait forever.
  downloader_finished.store(0, std::memory_order_release);
  if (!zarn_thread_create("executable updater", executable_updater_thread, this)) {
    if (zarn_client_debug_log_level > 0) {
      zarn_client_debug_log_function("Launcher failed to spawn download thread, aborting.\n");
    }
    launcher_exit(1);
  }
  // Set before the redraw, which needs it to show "Checking for updates...".
  download_thread_started = true;
  display_keyboard_handler_message();
}

void launcher_mw::resize(int back_buffer_replaced) { repaint(); }

void launcher_mw::repaint_dc(zarn_bitmap& back_buffer) {
  if (splash_screen_bitmap) back_buffer.DrawBitmapUseAlpha(*splash_screen_bitmap, 0, 0);
}

int executable_updater_thread(void* window) {
  Buffer temporary;
  temporary.append(zarn_client_get_config_directory_path());
  temporary.append("/executables/download.tmp");
  // Lives on this thread's stack, which suffices because the run uses it within the call below.
  executable_update_hooks hooks = {beta_test_hook, forward_progress_to_window, window};
  // Stored before downloader_finished is set, so a boot that sees the flag also sees this run's
  // result.
  update_run_reached_end.store(run_executable_updater(&hooks, zarn_update_server_host(),
                                                     zarn_update_server_root_path, zarn_update_server_list_name,
                                                     manifest_file_name, executable_dest_dir, temporary));
  // The lock goes before the flag: once the main thread sees the run
  // finished it may take the lock again for a new run (the B key), and a
  // release after that would drop the new lock, which belongs to the same
  // process, and close a descriptor that is no longer ours.
  zarn_release_file_lock(global_lock_fd.load());
  // The release pairs with the acquire loads in the tick and in toggle_beta_mode: whoever reads 1
  // also sees what the run wrote.
  downloader_finished.store(1, std::memory_order_release);
  return 0;
}
