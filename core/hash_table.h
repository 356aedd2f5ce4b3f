// VoidPointerHashTable: a chained hash table of untyped things it does not
// own, with caller-supplied hash and match functions, and the system's two
// 32-bit hash functions.
//
// The table owns its bucket array and its chain nodes, never the things.
// Nodes are carved from chunks of growing size (32 nodes, doubling up to
// 4096) and go back to the table's free list when removed; the chunks are
// released with the table.
// Buckets are a power of two (256 at construction) and double when the
// table is more than half full before an add. Not thread-safe; one thread
// at a time per table.
//
// The key hash of a key must equal the thing hash of the things it should
// find. A table whose first allocation failed stores nothing and answers
// every lookup as empty.
#ifndef VANDREL_CORE_HASH_TABLE_H
#define VANDREL_CORE_HASH_TABLE_H

#include <cstdint>

// Opaque argument types: only ever passed as pointers and cast by the
// caller's functions.
struct hash_table_thing;
struct hash_table_key;

class VoidPointerHashTable {
 public:
  typedef unsigned int (*thing_hash_function)(hash_table_thing const*);
  typedef unsigned int (*key_hash_function)(hash_table_key const*);
  // Non-zero when the thing has this key.
  typedef int (*match_function)(hash_table_thing const*, hash_table_key const*);

  // 256 empty buckets, count 0.
  VoidPointerHashTable(thing_hash_function thing_hash, key_hash_function key_hash,
                       match_function match);
  // Releases every node and the bucket array; capacity, mask and count 0.
  ~VoidPointerHashTable();
  VoidPointerHashTable(const VoidPointerHashTable&) = delete;
  VoidPointerHashTable& operator=(const VoidPointerHashTable&) = delete;

  // Stores thing at the head of its chain. Adding a pointer already stored
  // is reported (flags 4, code 1) and ignored; different things with equal
  // keys are all stored. A chain of 51 or more nodes is reported (flags 8)
  // but the thing is still added.
  void add(hash_table_thing* thing);
  // The first thing of the key's chain that matches the key, or null.
  hash_table_thing* get(hash_table_key const* key) const;
  // 1 when this very thing (pointer identity) was stored and is now
  // unlinked, else 0.
  int remove(hash_table_thing const* thing);
  // Releases every node; count 0; the buckets stay.
  void clear();
  // Doubles the number of buckets, re-linking the nodes by their stored
  // hashes. On allocation failure the old buckets stay in use (reported).
  void expand_hash_table();

  unsigned int count() const { return count_; }
  unsigned int capacity() const { return capacity_; }

 private:
  struct node {
    uint32_t hash;            // the thing's full hash
    hash_table_thing* thing;  // the stored thing
    node* next;               // next node of the chain
  };
  // A node from the free list, refilled from a new chunk when empty (the
  // process ends, reported, when no chunk can be had).
  node* take_node();
  void give_back_node(node* n);

  node** buckets_;                   // chain heads; null for an empty bucket
  node* free_nodes_;                 // nodes not in use, linked by next
  void* chunks_;                     // node chunks, each starting with a link to the one before
  uint32_t next_chunk_nodes_;        // nodes of the next chunk
  uint32_t capacity_;                // number of buckets (power of two)
  uint32_t mask_;                    // capacity_ - 1
  uint32_t count_;                   // things stored
  thing_hash_function thing_hash_;   // hash of a stored thing
  key_hash_function key_hash_;       // hash of a lookup key
  match_function match_;             // does a thing have a key
};

// Byte-oriented, case-sensitive hash of the string up to its NUL, with the
// string's length mixed in. "" gives 447547777, "abc" 1257601186.
uint32_t calc_string_uint32_hash(const char* s);
// Hash of length bytes (length not negative). "abc" gives 2564960460.
uint32_t calc_data_uint32_hash(const unsigned char* data, int length);

#endif
