// Small operating-system services: a millisecond sleep, a counting wake-up
// object with which one thread parks until another releases it, and a
// process-wide program run lock (one running instance per lock file).
#ifndef VANDREL_OS_THREAD_BLOCKER_H
#define VANDREL_OS_THREAD_BLOCKER_H

#include <pthread.h>

// Sleeps ms milliseconds with one nanosleep(2); an interruption by a signal
// ends the sleep early. Zero or negative returns at once.
void zarn_sleep_ms(int ms);

// A counting semaphore: each unblock_thread() lets exactly one block_wait()
// return, now or later. Any thread may release, any number may wait.
// Destroy it only with no release outstanding: a nonzero count is reported
// and the mutex and condition are then left undestroyed.
class zarn_thread_blocker {
 public:
  zarn_thread_blocker();
  ~zarn_thread_blocker();
  zarn_thread_blocker(const zarn_thread_blocker&) = delete;
  zarn_thread_blocker& operator=(const zarn_thread_blocker&) = delete;

  // Releases one waiter (a present one, or the next to wait).
  void unblock_thread();
  // Returns after consuming one release; waits without limit for it.
  void block_wait();

  pthread_mutex_t mutex;     // guards unblock_count
  pthread_cond_t condition;  // signalled on every release
  int unblock_count;         // releases not yet consumed
};

// Takes the file lock on path for this process. Returns 1 when this process
// now holds the run lock, 0 when another process holds it (or the file
// cannot be opened). Not thread-safe: take it once, early, on the main
// thread.
int zarn_get_program_run_lock(const char* path);
// Releases the run lock; does nothing when none is held.
void zarn_release_program_run_lock();

#endif
