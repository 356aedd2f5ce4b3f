// Process-wide state of the launcher application.
#include "launcher/launcher_state.h"

#include <stdio.h>
#include <unistd.h>

// Defines the launcher's shared paths, flags and lists with start values that mean no lock held
// and no run finished, and an exit that flushes C streams itself because _exit doesn't.
Buffer manifest_file_name;
Buffer executable_dest_dir;
Buffer crash_detect_filename;
Buffer global_lock_filename;
std::atomic<int> global_lock_fd(-1);
std::atomic<int> downloader_finished(0);
bool download_thread_started = false;
int global_display_xsize = 0;
int global_display_ysize = 0;
zarn_bitmap* splash_screen_bitmap = nullptr;
int mw_constructor_finished = 0;
PointerArray<const char> executable_name_list;
quv_file_manifest local_file_manifest_list;

void launcher_exit(int status) {
  fflush(nullptr);
  _exit(status);
}
