// zarn_socket_data_queue: a first-in, first-out byte queue made of fixed
// 4072-byte blocks, holding data waiting to be written to a connection (the
// HTTP message processor keeps its outgoing bytes in one).
//
// Blocks are never returned to the heap: a drained or cleared block goes onto
// one process-wide free list and is reused by the next queue that needs a
// block. The queue never copies stored data except into a reader's
// destination.
//
// Limit: a queue made with max_blocks above 0 holds at most that many blocks;
// a store that needs one more block is refused (the byte form returns 0) and
// sets `full`, which the next added or released block clears. With
// max_blocks 1, storing 4073 bytes stores 4072 and sets `full`.
//
// Not thread-safe: the free list is a plain global and queues are unlocked.
// Problems are reported through library_code_notify (flags 4, code 2).
#ifndef VANDREL_NET_SOCKET_DATA_QUEUE_H
#define VANDREL_NET_SOCKET_DATA_QUEUE_H

class Buffer;

// One block of a queue or of the free list (a 4088-byte heap record).
struct private_socket_queue_buffer {
  enum { data_capacity = 4072 };

  int write_pos;                      // bytes stored in this block
  int read_pos;                       // bytes already read from this block
  private_socket_queue_buffer* next;  // next block of the queue or free list
  char data[data_capacity];           // the bytes

  // The process-wide list of idle blocks; initially empty.
  static private_socket_queue_buffer* empty_buffer_list;

  // A reset block (positions, next and the first data byte 0), popped from
  // the free list or newly allocated. Never null (allocation failure ends
  // the process as any new does).
  static private_socket_queue_buffer* get_buffer();
  // Moves the whole list starting at `list` onto the free list; `list`
  // becomes null.
  static void free_buffer_list(private_socket_queue_buffer*& list);
  // Number of blocks on the free list (walks it; for tests and diagnostics).
  static int count_free_buffers();
};

class zarn_socket_data_queue {
 public:
  // max_blocks 0 or negative: no limit (the HTTP processor uses -1).
  explicit zarn_socket_data_queue(int max_blocks = -1);
  // All blocks go to the free list.
  ~zarn_socket_data_queue();
  zarn_socket_data_queue(const zarn_socket_data_queue&) = delete;
  zarn_socket_data_queue& operator=(const zarn_socket_data_queue&) = delete;

  // Stores one byte: 1 stored, 0 refused by the block limit.
  int store(char c);
  // Stores length bytes: the number stored (stops at the first refusal).
  // Null data or length below 1 stores nothing.
  int store(const char* data, int length);
  // Stores a NUL-terminated text: the number of characters stored. Null
  // stores nothing.
  int store(const char* text);

  // Moves up to size bytes into destination: the number moved (0 when the
  // queue is empty). Fully read blocks go to the free list; the block still
  // being filled stays as the head.
  int read_block(char* destination, int size);
  // Empties buffer, then moves bytes into it up to and including a line
  // feed, which is consumed but not stored (carriage returns are stored).
  // Returns the number of bytes stored. A queue that runs dry first leaves
  // the partial line consumed; a buffer that reaches 5999 characters stops
  // with a warning.
  int get_line(Buffer& buffer);
  // Copies the unread bytes as text into buffer without consuming them:
  // 1 all copied (also for a queue without blocks), 0 when a zero byte is
  // met, the buffer fills up (5999 characters) or the head is empty.
  int copy_text_without_remove(Buffer& buffer);

  // 1 when nothing is left to read.
  int is_empty();
  // Bytes left to read.
  int get_data_size();
  // Bytes that may still be stored; -1 without a limit.
  int get_remaining_space();
  // Adds an empty block at the end: 1 added, 0 refused by the limit (sets
  // `full`).
  int try_create_new_buffer();
  // All blocks to the free list; tail null, block_count and full 0.
  void clear();

  // 1 when a store was refused because of the limit.
  int is_full() const { return full; }
  int get_block_count() const { return block_count; }
  int get_max_blocks() const { return max_blocks; }

 private:
  // Unlinks the fully read head block and sends it to the free list.
  void release_head();
  // Warning when a head with nothing to read has other blocks behind it.
  int head_empty_with_followers(const char* operation);

  private_socket_queue_buffer* head;  // oldest block (read side)
  private_socket_queue_buffer* tail;  // block being filled; null: next store needs a block
  private_socket_queue_buffer* last;  // last block of the list (appends in constant time)
  int max_blocks;                     // block limit; 0 or negative: none
  int block_count;                    // blocks in the queue
  int full;                           // a store was refused by the limit
};

#endif
