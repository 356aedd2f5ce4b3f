// zarn_http_connection_pool: up to N (1 to 16) persistent HTTP/1.1
// connections to one server, plain or TLS, that carry queued GET requests
// one at a time per connection, so that a run of downloads pays the connect
// (and TLS handshake) once per connection instead of once per file, and N
// files can move at once.
//
// Use: set_server(), then submit() requests and drive them with run() (until
// nothing is queued or in flight) or run_once() (one wait of the caller's
// choosing). Requests go out as the message processor builds a GET, with
// the caller's extra field lines after Host and without "Connection: close".
// A connection takes the next queued request once the answer before it is
// complete; it is opened when a request waits and no open connection is
// free, and closed when a response asks for it ("Connection: close", an
// HTTP/1.0 answer without keep-alive, a server's last request on the
// connection), when a body runs until the close, when the server drops it
// while idle, and on any failure. A request whose connection had already
// carried a complete exchange and that fails before any byte of its answer
// arrived (the server closed the idle connection as the request went out)
// is sent again once on a new connection, with only a trace (flags 0x100)
// and no callback; every other failure ends the request with one report
// (library_code_notify, code 11) and the same reason text to on_done.
//
// Pipelining (RFC 9112 section 9.3.2), off by default: with pipeline_depth
// 1 a connection carries one request at a time, exactly as above. With 2
// or more, a connection that has carried a complete HTTP/1.1 exchange and
// stayed open (so the server keeps it) may have requests sent before their
// answers arrive: 2 at first, doubling each time it has carried as many
// complete answers as its depth allows (2, 4, 8, ...), up to
// pipeline_depth. A connection that misbehaves while it owes pipelined
// answers (the server ends it without saying so, or it goes silent) sends
// one request at a time from then on, and so does a new connection in its
// slot; demote_pipelining() does the same for every connection, when the
// caller finds an answer that does not fit its request. The answers are
// matched to
// them in order, and bytes of the next answer read together with the end
// of one go to the next request. New requests go to an idle connection or
// a new one first, and only then behind the answers of a busy one. The
// requests behind an answer that is not followed on the same connection
// have had no callback yet and are sent again on a new connection (counted
// in requests_resent, a trace each): after an answer that closes the
// connection ("Connection: close", a server's last request on it), after
// a refused answer that is not drained (one that is keeps them on the
// connection), after a failure of the request being answered, as they are; when the server ends or breaks the
// connection without saying so, once each, as the rule above (a request
// already sent again then ends as failed before response). A request
// whose answer had begun ends as it would alone (cut, stalled, ...). The
// stall clocks of a pipelined request start when its answer becomes the
// one being received. A request with a deadline_ms is never sent behind
// others (it waits for a connection of its own), so its deadline holds
// as without pipelining, unless it follows the one before it (its
// deadline then runs from when its answer is the one being received), nor
// is a request being sent again after its connection failed (it goes
// alone).
//
// A request submitted with follow_previous goes behind the one submitted
// just before it, on the same connection (see zarn_http_pool_request), so
// that two requests that belong together cost one round trip on a new
// connection; the fallbacks are those of pipelined requests, or, with
// only_following while that one is unanswered, none (it is not sent).
//
// Thread rule: everything runs on the thread that calls run() / run_once():
// one poll() over non-blocking sockets (connects and TLS handshakes
// included), each connection with its own message processor. The callbacks
// run only there, from inside run() / run_once(), never from submit().
// A callback may submit() further requests (they join the queue) but must
// not destroy the pool or call run() / run_once() itself. Not shared between
// threads.
//
// Bounded waits, per request, with the downloader's meaning: a connect
// (TLS handshake included) has 5000 ms; once its request is under way,
// nothing moving for stall_limit_ms, or its answer falling below the
// low-speed limit (http/http_low_speed.h: 1024 bytes per second over 60 s,
// a server trickling bytes), ends it as stalled;
// a request's deadline_ms (clock_ms(), 0 for none) ends it when it passes,
// also while it waits in the queue.
//
// Responses: interim answers (1xx) are skipped; a 101 fails; the final
// header goes to on_response, which takes the body (1) or refuses it (0:
// the request ends as refused and the connection closes, or, when the rest
// of the answer is at most 64 KiB and counted, reads it and stays open).
// A body with a transfer coding other than chunked alone is refused by the
// pool (it would reach the caller still coded). 204, 304 and every 1xx have
// no body. A body ends with its Content-Length, its last chunk, or, without
// either, the orderly close of the connection. Bytes after the last answer
// a connection owes answer nothing that was asked: they are not given to
// any request, and the connection closes with a warning.
//
// Ownership: the pool owns its sockets, processors and the copies of every
// submitted request's texts; the caller owns its contexts and whatever its
// callbacks write to, which must outlive the requests. Destroying the pool
// closes every connection; queued and unfinished requests then get no
// callbacks at all.
#ifndef VANDREL_HTTP_HTTP_CONNECTION_POOL_H
#define VANDREL_HTTP_HTTP_CONNECTION_POOL_H

