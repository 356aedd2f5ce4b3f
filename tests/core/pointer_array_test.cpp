// VoidPointerArray, PointerArray and SortedVoidHeap: growth, order, and the
// exit on a failed growth.
#include "core/pointer_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "core/core_alloc.h"
#include "tests/core/log_capture.h"

namespace {

// Tests two containers of bare pointers: an array that keeps insertion order and a heap that hands
// out the smallest item by a comparison function. Both grow in steps, and the tests pin the exact
// count at which each step happens, then check that the contents survived. The heap is also
// compared with sorted data and with a multiset. The death tests fill a container to its last free
// slot, make the next allocation fail and expect exit code 1.
TEST(PointerArray, GrowsPastTheInlineSlotsKeepingOrder) {
  std::vector<int> values(1100);
  PointerArray<int const> array;
  EXPECT_EQ(0, array.count());
  EXPECT_EQ(64, array.capacity());
  EXPECT_EQ(nullptr, array.at(0));
  // Capacity doubles only when a push finds the array full: 64 items still fit the first 64 slots
  // and the 65th brings 128. The pushes continue from step to step, so one array passes through
  // all the sizes.
  const struct {
    int count;
    int capacity;
  } steps[] = {{64, 64}, {65, 128}, {128, 128}, {129, 256}, {257, 512}, {1025, 2048}};
  int pushed = 0;
  for (const auto& step : steps) {
    while (pushed < step.count) {
      // Null pointers are stored like any other.
      array.push(pushed % 10 == 3 ? nullptr : &values[pushed]);
      ++pushed;
    }
    EXPECT_EQ(step.count, array.count());
    EXPECT_EQ(step.capacity, array.capacity());
    for (int i = 0; i < pushed; ++i) {
      ASSERT_EQ(i % 10 == 3 ? nullptr : &values[i], array.at(i)) << i;
    }
    // Reads are bounded by the count, not the capacity. Since null can also be a stored value, a
    // null result alone does not show that the index was out of range.
    EXPECT_EQ(nullptr, array.at(pushed));
    EXPECT_EQ(nullptr, array.at(-1));
  }
}

TEST(PointerArray, HoldsConstStrings) {
  PointerArray<char const> names;
  const char* words[] = {"b", "a", "c"};
  for (const char* w : words) names.push(w);
  ASSERT_EQ(3, names.count());
  EXPECT_STREQ("b", names.at(0));
  EXPECT_STREQ("c", names.at(2));
}

TEST(PointerArrayDeathTest, FailedGrowthEndsTheProcess) {
  core_test::take_log();
  EXPECT_EXIT(
      {
        VoidPointerArray array;
        int x;
        for (int i = 0; i < 64; ++i) array.push(&x);
        zarn_core_fail_allocation_after(0);
        array.push(&x);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_NE(std::string::npos,
            core_test::take_log().find("Error in VoidPointerArray::push(), unable to allocate array of size 128.  Exiting.\n"));
}

int compare_strings(const void* a, const void* b) {
  return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}
int compare_strings_descending(const void* a, const void* b) { return -compare_strings(a, b); }
// Compares instead of subtracting, as a difference of two ints can overflow.
int compare_ints(const void* a, const void* b) {
  int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

TEST(SortedVoidHeap, HandsOutSmallestFirst) {
  SortedVoidHeap heap(compare_strings);
  EXPECT_EQ(nullptr, heap.get());
  heap.store("c");
  heap.store("a");
  heap.store(nullptr);  // ignored
  heap.store("b");
  EXPECT_EQ(3, heap.count());
  EXPECT_STREQ("a", static_cast<const char*>(heap.get()));
  EXPECT_STREQ("b", static_cast<const char*>(heap.get()));
  EXPECT_STREQ("c", static_cast<const char*>(heap.get()));
  EXPECT_EQ(nullptr, heap.get());
  EXPECT_EQ(0, heap.count());

  // reset: a new order, the block kept.
  heap.store("x");
  // "x" is dropped by the reset and must not turn up in the order below.
  heap.reset(compare_strings_descending);
  EXPECT_EQ(0, heap.count());
  for (const char* s : {"m", "z", "a", "q"}) heap.store(s);
  std::string order;
  while (heap.count()) order += static_cast<const char*>(heap.get());
  EXPECT_EQ("zqma", order);
}

TEST(SortedVoidHeap, GrowsAndKeepsEveryItemInOrder) {
  std::mt19937 random(7);
  std::vector<int> values(3000);
  for (int& v : values) v = static_cast<int>(random() % 500);  // many ties
  SortedVoidHeap heap(compare_ints);
  EXPECT_EQ(254, heap.capacity());
  // The heap grows as soon as the count reaches the capacity, so one slot stays unused: 253 items
  // leave 254, the 254th brings 510. Each step goes from c to 2c + 2, so 3000 items pass 1022 and
  // 2046 and end at 4094.
  const struct {
    int count;
    int capacity;
  } steps[] = {{253, 254}, {254, 510}, {509, 510}, {510, 1022}, {3000, 4094}};
  int stored = 0;
  for (const auto& step : steps) {
    while (stored < step.count) heap.store(&values[stored++]);
    EXPECT_EQ(step.count, heap.count());
    EXPECT_EQ(step.capacity, heap.capacity());
  }
  std::vector<int> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  std::vector<const int*> seen;
  // Only values are compared here, because the order among ties is not fixed. The pointers are
  // collected to show afterwards that no item came out twice.
  for (int v : sorted) {
    const int* item = static_cast<const int*>(heap.get());
    ASSERT_NE(nullptr, item);
    ASSERT_EQ(v, *item);
    seen.push_back(item);
  }
  EXPECT_EQ(nullptr, heap.get());
  // Every pointer came out exactly once.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen.end(), std::adjacent_find(seen.begin(), seen.end()));
}

TEST(SortedVoidHeap, InterleavedStoresAndGets) {
  std::mt19937 random(11);
  std::vector<int> values(2000);
  for (int& v : values) v = static_cast<int>(random() % 1000);
  SortedVoidHeap heap(compare_ints);
  std::multiset<int> model;
  size_t next = 0;
  while (next < values.size() || !model.empty()) {
    // An empty model forces a store and used-up values force a get; otherwise about two of three
    // steps store. The loop therefore ends with everything stored and taken out again.
    if (next < values.size() && (model.empty() || random() % 3 != 0)) {
      heap.store(&values[next]);
      model.insert(values[next++]);
    } else {
      const int* item = static_cast<const int*>(heap.get());
      ASSERT_NE(nullptr, item);
      ASSERT_EQ(*model.begin(), *item);
      // Erasing by iterator removes one element; erasing by value would remove all the equal ones.
      model.erase(model.begin());
    }
    ASSERT_EQ(static_cast<int>(model.size()), heap.count());
  }
}

TEST(SortedVoidHeapDeathTest, FailedGrowthEndsTheProcess) {
  core_test::take_log();
  EXPECT_EXIT(
      {
        SortedVoidHeap heap(compare_strings);
        for (int i = 0; i < 253; ++i) heap.store("a");
        zarn_core_fail_allocation_after(0);
        heap.store("b");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_NE(std::string::npos,
            core_test::take_log().find("Error in SortedVoidHeap::store(), unable to allocate heap of size 510.  Exiting.\n"));
}

}  // namespace
