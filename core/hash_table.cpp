// VoidPointerHashTable and the system's 32-bit hash functions.
#include "core/hash_table.h"

#include <cstdio>
#include <cstdlib>

#include "client/debug_log.h"
#include "core/core_alloc.h"

namespace {
const uint32_t initial_buckets = 256;
// Compared with the nodes already in the chain, before the new one is linked, so the first report
// comes with the 52nd thing of a bucket.
const uint32_t long_chain_warning = 51;
const uint32_t first_chunk_nodes = 32;
const uint32_t largest_chunk_nodes = 4096;
const size_t chunk_header = 8;  // the link to the chunk before; keeps nodes 8-aligned
}  // namespace

VoidPointerHashTable::VoidPointerHashTable(thing_hash_function thing_hash,
                                           key_hash_function key_hash, match_function match)
    : buckets_(nullptr), free_nodes_(nullptr), chunks_(nullptr),
      next_chunk_nodes_(first_chunk_nodes), capacity_(initial_buckets),
      mask_(initial_buckets - 1), count_(0),
      thing_hash_(thing_hash), key_hash_(key_hash), match_(match) {
  buckets_ = static_cast<node**>(zarn_core_malloc(sizeof(node*) * capacity_));
  if (!buckets_) {
    library_code_notify("Error in VoidPointerHashTable(), initial table alloc failed.", 1, 1);
    // With buckets_ null, add, get, remove, clear and expand_hash_table return before they use the
    // mask, so the object can still be called like an empty table.
    capacity_ = 0;
    mask_ = 0;
    return;
  }
  for (uint32_t i = 0; i < capacity_; ++i) buckets_[i] = nullptr;
}

// The function pointers can be nulled first because clear calls none of them. Nodes live inside
// the chunks and are not freed singly, so the free list is simply dropped before the chunks go.
VoidPointerHashTable::~VoidPointerHashTable() {
  thing_hash_ = nullptr;
  key_hash_ = nullptr;
  match_ = nullptr;
  clear();
  free_nodes_ = nullptr;
  while (chunks_) {
    // The link sits in the chunk's own first bytes, so it must be read before the chunk is freed.
    void* before = *static_cast<void**>(chunks_);
    std::free(chunks_);
    chunks_ = before;
  }
  std::free(buckets_);
  buckets_ = nullptr;
  capacity_ = 0;
  mask_ = 0;
  count_ = 0;
}

void VoidPointerHashTable::add(hash_table_thing* thing) {
  if (!buckets_) {
    library_code_notify("Error in VoidPointerHashTable::add(), table has no buckets; thing not stored.", 1, 1);
    return;
  }
  // Growth has to come before the index is computed, because it changes mask_. With 256 buckets it
  // happens on the add that finds 129 things stored. If it fails, the add goes on in the old
  // buckets with longer chains.
  if (count_ > capacity_ / 2) expand_hash_table();
  uint32_t h = thing_hash_(thing);
  uint32_t index = h & mask_;
  uint32_t chain_length = 0;
  // Walks the whole chain, both to look for the same pointer and to measure the length. The check
  // covers this one bucket, so it relies on a thing's hash staying the same while it is stored.
  for (node* n = buckets_[index]; n; n = n->next) {
    if (n->thing == thing) {
      library_code_notify("Error in VoidPointerHashTable::add(), attempt to add duplicate thing.", 4, 1);
      return;
    }
    ++chain_length;
  }
  if (chain_length >= long_chain_warning) {
    char message[128];
    std::snprintf(message, sizeof message,
                  "Error in VoidPointerHashTable::add(), found %d things in bucket %d.",
                  static_cast<int>(chain_length), static_cast<int>(index));
    library_code_notify(message, 8, 1);
  }
  // Taken after the duplicate check, so the early return above leaves the free list as it was.
  node* n = take_node();
  n->hash = h;
  n->thing = thing;
  n->next = buckets_[index];
  buckets_[index] = n;
  ++count_;
}

VoidPointerHashTable::node* VoidPointerHashTable::take_node() {
  if (!free_nodes_) {
    uint32_t nodes = next_chunk_nodes_;
    char* chunk = static_cast<char*>(zarn_core_malloc(chunk_header + nodes * sizeof(node)));
    if (!chunk) {
      zarn_core_fatal_allocation(
          "Error in VoidPointerHashTable::add(), unable to allocate a chain node.  Exiting.");
    }
    *reinterpret_cast<void**>(chunk) = chunks_;
    chunks_ = chunk;
    node* first = reinterpret_cast<node*>(chunk + chunk_header);
    // Threads the new nodes into a list in address order; the last one ends it. Successive refills
    // give 32, 64, 128 nodes and so on.
    for (uint32_t i = 0; i + 1 < nodes; ++i) first[i].next = &first[i + 1];
    first[nodes - 1].next = nullptr;
    free_nodes_ = first;
    if (next_chunk_nodes_ < largest_chunk_nodes) next_chunk_nodes_ *= 2;
  }
  node* n = free_nodes_;
  free_nodes_ = n->next;
  return n;
}

