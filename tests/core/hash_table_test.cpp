// VoidPointerHashTable: growth, duplicates, removal, allocation failures,
// a comparison with a model after random operations, and the hash values.
#include "core/hash_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/core_alloc.h"
#include "tests/core/log_capture.h"

namespace {

// Exercises a hash table that stores bare pointers and knows their contents only through three
// callbacks: a hash of the stored thing, a hash of the key and a match of the two. The tests own
// the entries and cast them to the table's opaque types, so an entry must stay at its address
// while it is stored. Failures are provoked by arming the allocator just before the call under
// test. Tests that check messages call take_log() first, because the log is shared and earlier
// tests may have written to it.
struct Entry {
  std::string name;
};

// This must give the same value as key_hash for the same name. If the two differed, get() would
// search another bucket than the one add() used.
unsigned int entry_hash(hash_table_thing const* t) {
  return calc_string_uint32_hash(reinterpret_cast<const Entry*>(t)->name.c_str());
}
unsigned int key_hash(hash_table_key const* k) {
  return calc_string_uint32_hash(reinterpret_cast<const char*>(k));
}
int entry_match(hash_table_thing const* t, hash_table_key const* k) {
  return reinterpret_cast<const Entry*>(t)->name == reinterpret_cast<const char*>(k);
}
// Gives all entries the same hash, so they share one chain and only entry_match can tell them
// apart.
unsigned int constant_hash(hash_table_thing const*) { return 5; }
unsigned int constant_key_hash(hash_table_key const*) { return 5; }

hash_table_thing* thing(Entry& e) { return reinterpret_cast<hash_table_thing*>(&e); }
// The key points into the string and is valid only as long as it. A temporary such as
// key("file1000") lives until the end of the full expression, which covers the get() call.
hash_table_key const* key(const std::string& s) { return reinterpret_cast<hash_table_key const*>(s.c_str()); }
Entry* found(hash_table_thing* t) { return reinterpret_cast<Entry*>(t); }

TEST(Hashes, StatedValues) {
  EXPECT_EQ(447547777u, calc_string_uint32_hash(""));
  EXPECT_EQ(1257601186u, calc_string_uint32_hash("abc"));
  EXPECT_EQ(2564960460u, calc_data_uint32_hash(reinterpret_cast<const unsigned char*>("abc"), 3));
  // Case-sensitive; bytes above 127 count as unsigned values.
  EXPECT_NE(calc_string_uint32_hash("abc"), calc_string_uint32_hash("ABC"));
  // 0xe9 is 233 and 'i' is 105, exactly 128 less, so a hash that dropped the top bit would give
  // both the same value.
  EXPECT_NE(calc_string_uint32_hash("\xe9"), calc_string_uint32_hash("i"));
  // The string hash mixes in the length the string way, the data hash as a
  // start value: the two differ on the same bytes.
  EXPECT_NE(calc_string_uint32_hash("abc"),
            calc_data_uint32_hash(reinterpret_cast<const unsigned char*>("abc"), 3));
}

TEST(Hashes, LengthMixedInByteByByte) {
  // A string of 256 bytes mixes its length as the bytes 0, 1, 0, 0.
  std::string s(256, 'q');
  // Recomputes the hash independently, in arithmetic that wraps at 32 bits. The length 256 is
  // 0x100, whose lowest byte is 0, so the expected value depends on the higher length bytes being
  // mixed in, lowest first.
  uint32_t h = 1564184925u;
  auto mix = [&](uint32_t c) {
    h = (h + c) * 1025u;
    h ^= h >> 6;
  };
  for (unsigned char c : s) mix(c);
  for (uint32_t c : {0u, 1u, 0u, 0u}) mix(c);
  h *= 9u;
  h ^= h >> 11;
  h *= 32769u;
  EXPECT_EQ(h, calc_string_uint32_hash(s.c_str()));
}

TEST(HashTable, GrowsAtThe130thAddAndFindsEverything) {
  // Sized once and never resized, because the table keeps the addresses of the elements.
  std::vector<Entry> entries(1000);
  for (size_t i = 0; i < entries.size(); ++i) entries[i].name = "file" + std::to_string(i);
  VoidPointerHashTable table(entry_hash, key_hash, entry_match);
  EXPECT_EQ(256u, table.capacity());
  for (int i = 0; i < 129; ++i) table.add(thing(entries[i]));
  EXPECT_EQ(256u, table.capacity());
  table.add(thing(entries[129]));
  EXPECT_EQ(512u, table.capacity());
  EXPECT_EQ(130u, table.count());
  for (int i = 0; i < 130; ++i) ASSERT_EQ(&entries[i], found(table.get(key(entries[i].name)))) << i;
  for (size_t i = 130; i < entries.size(); ++i) table.add(thing(entries[i]));
  // This fits doubling whenever an add finds more than half as many things as buckets: 129 > 128
  // at the 130th add, then 257 > 256 at the 258th and 513 > 512 at the 514th. 1000 entries stay
  // below the next step.
  EXPECT_EQ(2048u, table.capacity());
  for (auto& e : entries) ASSERT_EQ(&e, found(table.get(key(e.name))));
  EXPECT_EQ(nullptr, table.get(key("file1000")));
}

TEST(HashTable, DuplicatesEqualKeysAndRemoval) {
  core_test::take_log();
  Entry a{"same"}, b{"same"}, c{"other"};
  VoidPointerHashTable table(entry_hash, key_hash, entry_match);
  table.add(thing(a));
  table.add(thing(a));
  EXPECT_EQ(1u, table.count());
  EXPECT_EQ("Error in VoidPointerHashTable::add(), attempt to add duplicate thing.\n", core_test::take_log());
  // Duplicates are judged by address, not by name: b equals a in content and is still accepted.
  // Which of the two get() returns is left open. Removal goes by address as well, so taking out a
  // leaves b to be found.
  table.add(thing(b));
  EXPECT_EQ(2u, table.count());
  Entry* one = found(table.get(key("same")));
  EXPECT_TRUE(one == &a || one == &b);

  EXPECT_EQ(0, table.remove(thing(c)));  // never stored
  EXPECT_EQ(2u, table.count());
  EXPECT_EQ(1, table.remove(thing(a)));
  EXPECT_EQ(0, table.remove(thing(a)));
  EXPECT_EQ(&b, found(table.get(key("same"))));
  EXPECT_EQ(1, table.remove(thing(b)));
  EXPECT_EQ(nullptr, table.get(key("same")));
  EXPECT_EQ(0u, table.count());
  EXPECT_EQ("", core_test::take_log());
}

TEST(HashTable, ClearKeepsTheBuckets) {
  std::vector<Entry> entries(300);
  for (size_t i = 0; i < entries.size(); ++i) entries[i].name = std::to_string(i);
  VoidPointerHashTable table(entry_hash, key_hash, entry_match);
  for (auto& e : entries) table.add(thing(e));
  unsigned int capacity = table.capacity();
  table.clear();
  EXPECT_EQ(0u, table.count());
  EXPECT_EQ(capacity, table.capacity());
  EXPECT_EQ(nullptr, table.get(key("7")));
  table.add(thing(entries[7]));
  EXPECT_EQ(&entries[7], found(table.get(key("7"))));
}

TEST(HashTable, LongChainsAreReportedButStored) {
  core_test::take_log();
  std::vector<Entry> entries(53);
  for (size_t i = 0; i < entries.size(); ++i) entries[i].name = "n" + std::to_string(i);
  VoidPointerHashTable table(constant_hash, constant_key_hash, entry_match);
  // The count in the message is what the chain held before the new thing. The 51st add finds 50
  // and stays silent; the 52nd finds 51 and is the first to be reported.
  for (int i = 0; i < 51; ++i) table.add(thing(entries[i]));
  EXPECT_EQ("", core_test::take_log());
  table.add(thing(entries[51]));
  table.add(thing(entries[52]));
  EXPECT_EQ(
      "Error in VoidPointerHashTable::add(), found 51 things in bucket 5.\n"
      "Error in VoidPointerHashTable::add(), found 52 things in bucket 5.\n",
      core_test::take_log());
  EXPECT_EQ(53u, table.count());
  for (auto& e : entries) ASSERT_EQ(&e, found(table.get(key(e.name))));
}

TEST(HashTable, FailedGrowthKeepsTheOldTable) {
  core_test::take_log();
  std::vector<Entry> entries(200);
  for (size_t i = 0; i < entries.size(); ++i) entries[i].name = "e" + std::to_string(i);
  VoidPointerHashTable table(entry_hash, key_hash, entry_match);
  for (int i = 0; i < 129; ++i) table.add(thing(entries[i]));
  // Armed only now, with 129 things stored, so that the failure hits the growth to 512 buckets. It
  // affects one allocation: the entry is still stored, and later adds succeed without any reset.
  zarn_core_fail_allocation_after(0);
  table.add(thing(entries[129]));
  EXPECT_EQ(
      "Error in VoidPointerHashTable::expand_hash_table(), unable to allocate table of size 512.  Using old table.\n",
      core_test::take_log());
  EXPECT_EQ(256u, table.capacity());
  EXPECT_EQ(130u, table.count());
  // The next add tries again and succeeds.
  for (int i = 130; i < 200; ++i) table.add(thing(entries[i]));
  EXPECT_EQ(512u, table.capacity());
  for (auto& e : entries) ASSERT_EQ(&e, found(table.get(key(e.name))));
}

TEST(HashTable, FailedFirstAllocationGivesAnEmptyTable) {
  core_test::take_log();
  // Armed before the constructor runs, which leaves a table without buckets. Its methods must
  // still be callable, and expand_hash_table() does not revive it: the capacity stays 0.
  zarn_core_fail_allocation_after(0);
  VoidPointerHashTable table(entry_hash, key_hash, entry_match);
  EXPECT_EQ("Error in VoidPointerHashTable(), initial table alloc failed.\n", core_test::take_log());
  Entry a{"a"};
  table.add(thing(a));
  EXPECT_EQ(0u, table.count());
  EXPECT_EQ(nullptr, table.get(key("a")));
  EXPECT_EQ(0, table.remove(thing(a)));
  table.clear();
  table.expand_hash_table();
  EXPECT_EQ(0u, table.capacity());
  EXPECT_NE(std::string::npos, core_test::take_log().find("thing not stored"));
}

TEST(HashTableDeathTest, FailedNodeAllocationEndsTheProcess) {
  core_test::take_log();
  // The allocator is armed inside the child, after the table is built, so the chain node is the
  // allocation that fails and the parent is unaffected. The empty pattern accepts any stderr
  // output; the message itself is read from the log file.
  EXPECT_EXIT(
      {
        Entry a{"a"};
        VoidPointerHashTable table(entry_hash, key_hash, entry_match);
        zarn_core_fail_allocation_after(0);
        table.add(thing(a));
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_NE(std::string::npos, core_test::take_log().find("unable to allocate a chain node"));
}

// Random adds, removes and lookups, compared after every step with a model.
TEST(HashTable, AgreesWithAModelAfterRandomOperations) {
  // The fixed seed makes a failing run repeatable. Adds are drawn twice as often as removes, so
  // the table settles near two thirds of the 3000 entries, far beyond the first growth.
  std::mt19937 random(20261214);
  const int names = 700;  // few enough names that equal keys occur
  std::vector<Entry> entries(3000);
  for (auto& e : entries) e.name = "k" + std::to_string(random() % names);
  std::set<Entry*> stored;
  std::multimap<std::string, Entry*> by_name;
  VoidPointerHashTable table(entry_hash, key_hash, entry_match);
  for (int step = 0; step < 40000; ++step) {
    Entry* e = &entries[random() % entries.size()];
    switch (random() % 4) {
      case 0:
      case 1:
        table.add(thing(*e));  // a stored pointer is refused as a duplicate
        if (stored.insert(e).second) by_name.emplace(e->name, e);
        break;
      case 2: {
        int removed = table.remove(thing(*e));
        // Compared before the erase below, which changes what the model knows about e.
        ASSERT_EQ(stored.count(e) ? 1 : 0, removed);
        if (stored.erase(e)) {
          // Several entries can share a name, so the exact pointer has to be picked out of the
          // range. The loop must end after the erase, which invalidates the iterator.
          auto range = by_name.equal_range(e->name);
          for (auto it = range.first; it != range.second; ++it) {
            if (it->second == e) {
              by_name.erase(it);
              break;
            }
          }
        }
        break;
      }
      default: {
        // The names k700 to k719 belong to no entry, so some lookups are certain to miss.
        std::string name = "k" + std::to_string(random() % (names + 20));
        Entry* got = found(table.get(key(name)));
        auto range = by_name.equal_range(name);
        if (range.first == range.second) {
          ASSERT_EQ(nullptr, got) << name;
        } else {
          ASSERT_NE(nullptr, got) << name;
          ASSERT_EQ(name, got->name);
          ASSERT_TRUE(stored.count(got));
        }
      }
    }
    ASSERT_EQ(stored.size(), table.count());
  }
  for (Entry* e : stored) ASSERT_EQ(1, table.remove(thing(*e)));
  EXPECT_EQ(0u, table.count());
}

}  // namespace
