// The HTTP/1.0 and HTTP/1.1 message processor of one connection endpoint,
// free of any transport, in the client role (it started a request and parses
// responses) and in the server role (it parses requests and answers them).
//
// The owner feeds received bytes to process_rx_data_block() and drains the
// bytes to send with get_tx_data_block(); the processor reports each step of
// an incoming message through five callbacks (and, when the owner sets it,
// each field line through a sixth). It never reads or writes a
// socket, never allocates on the receive path (apart from received cookie
// records) and hands body data to the owner as pointers into the block it was
// given: the owner must copy what it keeps before the callback returns.
//
// Results follow the system's rule: 1 (or a count) success, 0 nothing yet or
// refused, -1 fatal. Once `failed` is set every receive and send call fails at
// once; only reset() revives the processor.
//
// The object is large (two Buffers and fixed text fields): keep it on the
// stack or inside its owner for the life of one connection. One thread.
//
// What the receive path accepts and refuses ("invalid": fatal in the client
// role, a 400 answer in the server role):
//   line ends     CRLF or a bare LF (RFC 9112 2.2); a bare CR or a NUL
//                 anywhere is invalid (RFC 9110 5.5)
//   head          at most 65536 bytes and 100 lines after the start line,
//                 also for a trailer; a line over 5999 characters is
//                 invalid, except an unknown response field, which is cut
//                 (RFC 9110 5.4); empty lines before a start line are skipped
//   status line   "HTTP/" DIGIT "." DIGIT SP 3DIGIT SP reason, the reason
//                 possibly empty (RFC 9112 4); a line that ends right after
//                 the code ("HTTP/1.1 200") has an empty reason, as the
//                 RFC lets a recipient read it
//   request line  token method, target, "HTTP/" DIGIT "." DIGIT, separated
//                 by blanks or tabs, nothing after (RFC 9112 3)
//   1xx           read with its fields, never a body (RFC 9110 15.2)
//   field line    token ":" OWS value OWS; blank before the colon or a line
//                 without one invalid (RFC 9112 5.1); a folded line is
//                 invalid in a request, extends a response's Connection,
//                 is ignored for unknown fields and invalid for framing
//                 fields (RFC 9112 5.2)
//   Content-Length  digits only, at most 2^63-1; repeated fields or lists
//                 must agree (RFC 9110 8.6)
//   Transfer-Encoding  a list over all its fields; chunked decoded only as
//                 the final coding, once; otherwise a response runs until
//                 the close and a request is invalid; with Content-Length
//                 the length is ignored and the connection closes after
//                 the message; invalid in HTTP/1.0 (RFC 9112 6.1, 6.3)
//   chunk line    1 to 16 hex digits (a size above 2^63-1 is invalid),
//                 extensions ';' token ['=' token or
//                 quoted string] with blanks only around ';' and '=', then
//                 the line end; chunk data must be followed by a line end;
//                 the message completes after the trailer's empty line
//                 (RFC 9112 7.1)
//   no length     a response body ends with the close, also when empty
//                 (RFC 9112 6.3)
//   Host          an HTTP/1.1 request needs exactly one, with a host[:port]
//                 value; an absolute target wins over it (RFC 9112 3.2)
//   after "close" once the message that closes the connection completes,
//                 further input is ignored (RFC 9112 9.6)
//   cookies       at most 50 per message; the rest are ignored with a report
#ifndef VANDREL_HTTP_HTTP_PROCESSOR_H
#define VANDREL_HTTP_HTTP_PROCESSOR_H

#include <cstdint>

#include "core/buffer.h"
#include "http/http_cookies.h"
#include "net/socket_data_queue.h"

class zarn_http_data_processor_oline;

// The transport is to be closed now. The result is ignored.
typedef void (*zarn_http_connection_close_callback)(zarn_http_data_processor_oline* processor,
                                                    void* context);
// A message header has arrived (message_received) or the incoming body is
// complete (content_body_received): non-zero goes on, 0 aborts.
typedef int (*zarn_http_message_callback)(zarn_http_data_processor_oline* processor, void* context);
// A piece of the incoming body; the data lives only for the call. 0 aborts.
typedef int (*zarn_http_rx_data_callback)(zarn_http_data_processor_oline* processor, void* context,
                                          const unsigned char* data, int length);
