// VoidPointerArray and SortedVoidHeap.
#include "core/pointer_array.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/core_alloc.h"

// storage_ starts out pointing into the object itself, so push and at use one path for both kinds
// of storage. Comparing it with inline_ tells whether there is a heap block to free.
VoidPointerArray::VoidPointerArray()
    : storage_(inline_), capacity_(inline_slots), count_(0) {
  inline_[0] = nullptr;
}

VoidPointerArray::~VoidPointerArray() {
  if (storage_ != inline_) std::free(storage_);
  storage_ = inline_;
  capacity_ = 0;
  count_ = 0;
}

void VoidPointerArray::push(const void* p) {
  if (count_ >= capacity_) {
    // Capacities are powers of two, so 2^30 is the largest reached; doubling that would overflow
    // int32_t.
    if (capacity_ > (1 << 29)) {
      zarn_core_fatal_allocation("Error in VoidPointerArray::push(), array too large to grow.  Exiting.");
    }
    int32_t new_capacity = capacity_ * 2;
    const void** block =
        static_cast<const void**>(zarn_core_malloc(sizeof(void*) * static_cast<size_t>(new_capacity)));
    if (!block) {
      char message[160];
      std::snprintf(message, sizeof message,
                    "Error in VoidPointerArray::push(), unable to allocate array of size %d.  Exiting.",
                    new_capacity);
      zarn_core_fatal_allocation(message);
    }
    // The elements are copied before the old block is released. The inline slots are part of the
    // object and must not reach free.
    std::memcpy(block, storage_, sizeof(void*) * static_cast<size_t>(count_));
    if (storage_ != inline_) std::free(storage_);
    storage_ = block;
    capacity_ = new_capacity;
  }
  storage_[count_++] = p;
}

namespace {
// Slot 0 stays unused so that the children of position i are 2i and 2i + 1. A capacity of 254
// therefore takes 256 slots, and 510 takes 512.
const void** allocate_heap_block(int32_t capacity, const char* operation) {
  const void** block =
      static_cast<const void**>(zarn_core_malloc(sizeof(void*) * (static_cast<size_t>(capacity) + 2)));
  if (!block) {
    char message[160];
    std::snprintf(message, sizeof message,
                  "Error in %s, unable to allocate heap of size %d.  Exiting.", operation, capacity);
    zarn_core_fatal_allocation(message);
  }
  block[0] = nullptr;
  return block;
}
}  // namespace

SortedVoidHeap::SortedVoidHeap(compare_function compare)
    : items_(nullptr), capacity_(254), count_(0), compare_(compare) {
  items_ = allocate_heap_block(capacity_, "SortedVoidHeap()");
}

SortedVoidHeap::~SortedVoidHeap() {
  std::free(items_);
  items_ = nullptr;
  capacity_ = 0;
  count_ = 0;
}

void SortedVoidHeap::store(const void* p) {
  if (!p) return;
  // The new item is counted before it is placed, so growth comes with the 254th item, and the copy
  // below moves count_ - 1 items.
  int32_t position = ++count_;
  if (count_ >= capacity_) {
    if (capacity_ > (1 << 28)) {
      zarn_core_fatal_allocation("Error in SortedVoidHeap::store(), heap too large to grow.  Exiting.");
    }
    int32_t new_capacity = 2 * capacity_ + 2;
    const void** block = allocate_heap_block(new_capacity, "SortedVoidHeap::store()");
    std::memcpy(block + 1, items_ + 1, sizeof(void*) * static_cast<size_t>(count_ - 1));
    std::free(items_);
    items_ = block;
    capacity_ = new_capacity;
  }
  const void** items = items_;
  // Sift up: an item equal to its parent stays below it.
  while (position > 1) {
    // The new item's slot is treated as a hole: larger parents move down into it, and p is written
    // once at the end. From position 5 the parents tried are 2, then 1.
    int32_t parent = position / 2;
    if (compare_(p, items[parent]) >= 0) break;
    items[position] = items[parent];
    position = parent;
  }
  items[position] = p;
}

// Takes the root and refills the hole from the last item. With keys 1, 4, 2, 9 it returns 1 and
// moves 9: child 2 beats 4 and rises to the top, and 9 lands in position 3, leaving 2, 4, 9.
const void* SortedVoidHeap::get() {
  if (count_ < 1) return nullptr;
  const void** items = items_;
  const void* result = items[1];
  const void* moved = items[count_];
  int32_t count = --count_;
  // Sift the former last item down from the top; ties pick the left child.
  int32_t position = 1;
  for (;;) {
    int32_t child = 2 * position;
    if (child > count) break;
    // The right child is compared only if it exists; the last parent may have just a left one.
    if (child + 1 <= count && compare_(items[child], items[child + 1]) > 0) ++child;
    if (compare_(items[child], moved) >= 0) break;
    items[position] = items[child];
    position = child;
  }
  // When the last item was the root itself, nothing is left to place.
  if (count >= 1) items[position] = moved;
  return result;
}

// Stored items are forgotten because their order holds only under the compare function that built
// it. A grown capacity stays.
void SortedVoidHeap::reset(compare_function compare) {
  count_ = 0;
  compare_ = compare;
}
