// fuzz-deps: core client net
// The block queue against a plain byte deque: every input byte picks an
// operation (store, read, line, copy, clear) and its size; after each, the
// queue's size, emptiness and bytes must agree with the model.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <deque>
#include <string>

#include "client/debug_log.h"
#include "core/buffer.h"
#include "net/socket_data_queue.h"

namespace {
// Calls abort directly, so a mismatch still ends the run in a build where NDEBUG removes assert.
void check(bool ok) {
  if (!ok) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  disable_library_code_notify();
  if (size < 1) return 0;
  int max_blocks = (int)(data[0] % 4) - 1;  // -1 and 0: no limit; 1, 2
  zarn_socket_data_queue q(max_blocks);
  std::deque<char> model;
  static char buf[3 * 4072];
  for (size_t i = 1; i < size; i++) {
    uint8_t op = data[i];
    // The upper five bits give 0 to 31: 30 yields 7890, the largest amount, while 31 gives 8153
    // and wraps to 2. Every amount therefore fits buf.
    int amount = (op >> 3) * 263 % (2 * 4072 + 7);  // 0 .. about two blocks
    switch (op & 7) {
      case 0:
      case 1: {
        std::string bytes(amount, 0);
        // Bytes follow their position, so lost or reordered data shows up, and the run includes
        // zeros and line feeds.
        for (int k = 0; k < amount; k++) bytes[k] = (char)(i + k);
        int room = q.get_remaining_space();
        int stored = q.store(bytes.data(), amount);
        // Negative room means no limit; otherwise only the prefix that fits is stored, and the
        // model takes just that prefix.
        check(room < 0 ? stored == amount : stored == (amount < room ? amount : room));
        model.insert(model.end(), bytes.begin(), bytes.begin() + (stored > 0 ? stored : 0));
        break;
      }
      case 2:
        if (q.store((char)(op & 1 ? '\n' : 'x'))) model.push_back(op & 1 ? '\n' : 'x');
        break;
      case 3: {
        int got = q.read_block(buf, amount);
        check(got == (int)(model.size() < (size_t)amount ? model.size() : (size_t)amount));
        for (int k = 0; k < got; k++) check(buf[k] == model[k]);
        model.erase(model.begin(), model.begin() + got);
        break;
      }
      case 4: {
        Buffer line;
        int got = q.get_line(line);
        size_t k = 0;
        std::string expect;
        while (k < model.size() && model[k] != '\n' && expect.size() < 5999) expect += model[k++];
        // The line feed is consumed but not returned. After a cut at 5999 bytes it stays queued,
        // so the next call returns an empty line.
        if (k < model.size() && model[k] == '\n' && expect.size() < 5999) k++;
        // Comparing by length keeps embedded zero bytes significant.
        check(got == (int)expect.size() && expect == std::string(line.text(), line.length()));
        model.erase(model.begin(), model.begin() + k);
        break;
      }
      case 5: {
        Buffer text;
        int all = q.copy_text_without_remove(text);
        if (all) check(model.size() == (size_t)text.length());
        break;
      }
      case 6:
        // Only the byte 6 itself clears; the other 31 values here do nothing, which lets the queue
        // fill up.
        if ((op >> 3) == 0) {
          q.clear();
          model.clear();
        }
        break;
      default:
        break;
    }
    check(q.get_data_size() == (int)model.size());
    check(q.is_empty() == (model.empty() ? 1 : 0));
    if (max_blocks > 0) check(q.get_block_count() <= max_blocks);
  }
  return 0;
}