// Supplies outgoing body bytes into buffer (at most size): the number placed
// (above 0), 0 none available now, -1 end of body, below -1 an error.
typedef int (*zarn_http_tx_data_callback)(zarn_http_data_processor_oline* processor, void* context,
                                          unsigned char* buffer, int size);
// A field line of the incoming head was read (optional, for owners that need
// fields the processor does not keep): the name is the first name_length
// bytes of `name` (not terminated there), the value has no white space around
// it ("" when empty); both live only for the call. Continuation lines and
// trailer fields are not passed on. The processor reads the field as before.
typedef void (*zarn_http_field_callback)(zarn_http_data_processor_oline* processor, void* context,
                                         const char* name, int name_length, const char* value);

// Content type indexes; lookup_content_type_string() gives their texts.
enum {
  zarn_http_content_none = 0,
  zarn_http_content_text_plain = 1,
  zarn_http_content_text_html = 2,
  zarn_http_content_form_urlencoded = 10,
  zarn_http_content_xml = 11,
  zarn_http_content_rss_xml = 12,
  zarn_http_content_json = 13,
  zarn_http_content_octet_stream = 14,
  zarn_http_content_other = 99
};

class zarn_http_data_processor_oline {
 public:
  // Positions in a chunked incoming body (rx_chunk_state).
  enum {
    rx_chunk_size_line = 0,   // reading a chunk-size line
    rx_chunk_data = 1,        // passing on the bytes of a chunk
    rx_chunk_after_data = 2,  // reading the empty line that closes a chunk
    rx_chunk_trailer = 3      // dropping trailer lines up to the final empty line
  };

  // Faults found while assembling a line (line_fault).
  enum {
    line_fault_nul = 1,      // a NUL byte
    line_fault_bare_cr = 2,  // a CR not followed by LF
    line_fault_cut = 4       // longer than a Buffer holds; the rest was dropped
  };
  // The received field a continuation (obs-fold) line belongs to.
  enum { rx_field_none = 0, rx_field_other, rx_field_framing, rx_field_connection };

  // Limits of a received head (start line and fields) and of a trailer.
  enum { rx_head_byte_limit = 65536, rx_head_line_limit = 100, rx_cookie_limit = 50 };

  // The receive states, derived from the flags below (receive_state()).
  enum receive_state_value {
    rx_state_awaiting_start_line,  // between messages; empty lines are ignored
    rx_state_in_header,            // start line accepted, header fields follow
    rx_state_body_with_length,     // counted body: content_length bytes
    rx_state_body_until_close,     // body without length: ends with the connection
    rx_state_chunk_size_line,      // chunked body: size line
    rx_state_chunk_data,           // chunked body: chunk bytes
    rx_state_chunk_after_data,     // chunked body: the line after a chunk
    rx_state_chunk_trailer,        // chunked body: trailer section
    rx_state_discarding,           // own 400 answer queued; input is swallowed
    rx_state_failed                // fatal error; only reset() leaves it
  };

  // Options, set by the owner after construction.
  int send_expect_continue;    // requests carry "Expect: 100-continue"
  int http_1_0_mode;           // speak HTTP/1.0: close after each message, no 100-continue
  int allow_chunked_output;    // outgoing bodies may be chunked to an HTTP/1.1 peer

  // Connection state.
  int failed;                  // a fatal error happened; every call fails
  int discard_input;           // own 400 queued: swallow input, fail once the queue is drained
  int client_mode;             // a request was started: incoming messages are responses
  int64_t tx_body_remaining;   // outgoing body bytes still owed (negative: until the owner ends it)
  int close_after_send;        // run connection_close once everything queued is sent
  int close_after_receive;     // run connection_close once the incoming message is complete
  int send_connection_close;   // outgoing messages carry "Connection: close"
  int tx_chunked;              // the outgoing body uses chunked framing
  int rx_chunked;              // the incoming body uses chunked transfer coding
  int rx_chunk_state;          // position in a chunked body (rx_chunk_* above)
  int64_t rx_chunk_remaining;  // bytes of the current chunk still to come
  int rx_in_body;              // an incoming body is being received
  int64_t rx_body_received;    // bytes of a non-chunked incoming body so far (saturates)
  char sent_method[32];        // method of the last request started here

