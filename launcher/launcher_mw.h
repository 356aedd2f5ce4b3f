// launcher_mw: the launcher's only window, the client of the splash frame.
// It draws the splash image, shows three status lines and the download
// progress bar over the image's lower part, owns the 20 ms timer that drives
// the boot (launcher/boot.h), receives the update thread's progress as posted
// events, and handles the keys Escape (options display, holds the boot),
// B (beta-test mode) and Q (quit).
//
// Threads: everything runs on the main thread except
// update_download_progress_bar, which the update thread calls: it stores one
// number and posts an event; the main thread draws.
#ifndef VANDREL_LAUNCHER_LAUNCHER_MW_H
#define VANDREL_LAUNCHER_LAUNCHER_MW_H

#include <wx/event.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include "gfx/embedded_window.h"

// Timer ids of the window's event table.
enum {
  launcher_mw_timer_id = 1,     // the 20 ms timer
  launcher_mw_progress_id = 2   // progress posted by the update thread
};

class launcher_mw : public zarn_embedded_window {
 public:
  // Builds the status lines and the progress bar at their places, starts the
  // 20 ms timer, takes the keyboard focus and sets mw_constructor_finished.
  launcher_mw(wxWindow* parent, int id, const wxString& label, const wxPoint& pos,
              const wxSize& size, long style);
  virtual ~launcher_mw();

  // Sets the colours and texts of the three status lines from the current
  // modes and the stored progress.
  void display_keyboard_handler_message();
  // Key handler: Q ends the process with 0, B toggles beta-test mode, Escape
  // toggles the options display; every key but Q is then skipped.
  void KeyDownEvent(wxKeyEvent& event);
  // Flips and saves beta-test mode; after a finished run, takes the updater
  // lock again and starts a new run.
  void toggle_beta_mode();
  // Flips the options display.
  void toggle_keyboard_mode();
  // One tick of the 20 ms timer (launcher_timer_tick).
  void OnTimer(wxTimerEvent& event);
  // Main thread: draws the stored progress and refreshes the status text.
  void progress_update_handler(wxTimerEvent& event);
  // Update thread: stores the percentage and posts an event with id 2.
  void update_download_progress_bar(double percent);
  // A failure the player must see before the launcher ends: first and
  // second on the two lower status lines, shown for four seconds while
  // the window keeps painting (Q still ends at once); then returns.
  void show_failure(const char* first, const char* second);
  // Sets downloader_finished to 0 and starts the detached update thread;
  // ends the process with status 1 when the thread cannot be created.
  void start_executable_updater_thread();

  virtual void resize(int back_buffer_replaced) override;
  // Draws the splash image with its alpha at (0, 0).
  virtual void repaint_dc(zarn_bitmap& back_buffer) override;

  int keyboard_mode;               // 1 while the options display is shown
  wxTimer update_timer;            // id 1, 20 ms, repeating
  int timer_elapsed_ms;            // milliseconds counted by the ticks
  wxStaticText* config_dir_line;   // first status line (child window)
  wxStaticText* info_line;         // second status line (child window)
  wxStaticText* status_line;       // third status line (child window)
  zarn_progress_bar* progress_bar;  // download progress bar (child window)

 private:
  wxDECLARE_EVENT_TABLE();
};

// The update thread's body: one update run with the launcher's fixed values,
// then the hand-over to the main thread. Its argument is the launcher_mw.
int executable_updater_thread(void* window);

#endif
