// The block queue for outgoing bytes and its process-wide free list.
#include "net/socket_data_queue.h"

#include "client/debug_log.h"
#include "core/buffer.h"

namespace {
// Keeps outgoing bytes in a linked chain of fixed blocks: stores append to the block at `tail`,
// readers consume from `head`, and a block read to its capacity goes to a free list that all
// queues share. `tail` is null whenever the next store must fetch a block, while `last` still
// marks the end of the chain for linking. Inside a block only the two positions move and bytes are
// not shifted, so space already read comes back only with its whole block.
const int kNotifyFlags = 4;  // caller misuse / broken invariant
const int kNotifyCode = 2;   // sockets and the socket data queue
const int kBlockSize = private_socket_queue_buffer::data_capacity;
const int kLineCapacity = Buffer::capacity - 1;  // 5999 characters

void warn(const char* message) { library_code_notify(message, kNotifyFlags, kNotifyCode); }
}  // namespace

// Two 4-byte ints, an 8-byte pointer and 4072 data bytes make 4088; a platform with other sizes
// stops the build here.
static_assert(sizeof(private_socket_queue_buffer) == 4088, "a block is a 4088-byte record");

private_socket_queue_buffer* private_socket_queue_buffer::empty_buffer_list = nullptr;

private_socket_queue_buffer* private_socket_queue_buffer::get_buffer() {
  private_socket_queue_buffer* block = empty_buffer_list;
  if (block)
    empty_buffer_list = block->next;
  else
    block = new private_socket_queue_buffer;
  // A reused block still carries its old positions and its free-list link, so all of them are
  // reset; apart from the first one, old data bytes stay until overwritten.
  block->write_pos = 0;
  block->read_pos = 0;
  block->next = nullptr;
  block->data[0] = 0;
  return block;
}

void private_socket_queue_buffer::free_buffer_list(private_socket_queue_buffer*& list) {
  while (list) {
    private_socket_queue_buffer* block = list;
    // `list` must advance before `next` is overwritten with the free-list link. Blocks are pushed
    // one at a time, so a chain A, B ends up as B, A at the front of the free list.
    list = block->next;
    block->next = empty_buffer_list;
    empty_buffer_list = block;
  }
}

int private_socket_queue_buffer::count_free_buffers() {
  int n = 0;
  for (private_socket_queue_buffer* b = empty_buffer_list; b; b = b->next) n++;
  return n;
}

zarn_socket_data_queue::zarn_socket_data_queue(int max_blocks_)
    : head(nullptr), tail(nullptr), last(nullptr), max_blocks(max_blocks_), block_count(0), full(0) {}

zarn_socket_data_queue::~zarn_socket_data_queue() { clear(); }

void zarn_socket_data_queue::clear() {
  // The call nulls `head` through its reference; `tail` and `last` must be reset by hand, or they
  // would keep pointing at blocks that another queue may take.
  private_socket_queue_buffer::free_buffer_list(head);
  tail = nullptr;
  last = nullptr;
  block_count = 0;
  full = 0;
}

int zarn_socket_data_queue::try_create_new_buffer() {
  if (max_blocks > 0 && block_count >= max_blocks) {
    full = 1;
    return 0;
  }
  private_socket_queue_buffer* block = private_socket_queue_buffer::get_buffer();
  // The link hangs on `last`, not `tail`, because filling a block has already set `tail` to null
  // although the block is still in the chain.
  if (last)
    last->next = block;
  else
    head = block;
  last = block;
  tail = block;
  block_count++;
  full = 0;
  return 1;
}

int zarn_socket_data_queue::store(char c) {
  if (!tail && !try_create_new_buffer()) return 0;
  tail->data[tail->write_pos++] = c;
  // Filling the final byte only clears `tail`; no block is fetched until another store needs one.
  // Exactly 4072 bytes under a limit of 1 therefore leave `full` at 0.
  if (tail->write_pos >= kBlockSize) tail = nullptr;
  return 1;
}

int zarn_socket_data_queue::store(const char* data, int length) {
  if (!data || length < 1) return 0;
  int stored = 0;
  while (stored < length) {
    if (!tail && !try_create_new_buffer()) break;
    // Copy as much as fits into the block being filled.
    int room = kBlockSize - tail->write_pos;
    // 5000 bytes stored into an empty queue without a limit go in as 4072 and then 928, leaving
    // `tail` on the second block.
    int n = length - stored < room ? length - stored : room;
    for (int i = 0; i < n; i++) tail->data[tail->write_pos + i] = data[stored + i];
    tail->write_pos += n;
    stored += n;
    if (tail->write_pos >= kBlockSize) tail = nullptr;
  }
  return stored;
}

int zarn_socket_data_queue::store(const char* text) {
  if (!text) return 0;
  int stored = 0;
  while (text[stored]) {
    if (!store(text[stored])) break;
    stored++;
  }
  return stored;
}