  // Line assembly.
  Buffer line;                 // the line being assembled (terminator not stored)
  int line_complete;           // the line in `line` has ended
  int previous_byte;           // last byte examined; 0 after a line ends

  // Fields of the incoming message.
  char version_text[32];       // version word of the start line
  int version;                 // 10, 11, 0 (below 1.0) or 20 (other, or nothing yet)
  int expect_continue;         // the request asked for "100-continue"
  char transfer_encoding[256]; // Transfer-Encoding value, ',' and ';' turned into blanks
  char content_type_text[64];  // Content-Type value
  int content_type;            // its content type index; 0 when none arrived
  int status;                  // status code of a response; 0 for a request
  char reason[256];            // text after the status code
  char method[32];             // method of a request
  char host[256];              // host of a request (absolute URI or Host field)
  char path[256];              // request path without leading slashes and query
  char query[256];             // text after the first '?' of the request URI
  int64_t content_length;      // Content-Length value; -1 when absent
  int header_line_count;       // lines of the current message, start line included
  int in_header;               // a start line arrived and the header is not complete
  Buffer start_line;           // copy of the received start line

  // Framing and limits of the incoming message (RFC 9110/9112 rules).
  int line_fault;              // faults of the line in `line` (line_fault_* below)
  int rx_head_bytes;           // bytes of the current head (or trailer) so far
  int rx_te_codings;           // transfer codings received (all Transfer-Encoding fields)
  int rx_te_chunked;           // how many of them were "chunked"
  int rx_te_last_chunked;      // the last coding received is "chunked"
  int rx_host_fields;          // Host fields received
  int rx_last_field;           // the field a continuation line would extend (rx_field_* below)
  int rx_cookie_count;         // cookies taken from this message
  int input_closed;            // the close ran after a complete message: input is ignored
  int rx_messages;             // incoming messages completed (interim 1xx answers included)

  // Callbacks and their context (set by the owner; see the typedefs above).
  void* user_data;
  zarn_http_connection_close_callback connection_close;
  zarn_http_message_callback message_received;
  zarn_http_message_callback content_body_received;
  zarn_http_rx_data_callback content_data_received;
  zarn_http_tx_data_callback content_body_get_tx_data;
  zarn_http_field_callback field_received;  // may stay null

  // Credentials and cookies (kept across reset(), except the cookie lists).
  char auth_user[64];          // basic-authentication user name
  char auth_password[64];      // basic-authentication password
  char cookie_prefix[32];      // prefix of cookie names on the wire
  zarn_http_cookie* received_cookies;  // owned list, newest first
  zarn_http_cookie* outgoing_cookies;  // owned list, newest first

  zarn_socket_data_queue tx_queue;     // bytes waiting to be sent; no block limit

  // Empty callbacks, context, credentials, prefix and lists; then reset().
  zarn_http_data_processor_oline();
  // Frees both cookie lists and returns the queue's blocks.
  ~zarn_http_data_processor_oline();
  zarn_http_data_processor_oline(const zarn_http_data_processor_oline&) = delete;
  zarn_http_data_processor_oline& operator=(const zarn_http_data_processor_oline&) = delete;

  // Clears options and state (version 20, content_length -1), frees both
  // cookie lists and empties the send queue; callbacks, context,
  // credentials and cookie prefix stay.
  void reset();

  // ---- Receive path ----

  // Feeds received bytes (the caller's, not kept). Returns 1 when all were
  // consumed; 0 when the processor queued its own 400 answer and now
  // swallows input (send what is queued, then close); -1 on a fatal error
  // or a length of 0 or less.
  int process_rx_data_block(const unsigned char* data, int length);
  // The same, but stops once a message is complete (an interim 1xx answer
  // included), so that the owner can act between two messages that arrived
  // in one block: *consumed is the number of bytes used, the rest belongs
  // to what follows. Same results as process_rx_data_block().
  int process_rx_message_block(const unsigned char* data, int length, int* consumed);
  // The transport has closed: completes a body that runs until the close
  // (also an empty one). Nothing once `failed` is set.
  void indicate_connection_closed();
  // The state the next received byte will be handled in.
  receive_state_value receive_state() const;

