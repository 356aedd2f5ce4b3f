// The thread blocker as a counting semaphore, the millisecond sleep and the
// program run lock. Tests that could hang on a fault run in a child process
// with a time-out.
#include "os/thread_blocker.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/debug_log.h"
#include "tests/common/test_servers.h"

namespace {

TEST(ThreadBlocker, RemembersReleasesMadeBeforeTheWait) {
  vtest::ChildResult child = vtest::run_in_child([]() -> std::string {
    zarn_thread_blocker blocker;
    blocker.unblock_thread();
    blocker.unblock_thread();
    if (blocker.unblock_count != 2) return "count after two releases";
    blocker.block_wait();
    blocker.block_wait();
    return blocker.unblock_count == 0 ? "" : "count after two waits";
  }, 10000);
  EXPECT_TRUE(child.finished);
  EXPECT_EQ("", child.failure);
}

// Waiting threads consume releases one for one: the number of completed
// waits follows the number of releases and never runs ahead of it.
TEST(ThreadBlocker, CountsReleasesAcrossThreads) {
  vtest::ChildResult child = vtest::run_in_child([]() -> std::string {
    const int kWaiters = 3, kWaitsEach = 20;
    zarn_thread_blocker blocker;
    std::atomic<int> consumed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; i++)
      waiters.emplace_back([&]() {
        for (int j = 0; j < kWaitsEach; j++) {
          blocker.block_wait();
          consumed++;
        }
      });
    std::string failure;
    for (int released = 1; released <= kWaiters * kWaitsEach; released++) {
      blocker.unblock_thread();
      while (consumed.load() < released) std::this_thread::yield();
      if (consumed.load() > released) failure = "a wait returned without a release";
    }
    for (std::thread& waiter : waiters) waiter.join();
    if (blocker.unblock_count != 0) failure += " count left over";
    return failure;
  }, 30000);
  EXPECT_TRUE(child.finished);
  EXPECT_EQ("", child.failure);
}

TEST(ThreadBlocker, DestroyedWithAReleaseOutstandingIsReported) {
  vtest::ChildResult child = vtest::run_in_child([]() -> std::string {
    { zarn_thread_blocker clean; }
    zarn_thread_blocker* leftover = new zarn_thread_blocker;
    leftover->unblock_thread();
    delete leftover;
    return "";
  });
  EXPECT_TRUE(child.finished);
  EXPECT_EQ("", child.failure);
  EXPECT_EQ("Error in ~zarn_thread_blocker(), unblock counter was nonzero on destruct?\n", child.out);
}

TEST(SleepMs, SleepsAtLeastTheDurationAndIgnoresNonPositive) {
  auto start = std::chrono::steady_clock::now();
  zarn_sleep_ms(0);
  zarn_sleep_ms(-50);
  // Over a second, so that the whole-second part of the request counts.
  zarn_sleep_ms(1050);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(elapsed.count(), 1050);
}

std::string run_lock_in_child(const std::string& path) {
  vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
    if (!zarn_get_program_run_lock(path.c_str())) return "refused";
    zarn_release_program_run_lock();
    return "granted";
  });
  return child.finished ? child.failure : "child did not finish";
}

TEST(ProgramRunLock, OneProcessAtATime) {
  vtest::TempDir dir;
  std::string path = dir.file("run.lock");
  zarn_release_program_run_lock();  // nothing taken: nothing happens
  ASSERT_EQ(1, zarn_get_program_run_lock(path.c_str()));
  EXPECT_EQ("refused", run_lock_in_child(path));
  zarn_release_program_run_lock();
  EXPECT_EQ("granted", run_lock_in_child(path));
  zarn_release_program_run_lock();  // already released: nothing happens
  EXPECT_EQ(0, zarn_get_program_run_lock(dir.file("missing/run.lock").c_str()));
  zarn_release_program_run_lock();
  EXPECT_EQ("granted", run_lock_in_child(path));
}

}  // namespace