#include <netinet/in.h>

#include <cstdint>

#include "http/http_low_speed.h"

// How a request ended (the result given to on_done).
enum zarn_http_pool_result {
  zarn_http_pool_complete = 0,            // the whole response arrived (body taken)
  zarn_http_pool_failed_before_response,  // connect, send or the answer's header failed
  zarn_http_pool_cut,                     // the connection dropped in the middle of the body
  zarn_http_pool_stalled,                 // nothing (or a trickle) arrived for too long
  zarn_http_pool_refused,                 // on_response or on_data said no, or the body was not usable
  zarn_http_pool_deadline                 // the request's deadline passed
};

// The final response header of a request, as on_response sees it.
struct zarn_http_pool_response {
  int status;                // status code
  int64_t content_length;    // Content-Length; -1 without one (chunked or until the close)
  // "Content-Range: bytes first-last/total" (RFC 9110 section 14.4); each
  // -1 when the field is absent or unreadable; "bytes */total" gives only
  // the total.
  int64_t range_first;
  int64_t range_last;
  int64_t range_total;
  char etag[256];            // the ETag value as sent (quotes, "W/" kept); "" without
  char last_modified[64];    // the Last-Modified value as sent; "" without
  int retry_after;           // Retry-After in seconds (a delay, or a date made a delay); -1 without
};

// One request for submit(). The texts are copied at submit(); the callbacks
// and context are kept as given.
struct zarn_http_pool_request {
  const char* path;          // URL path; escaped as the processor escapes a GET's path
  const char* host;          // the Host field's value
  const char* extra_fields;  // null, or whole field lines each ending CRLF ("Range: bytes=5-\r\n")
  // The final header arrived: 1 takes the body, 0 refuses it.
  int (*on_response)(void* context, const zarn_http_pool_response* response);
  // A piece of the body (valid only for the call): 1 goes on, 0 ends the
  // request as refused (the connection closes).
  int (*on_data)(void* context, const unsigned char* data, int length);
  // Optional: (0, total) before the first body byte, then the running count
  // after every piece; total is the Content-Length or -1.
  void (*on_progress)(void* context, int64_t received, int64_t total);
  // Called exactly once per accepted request: a zarn_http_pool_result and
  // a reason text ("" for complete; valid only for the call).
  void (*on_done)(void* context, int result, const char* reason);
  void* context;             // passed to every callback
  long long deadline_ms;     // clock_ms() moment by which the request must end; 0 none
  // 1: the request belongs with the one submitted just before it (a list
  // and its signature) and goes out right behind it on the same
  // connection, before that one's answer arrives, even on a connection
  // that has carried nothing yet and whatever pipeline_depth says (the
  // caller checks the two answers against each other). It waits while
  // that connection is still connecting. When that request is no longer
  // the last one sent on a connection that keeps it (answered, closed,
  // demoted, or pipelining demoted), this one goes like any other, and a
  // close or failure of the connection before its answer sends it again
  // as a pipelined request is.
  int follow_previous;
  // With follow_previous: 1 when this request is worth sending only right
  // behind that one (a request sent ahead for what its caller will want
  // once that one's answer is in). Where it cannot go there while that one
  // is still unanswered (that connection announced its close, owes 16
  // answers or was demoted, that one is being sent again, pipelining was
  // demoted), it is not sent: it ends as refused ("not sent: it could not
  // follow the request before it"), without a report, from inside
  // run_once(). Once that one has ended, it goes like any other.
  int only_following;
};

