// Heap allocation of the core containers, with a failure seam for tests.
#include "core/core_alloc.h"

#include <atomic>
#include <cstdlib>

#include "client/debug_log.h"

namespace {
// Successful allocations left before the armed failures; -1 when disarmed.
std::atomic<int> allocations_before_failure{-1};
// Allocations that fail once the count above has run out.
std::atomic<int> failures_armed{0};
}  // namespace

void* zarn_core_malloc(size_t bytes) {
  int left = allocations_before_failure.load(std::memory_order_relaxed);
  if (left > 0) {
    allocations_before_failure.store(left - 1, std::memory_order_relaxed);
  } else if (left == 0) {
    int failures = failures_armed.load(std::memory_order_relaxed) - 1;
    failures_armed.store(failures, std::memory_order_relaxed);
    if (failures <= 0) allocations_before_failure.store(-1, std::memory_order_relaxed);
    return nullptr;
  }
  return std::malloc(bytes);
}

void zarn_core_fatal_allocation(const char* message) {
  library_code_notify(message, 1, 1);
  std::exit(1);
}

void zarn_core_fail_allocation_after(int after, int failures) {
  failures_armed.store(failures, std::memory_order_relaxed);
  allocations_before_failure.store((after < 0 || failures < 1) ? -1 : after, std::memory_order_relaxed);
}
