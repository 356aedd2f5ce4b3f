// Bulk allocation and per-type pools.
#include "core/pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core_alloc.h"
#include "core/record_file.h"
#include "tests/core/log_capture.h"

namespace {

// Checks the allocator that carves a chunk into linked free slots, and the typed pools that draw
// on it. count_slots walks a fresh chunk, and its count is compared with a table of sizes and with
// the running chunk statistics. Those statistics and the captured log outlive a single test, so
// statistics are compared as differences from an earlier reading and the log is emptied before a
// message is provoked. Failures are injected through zarn_core_fail_allocation_after.
struct Record48 {
  char bytes[48];
};

// Walks a fresh chunk's free list: the slots must follow each other at
// slot_size steps and end with a null link.
int count_slots(void* first, int slot_size) {
  int n = 0;
  for (char* slot = static_cast<char*>(first); slot; ++n) {
    // A free slot keeps the link to the next one in its own first bytes, which is why a 5-byte
    // object still gets a slot of 8.
    char* next = *reinterpret_cast<char**>(slot);
    // -1 equals no expected count, so one misplaced link fails the caller's comparison.
    if (next && next != slot + slot_size) return -1;
    slot = next;
  }
  return n;
}

TEST(BulkAllocate, SlotSizesAndCounts) {
  // Slot sizes are rounded up to a multiple of 8, with 8 as the least, and the count is the whole
  // slots that fit: 100 / 16 gives 6.
  const struct {
    int object_size;
    int chunk_bytes;
    int slot_size;
    int objects;
  } rows[] = {
      {48, 65536, 48, 1365},
      {5, 64, 8, 8},
      {0, 64, 8, 8},
      {-3, 64, 8, 8},
      {9, 100, 16, 6},
      {48, 10, 48, 1},   // a chunk smaller than one slot: one slot
      {48, 0, 48, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.object_size) + "/" + std::to_string(r.chunk_bytes));
    int bytes_before, chunks_before;
    zarn_bulk_allocate_get_chunk_statistics(&bytes_before, &chunks_before);
    void* first = zarn_bulk_allocate(r.object_size, "test record", r.chunk_bytes);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(r.objects, count_slots(first, r.slot_size));
    int bytes, chunks;
    zarn_bulk_allocate_get_chunk_statistics(&bytes, nullptr);
    zarn_bulk_allocate_get_chunk_statistics(nullptr, &chunks);
    // Only carved slots are counted, not the requested chunk: 1365 * 48 is 65520 of the 65536
    // bytes.
    EXPECT_EQ(r.objects * r.slot_size, bytes - bytes_before);
    EXPECT_EQ(1, chunks - chunks_before);
    EXPECT_EQ(bytes, zarn_bulk_alloc_bytes_alloced);
    EXPECT_EQ(chunks, zarn_bulk_alloc_chunks_alloced);
  }
}

TEST(BulkAllocate, ReportsEachChunkAsATrace) {
  core_test::take_log();
  zarn_bulk_allocate(48, "struct quiet", 65536);
  EXPECT_EQ("", core_test::take_log());  // a trace needs a level above 2
  core_test::LogLevel verbose(3);
  zarn_bulk_allocate(48, "struct extra_desc", 65536);
  EXPECT_EQ("Allocating   1365 objects of size     48 (    65520 bytes), type 'struct extra_desc'\n",
            core_test::take_log());
}

TEST(BulkAllocate, FallsBackToASingleSlot) {
  core_test::take_log();
  // Fails just the next allocation, so the retry for a single slot succeeds.
  zarn_core_fail_allocation_after(0);
  void* first = zarn_bulk_allocate(48, "big", 65536);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(1, count_slots(first, 48));
  EXPECT_EQ(
      "Error in zarn_bulk_allocate(), malloc failed for   1365 objects of size     48 (    65520 bytes), "
      "type 'big'.  Trying single object.\n",
      core_test::take_log());
}

TEST(BulkAllocateDeathTest, ExitsWhenNoSlotCanBeHad) {
  core_test::take_log();
  // The block runs in a child process, so neither the exit nor the injected failures reach this
  // one. Two failures are needed: one for the full chunk, one for the single-slot retry.
  EXPECT_EXIT(
      {
        zarn_core_fail_allocation_after(0, 2);
        zarn_bulk_allocate(48, "big", 65536);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_NE(std::string::npos,
            core_test::take_log().find("Error in zarn_bulk_allocate(), malloc failed for      1 objects of size     48 "
                                       "(       48 bytes), type 'big'.  Failing and exiting.\n"));
}

TEST(MemoryPool, RefillsWhenDryAndReusesReturnedRecords) {
  zarn_memory_pool<Record48> pool("struct record48", 65536);
  EXPECT_EQ(nullptr, pool.head);
  EXPECT_EQ(48, pool.object_size);
  int chunks_before;
  zarn_bulk_allocate_get_chunk_statistics(nullptr, &chunks_before);
  std::vector<Record48*> taken;
  // 65536 / 48 leaves room for 1365 records, so these takes drain the first chunk exactly and head
  // is null again.
  for (int i = 0; i < 1365; ++i) taken.push_back(pool.take());
  int chunks;
  zarn_bulk_allocate_get_chunk_statistics(nullptr, &chunks);
  EXPECT_EQ(1, chunks - chunks_before);
  EXPECT_EQ(nullptr, pool.head);
  taken.push_back(pool.take());  // the 1366th take opens a second chunk
  zarn_bulk_allocate_get_chunk_statistics(nullptr, &chunks);
  EXPECT_EQ(2, chunks - chunks_before);
  for (Record48* r : taken) std::fill(r->bytes, r->bytes + 48, 'x');  // slots do not overlap

  // Returned records are taken again, last returned first.
  pool.give_back(taken[10]);
  pool.give_back(taken[20]);
  EXPECT_EQ(taken[20], pool.take());
  EXPECT_EQ(taken[10], pool.take());
}

TEST(MemoryPool, ExtraDescPool) {
  EXPECT_STREQ("struct extra_desc", extra_desc_struct_pool.type_name);
  EXPECT_EQ(65536, extra_desc_struct_pool.chunk_bytes);
  EXPECT_EQ(48, extra_desc_struct_pool.object_size);
  EXPECT_EQ(48u, sizeof(extra_desc));
}

}  // namespace
