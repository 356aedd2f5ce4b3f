// Bulk allocation of record slots and the per-type free lists.
#include "core/pool.h"

#include <cstdio>
#include <cstdlib>

#include "client/debug_log.h"
#include "core/core_alloc.h"

// Turns large heap blocks into singly linked lists of equal slots and serves records from them. A
// pool pops its head slot; when the head is null, it first takes a whole new list from
// zarn_bulk_allocate. Returned slots are pushed on the front, so the last one given back is the
// next one handed out. The chunk list and both counters are shared by all pools.
int32_t zarn_bulk_alloc_bytes_alloced = 0;
int32_t zarn_bulk_alloc_chunks_alloced = 0;

namespace {
// Every chunk is preceded by one hidden word that links it to the chunk
// allocated before it, so that the chunks stay reachable from this list for
// the life of the process (they are never released).
void* last_chunk = nullptr;
const size_t chunk_header = 8;

void report_chunk(const char* format, int objects, int slot_size, int bytes, const char* type_name,
                  int flags) {
  char message[512];
  std::snprintf(message, sizeof message, format, objects, slot_size, bytes,
                type_name ? type_name : "(null)");
  library_code_notify(message, flags, 9);
}

char* allocate_chunk(size_t bytes) {
  char* block = static_cast<char*>(zarn_core_malloc(chunk_header + bytes));
  if (!block) return nullptr;
  *reinterpret_cast<void**>(block) = last_chunk;
  last_chunk = block;
  return block + chunk_header;
}
}  // namespace

void* zarn_bulk_allocate(int object_size, const char* type_name, int chunk_bytes) {
  // Rounds up to whole 8-byte words, so each slot can hold the free-list link: 20 bytes give 3
  // words, a 24-byte slot.
  long long words = (static_cast<long long>(object_size) + 7) / 8;
  if (words < 1) words = 1;
  int slot_size = static_cast<int>(words * 8);
  // The remainder is not requested: 65536 bytes with 48-byte slots give 1365 slots, 65520 bytes.
  int objects = chunk_bytes / slot_size;
  if (objects < 1) objects = 1;
  int bytes = objects * slot_size;

  report_chunk("Allocating %6d objects of size %6d (%9d bytes), type '%s'", objects, slot_size,
               bytes, type_name, 256);
  char* chunk = allocate_chunk(static_cast<size_t>(bytes));
  if (!chunk) {
    report_chunk(
        "Error in zarn_bulk_allocate(), malloc failed for %6d objects of size %6d (%9d bytes), type '%s'.  Trying single object.",
        objects, slot_size, bytes, type_name, 1);
    chunk = allocate_chunk(static_cast<size_t>(slot_size));
    if (!chunk) {
      report_chunk(
          "Error in zarn_bulk_allocate(), malloc failed for %6d objects of size %6d (%9d bytes), type '%s'.  Failing and exiting.",
          1, slot_size, slot_size, type_name, 1);
      std::exit(1);
    }
    // The counters and the linking loop below must see the one-slot size, or the loop would write
    // links past the smaller block.
    objects = 1;
    bytes = slot_size;
  }
  // Counts slot bytes only, without the chunk header.
  zarn_bulk_alloc_bytes_alloced += bytes;
  zarn_bulk_alloc_chunks_alloced += 1;

  for (int k = 0; k + 1 < objects; ++k) {
    *reinterpret_cast<void**>(chunk + k * slot_size) = chunk + (k + 1) * slot_size;
  }
  *reinterpret_cast<void**>(chunk + (objects - 1) * slot_size) = nullptr;
  return chunk;
}

void zarn_bulk_allocate_get_chunk_statistics(int* bytes, int* chunks) {
  if (bytes) *bytes = zarn_bulk_alloc_bytes_alloced;
  if (chunks) *chunks = zarn_bulk_alloc_chunks_alloced;
}

void zarn_memory_pool_base::bulk_allocate() {
  // Overwrites head, so the list must be empty here; any slots still on it would be lost.
  head = zarn_bulk_allocate(object_size, type_name, chunk_bytes);
}

void* zarn_memory_pool_base::take_slot() {
  if (!head) bulk_allocate();
  void* slot = head;
  // The link must be read before the caller gets the slot and overwrites it.
  head = *static_cast<void**>(slot);
  return slot;
}

void zarn_memory_pool_base::give_back_slot(void* slot) {
  if (!slot) return;
  *static_cast<void**>(slot) = head;
  head = slot;
}