  // Clears the fields of the incoming message, as at a new start line.
  void clear_message_header_fields();
  // One line without its terminator: 0 accepted or ignored, 1 fatal (bad
  // Content-Length, unparsable start line), 2 bad but survivable field.
  int header_line_parse(const char* text);
  // Start lines: 1 parsed, 0 not.
  int parse_request_args(const char* text);
  int parse_response_args(const char* text);
  // "HTTP/1.0" 10, "HTTP/1.1" 11, a version below 1.0 gives 0, else 20.
  int try_extract_http_version_number(const char* text);
  // Index of a Content-Type value (first token, case-insensitive); 99 other.
  int try_extract_content_type_index(const char* text);
  // Text of a content type index; "binary/unknown" for any other index.
  static const char* lookup_content_type_string(int index);
  // 1 when the message whose header just ended carries a body.
  int expecting_content_body();
  // Line assembly: consumes bytes into `line` up to and including the LF
  // that ends a line (then line_complete is set); CRs before the LF are
  // dropped, faults go to line_fault. Returns the number of bytes consumed.
  int read_line(const unsigned char* data, int length);

  // Single steps of the receive path, also usable on their own. Each returns
  // 1 to go on, 0 when the callback aborted or is missing (failed is set).
  int handle_message_header_completion();
  int handle_content_body_data(const unsigned char* data, int length);
  int handle_content_body_completion();
  void run_connection_close_callback();

  // ---- Send path ----

  // Requests (client role). Return 1 when the head was queued, 0 refused.
  int start_http_GET(const char* host_name, const char* url_path);
  // The same with further field lines after Host: extra_fields holds whole
  // lines, each "Name: value" and CRLF (null or "" for none); anything else
  // (a line without its CRLF, a bare CR or LF, a control byte, a name that
  // is not a token) is refused with a report.
  int start_http_GET(const char* host_name, const char* url_path, const char* extra_fields);
  int start_http_HEAD(const char* host_name, const char* url_path);
  // body_length: 0 none, negative: pulled until the owner ends it. Returns 0
  // also when the body could not be started.
  int start_http_POST(const char* host_name, const char* url_path, int type, int64_t body_length);

  // Responses (server role).
  int send_response(int code, int type, int64_t body_length, const char* text);
  int send_response_100_continue();
  int send_response_301_moved_permanently(const char* location);
  int send_response_400_bad_request(const char* text);
  int send_response_413_content_too_large(const char* text);
  int send_response_415_bad_content_type(const char* text);
  int send_response_501_unimplemented();

  // Appends the shared header fields (framing, credentials, connection).
  // A response's status (when given) of 1xx or 204 gets no length field
  // (RFC 9110 section 8.6), and a 1xx no "Connection: close".
  void print_global_header_fields(Buffer& head, int is_request, int64_t body_length,
                                  int status = 0);
  // Pulls outgoing body bytes from the owner into the queue: 1 ok or
  // nothing to do, 0 error.
  int fill_content_body();
  // Moves up to size queued bytes into destination: the count (0 nothing
  // now), -1 error. Runs connection_close once everything is out after a
  // "Connection: close" response.
  int get_tx_data_block(unsigned char* destination, int size);
  // 1 when a new message may not start now (a body is owed, a close is
  // pending or the processor failed), else 0.
  int previous_message_incomplete_fail_check(const char* operation);
  const char* get_http_version_string() const;

  // ---- Cookies and basic authentication ----

  int set_cookie_prefix(const char* prefix);
  void create_outgoing_cookie(const char* key, const char* value, const char* domain, int max_age,
                              int secure);
  void destroy_outgoing_cookie(const char* key, const char* domain);
  const char* get_outgoing_cookie_value(const char* key);
  void create_received_cookie(const char* key, const char* value);
  void destroy_received_cookie(const char* key);
  const char* get_received_cookie_value(const char* key);
  // Parses the value of a Cookie field; returns the number of cookies taken.
  int extract_received_cookies(const char* text);
  // One "Set-Cookie: ..." line per outgoing cookie, newest first.
  void print_outgoing_cookies(Buffer& head);
  void create_cookie_internal(zarn_http_cookie*& list, const char* key, const char* value,
                              const char* domain, int max_age, int secure);
  // Returns 1 when both texts fit (63 characters each), else 0 (reported;
  // the texts are then cut to 63 characters).
  int set_basic_authenticaion_credentials(const char* user, const char* password);