void zarn_socket_data_queue::release_head() {
  private_socket_queue_buffer* block = head;
  head = block->next;
  if (tail == block) tail = nullptr;
  if (last == block) last = nullptr;
  // The link must be cut first: free_buffer_list takes everything reachable from `block`, which
  // would otherwise be the rest of the queue.
  block->next = nullptr;
  private_socket_queue_buffer::free_buffer_list(block);
  block_count--;
  full = 0;
}

// Needs a non-null head. It gives 1 for any head with nothing unread, including a lone one, which
// is the normal state after reading everything from a partly filled block; only the warning
// depends on followers.
int zarn_socket_data_queue::head_empty_with_followers(const char* operation) {
  if (head->read_pos < head->write_pos) return 0;
  if (head->next) {
    Buffer message;
    message.append("Warning in zarn_socket_data_queue::");
    message.append(operation);
    message.append("(), top buffer empty in list of other buffers.");
    warn(message.text());
  }
  return 1;
}

int zarn_socket_data_queue::read_block(char* destination, int size) {
  if (!head || !destination || size < 1) return 0;
  if (head_empty_with_followers("read_block")) return 0;
  int copied = 0;
  // With blocks of 4072 and 928 bytes and a size of 4500, the first pass copies 4072 and releases
  // the head, and the second copies 428 and stops with 500 unread.
  while (head && copied < size) {
    private_socket_queue_buffer* block = head;
    int available = block->write_pos - block->read_pos;
    int n = size - copied < available ? size - copied : available;
    for (int i = 0; i < n; i++) destination[copied + i] = block->data[block->read_pos + i];
    block->read_pos += n;
    copied += n;
    if (block->read_pos < block->write_pos) break;  // destination full
    // Release depends on the capacity, not on write_pos: a block with 100 bytes stored and read
    // can still take 3972 more.
    if (block->read_pos >= kBlockSize) {
      release_head();
      continue;
    }
    // The block still being filled: it stays as the (empty) head.
    if (block->next)
      warn("Warning in zarn_socket_data_queue::read_block(), more buffers in list than expected.");
    break;
  }
  return copied;
}

int zarn_socket_data_queue::get_line(Buffer& buffer) {
  buffer.clear();
  if (!head) return 0;
  if (head_empty_with_followers("get_line")) return 0;
  int stored = 0;
  while (head) {
    private_socket_queue_buffer* block = head;
    if (block->read_pos >= block->write_pos) break;  // ran dry in the block being filled
    char c = block->data[block->read_pos++];
    if (c != '\n') {
      buffer.append_char(c);
      stored++;
    }
    // This comes before the line feed test so that a line feed in the last byte of a block still
    // releases that block.
    if (block->read_pos >= kBlockSize) release_head();
    if (c == '\n') return stored;
    // The rest of a long line stays queued and the next call goes on from there. If a line feed
    // follows character 5999 directly, that call returns 0 with an empty buffer.
    if (stored >= kLineCapacity) {
      warn("Warning in zarn_socket_data_queue::get_line(), dest buffer full.");
      return stored;
    }
  }
  return stored;
}

int zarn_socket_data_queue::copy_text_without_remove(Buffer& buffer) {
  // This return and the next come before the clear, so the buffer keeps the caller's old content;
  // a failure further down leaves the part copied so far.
  if (!head) return 1;
  if (head_empty_with_followers("copy_text_without_remove")) return 0;
  buffer.clear();
  int copied = 0;
  for (private_socket_queue_buffer* block = head; block; block = block->next) {
    for (int i = block->read_pos; i < block->write_pos; i++) {
      if (block->data[i] == 0) {
        warn("Warning in zarn_socket_data_queue::copy_text_without_remove(), bailing on data zero.");
        return 0;
      }
      if (copied >= kLineCapacity) {
        warn("Warning in zarn_socket_data_queue::copy_text_without_remove(), dest buffer full.");
        return 0;
      }
      buffer.append_char(block->data[i]);
      copied++;
    }
  }
  return 1;
}

int zarn_socket_data_queue::is_empty() {
  if (!head) return 1;
  return (!head->next && head->read_pos >= head->write_pos) ? 1 : 0;
}

int zarn_socket_data_queue::get_data_size() {
  if (!head) return 0;
  if (head_empty_with_followers("get_data_size")) return 0;
  int size = 0;
  for (private_socket_queue_buffer* block = head; block; block = block->next)
    size += block->write_pos - block->read_pos;
  return size;
}

int zarn_socket_data_queue::get_remaining_space() {
  // Without a limit (0 or negative) there is no bound to report.
  if (max_blocks <= 0) return -1;
  int stored = 0;
  // Counts bytes written, not bytes unread, because read space is not reusable within a block.
  // With a limit of 2 and 5000 bytes stored, 3144 remain, even after 1000 are read; once the first
  // 4072 are read and released, 7216 remain.
  for (private_socket_queue_buffer* block = head; block; block = block->next) stored += block->write_pos;
  int space = max_blocks * kBlockSize - stored;
  if (space < 0) {
    warn("Warning in zarn_socket_data_queue::get_remaining_space(), negative available space?");
    return 0;
  }
  return space;
}