// Validators of the fields a client keeps to ask again (RFC 9110 sections
// 8.8.3 and 5.6.7). 1 when value (a C string; null gives 0) is exactly an
// entity-tag: an optional "W/", a double quote, bytes 0x21, 0x23-0x7E or
// 0x80-0xFF, and a closing double quote. Anything else (a control byte, a
// missing or inner quote, white space around it, a value cut short) is 0.
int zarn_http_is_entity_tag(const char* value);
// 1 when value is exactly an IMF-fixdate, the only HTTP-date form a sender
// may generate ("Sun, 06 Nov 1994 08:49:37 GMT": day and month names as
// written, two-digit day, four-digit year, hour 00-23, minute 00-59, second
// 00-60); the obsolete forms and anything else give 0.
int zarn_http_is_http_date(const char* value);

class zarn_http_connection_pool {
 public:
  enum { max_connections = 16, max_pipeline_depth = 16 };

  int stall_limit_ms;        // a request still moving nothing after this ends as stalled (30000)
  zarn_http_low_speed low_speed;  // a request below this rate ends as stalled (1024 bytes/s over 60 s)
  // Requests a connection may carry at once, sent before their answers
  // arrive: 1 (the default) one at a time; 2 to 16 the most a connection
  // grows to (above 16 is taken as 16). Set it while nothing is in flight.
  int pipeline_depth;

  // Withdraws the requests whose context is context: their caller no
  // longer wants their answers (a request sent ahead for a step that will
  // not come). One not yet sent (queued, waiting to be sent again, or on a
  // connection still being made) is not sent; one sent whose answer has
  // not begun has that answer refused when it comes, without a report (a
  // short counted rest is read and dropped, as for any refused answer,
  // else the connection closes); either gets its on_done
  // (zarn_http_pool_refused, "withdrawn"), from inside run_once(), never
  // from withdraw() itself. One whose answer has begun is not touched: it
  // ends as it would. Nothing when no request has that context.
  void withdraw(const void* context);

  // Every connection carries one request at a time from now on, for the
  // pool's life: the caller found that an answer does not belong to its
  // request (a body that fails its SHA-256 or its size). why (null: a
  // general text) goes into the one warning.
  void demote_pipelining(const char* why);

  // Milliseconds of a monotonic clock (the downloader's clock), the clock
  // of deadline_ms.
  static long long clock_ms();

  zarn_http_connection_pool();
  // Closes every connection; queued and unfinished requests get no callbacks.
  ~zarn_http_connection_pool();
  zarn_http_connection_pool(const zarn_http_connection_pool&) = delete;
  zarn_http_connection_pool& operator=(const zarn_http_connection_pool&) = delete;

  // The server: its resolved IPv4 address and port (host byte order), TLS
  // or not, the host name its certificate must name and that goes out as
  // SNI (null: the address connected to, as the TCP connection checks it),
  // and how many connections may be open at once (1 to 16). Only while
  // nothing is queued or in flight. 1 set; 0 refused with a report (an
  // all-zero address, a count out of range, requests outstanding).
  int set_server(const sockaddr_in* address, int port, int use_ssl, const char* tls_host_name,
                 int connections);

  // Queues a copy of request. 1 queued (on_done will be called once, from
  // inside run); 0 refused with a report and no callback (no server set, a
  // null path, host, on_response, on_data or on_done, extra fields that are
  // not whole field lines, a text longer than 5999 characters).
  int submit(const zarn_http_pool_request& request);

