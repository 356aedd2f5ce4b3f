// Process-wide state of the launcher application: the working paths built at
// start-up, the flags shared between the main thread and the update thread,
// the display size, the splash bitmap and the boot's lists.
//
// Ownership and threads: everything here lives for the whole process and is
// never freed before exit. The path Buffers are written once during start-up
// and only read afterwards (also by the update thread). global_lock_fd and
// downloader_finished cross threads as atomic values: downloader_finished is
// published by the update thread with release ordering and read by the timer
// with acquire ordering, so the boot sees the finished files. Everything else
// belongs to the main thread.
#ifndef VANDREL_LAUNCHER_LAUNCHER_STATE_H
#define VANDREL_LAUNCHER_LAUNCHER_STATE_H

#include <atomic>

#include "core/buffer.h"
#include "core/pointer_array.h"
#include "update/manifest.h"

class zarn_bitmap;

// configuration directory + "/executables/update_manifest.lst"
extern Buffer manifest_file_name;
// configuration directory + "/executables"
extern Buffer executable_dest_dir;
// configuration directory + "/bootname.txt"
extern Buffer crash_detect_filename;
// configuration directory + "/executables/lock.tmp"
extern Buffer global_lock_filename;

// Descriptor of the held updater lock; negative while it is not held. The
// update thread releases the lock at its end but leaves the number here.
extern std::atomic<int> global_lock_fd;
// 0 while an update run may still be going; 1 once the run has ended.
extern std::atomic<int> downloader_finished;
// 1 once an update thread has been created (main thread only).
extern bool download_thread_started;
// Usable size of the display that shows the splash window.
extern int global_display_xsize;
extern int global_display_ysize;
// The decoded splash image, drawn by the launcher window; owned here.
extern zarn_bitmap* splash_screen_bitmap;
// 1 at the end of the launcher window's constructor; the timer ignores ticks
// until then.
extern int mw_constructor_finished;
// The boot's candidates, newest first: names owned by the entries of
// local_file_manifest_list, valid while that manifest is loaded.
extern PointerArray<const char> executable_name_list;
// The local manifest as loaded by the boot.
extern quv_file_manifest local_file_manifest_list;

// Ends the process at once with the given status: flushes every C output
// stream and leaves without running exit handlers or static destructors, so
// that an update thread still at work never meets destroyed globals.
[[noreturn]] void launcher_exit(int status);

#endif
