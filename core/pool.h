// Pool allocation of small fixed-size records: zarn_bulk_allocate carves a
// chunk into equal slots threaded into a free list, and zarn_memory_pool<T>
// is the per-type free list that refills itself from a new chunk when it
// runs dry. Slots are never given back to the system.
//
// A free slot's first 8 bytes hold the link to the next free slot. Not
// thread-safe: pools and the chunk counters are used by one thread at a time.
#ifndef VANDREL_CORE_POOL_H
#define VANDREL_CORE_POOL_H

#include <cstdint>

// Bytes obtained by all chunks, and the number of chunks.
extern int32_t zarn_bulk_alloc_bytes_alloced;
extern int32_t zarn_bulk_alloc_chunks_alloced;

// A new chunk of chunk_bytes / slot size slots (at least one), where the
// slot size is object_size rounded up to a multiple of 8 (at least 8), the
// slots linked in address order, the last link null. Returns the first
// slot. When the chunk cannot be allocated a single slot is tried; when
// that fails too the process ends with exit status 1 (all reported, code 9).
void* zarn_bulk_allocate(int object_size, const char* type_name, int chunk_bytes);
// Stores the two counters into the pointers that are not null.
void zarn_bulk_allocate_get_chunk_statistics(int* bytes, int* chunks);

class zarn_memory_pool_base {
 public:
  constexpr zarn_memory_pool_base(const char* type_name, int chunk_bytes, int object_size)
      : head(nullptr), type_name(type_name), chunk_bytes(chunk_bytes),
        object_size(object_size) {}
  // Forgets the free list (the chunks are never released).
  ~zarn_memory_pool_base() {
    head = nullptr;
    type_name = nullptr;
  }
  zarn_memory_pool_base(const zarn_memory_pool_base&) = delete;
  zarn_memory_pool_base& operator=(const zarn_memory_pool_base&) = delete;

  // head = a new chunk's first slot.
  void bulk_allocate();
  // Pops a free slot, refilling from a new chunk when empty. The slot's
  // bytes are as they were left (the first 8 hold a stale link).
  void* take_slot();
  // Pushes a slot back onto the free list.
  void give_back_slot(void* slot);

  void* head;             // first free slot; null when the pool is empty
  const char* type_name;  // name used in the allocation reports
  int32_t chunk_bytes;    // requested size of each chunk
  int32_t object_size;    // size of one record in bytes
};

// The pool of one record type. The record type's own functions take and
// return records (for extra_desc: get_extra_struct and free_extra_struct).
template <typename T>
class zarn_memory_pool : public zarn_memory_pool_base {
 public:
  constexpr zarn_memory_pool(const char* type_name, int chunk_bytes)
      : zarn_memory_pool_base(type_name, chunk_bytes, static_cast<int>(sizeof(T))) {}
  T* take() { return static_cast<T*>(take_slot()); }
  void give_back(T* record) { give_back_slot(record); }
};

#endif