  // One round: starts what the queue and the free connections allow, waits
  // at most timeout_ms (negative: until something happens or a clock runs
  // out) for the sockets, moves what is ready and ends what ran out of time.
  // Returns the number of requests still queued or in flight (0: all done).
  int run_once(int timeout_ms);
  // Opens connections, without requests, until count (at most the pool's
  // limit) are open or being opened: for requests about to come (the files
  // of a run while its index arrives), so that they find connections made.
  // They wait idle as any other; a connect that fails ends quietly (the
  // request that later opens the slot reports its own). Returns how many
  // connects were started.
  int open_ahead(int count);
  // Rounds until nothing is queued or in flight. Returns 1.
  int run();
  // Requests queued or in flight.
  int outstanding() const;

  // Reads one field line of a response into *response when it is one of
  // those on_response sees (ETag, Last-Modified, Content-Range, Retry-After;
  // names compared ignoring case); other fields leave it alone. The name is
  // the first name_length bytes of name; value is the field's value without
  // the white space around it.
  static void read_response_field(zarn_http_pool_response* response, const char* name,
                                  int name_length, const char* value);

  // Counted since construction.
  long long connections_opened() const { return opened_count; }  // connects started
  long long requests_sent() const { return sent_count; }         // requests given to a connection
  long long requests_resent() const { return resent_count; }     // sent again on a new connection
  long long deepest_pipeline() const { return deepest_count; }    // most answers one connection owed
  long long pipelining_demotions() const { return demoted_count; }  // slots (or the pool) demoted
  long long requests_followed() const { return followed_count; }  // sent behind their previous
  // 1 while a follow_previous request may still go behind the one before
  // it (demote_pipelining() has not been called).
  int may_follow() const { return !pipelining_demoted; }

  struct queued_request;     // a submitted request (the pool's copy)
  struct connection;         // one connection slot

 private:
  sockaddr_in server_address;
  int server_port;
  int server_ssl;
  char server_tls_host[256];
  int connection_limit;      // 0 until set_server()
  connection* connections;   // connection_limit slots (owned)
  queued_request* queue_head;  // waiting requests, oldest first (owned)
  queued_request* queue_tail;
  queued_request* withdrawn_head;  // withdrawn, on no connection, their on_done still to come (owned)
  int withdrawn_count;       // of those
  int queued;                // requests in the queue
  int queued_with_deadline;  // of those, how many have a deadline_ms
  int in_flight;             // requests attached to a connection
  long long opened_count;
  long long sent_count;
  long long resent_count;
  long long deepest_count;
  long long demoted_count;
  long long followed_count;
  long long submitted_count; // the last submitted request's number
  int pipelining_demoted;    // demote_pipelining() was called

  void enqueue(queued_request* request, int at_front);
  queued_request* dequeue();
  template <class Take>
  queued_request* take_queued(Take take);
  void expire_queued(long long now);
  void park_withdrawn(queued_request* r);
  int unanswered(long long number) const;
  void end_withdrawn();
  void assign_requests(long long now);
  int open_connection(connection* slot, long long now);
  void start_request(connection* slot, long long now);
  void step_connection(connection* slot, long long now);
  int step_connect(connection* slot);
  int step_send(connection* slot, long long now);
  int step_receive(connection* slot, long long now);
  void check_clocks(connection* slot, long long now);
  int wait_ms(long long now, int timeout_ms) const;
  int can_pipeline(connection* slot) const;
  connection* leader_slot(const queued_request* request, int* wait) const;
  void grow_depth(connection* slot);
  void demote_slot(connection* slot, const char* what);
  void pipeline_request(connection* slot);
  void idle_data(connection* slot);
  int answer_done(connection* slot);
  void next_answer(connection* slot);
  void requeue_behind(connection* slot, int once, const char* reason);
  void fail_request(connection* slot, int result, const char* reason, const char* detail = nullptr);
  void fail_connect(connection* slot);
  void report_failure(queued_request* request, int result, const char* reason, const char* detail = nullptr);
  void finish_request(connection* slot, int result, const char* reason);
  void close_connection(connection* slot);

  friend struct connection;
};

#endif
