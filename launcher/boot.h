// The launcher's main-thread state machine (one tick of the window's 20 ms
// timer) and the boot: choosing the game image and replacing the launcher's
// process with it.
//
// A tick advances the animation clock, retries the updater lock while
// another launcher holds it (giving up after about three seconds, saying
// why: that launcher, or a lock file that cannot be opened), and boots
// once the update thread has finished, at least one second has passed and the
// options display is off. The boot takes the executables of the local
// manifest newest name first (beta builds only in beta-test mode), skips the
// image named by the crash-detect file while another candidate exists, skips
// an image whose size differs from its manifest record (unless the
// manifest's journal names it: its record is unknown), writes each
// candidate's name there just before starting it, and falls back to older
// images when a start fails. With a trusted update key set, an image is
// started only when the signed list kept beside the manifest (checked with
// the key again) names it and the bytes read from the opened file have the
// listed SHA-256; that opened file is what runs. A mismatch drops the
// image's record from the manifest file, so the next update fetches it.
//
// Everything here runs on the main thread.
#ifndef VANDREL_LAUNCHER_BOOT_H
#define VANDREL_LAUNCHER_BOOT_H

#include <string>

// Where a tick left the state machine.
enum launcher_timer_state {
  timer_not_ready,         // the window's constructor has not finished; tick only logged
  timer_waiting_for_lock,  // another launcher holds the updater lock; keep waiting
  timer_late_start,        // the lock was just taken: the update thread was started
  timer_lock_given_up,     // about 3 s without the lock: message logged, gave up
  timer_updating,          // lock held, the update run has not finished
  timer_held_back,         // finished, but under 1001 ms or the options display is on
  timer_booting            // the boot was run
};

// The actions of a tick on the world outside the state machine. The
// launcher window supplies the real ones; tests supply fakes.
class launcher_timer_actions {
 public:
  virtual ~launcher_timer_actions() {}
  // Advances the animation clock of every embedded window.
  virtual void advance_animation(int ms) = 0;
  // Tries the updater lock: its descriptor, or a negative value.
  virtual int try_updater_lock() = 0;
  // Starts the update thread (ends the process with status 1 on failure).
  virtual void start_updater() = 0;
  // "" when the lock file opens (another launcher holds the lock); else
  // why it cannot be opened and what to do, as one line.
  virtual std::string lock_file_problem() = 0;
  // No lock within about 3 s: another launcher kept it (problem "") or the
  // lock file cannot be opened (problem, from lock_file_problem): destroy
  // the window and end with 0.
  virtual void give_up_on_lock(const std::string& problem) = 0;
  // Boots; the real one never returns.
  virtual void boot() = 0;
};

// One tick: reads mw_constructor_finished, global_lock_fd (and stores a
// newly taken lock there) and downloader_finished (acquire), adds 20 to
// *elapsed_ms, and calls the actions of the state it reaches.
launcher_timer_state launcher_timer_tick(launcher_timer_actions& actions, int* elapsed_ms,
                                         int keyboard_mode);

// Reverse byte order: strcmp(second, first).
int executable_filename_cmp(const void* first, const void* second);

// Fills executable_name_list from the local manifest (manifest_file_name):
// entries whose file is gone from executable_dest_dir are dropped, beta names
// are kept only in beta-test mode, and the names run from the greatest in
// byte order to the smallest.
void generate_sorted_executable_list();

// 1 when a manifest name can be started from the executables directory: not
// empty, and no component of it is "..".
int boot_name_is_safe(const char* name);

// Starts an image: returns only when the start failed (the real one is
// zarn_boot_exec, or zarn_boot_exec_descriptor when descriptor is not -1).
// descriptor: -1 without a trusted update key (path is run); else the image
// as checked, which is what must run: a sealed copy in memory of an image up
// to 256 MiB (the copy was hashed), else the image's file as opened and
// hashed. With a descriptor, VANDREL_IMAGE_PATH in the environment names
// path for the image. argv holds the name, "-l",
// the version and a null.
typedef void (*launcher_exec_function)(const char* path, int descriptor, const char* const argv[]);

enum launcher_boot_result {
  boot_no_executables,  // nothing to start: the caller destroys the window and ends with 0
  boot_all_failed       // every candidate failed or was skipped: the caller ends with 0
};

// The boot: candidate list, crash-detect file, one start after another in
// list order. Returns only when no image was started (with the real exec).
launcher_boot_result launcher_boot(launcher_exec_function exec);

#endif
