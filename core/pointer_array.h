// Pointer containers: VoidPointerArray (a growable array of untyped
// pointers, 64 slots inside the object, doubling on the heap beyond), its
// typed wrapper PointerArray<T>, and SortedVoidHeap (a min-heap of pointers
// under a caller's compare function).
//
// Ownership: none of them owns what its pointers point to; only their own
// storage is theirs. Not thread-safe; one thread at a time per instance.
// A failed allocation while growing is reported through library_code_notify
// (flags 1, code 1) and ends the process with exit status 1: a container is
// never left half-grown.
#ifndef VANDREL_CORE_POINTER_ARRAY_H
#define VANDREL_CORE_POINTER_ARRAY_H

#include <cstdint>

class VoidPointerArray {
 public:
  enum { inline_slots = 64 };

  VoidPointerArray();
  // Releases the heap block if one is in use; the elements are not touched.
  ~VoidPointerArray();
  VoidPointerArray(const VoidPointerArray&) = delete;
  VoidPointerArray& operator=(const VoidPointerArray&) = delete;

  // Stores p (null too) at index count() and counts it, doubling the
  // capacity first when full (64, 128, 256, ...). Insertion order is kept.
  void push(const void* p);
  // Number of elements.
  int count() const { return count_; }
  // Slots in the storage (64 until the first growth).
  int capacity() const { return capacity_; }
  // Element i for 0 <= i < count(); null for any other index.
  const void* at(int i) const {
    return (i >= 0 && i < count_) ? storage_[i] : nullptr;
  }

 private:
  const void* inline_[inline_slots];  // initial storage inside the object
  const void** storage_;              // the inline slots or a heap block
  int32_t capacity_;                  // slots in storage_
  int32_t count_;                     // slots filled
};

// Typed access over VoidPointerArray. T is the element type, usually const
// (PointerArray<char const>): the array holds T* and never owns them.
template <typename T>
class PointerArray {
 public:
  void push(T* p) { array_.push(p); }
  int count() const { return array_.count(); }
  int capacity() const { return array_.capacity(); }
  // Element i, or null for an index outside 0 .. count() - 1.
  T* at(int i) const { return static_cast<T*>(const_cast<void*>(array_.at(i))); }

 private:
  VoidPointerArray array_;
};

// A min-heap of non-owned pointers. compare(a, b) is negative when a must
// come out before b. Items that compare equal come out in no set order.
class SortedVoidHeap {
 public:
  typedef int (*compare_function)(const void*, const void*);

  // Allocates the first block (254 items; 256 slots).
  explicit SortedVoidHeap(compare_function compare);
  // Releases the block; the items are not touched.
  ~SortedVoidHeap();
  SortedVoidHeap(const SortedVoidHeap&) = delete;
  SortedVoidHeap& operator=(const SortedVoidHeap&) = delete;

  // Inserts p; a null p is ignored. Grows 254 -> 510 -> 1022 ... when the
  // count reaches the capacity.
  void store(const void* p);
  // Removes and returns the item that compares least; null when empty.
  const void* get();
  // Empties the heap and takes a new compare function; the block is kept.
  void reset(compare_function compare);
  // Number of stored items.
  int count() const { return count_; }
  int capacity() const { return capacity_; }

 private:
  const void** items_;       // positions 1 .. count_; slot 0 unused
  int32_t capacity_;         // block holds capacity_ + 2 slots
  int32_t count_;            // stored items
  compare_function compare_; // ordering of the items
};

#endif