// Overwrites n->next, so a caller walking a chain must unlink n or save its successor first.
void VoidPointerHashTable::give_back_node(node* n) {
  n->next = free_nodes_;
  free_nodes_ = n;
}

// The walk starts at the newest node, since add links at the head. Of several things with equal
// keys, the one met first is returned.
hash_table_thing* VoidPointerHashTable::get(hash_table_key const* key) const {
  if (!buckets_) return nullptr;
  uint32_t h = key_hash_(key);
  // A thing found by a key has the key's hash: the stored hash spares the
  // match call for every other node of the chain.
  for (const node* n = buckets_[h & mask_]; n; n = n->next) {
    if (n->hash == h && match_(n->thing, key)) return n->thing;
  }
  return nullptr;
}

// Hashes the thing again to find its bucket, so the fields its hash depends on must be unchanged
// since add; otherwise the wrong chain may be searched and 0 returned.
int VoidPointerHashTable::remove(hash_table_thing const* thing) {
  if (!buckets_) return 0;
  uint32_t h = thing_hash_(thing);
  // link addresses the pointer that leads to the node, either the bucket head or the previous
  // node's next, so unlinking the first node needs no special case.
  for (node** link = &buckets_[h & mask_]; *link; link = &(*link)->next) {
    node* n = *link;
    if (n->thing == thing) {
      *link = n->next;
      give_back_node(n);
      --count_;
      return 1;
    }
  }
  return 0;
}

// Nodes go to the free list and the chunks are kept, so later adds reuse them without allocating.
void VoidPointerHashTable::clear() {
  if (!buckets_) return;
  for (uint32_t i = 0; i < capacity_; ++i) {
    node* n = buckets_[i];
    while (n) {
      node* next = n->next;
      give_back_node(n);
      n = next;
    }
    buckets_[i] = nullptr;
  }
  count_ = 0;
}

void VoidPointerHashTable::expand_hash_table() {
  if (!buckets_) return;
  // Doubling 2^31 buckets would wrap the 32-bit capacity to 0; 2^30 is the largest size that may
  // still double.
  if (capacity_ > (1u << 30)) {
    library_code_notify("Error in VoidPointerHashTable::expand_hash_table(), table too large to grow.  Using old table.", 2, 1);
    return;
  }
  uint32_t new_capacity = capacity_ * 2;
  uint32_t new_mask = new_capacity - 1;
  node** new_buckets = static_cast<node**>(zarn_core_malloc(sizeof(node*) * new_capacity));
  if (!new_buckets) {
    char message[160];
    std::snprintf(message, sizeof message,
                  "Error in VoidPointerHashTable::expand_hash_table(), unable to allocate table of size %d.  Using old table.",
                  static_cast<int>(new_capacity));
    library_code_notify(message, 2, 1);
    return;
  }
  for (uint32_t i = 0; i < new_capacity; ++i) new_buckets[i] = nullptr;
  for (uint32_t i = 0; i < capacity_; ++i) {
    node* n = buckets_[i];
    while (n) {
      node* next = n->next;
      // The stored hash is masked again without calling thing_hash_. A hash of 300 sits in bucket
      // 44 of 256 and moves to bucket 300 of 512. Linking at the head reverses the order of nodes
      // that stay together, so get may afterwards return a different one of several things with
      // equal keys.
      node** head = &new_buckets[n->hash & new_mask];
      n->next = *head;
      *head = n;
      n = next;
    }
  }
  std::free(buckets_);
  buckets_ = new_buckets;
  capacity_ = new_capacity;
  mask_ = new_mask;
}

namespace {
// One step of Jenkins's one-at-a-time hash: multiplying by 1025 equals h += h << 10, with unsigned
// wraparound.
inline uint32_t mix_byte(uint32_t h, uint32_t c) {
  h = (h + c) * 1025u;
  return h ^ (h >> 6);
}
// The closing steps of the same hash: 9 stands for h += h << 3 and 32769 for h += h << 15.
inline uint32_t finish(uint32_t h) {
  h *= 9u;
  h ^= h >> 11;
  return h * 32769u;
}
}  // namespace

// A null s hashes like "".
uint32_t calc_string_uint32_hash(const char* s) {
  uint32_t h = 1564184925u;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s ? s : "");
  const unsigned char* start = p;
  for (uint32_t c; (c = *p) != 0; ++p) h = mix_byte(h, c);
  uint32_t n = static_cast<uint32_t>(p - start);
  // The length goes in as four bytes, lowest first: for "abc" these are 3, 0, 0, 0.
  h = mix_byte(h, n & 0xffu);
  h = mix_byte(h, (n >> 8) & 0xffu);
  h = mix_byte(h, (n >> 16) & 0xffu);
  h = mix_byte(h, n >> 24);
  return finish(h);
}

// Here the length is added to the seed instead of being mixed in at the end, so the same bytes
// give a different value than calc_string_uint32_hash. Null data skips the bytes but keeps the
// length's effect.
uint32_t calc_data_uint32_hash(const unsigned char* data, int length) {
  uint32_t h = 1564184925u + static_cast<uint32_t>(length);
  if (data) {
    for (int i = 0; i < length; ++i) h = mix_byte(h, data[i]);
  }
  return finish(h);
}