 private:
  // Feeds data step by step; with one_message, only up to the end of the
  // next complete message.
  int receive_loop(const unsigned char* data, int length, int one_message, int* consumed);
  int receive_step(const unsigned char* data, int length);
  int header_step(const unsigned char* data, int length);
  int counted_body_step(const unsigned char* data, int length);
  int chunked_body_step(const unsigned char* data, int length);
  int reject_request();
  // Reports an invalid message (what + text): the client role fails, the
  // server role answers 400. invalid_line shows the line and ends it.
  int invalid_message(const char* what, const char* text);
  int invalid_line(const char* what);
  const char* settle_framing();
  int continuation_line(const char* text);
  void apply_connection_words(const char* value, const char* text);
  int trailer_step(const unsigned char* data, int length);
  void line_done();
  void complete_message();
  int compose_request_start(Buffer& head, const char* operation, const char* verb,
                            const char* host_name, const char* url_path, int escape_path);
  // Appends the shared fields, cookies and the empty line; queues the head.
  int queue_request_head(Buffer& head, const char* operation, int64_t body_length);
  int send_fixed_response(const char* operation, const char* status_text, const char* extra,
                          int status);
  // Queues a complete head; one that filled the Buffer (and so may have been
  // cut) is refused with a report: 0. Else 1.
  int queue_head(const Buffer& head, const char* operation);
  void queue_last_chunk();
};

// The typed face of the processor: callbacks take the owner's type T as
// their context. It adds no state. Install a callback by naming a function
// as a template argument, for example
//   processor.set_message_received<&owner::on_message>();
// where on_message is int (zarn_http_data_processor_oline*, owner*).
template <class T>
class zarn_http_data_processor : public zarn_http_data_processor_oline {
 public:
  explicit zarn_http_data_processor(T* context = nullptr) { user_data = context; }

  T* context() const { return static_cast<T*>(user_data); }
  void set_context(T* context) { user_data = context; }

  template <void (*F)(zarn_http_data_processor_oline*, T*)>
  void set_connection_close() { connection_close = &close_trampoline<F>; }
  template <int (*F)(zarn_http_data_processor_oline*, T*)>
  void set_message_received() { message_received = &message_trampoline<F>; }
  template <int (*F)(zarn_http_data_processor_oline*, T*)>
  void set_content_body_received() { content_body_received = &message_trampoline<F>; }
  template <int (*F)(zarn_http_data_processor_oline*, T*, const unsigned char*, int)>
  void set_content_data_received() { content_data_received = &rx_trampoline<F>; }
  template <int (*F)(zarn_http_data_processor_oline*, T*, unsigned char*, int)>
  void set_content_body_get_tx_data() { content_body_get_tx_data = &tx_trampoline<F>; }
  template <void (*F)(zarn_http_data_processor_oline*, T*, const char*, int, const char*)>
  void set_field_received() { field_received = &field_trampoline<F>; }

 private:
  template <void (*F)(zarn_http_data_processor_oline*, T*)>
  static void close_trampoline(zarn_http_data_processor_oline* p, void* c) {
    F(p, static_cast<T*>(c));
  }
  template <int (*F)(zarn_http_data_processor_oline*, T*)>
  static int message_trampoline(zarn_http_data_processor_oline* p, void* c) {
    return F(p, static_cast<T*>(c));
  }
  template <int (*F)(zarn_http_data_processor_oline*, T*, const unsigned char*, int)>
  static int rx_trampoline(zarn_http_data_processor_oline* p, void* c, const unsigned char* d,
                           int n) {
    return F(p, static_cast<T*>(c), d, n);
  }
  template <int (*F)(zarn_http_data_processor_oline*, T*, unsigned char*, int)>
  static int tx_trampoline(zarn_http_data_processor_oline* p, void* c, unsigned char* b, int n) {
    return F(p, static_cast<T*>(c), b, n);
  }
  template <void (*F)(zarn_http_data_processor_oline*, T*, const char*, int, const char*)>
  static void field_trampoline(zarn_http_data_processor_oline* p, void* c, const char* name,
                               int name_length, const char* value) {
    F(p, static_cast<T*>(c), name, name_length, value);
  }
};

#endif
