// The connection pool: request queue, connection slots and the one poll()
// loop that moves them.
//
// A slot goes through these states:
//   closed     no socket; a waiting request opens it
//   connecting TCP connect and TLS handshake under way, its request attached
//   sending    the request's head is going out
//   receiving  waiting for the answer, then reading it
//   draining   a refused answer's short rest is read and dropped
//   idle       open, between requests
// and back to idle after a complete answer when the connection may be used
// again, else to closed. A slot's clocks run only while a request (or a
// drain) is on it.
//
// Pipelining (pipeline_depth 2 or more): a slot in sending, receiving or
// draining whose connection has carried a complete HTTP/1.1 exchange and
// whose answer has not asked to close takes further requests behind the
// one being answered: their heads join the processor's output, which goes
// out whenever the socket takes it, and the requests wait in the slot's
// `behind` list, oldest first. When an answer is complete the oldest of
// them becomes the slot's request (its clocks start then). The processor
// stops at the end of each message so that the bytes of the next answer,
// read in the same block, go to the next request.
#include "http/http_connection_pool.h"

#include <poll.h>
#include <strings.h>
#include <time.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include <openssl/ssl.h>

#include "client/debug_log.h"
#include "core/buffer.h"
#include "http/http_downloader.h"
#include "http/http_processor.h"
#include "http/http_text.h"
#include "net/ssl_context.h"
#include "net/tcp_socket.h"

using namespace zarn_http_text;

namespace {

const int kConnectTimeoutMs = 5000;
const int kPiece = 16384;          // one read
const int kReadBurst = 16;         // reads per connection and round
const int kDrainLimit = 64 * 1024; // a refused answer's rest read to keep the connection
const char kRun[] = "Error in zarn_http_connection_pool::run(), ";
// The reason on_done gives a withdrawn request.
const char kWithdrawn[] = "withdrawn";
// The reason on_done gives a request sent only following the one before it
// that could not follow it.
const char kNotFollowed[] = "not sent: it could not follow the request before it";

// Copies a text the pool keeps; null stays null.
char* copy_text(const char* text) { return text ? zarn_string_dup(text) : nullptr; }

// Digits into *value (at most 2^63-1); the first byte after them, or null
// for no digit or a larger value.
const char* read_digits(const char* p, int64_t* value) {
  int64_t v = 0;
  int digits = 0;
  while (*p >= '0' && *p <= '9') {
    const int d = *p - '0';
    if (v > (INT64_MAX - d) / 10) return nullptr;
    v = v * 10 + d;
    p++;
    digits++;
  }
  if (digits == 0) return nullptr;
  *value = v;
  return p;
}

// "bytes first-last/total", "bytes first-last/*" or "bytes */total".
void read_content_range(const char* value, zarn_http_pool_response* r) {
  r->range_first = r->range_last = r->range_total = -1;
  if (strncasecmp(value, "bytes", 5) != 0) return;
  const char* p = value + 5;
  if (*p != ' ' && *p != '\t') return;
  while (*p == ' ' || *p == '\t') p++;
  int64_t first = -1, last = -1, total = -1;
  if (*p == '*') {
    p++;
  } else {
    p = read_digits(p, &first);
    if (!p || *p != '-') return;
    p = read_digits(p + 1, &last);
    if (!p || last < first) return;
  }
  if (*p != '/') return;
  p++;
  if (*p == '*' && first >= 0) {
    p++;
  } else {
    p = read_digits(p, &total);
    if (!p || (last >= 0 && last >= total)) return;
  }
  if (*p != '\0') return;
  r->range_first = first;
  r->range_last = last;
  r->range_total = total;
}

// A delay in seconds, or an HTTP date (IMF-fixdate) made a delay from now;
// -1 when unreadable.
int read_retry_after(const char* value) {
  int64_t seconds = 0;
  const char* end = read_digits(value, &seconds);
  if (end && *end == '\0') return seconds > INT_MAX ? INT_MAX : static_cast<int>(seconds);
  struct tm when;
  std::memset(&when, 0, sizeof when);
  const char* rest = strptime(value, "%a, %d %b %Y %H:%M:%S GMT", &when);
  if (!rest || *rest != '\0') return -1;
  long long delay = static_cast<long long>(timegm(&when)) - static_cast<long long>(time(nullptr));
  if (delay < 0) return 0;
  return delay > INT_MAX ? INT_MAX : static_cast<int>(delay);
}

// 1 when a Connection value lists "keep-alive".
int lists_keep_alive(const char* value) {
  const char* p = value;
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == ',') p++;
    const char* word = p;
    while (*p && *p != ' ' && *p != '\t' && *p != ',') p++;
    if (p - word == 10 && strncasecmp(word, "keep-alive", 10) == 0) return 1;
  }
  return 0;
}

