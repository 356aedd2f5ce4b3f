// Sleep, thread blocker and the program run lock.
#include "os/thread_blocker.h"

#include <time.h>

#include "client/debug_log.h"
#include "os/file_ops.h"

namespace {

const int kModuleThreads = 7;

int local_run_lock_fd = -1;             // descriptor of the held run lock
unsigned char run_lock_free = 1;        // set while no run lock is held

}  // namespace

void zarn_sleep_ms(int ms) {
  if (ms <= 0) return;
  struct timespec duration;
  duration.tv_sec = ms / 1000;
  // The remainder is at most 999, so tv_nsec stays below the full second that nanosleep refuses:
  // 2500 ms becomes 2 s and 500000000 ns.
  duration.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  nanosleep(&duration, nullptr);
}

zarn_thread_blocker::zarn_thread_blocker() : unblock_count(0) {
  pthread_mutex_init(&mutex, nullptr);
  pthread_cond_init(&condition, nullptr);
}

zarn_thread_blocker::~zarn_thread_blocker() {
  if (unblock_count != 0) {
    library_code_notify("Error in ~zarn_thread_blocker(), unblock counter was nonzero on destruct?",
                        ZARN_NOTIFY_FAILED, kModuleThreads);
    return;
  }
  pthread_cond_destroy(&condition);
  pthread_mutex_destroy(&mutex);
}

void zarn_thread_blocker::unblock_thread() {
  pthread_mutex_lock(&mutex);
  // Signalling before the count rises loses nothing: the mutex is held across both steps, and a
  // woken waiter cannot recheck the count until it is released.
  pthread_cond_signal(&condition);
  unblock_count++;
  pthread_mutex_unlock(&mutex);
}

void zarn_thread_blocker::block_wait() {
  // The count decides, not the signal: a release made earlier skips the loop, and a spurious
  // wake-up, or a release that another thread consumed first, sends the waiter back to sleep.
  pthread_mutex_lock(&mutex);
  while (unblock_count <= 0) pthread_cond_wait(&condition, &mutex);
  unblock_count--;
  pthread_mutex_unlock(&mutex);
}

int zarn_get_program_run_lock(const char* path) {
  run_lock_free = 0;
  local_run_lock_fd = zarn_try_get_file_lock(path);
  if (local_run_lock_fd == -1) {
    run_lock_free = 1;
    return 0;
  }
  return 1;
}

void zarn_release_program_run_lock() {
  if (run_lock_free || local_run_lock_fd < 0) return;
  zarn_release_file_lock(local_run_lock_fd);
  local_run_lock_fd = -1;
  run_lock_free = 1;
}
