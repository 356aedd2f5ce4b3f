// The block queue: block boundaries, the free list, the limit, lines, and a
// model-based run against a plain byte deque.
#include "net/socket_data_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>

#include "core/buffer.h"
#include "tests/common/log_capture.h"

namespace {

// Bytes are stored and read back in sizes chosen to fall on, just before and just after a block
// edge, and the block counts are checked along with the data. Sizes are written in terms of the
// block capacity where the edge matters. The free list is shared by all queues in the process, so
// tests compare its length with a count taken just before instead of expecting a fixed number. The
// fixed cases pin down single rules, and the random run at the end checks that they hold together.
const int kBlock = private_socket_queue_buffer::data_capacity;

// Reads until nothing is left, asking for piece bytes at a time. The piece must be above zero and
// no larger than the local buffer of 9000.
std::string drain(zarn_socket_data_queue& q, int piece) {
  std::string out;
  char buf[9000];
  for (;;) {
    int n = q.read_block(buf, piece);
    if (n <= 0) break;
    out.append(buf, n);
  }
  return out;
}

TEST(SocketDataQueue, BlockBoundariesAndReuseOfTheLastBlock) {
  zarn_socket_data_queue q;
  std::string full(kBlock, 'x');
  EXPECT_EQ(kBlock, q.store(full.data(), kBlock));
  EXPECT_EQ(1, q.get_block_count());
  EXPECT_EQ(kBlock, q.get_data_size());
  EXPECT_EQ(1, q.store('y'));  // needs a second block
  EXPECT_EQ(2, q.get_block_count());
  EXPECT_EQ(full + "y", drain(q, 100));
  // The block being filled stays as the empty head and takes later stores.
  EXPECT_EQ(1, q.get_block_count());
  EXPECT_EQ(1, q.is_empty());
  EXPECT_EQ(0, q.get_data_size());
  EXPECT_EQ(3, q.store("abc"));
  EXPECT_EQ(1, q.get_block_count());
  // Pieces of 2 give "ab" and then a short read of "c", so a read returns what is there instead of
  // waiting for the full size.
  EXPECT_EQ("abc", drain(q, 2));
}

TEST(SocketDataQueue, ReleasedBlocksGoToTheFreeListAndComeBack) {
  zarn_socket_data_queue q;
  std::string data(5000, 'd');
  // The counts below rely on 5000 bytes taking exactly two blocks, which holds for a block
  // capacity from 2500 to 4999.
  ASSERT_EQ(5000, q.store(data.data(), 5000));
  // Counted after the store, because the store may itself take blocks from the free list.
  int free_before = private_socket_queue_buffer::count_free_buffers();
  char buf[5000];
  EXPECT_EQ(5000, q.read_block(buf, 5000));
  EXPECT_EQ(free_before + 1, private_socket_queue_buffer::count_free_buffers());
  EXPECT_EQ(1, q.get_block_count());
  // A new queue's first block is the one released last.
  private_socket_queue_buffer* released = private_socket_queue_buffer::empty_buffer_list;
  ASSERT_NE(nullptr, released);
  // Kept before the next store, since a block that is put to use again may get a new next pointer.
  private_socket_queue_buffer* below = released->next;
  zarn_socket_data_queue other;
  EXPECT_EQ(1, other.store('z'));
  // The list works as a stack: the store took its head, so the block below is now on top and the
  // count is back where it was.
  EXPECT_EQ(below, private_socket_queue_buffer::empty_buffer_list);
  EXPECT_EQ(free_before, private_socket_queue_buffer::count_free_buffers());
}

TEST(SocketDataQueue, BlockLimit) {
  zarn_socket_data_queue q(1);
  EXPECT_EQ(kBlock, q.get_remaining_space());
  std::string data(kBlock + 1, 'q');
  // A store that does not fit is cut short, not refused: of kBlock + 1 bytes, kBlock go in.
  // Callers have to look at the result to know what is left over.
  EXPECT_EQ(kBlock, q.store(data.data(), kBlock + 1));
  EXPECT_EQ(1, q.is_full());
  EXPECT_EQ(0, q.store('x'));
  EXPECT_EQ(0, q.get_remaining_space());
  char buf[10];
  EXPECT_EQ(10, q.read_block(buf, 10));
  EXPECT_EQ(1, q.is_full());  // a partly read block does not make room
  drain(q, 4096);
  EXPECT_EQ(0, q.is_full());  // the released block cleared it
  EXPECT_EQ(1, q.store('x'));

  // Both -1 and 0 mean no limit, and the remaining space is then -1. Callers must test for a
  // negative value before using it as a count.
  zarn_socket_data_queue unlimited(-1), unlimited0(0);
  unlimited0.store("abc");
  EXPECT_EQ(-1, unlimited.get_remaining_space());
  EXPECT_EQ(-1, unlimited0.get_remaining_space());
}

TEST(SocketDataQueue, GetLine) {
  zarn_socket_data_queue q;
  Buffer line;
  q.store("ab\r\ncd");
  // The line feed is removed and not counted, but a carriage return stays in the text, so "ab\r"
  // has length 3.
  EXPECT_EQ(3, q.get_line(line));
  EXPECT_STREQ("ab\r", line.text());
  // The last line needs no line feed; what is left in the queue is returned as it is.
  EXPECT_EQ(2, q.get_line(line));
  EXPECT_STREQ("cd", line.text());
  EXPECT_EQ(0, q.get_line(line));
  EXPECT_STREQ("", line.text());

  // A line across a block boundary, then an empty line.
  zarn_socket_data_queue q2;
  // With kBlock - 2 characters stored, "b" and "c" fill the first block and "d" opens the second.
  // The line is kBlock - 2 + 3 = kBlock + 1 long.
  std::string first(kBlock - 2, 'a');
  q2.store(first.c_str());
  q2.store("bcd\n\nrest");
  EXPECT_EQ(kBlock + 1, q2.get_line(line));
  EXPECT_EQ(first + "bcd", std::string(line.text()));
  EXPECT_EQ(1, q2.get_block_count());
  // An empty line gives 0, the same as an empty queue above, so the result alone does not tell a
  // caller that the data has run out.
  EXPECT_EQ(0, q2.get_line(line));
  EXPECT_EQ(4, q2.get_line(line));
}

TEST(SocketDataQueue, GetLineStopsAtTheBufferCapacity) {
  vtest::LogCapture log;
  zarn_socket_data_queue q;
  std::string longline(6100, 'L');
  q.store((longline + "\nnext\n").c_str());
  Buffer line;
  // The buffer takes 5999 characters. The other 6100 - 5999 = 101 stay queued and come back as the
  // next line, so nothing is lost.
  EXPECT_EQ(5999, q.get_line(line));
  EXPECT_EQ(5999, line.length());
  EXPECT_NE(std::string::npos, log.text().find("Warning in zarn_socket_data_queue::get_line(), dest buffer full."));
  EXPECT_EQ(101, q.get_line(line));  // the rest of the long line
  EXPECT_EQ(4, q.get_line(line));
  EXPECT_STREQ("next", line.text());
}

TEST(SocketDataQueue, CopyTextWithoutRemove) {
  vtest::LogCapture log;
  Buffer text;
  zarn_socket_data_queue empty;
  // Copying from an empty queue counts as success.
  EXPECT_EQ(1, empty.copy_text_without_remove(text));

  zarn_socket_data_queue q;
  // "b" takes the last place of the first block and "c" the first of the second, so the copy has
  // to cross the edge.
  std::string data = std::string(kBlock - 1, 'a') + "bc";
  q.store(data.c_str());
  EXPECT_EQ(1, q.copy_text_without_remove(text));
  EXPECT_EQ(data, std::string(text.text()));
  EXPECT_EQ((int)data.size(), q.get_data_size());  // nothing consumed

  // The single-character store can put a zero byte in the queue; the string form would end at it.
  // Text cannot hold one, so the copy gives up.
  q.store('\0');
  EXPECT_EQ(0, q.copy_text_without_remove(text));
  EXPECT_NE(std::string::npos, log.text().find("copy_text_without_remove(), bailing on data zero."));

  zarn_socket_data_queue big;
  std::string large(6000, 'x');
  big.store(large.c_str());
  EXPECT_EQ(0, big.copy_text_without_remove(text));
  // One character too many makes the copy fail, yet the part that fits is still delivered.
  EXPECT_EQ(5999, text.length());
  EXPECT_NE(std::string::npos, log.text().find("copy_text_without_remove(), dest buffer full."));
}

TEST(SocketDataQueue, ClearSendsEveryBlockToTheFreeList) {
  zarn_socket_data_queue q;
  std::string data(3 * kBlock, 'c');
  q.store(data.data(), (int)data.size());
  EXPECT_EQ(3, q.get_block_count());
  int free_before = private_socket_queue_buffer::count_free_buffers();
  q.clear();
  // Clearing gives up all three blocks, while reading to the end keeps the last one as the empty
  // head. The queue must then work again from no blocks at all.
  EXPECT_EQ(free_before + 3, private_socket_queue_buffer::count_free_buffers());
  EXPECT_EQ(0, q.get_block_count());
  EXPECT_EQ(1, q.is_empty());
  EXPECT_EQ(0, q.read_block(&data[0], 10));
  EXPECT_EQ(5, q.store("again"));
  EXPECT_EQ("again", drain(q, 3));
}

// Random operations against a plain deque: after each, size, emptiness,
// room and the bytes read must agree.
TEST(SocketDataQueue, AgreesWithAModelUnderRandomOperations) {
  vtest::LogCapture log;  // long lines warn; keep them out of the output
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; round++) {
    int max_blocks = (int)(rng() % 4) - 1;  // -1 (none), 0 (none), 1, 2
    zarn_socket_data_queue q(max_blocks);
    std::deque<char> model;
    for (int step = 0; step < 300; step++) {
      // Block stores get two of the six values. The value 5 clears the queue, but just on each
      // fiftieth step, so that the queue has time to fill.
      int op = (int)(rng() % 6);
      if (op <= 1) {
        int n = (int)(rng() % 6000);
        std::string data(n, 0);
        for (auto& c : data) c = (char)('a' + rng() % 26);
        // Asked before the store, which changes it. A negative answer means no limit, and then all
        // n bytes must be taken.
        int room = q.get_remaining_space();
        int stored = q.store(data.data(), n);
        if (room >= 0) {
          ASSERT_EQ(std::min(n, room), stored);
        } else {
          ASSERT_EQ(n, stored);
        }
        model.insert(model.end(), data.begin(), data.begin() + stored);
      } else if (op == 2) {
        char c = (char)('A' + rng() % 26);
        // A full queue refuses the character, and the model must then leave it out too.
        if (q.store(c)) model.push_back(c);
      } else if (op == 3) {
        int n = 1 + (int)(rng() % 9000);
        std::string buf(n, 0);
        int got = q.read_block(&buf[0], n);
        ASSERT_EQ((int)std::min<size_t>(n, model.size()), got);
        ASSERT_EQ(std::string(model.begin(), model.begin() + got), buf.substr(0, got));
        model.erase(model.begin(), model.begin() + got);
      } else if (op == 4) {
        // Lines: put a line feed in and read a line back.
        if (q.store('\n')) model.push_back('\n');
        Buffer line;
        int got = q.get_line(line);
        std::string expect;
        size_t i = 0;
        while (i < model.size() && model[i] != '\n' && expect.size() < 5999) expect += model[i++];
        // A line cut at 5999 characters leaves its line feed in the queue even if that comes next,
        // so the following read starts with an empty line.
        if (i < model.size() && model[i] == '\n' && expect.size() < 5999) i++;
        ASSERT_EQ((int)expect.size(), got);
        ASSERT_EQ(expect, std::string(line.text(), line.length()));
        // i also counts the line feed when it was taken, so it can be one more than the length
        // returned.
        model.erase(model.begin(), model.begin() + i);
      } else if (step % 50 == 49) {
        q.clear();
        model.clear();
      }
      ASSERT_EQ((int)model.size(), q.get_data_size());
      ASSERT_EQ(model.empty() ? 1 : 0, q.is_empty());
      if (max_blocks > 0) {
        ASSERT_LE(q.get_block_count(), max_blocks);
      }
    }
  }
}

}  // namespace