void clear_response(zarn_http_pool_response* r) {
  r->status = 0;
  r->content_length = -1;
  r->range_first = r->range_last = r->range_total = -1;
  r->etag[0] = '\0';
  r->last_modified[0] = '\0';
  r->retry_after = -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

struct zarn_http_connection_pool::queued_request {
  zarn_http_pool_request given;  // the caller's request; its texts point at the copies
  char* path;
  char* host;
  char* extra_fields;
  int resent;                    // already sent again once after its connection failed
  int needs_new_connection;      // the next attempt must use a new connection
  int pipelined;                 // this attempt went out behind other requests
  long long number;              // submit() order, from 1
  long long leader;              // follow_previous: the number of the request before; 0 none
  // Why its answer is refused and it is not sent again: 0 not at all
  enum { by_caller = 1, not_following = 2 };  // withdraw(); only_following and it could not follow
  int withdrawn;
  queued_request* next;

  queued_request() : path(nullptr), host(nullptr), extra_fields(nullptr), resent(0),
                     needs_new_connection(0), pipelined(0), number(0), leader(0), withdrawn(0),
                     next(nullptr) {}
  // The reason its on_done gives once withdrawn.
  const char* withdrawn_reason() const { return withdrawn == not_following ? kNotFollowed : kWithdrawn; }
  ~queued_request() {
    zarn_string_free(&path);
    zarn_string_free(&host);
    zarn_string_free(&extra_fields);
  }
};

struct zarn_http_connection_pool::connection {
  enum state_value { closed, connecting, sending, receiving, draining, idle };

  zarn_http_connection_pool* pool;
  int state;                     // a state_value
  zarn_tcp_socket socket;
  zarn_http_data_processor<connection> processor;
  queued_request* request;       // the request on this connection, or null
  queued_request* behind;        // pipelined requests after it, oldest first (owned)
  int behind_count;
  int exchanges;                 // complete answers this connection has carried
  int may_pipeline;              // its last complete answer was HTTP/1.1 and kept it open
  int depth;                     // requests this connection may owe answers for now (2 at first)
  int depth_answers;             // complete answers since depth last grew
  int demoted;                   // the slot misbehaved under pipelining: one request at a time
  int opened_ahead;              // opened without a request: its first one is sent as on a reused one
  long long connect_started;     // clock_ms() of the connect

  unsigned char out[8192];       // bytes being written (kept in place for TLS retries)
  int out_length;
  int out_sent;

  zarn_http_pool_response response;  // the answer's header as read so far
  int keep_alive;                // the answer's Connection field lists keep-alive
  int header_seen;               // the final header arrived
  int answer_complete;           // the whole answer is in
  int close_requested;           // the processor or the answer asked to close after it
  int64_t answer_bytes;          // bytes of this request's answer received so far
  int64_t body_received;         // body bytes handed to on_data
  int outcome;                   // a result decided inside a callback; -1 none
  int ending;                    // the pool itself ends the connection after this answer
  char outcome_reason[160];
  int more;                      // a read burst ended early: read again without waiting

  long long last_progress;       // clock_ms() of the last byte moved
  long long rate_mark;           // start of the current low-speed window
  long long bytes_since_mark;    // bytes received in it

  connection()
      : pool(nullptr), state(closed), request(nullptr), behind(nullptr), behind_count(0),
        exchanges(0), may_pipeline(0), depth(2), depth_answers(0), demoted(0), opened_ahead(0),
        connect_started(0),
        out_length(0), out_sent(0) {
    processor.set_context(this);
    processor.set_connection_close<&connection::on_close>();
    processor.set_message_received<&connection::on_message>();
    processor.set_content_body_received<&connection::on_body>();
    processor.set_content_data_received<&connection::on_data>();
    processor.set_content_body_get_tx_data<&connection::on_tx_data>();
    processor.set_field_received<&connection::on_field>();
    clear_answer();
  }
  ~connection() {
    if (socket.get_descriptor() >= 0) socket.disconnect_close();
  }

  // Answers the connection still owes: the one being read (or drained) and
  // those of the pipelined requests.
  int answers_owed() const {
    int current = (state == sending || state == receiving || state == draining) ? 1 : 0;
    return current + behind_count;
  }

  // Request bytes not yet written.
  int has_output() { return out_sent < out_length || !processor.tx_queue.is_empty(); }

  void clear_answer() {
    clear_response(&response);
    keep_alive = 0;
    header_seen = 0;
    answer_complete = 0;
    close_requested = 0;
    answer_bytes = 0;
    body_received = 0;
    outcome = -1;
    ending = 0;
    outcome_reason[0] = '\0';
    more = 0;
  }

  void decide(int result, const char* reason) {
    ending = 1;
    outcome = result;
    copy_field(outcome_reason, sizeof outcome_reason, reason);
  }

  // The processor's callbacks.
  static void on_close(zarn_http_data_processor_oline*, connection* c) { c->close_requested = 1; }

  static void on_field(zarn_http_data_processor_oline*, connection* c, const char* name,
                       int name_length, const char* value) {
    if (name_length == 10 && strncasecmp(name, "Connection", 10) == 0 && lists_keep_alive(value))
      c->keep_alive = 1;
    read_response_field(&c->response, name, name_length, value);
  }

  static int on_message(zarn_http_data_processor_oline* p, connection* c) {
    if (p->status >= 100 && p->status <= 199 && p->status != 101) {
      // An interim answer: the final one follows with its own fields.
      clear_response(&c->response);
      c->keep_alive = 0;
      return 1;
    }
    if (!c->request) return 0;  // an answer nobody asked for
    if (p->status == 101) {
      c->decide(zarn_http_pool_failed_before_response, "the server switched protocols (101)");
      return 0;
    }
    int has_body = p->rx_in_body;
    if (has_body && p->rx_te_codings > 0 && !(p->rx_te_codings == 1 && p->rx_chunked)) {
      Buffer reason;
      reason.append("unsupported transfer coding '");
      reason.append(p->transfer_encoding);
      reason.append("'");
      c->decide(zarn_http_pool_refused, reason.text());
      return 0;
    }
    c->header_seen = 1;
    c->response.status = p->status;
    c->response.content_length = p->content_length;
    // An HTTP/1.0 answer closes unless it says keep-alive; a body without
    // length ends with the connection.
    if ((p->version == 10 && !c->keep_alive) || (has_body && p->content_length < 0 && !p->rx_chunked))
      c->close_requested = 1;
    int withdrawn = c->request->withdrawn;
    if (!withdrawn && c->request->given.on_response(c->request->given.context, &c->response)) return 1;

    // Refused: the request ends now; a short counted rest is read and
    // dropped so the connection can carry the next request. An error
    // status is named with its path, whose fault it is and what to do
    // (not for a request its caller withdrew: nobody wants that answer).
    char line[1000];
    status_failure_line(line, sizeof line, c->request->path, p->status, p->reason);
    if (line[0] && !withdrawn) library_code_notify(line, kFailed, kDownloaderModule);
    c->pool->finish_request(c, zarn_http_pool_refused,
                            withdrawn ? c->request->withdrawn_reason() : "the response was refused");
    int cheap = !has_body || (p->content_length >= 0 && p->content_length <= kDrainLimit &&
                              !p->rx_chunked && p->rx_te_codings == 0);
    if (cheap && !c->close_requested) {
      c->state = draining;
      return 1;
    }
    c->ending = 1;
    return 0;
  }

  static int on_data(zarn_http_data_processor_oline*, connection* c, const unsigned char* data,
                     int length) {
    if (c->state == draining) return 1;
    if (!c->request || length <= 0) return 0;
    const zarn_http_pool_request& r = c->request->given;
    if (c->body_received == 0 && r.on_progress) r.on_progress(r.context, 0, c->response.content_length);
    int go_on = r.on_data(r.context, data, length);
    c->body_received += length;
    if (r.on_progress) r.on_progress(r.context, c->body_received, c->response.content_length);
    if (!go_on) c->decide(zarn_http_pool_refused, "the body was refused");
    return go_on;
  }

  static int on_body(zarn_http_data_processor_oline* p, connection* c) {
    if (p->status >= 100 && p->status <= 199) return 1;  // an interim answer
    c->answer_complete = 1;
    return 1;
  }

  static int on_tx_data(zarn_http_data_processor_oline*, connection*, unsigned char*, int) {
    notify(kMisuse, kDownloaderModule,
           "Error in zarn_http_connection_pool::run(), a GET has no body to send.");
    return -1;
  }
};

// ---------------------------------------------------------------------------
// Set-up and queue

void zarn_http_connection_pool::read_response_field(zarn_http_pool_response* r, const char* name,
                                                    int name_length, const char* value) {
  auto is = [&](const char* field) {
    return static_cast<int>(std::strlen(field)) == name_length &&
           strncasecmp(name, field, name_length) == 0;
  };
  if (is("ETag")) {
    copy_field(r->etag, sizeof r->etag, value);
  } else if (is("Last-Modified")) {
    copy_field(r->last_modified, sizeof r->last_modified, value);
  } else if (is("Content-Range")) {
    read_content_range(value, r);
  } else if (is("Retry-After")) {
    r->retry_after = read_retry_after(value);
  }
}

int zarn_http_is_entity_tag(const char* value) {
  if (!value) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(value);
  if (p[0] == 'W' && p[1] == '/') p += 2;
  if (*p++ != '"') return 0;
  while (*p == 0x21 || (*p >= 0x23 && *p <= 0x7E) || *p >= 0x80) p++;
  return p[0] == '"' && p[1] == '\0';
}

int zarn_http_is_http_date(const char* value) {
  static const char* const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 bytes.
  if (!value || std::strlen(value) != 29) return 0;
  auto in = [&](const char* const* names, int count, const char* at) {
    for (int i = 0; i < count; i++)
      if (std::strncmp(at, names[i], 3) == 0) return 1;
    return 0;
  };
  auto number = [&](int at, int digits, int highest) {
    int v = 0;
    for (int i = 0; i < digits; i++) {
      char c = value[at + i];
      if (c < '0' || c > '9') return 0;
      v = v * 10 + (c - '0');
    }
    return v <= highest ? 1 : 0;
  };
  return in(days, 7, value) && std::strncmp(value + 3, ", ", 2) == 0 && number(5, 2, 31) &&
         !(value[5] == '0' && value[6] == '0') && value[7] == ' ' && in(months, 12, value + 8) &&
         value[11] == ' ' && number(12, 4, 9999) && value[16] == ' ' && number(17, 2, 23) &&
         value[19] == ':' && number(20, 2, 59) && value[22] == ':' && number(23, 2, 60) &&
         std::strcmp(value + 25, " GMT") == 0;
}

long long zarn_http_connection_pool::clock_ms() { return zarn_http_downloader::clock_ms(); }

zarn_http_connection_pool::zarn_http_connection_pool()
    : stall_limit_ms(30000),
      pipeline_depth(1),
      server_port(0),
      server_ssl(0),
      connection_limit(0),
      connections(nullptr),
      queue_head(nullptr),
      queue_tail(nullptr),
      withdrawn_head(nullptr),
      withdrawn_count(0),
      queued(0),
      queued_with_deadline(0),
      in_flight(0),
      opened_count(0),
      sent_count(0),
      resent_count(0),
      deepest_count(0),
      demoted_count(0),
      followed_count(0),
      submitted_count(0),
      pipelining_demoted(0) {
  std::memset(&server_address, 0, sizeof server_address);
  server_tls_host[0] = '\0';
}

zarn_http_connection_pool::~zarn_http_connection_pool() {
  if (connections) {
    for (int i = 0; i < connection_limit; i++) {
      delete connections[i].request;
      while (queued_request* r = connections[i].behind) {
        connections[i].behind = r->next;
        delete r;
      }
    }
    delete[] connections;
  }
  while (queue_head) delete dequeue();
  while (queued_request* r = withdrawn_head) {
    withdrawn_head = r->next;
    delete r;
  }
}

int zarn_http_connection_pool::set_server(const sockaddr_in* address, int port, int use_ssl,
                                          const char* tls_host_name, int count) {
  const char kSet[] = "Error in zarn_http_connection_pool::set_server(), ";
  if (outstanding() > 0) {
    notify(kMisuse, kDownloaderModule, kSet, "requests are still outstanding.");
    return 0;
  }
  // An all-zero address would reach whatever listens on this machine.
  if (!address || address->sin_addr.s_addr == htonl(INADDR_ANY)) {
    notify(kMisuse, kDownloaderModule, kSet, "no server address.");
    return 0;
  }
  if (count < 1 || count > max_connections) {
    notify(kMisuse, kDownloaderModule, kSet, "the number of connections must be 1 to 16.");
    return 0;
  }
  if (connections) delete[] connections;
  connections = new connection[count];
  for (int i = 0; i < count; i++) connections[i].pool = this;
  connection_limit = count;
  server_address = *address;
  server_port = port;
  server_ssl = use_ssl ? 1 : 0;
  copy_field(server_tls_host, sizeof server_tls_host, tls_host_name);
  return 1;
}

int zarn_http_connection_pool::submit(const zarn_http_pool_request& request) {
  const char kSubmit[] = "Error in zarn_http_connection_pool::submit(), ";
  const char* fault = nullptr;
  if (!connection_limit) fault = "no server set.";
  else if (!request.path || !request.host) fault = "NULL path or host.";
  else if (!request.on_response || !request.on_data || !request.on_done) fault = "a callback is missing.";
  else if (!is_field_lines(request.extra_fields)) fault = "extra fields are not whole field lines.";
  else if (std::strlen(request.path) >= Buffer::capacity - 1 || std::strlen(request.host) >= 256 ||
           (request.extra_fields && std::strlen(request.extra_fields) >= Buffer::capacity - 1))
    fault = "a text is too long.";
  if (fault) {
    notify(kMisuse, kDownloaderModule, kSubmit, fault);
    return 0;
  }
  queued_request* copy = new queued_request;
  copy->given = request;
  copy->path = copy_text(request.path);
  copy->host = copy_text(request.host);
  copy->extra_fields = copy_text(request.extra_fields);
  copy->given.path = copy->path;
  copy->given.host = copy->host;
  copy->given.extra_fields = copy->extra_fields;
  copy->number = ++submitted_count;
  copy->leader = request.follow_previous ? copy->number - 1 : 0;
  enqueue(copy, 0);
  return 1;
}

void zarn_http_connection_pool::enqueue(queued_request* request, int at_front) {
  queued++;
  if (request->given.deadline_ms > 0) queued_with_deadline++;
  if (at_front) {
    request->next = queue_head;
    queue_head = request;
    if (!queue_tail) queue_tail = request;
    return;
  }
  request->next = nullptr;
  if (queue_tail) queue_tail->next = request;
  else queue_head = request;
  queue_tail = request;
}

zarn_http_connection_pool::queued_request* zarn_http_connection_pool::dequeue() {
  queued_request* request = queue_head;
  if (!request) return nullptr;
  queue_head = request->next;
  if (!queue_head) queue_tail = nullptr;
  request->next = nullptr;
  queued--;
  if (request->given.deadline_ms > 0) queued_with_deadline--;
  return request;
}

int zarn_http_connection_pool::outstanding() const { return queued + in_flight + withdrawn_count; }

// Takes the requests for which take(r) holds out of the queue (its counts
// follow) and returns them linked, the newest first.
template <class Take>
zarn_http_connection_pool::queued_request* zarn_http_connection_pool::take_queued(Take take) {
  queued_request* taken = nullptr;
  queued_request** link = &queue_head;
  queue_tail = nullptr;
  while (*link) {
    queued_request* r = *link;
    if (take(r)) {
      *link = r->next;
      r->next = taken;
      taken = r;
      queued--;
      if (r->given.deadline_ms > 0) queued_with_deadline--;
    } else {
      queue_tail = r;
      link = &r->next;
    }
  }
  return taken;
}

void zarn_http_connection_pool::withdraw(const void* context) {
  // Not yet sent: out of the queue, ended by the next round.
  queued_request* taken = take_queued([context](const queued_request* r) { return r->given.context == context; });
  while (queued_request* r = taken) {
    taken = r->next;
    r->withdrawn = queued_request::by_caller;
    park_withdrawn(r);
  }
  // Sent, or behind others on a connection: their answers are refused.
  for (int i = 0; i < connection_limit; i++) {
    connection* c = &connections[i];
    if (c->request && c->request->given.context == context && !c->header_seen)
      c->request->withdrawn = queued_request::by_caller;
    for (queued_request* r = c->behind; r; r = r->next)
      if (r->given.context == context) r->withdrawn = queued_request::by_caller;
  }
}

// Keeps r, withdrawn (its reason set) and on no connection, for its
// on_done in the next round.
void zarn_http_connection_pool::park_withdrawn(queued_request* r) {
  r->next = withdrawn_head;
  withdrawn_head = r;
  withdrawn_count++;
}

// The on_done of the withdrawn requests on no connection.
void zarn_http_connection_pool::end_withdrawn() {
  while (queued_request* r = withdrawn_head) {
    withdrawn_head = r->next;
    withdrawn_count--;
    r->given.on_done(r->given.context, zarn_http_pool_refused, r->withdrawn_reason());
    delete r;
  }
}

// ---------------------------------------------------------------------------
// The loop

int zarn_http_connection_pool::open_ahead(int count) {
  if (!connection_limit) return 0;
  if (count > connection_limit) count = connection_limit;
  int open = 0;
  for (int i = 0; i < connection_limit; i++)
    if (connections[i].state != connection::closed) open++;
  int started = 0;
  long long now = clock_ms();
  for (int i = 0; i < connection_limit && open < count; i++) {
    connection* c = &connections[i];
    if (c->state != connection::closed) continue;
    if (!open_connection(c, now)) break;  // (no TLS set up)
    open++;
    started++;
  }
  return started;
}

int zarn_http_connection_pool::run() {
  while (run_once(-1) > 0) {
  }
  return 1;
}

int zarn_http_connection_pool::run_once(int timeout_ms) {
  long long now = clock_ms();
  end_withdrawn();
  expire_queued(now);
  assign_requests(now);
  if (outstanding() == 0) return 0;

  pollfd fds[max_connections];
  connection* polled[max_connections];
  int count = 0;
  for (int i = 0; i < connection_limit; i++) {
    connection* c = &connections[i];
    if (c->state == connection::closed || c->socket.get_descriptor() < 0) continue;
    short events = POLLIN;
    if (c->state == connection::connecting) {
      events = c->socket.get_state() == tcp_state_connecting ? POLLOUT : 0;
    } else if (c->state == connection::sending) {
      events = POLLOUT;
    } else if (c->has_output()) {
      events |= POLLOUT;  // pipelined heads still going out
    }
    if (c->socket.ssl && c->socket.is_ssl_enabled() && c->socket.get_state() != tcp_state_connecting) {
      if (SSL_want_write(c->socket.ssl)) events |= POLLOUT;
      if (SSL_want_read(c->socket.ssl)) events |= POLLIN;
    }
    fds[count].fd = c->socket.get_descriptor();
    fds[count].events = events ? events : POLLIN;
    fds[count].revents = 0;
    polled[count] = c;
    count++;
  }
  int wait = wait_ms(now, timeout_ms);
  if (count == 0 && (wait < 0 || wait > 10)) wait = 10;  // nothing to watch: look again soon
  int ready = ::poll(fds, static_cast<nfds_t>(count), wait);

  now = clock_ms();
  for (int i = 0; i < count; i++) {
    connection* c = polled[i];
    if ((ready > 0 && fds[i].revents != 0) || c->more) step_connection(c, now);
  }
  now = clock_ms();
  for (int i = 0; i < connection_limit; i++) check_clocks(&connections[i], now);
  expire_queued(now);
  assign_requests(now);
  return outstanding();
}

// How long the poll may wait: the caller's bound, cut to the next clock
// that runs out.
int zarn_http_connection_pool::wait_ms(long long now, int timeout_ms) const {
  long long wait = timeout_ms < 0 ? -1 : timeout_ms;
  auto bound = [&](long long at) {
    long long left = at - now;
    if (left < 0) left = 0;
    if (wait < 0 || left < wait) wait = left;
  };
  if (queued_with_deadline > 0) {
    for (const queued_request* r = queue_head; r; r = r->next)
      if (r->given.deadline_ms > 0) bound(r->given.deadline_ms);
  }
  for (int i = 0; i < connection_limit; i++) {
    const connection* c = &connections[i];
    if (c->more) return 0;
    if (c->request && c->request->given.deadline_ms > 0) bound(c->request->given.deadline_ms);
    switch (c->state) {
      case connection::connecting:
        bound(c->connect_started + kConnectTimeoutMs);
        break;
      case connection::sending:
      case connection::receiving:
        bound(c->rate_mark + low_speed.time_ms);
        // fall through
      case connection::draining:
        bound(c->last_progress + stall_limit_ms);
        break;
      default:
        break;
    }
  }
  return wait > INT_MAX ? INT_MAX : static_cast<int>(wait);
}

// Queued requests whose deadline has passed end without being sent.
void zarn_http_connection_pool::expire_queued(long long now) {
  if (queued_with_deadline == 0) return;
  queued_request* expired =
      take_queued([now](const queued_request* r) { return r->given.deadline_ms > 0 && now >= r->given.deadline_ms; });
  while (expired) {
    queued_request* r = expired;
    expired = r->next;
    notify(kFailed, kDownloaderModule, kRun, "the time allowed for the transfer ran out, path '",
           r->path, "'.");
    r->given.on_done(r->given.context, zarn_http_pool_deadline,
                     "the time allowed for the transfer ran out");
    delete r;
  }
}

// Gives waiting requests, oldest first, to an idle connection, else to a
// closed slot (opening it), else (pipelining, a request without deadline)
// behind the answers of the busy connection that owes the fewest. A request that must go on a new
// connection takes a closed slot, or closes an idle connection for it.
void zarn_http_connection_pool::assign_requests(long long now) {
  while (queue_head) {
    // A request that follows the one before it goes right behind it, or
    // waits while that one's connection is still being made.
    int wait = 0;
    if (connection* leader = leader_slot(queue_head, &wait)) {
      pipeline_request(leader);
      followed_count++;
      continue;
    }
    if (wait) return;
    // One worth sending only right behind its leader, which could not
    // take it: not sent while the leader is still unanswered.
    if (queue_head->leader && queue_head->given.only_following && unanswered(queue_head->leader)) {
      queued_request* r = dequeue();
      r->withdrawn = queued_request::not_following;
      park_withdrawn(r);
      continue;
    }
    connection* idle_slot = nullptr;
    connection* closed_slot = nullptr;
    connection* busy_slot = nullptr;
    for (int i = 0; i < connection_limit; i++) {
      connection* c = &connections[i];
      if (c->state == connection::idle && !idle_slot) idle_slot = c;
      if (c->state == connection::closed && !closed_slot) closed_slot = c;
      if (can_pipeline(c) && (!busy_slot || c->answers_owed() < busy_slot->answers_owed()))
        busy_slot = c;
    }
    // A request with a deadline is not sent behind others: its clock runs
    // only while it is the one being answered. Nor is one sent again after
    // its connection failed: it may be what the server choked on.
    if (!queue_head->needs_new_connection && !queue_head->resent &&
        queue_head->given.deadline_ms <= 0 && !idle_slot && !closed_slot && busy_slot) {
      pipeline_request(busy_slot);
      continue;
    }
    connection* slot = nullptr;
    if (queue_head->needs_new_connection) {
      slot = closed_slot;
      if (!slot && idle_slot) {
        close_connection(idle_slot);
        slot = idle_slot;
      }
    } else {
      slot = idle_slot ? idle_slot : closed_slot;
    }
    if (!slot) return;
    slot->request = dequeue();
    slot->request->needs_new_connection = 0;
    slot->request->pipelined = 0;
    in_flight++;
    if (slot->state == connection::idle) {
      start_request(slot, now);
    } else if (open_connection(slot, now)) {
      if (slot->state == connection::sending) step_send(slot, now);
    }
  }
}

// The slot whose last request sent is the one request follows, when it may
// take request behind it; null otherwise, with *wait 1 while that slot is
// still connecting (its request not yet sent). A request sent again after
// its connection failed goes alone.
zarn_http_connection_pool::connection* zarn_http_connection_pool::leader_slot(
    const queued_request* request, int* wait) const {
  *wait = 0;
  if (!request->leader || request->resent || request->needs_new_connection || pipelining_demoted)
    return nullptr;
  for (int i = 0; i < connection_limit; i++) {
    connection* c = &connections[i];
    const queued_request* last = c->request;
    for (const queued_request* r = c->behind; r; r = r->next) last = r;
    if (!last || last->number != request->leader) continue;
    if (c->state == connection::connecting) {
      *wait = 1;
      return nullptr;
    }
    if ((c->state != connection::sending && c->state != connection::receiving) || c->demoted ||
        c->close_requested || c->processor.failed || c->processor.close_after_receive ||
        c->answers_owed() >= max_pipeline_depth)
      return nullptr;
    return c;
  }
  return nullptr;
}

// 1 while the request numbered number is queued or on a connection (its
// on_done still to come, withdrawn ones aside).
int zarn_http_connection_pool::unanswered(long long number) const {
  for (const queued_request* r = queue_head; r; r = r->next)
    if (r->number == number) return 1;
  for (int i = 0; i < connection_limit; i++) {
    const connection* c = &connections[i];
    if (c->request && c->request->number == number) return 1;
    for (const queued_request* r = c->behind; r; r = r->next)
      if (r->number == number) return 1;
  }
  return 0;
}

// 1 when the slot may take one more request behind the answers it owes.
int zarn_http_connection_pool::can_pipeline(connection* c) const {
  int depth = pipeline_depth < max_pipeline_depth ? pipeline_depth : max_pipeline_depth;
  if (depth < 2 || pipelining_demoted || c->demoted || !c->may_pipeline || c->close_requested ||
      c->processor.failed || c->processor.close_after_receive)
    return 0;
  if (c->state != connection::sending && c->state != connection::receiving &&
      c->state != connection::draining)
    return 0;
  if (c->depth < depth) depth = c->depth;
  return c->answers_owed() < depth;
}

// A complete answer on the slot's connection: its depth doubles once it
// has carried as many answers as its depth allows (2, 4, 8, ...).
void zarn_http_connection_pool::grow_depth(connection* c) {
  int ceiling = pipeline_depth < max_pipeline_depth ? pipeline_depth : max_pipeline_depth;
  if (c->depth >= ceiling || ++c->depth_answers < c->depth) return;
  c->depth = c->depth * 2 < ceiling ? c->depth * 2 : ceiling;
  c->depth_answers = 0;
}

// The slot's connection misbehaved with pipelined requests on it: from now
// on it carries one request at a time.
void zarn_http_connection_pool::demote_slot(connection* c, const char* what) {
  if (c->demoted || pipeline_depth < 2) return;
  c->demoted = 1;
  demoted_count++;
  notify(kProtocol, kDownloaderModule,
         "Warning in zarn_http_connection_pool::run(), ", what,
         " with pipelined requests unanswered; that connection now carries one request at a "
         "time (the server or a proxy on the way does not keep pipelined requests apart).");
}

void zarn_http_connection_pool::demote_pipelining(const char* why) {
  if (pipelining_demoted || (pipeline_depth < 2 && followed_count == 0)) return;
  pipelining_demoted = 1;
  demoted_count++;
  notify(kProtocol, kDownloaderModule,
         "Warning in zarn_http_connection_pool, ", why ? why : "an answer did not fit its request",
         "; every connection now carries one request at a time (the server or a proxy on the way "
         "gives pipelined answers to the wrong requests).");
}

// Sends the oldest waiting request on the slot's connection behind the
// answers it owes; its head goes out with the connection's next write.
void zarn_http_connection_pool::pipeline_request(connection* c) {
  queued_request* r = dequeue();
  r->needs_new_connection = 0;
  r->pipelined = 1;
  const zarn_http_pool_request& g = r->given;
  if (!c->processor.start_http_GET(g.host, g.path, g.extra_fields)) {
    // The connection is ending: the request waits for another.
    c->may_pipeline = 0;
    enqueue(r, 1);
    return;
  }
  r->next = nullptr;
  queued_request** link = &c->behind;
  while (*link) link = &(*link)->next;
  *link = r;
  c->behind_count++;
  in_flight++;
  sent_count++;
  if (c->answers_owed() > deepest_count) deepest_count = c->answers_owed();
}

// Starts a connect for the slot's request; 0 when the request ended at once.
int zarn_http_connection_pool::open_connection(connection* c, long long now) {
  if (server_ssl && !global_ssl_context) {
    fail_request(c, zarn_http_pool_failed_before_response,
                 "TLS is not set up (zarn_ssl_startup() has not run)");
    return 0;
  }
  c->processor.reset();
  c->clear_answer();  // nothing of the last connection's answers holds for this one
  c->exchanges = 0;
  c->opened_ahead = c->request ? 0 : 1;
  c->may_pipeline = 0;
  c->depth = 2;
  c->depth_answers = 0;
  c->out_length = 0;
  c->out_sent = 0;
  c->socket.set_ssl_host_name(server_tls_host[0] ? server_tls_host : nullptr);
  if (server_ssl) {
    if (!c->socket.is_ssl_enabled()) c->socket.enable_ssl();
  } else {
    c->socket.disable_ssl();
  }
  opened_count++;
  c->connect_started = now;
  c->state = connection::connecting;
  int result = c->socket.start_nonblocking_connect(&server_address, server_port);
  if (result < 0) {
    fail_connect(c);
    return 0;
  }
  if (result == 1) {
    if (c->request)
      start_request(c, now);
    else
      c->state = connection::idle;  // opened ahead of its requests
  }
  return 1;
}

// Queues the slot's request on its open connection; one withdrawn while
// the connection was being made is not sent, and the connection waits
// idle, as one opened ahead.
void zarn_http_connection_pool::start_request(connection* c, long long now) {
  if (c->request->withdrawn) {
    queued_request* r = c->request;
    c->request = nullptr;
    in_flight--;
    park_withdrawn(r);
    c->opened_ahead = 1;
    c->state = connection::idle;
    return;
  }
  c->clear_answer();
  c->state = connection::sending;
  c->last_progress = now;
  c->rate_mark = now;
  c->bytes_since_mark = 0;
  const zarn_http_pool_request& r = c->request->given;
  if (!c->processor.start_http_GET(r.host, r.path, r.extra_fields)) {
    fail_request(c, zarn_http_pool_failed_before_response, "unable to start HTTP GET");
    return;
  }
  sent_count++;
}

void zarn_http_connection_pool::step_connection(connection* c, long long now) {
  switch (c->state) {
    case connection::connecting:
      if (step_connect(c) && c->state == connection::sending) step_send(c, now);
      return;
    case connection::sending:
      if (step_send(c, now) && c->state == connection::receiving) step_receive(c, now);
      return;
    case connection::receiving:
    case connection::draining:
    case connection::idle:
      if (c->has_output() && !step_send(c, now)) return;
      step_receive(c, now);
      return;
    default:
      return;
  }
}

// One non-waiting step of a connect: 1 when the connection is up (the
// request starts), else 0.
int zarn_http_connection_pool::step_connect(connection* c) {
  int result = c->socket.retry_nonblocking_connect();
  if (result == 0) return 0;
  if (result < 0) {
    fail_connect(c);
    return 0;
  }
  if (!c->request) {  // opened ahead of its requests
    c->state = connection::idle;
    return 1;
  }
  start_request(c, clock_ms());
  return 1;
}

// Writes what the processor has queued: 1 while the connection lives (a
// sending slot moves on to receiving once all is out), 0 when the request
// ended.
int zarn_http_connection_pool::step_send(connection* c, long long now) {
  for (;;) {
    if (c->out_sent == c->out_length) {
      int n = c->processor.get_tx_data_block(c->out, static_cast<int>(sizeof c->out));
      if (n <= 0) {
        if (c->state == connection::sending) c->state = connection::receiving;
        return 1;
      }
      c->out_length = n;
      c->out_sent = 0;
    }
    int written = c->socket.nonblocking_write(reinterpret_cast<const char*>(c->out) + c->out_sent,
                                              c->out_length - c->out_sent);
    if (written == 0) return 1;  // the socket is full: wait for it
    if (written < 0) {
      answer_done(c);  // resends or reports
      return 0;
    }
    c->out_sent += written;
    // Pipelined heads going out do not move the answer being received.
    if (c->state == connection::sending) c->last_progress = now;
  }
}

// Reads what has arrived (at most kReadBurst pieces) and feeds it to the
// processor one answer at a time; ends requests and connections as the
// answers say. 1 while the slot keeps its state, 0 when it changed.
int zarn_http_connection_pool::step_receive(connection* c, long long now) {
  unsigned char block[kPiece];
  c->more = 0;
  for (int reads = 0; reads < kReadBurst; reads++) {
    int n = c->socket.nonblocking_read(reinterpret_cast<char*>(block), kPiece);
    if (n == 0) return 1;
    if (n < 0) {
      // An answer without length ends with the orderly close.
      if (c->socket.get_last_read_error() == 0 && c->request) c->processor.indicate_connection_closed();
      answer_done(c);
      return 0;
    }
    if (c->state == connection::idle) {
      idle_data(c);
      return 0;
    }
    c->last_progress = now;
    low_speed.count(now, n, &c->rate_mark, &c->bytes_since_mark);
    int offset = 0;
    while (offset < n) {
      int used = 0;
      int fed = c->processor.process_rx_message_block(block + offset, n - offset, &used);
      offset += used;
      c->answer_bytes += used;
      if (fed == 1 && !c->answer_complete) {
        if (used == 0) break;
        continue;  // an interim answer ended: the final one follows
      }
      if (fed != 1) {
        c->answer_bytes += n - offset;  // what could not be read belongs to this answer
        offset = n;
        c->close_requested = 1;
      }
      if (!answer_done(c)) {
        // Bytes after the last answer the connection owed.
        if (offset < n && c->state == connection::idle) idle_data(c);
        return 0;
      }
    }
  }
  c->more = 1;
  return 1;
}

void zarn_http_connection_pool::idle_data(connection* c) {
  notify(kProtocol, kDownloaderModule,
         "Warning in zarn_http_connection_pool::run(), data arrived on an idle connection; "
         "closing it.");
  close_connection(c);
}

// The answer on a slot has ended, one way or another (complete, refused
// and drained, broken, closed): ends its request, then goes on with the
// next pipelined answer, keeps the connection for the next request or
// closes it. 1 when the next pipelined answer is now the slot's (the
// connection reads on), else 0.
int zarn_http_connection_pool::answer_done(connection* c) {
  int open = c->socket.get_state() == tcp_state_connected;
  if (c->answer_complete) {
    c->exchanges++;
    grow_depth(c);
    if (c->request) finish_request(c, zarn_http_pool_complete, "");
    if (open && !c->close_requested && !c->processor.failed) {
      c->may_pipeline = c->processor.version == 11;
      if (c->behind) {
        next_answer(c);
        return 1;
      }
      c->state = connection::idle;
      c->more = 0;
      return 0;
    }
    close_connection(c);  // the requests behind go again: the server said it closes
    return 0;
  }
  int broke = c->socket.get_last_read_error() != 0 || c->state == connection::sending;
  if (c->outcome < 0 && !c->ending) {
    // The server ended the connection (or sent what cannot be read) without
    // saying so: the pipelined requests behind go again once each. Cut in
    // the middle of an answer with only requests that follow it behind
    // (sent with it on purpose), the connection failed, not pipelining.
    int cut_before_followers = c->request && !c->request->pipelined && c->answer_bytes > 0;
    for (const queued_request* r = c->behind; r && cut_before_followers; r = r->next)
      cut_before_followers = r->leader != 0;
    if ((c->behind_count > 0 || (c->request && c->request->pipelined)) && !cut_before_followers)
      demote_slot(c, broke ? "a connection broke" : "a connection closed");
    requeue_behind(c, 1,
                   broke ? "the connection broke before the response arrived"
                         : "the connection closed before the response arrived");
  }
  if (!c->request) {  // a drain or an idle connection that ended
    close_connection(c);
    return 0;
  }
  if (c->outcome >= 0) {
    fail_request(c, c->outcome, c->outcome_reason);
    return 0;
  }
  if (c->answer_bytes == 0 && (c->exchanges > 0 || c->opened_ahead) && !c->request->resent) {
    // The server ended a reused connection as the request went out (an idle
    // time-out or its limit of requests): once more on a new connection.
    queued_request* r = c->request;
    c->request = nullptr;
    in_flight--;
    if (r->withdrawn) {  // not wanted any more: not sent again
      close_connection(c);
      park_withdrawn(r);
      return 0;
    }
    r->resent = 1;
    r->needs_new_connection = 1;
    resent_count++;
    notify(ZARN_NOTIFY_TRACE, kDownloaderModule,
           "Warning in zarn_http_connection_pool::run(), a reused connection ended before its "
           "answer began; sending '",
           r->path, "' again on a new connection.");
    close_connection(c);
    enqueue(r, 1);
    return 0;
  }
  if (c->processor.failed) {
    fail_request(c, c->header_seen ? zarn_http_pool_cut : zarn_http_pool_failed_before_response,
                 "the server's answer could not be read");
  } else if (c->state == connection::sending) {
    fail_request(c, zarn_http_pool_failed_before_response, "the request could not be sent");
  } else if (!c->header_seen) {
    fail_request(c, zarn_http_pool_failed_before_response,
                 broke ? "the connection broke before the response arrived"
                       : "the connection closed before the response arrived");
  } else {
    fail_request(c, zarn_http_pool_cut,
                 broke ? "the connection broke before the response was complete"
                       : "connection closed before the response was complete");
  }
  return 0;
}

// The oldest pipelined request becomes the slot's; its clocks start now.
void zarn_http_connection_pool::next_answer(connection* c) {
  queued_request* r = c->behind;
  c->behind = r->next;
  c->behind_count--;
  r->next = nullptr;
  c->request = r;
  c->clear_answer();
  c->state = connection::receiving;
  long long now = clock_ms();
  c->last_progress = now;
  c->rate_mark = now;
  c->bytes_since_mark = 0;
}

// The slot's pipelined requests, whose answers have not begun, go back to
// the front of the queue in their order. With
// once (the server ended the connection without saying so), a request
// already sent again ends as failed before response with reason, as it
// would on a connection of its own; otherwise (the server said it closes,
// or the pool ended the connection) they go again as they are.
void zarn_http_connection_pool::requeue_behind(connection* c, int once, const char* reason) {
  queued_request* reversed = nullptr;
  while (queued_request* r = c->behind) {
    c->behind = r->next;
    r->next = reversed;
    reversed = r;
  }
  c->behind_count = 0;
  queued_request* failed = nullptr;
  while (queued_request* r = reversed) {
    reversed = r->next;
    in_flight--;
    if (r->withdrawn) {  // not wanted any more: not sent again
      park_withdrawn(r);
      continue;
    }
    if (once && r->resent) {
      r->next = failed;
      failed = r;
      continue;
    }
    // Their connection is gone; only after a failure it did not announce
    // may the other idle ones be stale too.
    if (once) r->resent = 1;
    r->needs_new_connection = once;
    resent_count++;
    notify(ZARN_NOTIFY_TRACE, kDownloaderModule,
           "Warning in zarn_http_connection_pool::run(), the connection ended before a pipelined "
           "request was answered; sending '",
           r->path, "' again on a new connection.");
    enqueue(r, 1);
  }
  while (queued_request* r = failed) {  // oldest first
    failed = r->next;
    report_failure(r, zarn_http_pool_failed_before_response, reason);
  }
}

// Ends a slot's request with a failure (one report, then detail when
// given) and closes the connection.
void zarn_http_connection_pool::fail_request(connection* c, int result, const char* reason,
                                             const char* detail) {
  Buffer text;
  text.append(reason);
  queued_request* r = c->request;
  if (r) {
    c->request = nullptr;
    in_flight--;
  }
  close_connection(c);
  if (r) report_failure(r, result, text.text(), detail);
}

// A connect (or TLS handshake) that failed: the report names the host, the
// address and port, and the socket's error.
void zarn_http_connection_pool::fail_connect(connection* c) {
  char line[600];
  connect_failure_line(line, sizeof line, c->request ? c->request->given.host : nullptr, &server_address,
                       server_port, c->socket.get_last_write_error(), &c->socket);
  fail_request(c, zarn_http_pool_failed_before_response, "connect failed", line);
}

// One report of a request's failure (and the detail line after it, when
// given), then its on_done; the record goes.
void zarn_http_connection_pool::report_failure(queued_request* r, int result, const char* reason,
                                               const char* detail) {
  if (r->withdrawn) {  // its caller wants no answer, nor a report
    r->given.on_done(r->given.context, zarn_http_pool_refused, r->withdrawn_reason());
    delete r;
    return;
  }
  Buffer message;
  message.append(kRun);
  message.append(reason);
  message.append(", path '");
  message.append(r->path);
  message.append("'.");
  int flags = result == zarn_http_pool_failed_before_response ? kProtocol : kFailed;
  library_code_notify(message.text(), flags, kDownloaderModule);
  if (detail) library_code_notify(detail, flags, kDownloaderModule);
  r->given.on_done(r->given.context, result, reason);
  delete r;
}

// Detaches the slot's request and tells its owner how it ended.
void zarn_http_connection_pool::finish_request(connection* c, int result, const char* reason) {
  queued_request* r = c->request;
  if (!r) return;
  c->request = nullptr;
  in_flight--;
  r->given.on_done(r->given.context, result, reason);
  delete r;
}

// Closes the slot's connection; pipelined requests still on it go back to
// the queue for a new one.
void zarn_http_connection_pool::close_connection(connection* c) {
  if (c->socket.get_descriptor() >= 0 || c->socket.get_state() != tcp_state_unconnected)
    c->socket.disconnect_close();
  c->state = connection::closed;
  c->more = 0;
  c->exchanges = 0;
  c->may_pipeline = 0;
  c->out_length = 0;
  c->out_sent = 0;
  if (c->behind) requeue_behind(c, 0, "");
}

// The clocks of one slot: connect, stall, trickle, deadline.
void zarn_http_connection_pool::check_clocks(connection* c, long long now) {
  if (c->state == connection::closed || c->state == connection::idle) return;
  if (c->state == connection::draining) {
    if (now - c->last_progress >= stall_limit_ms) close_connection(c);
    return;
  }
  if (!c->request) {
    // A connect opened ahead of its requests.
    if (c->state == connection::connecting && now - c->connect_started >= kConnectTimeoutMs)
      close_connection(c);
    return;
  }
  char reason[120];
  if (c->request->given.deadline_ms > 0 && now >= c->request->given.deadline_ms) {
    fail_request(c, zarn_http_pool_deadline, "the time allowed for the transfer ran out");
    return;
  }
  if (c->state == connection::connecting) {
    if (now - c->connect_started >= kConnectTimeoutMs) {
      std::snprintf(reason, sizeof reason, "connect timed out after %d seconds",
                    kConnectTimeoutMs / 1000);
      fail_request(c, zarn_http_pool_failed_before_response, reason);
    }
    return;
  }
  if (now - c->last_progress >= stall_limit_ms) {
    std::snprintf(reason, sizeof reason, "no data received for %d seconds",
                  (stall_limit_ms + 999) / 1000);
  } else if (low_speed.ran_out(now, c->rate_mark)) {
    low_speed.reason(reason, sizeof reason);
  } else {
    return;
  }
  if (c->answer_bytes == 0 && (c->exchanges > 0 || c->opened_ahead) && !c->request->resent) {
    // A reused connection that went silent: once more on a new one. Silent
    // with requests pipelined, it has held one back.
    if (c->behind_count > 0 || c->request->pipelined) demote_slot(c, "a connection went silent");
    answer_done(c);
    return;
  }
  fail_request(c, zarn_http_pool_stalled, reason);
}
