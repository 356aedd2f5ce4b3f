// The connection pool against real peers on loopback addresses
// 127.0.0.150-159: nginx with a small keepalive_requests and
// keepalive_timeout (reconnects in the middle of a run, an idle connection
// the server dropped), ranges and conditional requests, the same over TLS
// with a test CA, pipelined requests, and a scripted server of our own for
// the request bytes and for answers that end badly.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "http/http_connection_pool.h"
#include "net/network_socket.h"
#include "net/ssl_context.h"
#include "tests/common/log_capture.h"
#include "tests/common/test_servers.h"

using vtest::ScriptStep;
using vtest::pattern;

namespace {

const char kNginxAddress[] = "127.0.0.150";
const char kScriptAddress[] = "127.0.0.151";
const char kTlsAddress[] = "127.0.0.152";  // named by the test certificate
const char kPipeAddress[] = "127.0.0.153";
const char kFollowAddress[] = "127.0.0.154";

// One request's view of what the pool told it.
struct Fetch {
  std::string path;
  std::string body;
  zarn_http_pool_response response{};
  int responses = 0;
  int take = 1;               // on_response's answer
  int result = -1;
  std::string reason;
  int done = 0;               // on_done calls
  std::vector<std::pair<int64_t, int64_t>> progress;
  std::function<void()> after;  // run from on_done (may submit)
  std::function<void()> at_response;  // run from on_response (may submit)

  static int on_response(void* c, const zarn_http_pool_response* r) {
    Fetch* f = static_cast<Fetch*>(c);
    f->response = *r;
    f->responses++;
    if (f->at_response) f->at_response();
    return f->take;
  }
  static int on_data(void* c, const unsigned char* d, int n) {
    static_cast<Fetch*>(c)->body.append(reinterpret_cast<const char*>(d), n);
    return 1;
  }
  static void on_progress(void* c, int64_t received, int64_t total) {
    static_cast<Fetch*>(c)->progress.push_back({received, total});
  }
  static void on_done(void* c, int result, const char* reason) {
    Fetch* f = static_cast<Fetch*>(c);
    f->result = result;
    f->reason = reason;
    f->done++;
    if (f->after) f->after();
  }
};

zarn_http_pool_request request_for(Fetch* f, const char* host, const char* extra = nullptr,
                                   long long deadline_ms = 0) {
  zarn_http_pool_request r{};
  r.path = f->path.c_str();
  r.host = host;
  r.extra_fields = extra;
  r.on_response = &Fetch::on_response;
  r.on_data = &Fetch::on_data;
  r.on_progress = &Fetch::on_progress;
  r.on_done = &Fetch::on_done;
  r.context = f;
  r.deadline_ms = deadline_ms;
  return r;
}

// Submits f's path and runs the pool until nothing is left.
void fetch_one(zarn_http_connection_pool& pool, Fetch* f, const char* host, const char* extra = nullptr) {
  ASSERT_EQ(pool.submit(request_for(f, host, extra)), 1);
  pool.run();
}

typedef std::tuple<int64_t, int64_t, int64_t> Range;
Range range_of(const zarn_http_pool_response& r) { return Range(r.range_first, r.range_last, r.range_total); }

sockaddr_in address_of(const char* text) {
  sockaddr_in a{};
  EXPECT_EQ(zarn_dns_blocking_lookup(text, &a), 1);
  return a;
}

// count files f/0.bin ... under root, of 0 bytes (every seventh) or 100 +
// i * step; their contents.
std::vector<std::string> write_files(vtest::TempDir& root, int count, int step) {
  std::vector<std::string> contents;
  for (int i = 0; i < count; i++) {
    contents.push_back(vtest::pattern(i % 7 == 0 ? 0 : 100 + i * step, i));
    EXPECT_TRUE(vtest::write_file(root.file("f/" + std::to_string(i) + ".bin"), contents.back()));
  }
  return contents;
}

// Every fetch ended once, complete, with a 200 and its file's bytes.
void expect_all_complete(const std::vector<Fetch>& fetches, const std::vector<std::string>& contents) {
  for (size_t i = 0; i < fetches.size(); i++) {
    SCOPED_TRACE(fetches[i].path);
    EXPECT_EQ(fetches[i].done, 1);
    EXPECT_EQ(fetches[i].result, zarn_http_pool_complete) << fetches[i].reason;
    EXPECT_EQ(fetches[i].response.status, 200);
    EXPECT_EQ(fetches[i].response.content_length, static_cast<int64_t>(contents[i].size()));
    EXPECT_TRUE(fetches[i].body == contents[i]);
  }
}

class Pool : public ::testing::Test {
 protected:
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

// Many small files over 1 and 4 connections while nginx closes each
// connection after 3 requests and drops idle ones after 1 s: every body
// arrives whole, connections are opened again and again, and a request
// sent on a connection the server dropped while idle is sent again once.
TEST_F(Pool, NginxKeepAliveLimitsReconnectAndResend) {
  vtest::TempDir root("vandrel-www");
  const int kFiles = 40;
  std::vector<std::string> contents = write_files(root, kFiles, 997);
  int port = vtest::free_port(kNginxAddress);
  vtest::NginxServer nginx(kNginxAddress, port, root.path(),
                           "    keepalive_requests 3;\n    keepalive_timeout 1s;\n");
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  sockaddr_in address = address_of(kNginxAddress);

  for (int n : {1, 4}) {
    SCOPED_TRACE("connections " + std::to_string(n));
    zarn_http_connection_pool pool;
    ASSERT_EQ(pool.set_server(&address, port, 0, nullptr, n), 1);
    std::vector<Fetch> fetches(kFiles);
    int next = 0;
    // With one connection everything is queued at once; with four, four
    // start and each finished request submits the next from on_done.
    std::function<void()> submit_next = [&]() {
      if (next >= kFiles) return;
      Fetch* f = &fetches[next];
      f->path = "/f/" + std::to_string(next) + ".bin";
      next++;
      if (n > 1) f->after = submit_next;
      ASSERT_EQ(pool.submit(request_for(f, kNginxAddress)), 1);
    };
    for (int i = 0; i < (n == 1 ? kFiles : n); i++) submit_next();
    EXPECT_EQ(pool.run(), 1);
    EXPECT_EQ(pool.outstanding(), 0);
    EXPECT_EQ(next, kFiles);
    expect_all_complete(fetches, contents);
    EXPECT_GE(pool.connections_opened(), kFiles / 3);
    EXPECT_LE(pool.connections_opened(), kFiles);
    EXPECT_EQ(pool.requests_sent(), kFiles + pool.requests_resent());

    if (n == 1) {
      // 40 = 13 * 3 + 1: the last connection carried one request and is
      // idle. nginx drops it after 1 s; the next request finds out as it
      // goes out and is sent again on a new connection.
      long long resent = pool.requests_resent();
      long long opened = pool.connections_opened();
      usleep(1600 * 1000);
      Fetch late;
      late.path = "/f/1.bin";
      ASSERT_EQ(pool.submit(request_for(&late, kNginxAddress)), 1);
      pool.run();
      EXPECT_EQ(late.result, zarn_http_pool_complete) << late.reason;
      EXPECT_TRUE(late.body == contents[1]);
      EXPECT_EQ(pool.requests_resent(), resent + 1);
      EXPECT_EQ(pool.connections_opened(), opened + 1);
    }
  }
}

// Pipelined requests against nginx, which closes each connection after 3
// requests: every body arrives whole and in its request; with depth 4 or 8
// the requests sent behind nginx's last answer on a connection go again on
// a new one, and nothing counts as misbehaving. Without the limit, one
// connection carries everything and its depth grows to the most allowed.
TEST_F(Pool, NginxPipelined) {
  vtest::TempDir root("vandrel-www");
  const int kFiles = 40;
  std::vector<std::string> contents = write_files(root, kFiles, 1597);
  int port = vtest::free_port(kNginxAddress);
  vtest::NginxServer nginx(kNginxAddress, port, root.path(), "    keepalive_requests 3;\n");
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  int open_port = vtest::free_port(kPipeAddress);
  vtest::NginxServer open_nginx(kPipeAddress, open_port, root.path());
  ASSERT_TRUE(open_nginx.running()) << open_nginx.error_log();

  struct Case {
    int depth, connections;
    bool limited;  // keepalive_requests 3
  } cases[] = {{2, 1, true}, {4, 1, true},  {2, 3, true},  {4, 3, true},
               {8, 3, true}, {4, 1, false}, {8, 1, false}, {8, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + ", connections " + std::to_string(c.connections) +
                 (c.limited ? ", 3 requests per connection" : ""));
    const char* host = c.limited ? kNginxAddress : kPipeAddress;
    sockaddr_in address = address_of(host);
    zarn_http_connection_pool pool;
    pool.pipeline_depth = c.depth;
    ASSERT_EQ(pool.set_server(&address, c.limited ? port : open_port, 0, nullptr, c.connections), 1);
    std::vector<Fetch> fetches(kFiles);
    for (int i = 0; i < kFiles; i++) {
      fetches[i].path = "/f/" + std::to_string(i) + ".bin";
      ASSERT_EQ(pool.submit(request_for(&fetches[i], host)), 1);
    }
    EXPECT_EQ(pool.run(), 1);
    EXPECT_EQ(pool.outstanding(), 0);
    expect_all_complete(fetches, contents);
    EXPECT_EQ(pool.requests_sent(), kFiles + pool.requests_resent());
    EXPECT_EQ(pool.pipelining_demotions(), 0);
    EXPECT_LE(pool.deepest_pipeline(), c.depth);
    if (!c.limited) {
      EXPECT_EQ(pool.connections_opened(), c.connections);
      EXPECT_EQ(pool.requests_resent(), 0);
      EXPECT_EQ(pool.deepest_pipeline(), c.depth);
    } else {
      EXPECT_GE(pool.connections_opened(), kFiles / 3);
    }
  }
}

// tests/update/pipeline_server.py answers the first of two pipelined
// requests and then goes silent on that connection ("stall") or closes it
// without saying so ("close"); a request alone is answered right. At depth
// 8 every request still ends complete with its own bytes: what was left
// unanswered goes again, alone, and the connection that misbehaved (and
// its slot's later connections) carries one request at a time from then on.
TEST_F(Pool, PipelineStalledOrClosedFallsBackToOneAtATime) {
  vtest::TempDir root("vandrel-www");
  const int kFiles = 16;
  std::vector<std::string> contents = write_files(root, kFiles, 311);
  for (const char* mode : {"stall", "close"}) {
    vtest::TempDir dir("vandrel-pipeline");
    int pid = vtest::spawn_program({"python3", std::string(VANDREL_SOURCE_DIR) + "/tests/update/pipeline_server.py",
                                    kPipeAddress, "80", root.path(), mode, dir.file("pairs")},
                                   {}, dir.file("out"), dir.file("err"));
    struct Stop {
      int pid;
      ~Stop() { if (pid > 0) vtest::kill_program(pid); }
    } stop{pid};
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(vtest::wait_for_port(kPipeAddress, 80, 10000)) << vtest::read_file(dir.file("err"));
    for (int connections : {1, 3}) {
      SCOPED_TRACE(std::string(mode) + ", connections " + std::to_string(connections));
      sockaddr_in address = address_of(kPipeAddress);
      zarn_http_connection_pool pool;
      pool.pipeline_depth = 8;
      pool.stall_limit_ms = 700;
      ASSERT_EQ(pool.set_server(&address, 80, 0, nullptr, connections), 1);
      std::vector<Fetch> fetches(kFiles);
      for (int i = 0; i < kFiles; i++) {
        fetches[i].path = "/f/" + std::to_string(i) + ".bin";
        ASSERT_EQ(pool.submit(request_for(&fetches[i], kPipeAddress)), 1);
      }
      EXPECT_EQ(pool.run(), 1);
      expect_all_complete(fetches, contents);
      EXPECT_GE(pool.pipelining_demotions(), 1);
      EXPECT_LE(pool.pipelining_demotions(), connections);
      EXPECT_GT(pool.requests_resent(), 0);
    }
  }
}

// Two requests pipelined behind a first exchange on a scripted server: the
// answers in one write, a close after the first of them, a "Connection:
// close" on the first, a cut inside the second, the first refused (a short
// answer read and dropped, or a chunked one that closes the connection);
// a request with a deadline waits for a connection of its own. Every
// connection runs the
// same script (one after another), so a request sent again gets the first
// answer ("one").
TEST_F(Pool, ScriptedPipelines) {
  auto answer = [](const std::string& body, const std::string& fields = "") {
    return "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  struct Case {
    const char* name;
    std::vector<ScriptStep> after_both;  // once both pipelined requests are read
    int second_result;
    std::string second_body, third_body;
    int third_result;
    const char* third_reason;
    int resent, connections;
    int take_second = 1;  // on_response's answer for the second request
  } cases[] = {
      {"both answers in one write", {ScriptStep::send(answer("two") + answer("three")), ScriptStep::hold()},
       zarn_http_pool_complete, "two", "three", zarn_http_pool_complete, "", 0, 1},
      {"closed after the first answer", {ScriptStep::send(answer("two")), ScriptStep::close()},
       zarn_http_pool_complete, "two", "one", zarn_http_pool_complete, "", 1, 2},
      {"Connection: close on the first", {ScriptStep::send(answer("two", "Connection: close\r\n")), ScriptStep::close()},
       zarn_http_pool_complete, "two", "one", zarn_http_pool_complete, "", 1, 2},
      {"cut inside the second answer",
       {ScriptStep::send(answer("two") + "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nthr"), ScriptStep::close()},
       zarn_http_pool_complete, "two", "thr", zarn_http_pool_cut, "connection closed before the response was complete",
       0, 1},
      {"first refused and drained",
       {ScriptStep::send("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope" + answer("three")),
        ScriptStep::hold()},
       zarn_http_pool_refused, "", "three", zarn_http_pool_complete, "", 0, 1, 0},
      {"first refused, chunked",
       {ScriptStep::send("HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nnope\r\n0\r\n\r\n" +
                         answer("three")),
        ScriptStep::close()},
       zarn_http_pool_refused, "", "one", zarn_http_pool_complete, "", 1, 2, 0},
  };
  sockaddr_in address = address_of(kScriptAddress);
  vtest::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScriptStep> steps = {ScriptStep::read_request(), ScriptStep::send(answer("one")),
                                     ScriptStep::read_request(), ScriptStep::read_request()};
    steps.insert(steps.end(), c.after_both.begin(), c.after_both.end());
    vtest::ScriptedServer server(kScriptAddress, 0, steps);
    ASSERT_TRUE(server.running());
    zarn_http_connection_pool pool;
    pool.pipeline_depth = 2;
    ASSERT_EQ(pool.set_server(&address, server.port(), 0, nullptr, 1), 1);
    Fetch first, second, third;
    first.path = "/1";
    second.path = "/2";
    second.take = c.take_second;
    third.path = "/3";
    fetch_one(pool, &first, "h");
    ASSERT_EQ(first.result, zarn_http_pool_complete) << first.reason;
    ASSERT_EQ(pool.submit(request_for(&second, "h")), 1);
    ASSERT_EQ(pool.submit(request_for(&third, "h")), 1);
    pool.run();
    server.stop();
    EXPECT_EQ(second.done, 1);
    EXPECT_EQ(second.result, c.second_result) << second.reason;
    EXPECT_EQ(second.body, c.second_body);
    EXPECT_EQ(third.done, 1);
    EXPECT_EQ(third.result, c.third_result) << third.reason;
    EXPECT_EQ(third.reason, c.third_reason);
    EXPECT_EQ(third.body, c.third_body);
    EXPECT_EQ(pool.requests_resent(), c.resent);
    EXPECT_EQ(pool.connections_opened(), c.connections);
    EXPECT_EQ(pool.requests_sent(), 3 + c.resent);
    std::vector<std::string> requests = server.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[1].rfind("GET /2 HTTP/1.1\r\n", 0), 0u) << requests[1];
    EXPECT_EQ(requests[2].rfind("GET /3 HTTP/1.1\r\n", 0), 0u) << requests[2];
  }

  // A request with a deadline is not sent behind another: it waits in the
  // queue, where its deadline ends it, while the answer ahead never comes.
  vtest::ScriptedServer silent(kScriptAddress, 0,
                               {ScriptStep::read_request(), ScriptStep::send(answer("one")),
                                ScriptStep::read_request(), ScriptStep::hold()});
  zarn_http_connection_pool pool;
  pool.pipeline_depth = 2;
  pool.stall_limit_ms = 600;
  ASSERT_EQ(pool.set_server(&address, silent.port(), 0, nullptr, 1), 1);
  Fetch first, ahead, timed;
  first.path = ahead.path = timed.path = "/x";
  fetch_one(pool, &first, "h");
  ASSERT_EQ(pool.submit(request_for(&ahead, "h")), 1);
  ASSERT_EQ(pool.submit(request_for(&timed, "h", nullptr, zarn_http_connection_pool::clock_ms() + 300)), 1);
  pool.run();
  silent.stop();
  EXPECT_EQ(timed.result, zarn_http_pool_deadline);
  EXPECT_EQ(ahead.result, zarn_http_pool_stalled);
  EXPECT_EQ(pool.requests_sent(), 3);  // the first, the one ahead and that one again
}

// Range, If-Range, If-None-Match, If-Modified-Since and a 404 against
// nginx, all on one kept-alive connection (the refused 404's short body is
// read and dropped).
TEST_F(Pool, NginxRangesConditionalsAndRefusal) {
  vtest::TempDir root("vandrel-www");
  std::string data = vtest::pattern(200000, 7);
  ASSERT_TRUE(vtest::write_file(root.file("big.bin"), data));
  int port = vtest::free_port(kNginxAddress);
  vtest::NginxServer nginx(kNginxAddress, port, root.path());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  sockaddr_in address = address_of(kNginxAddress);
  zarn_http_connection_pool pool;
  ASSERT_EQ(pool.set_server(&address, port, 0, nullptr, 1), 1);

  Fetch whole;
  whole.path = "/big.bin";
  fetch_one(pool, &whole, kNginxAddress);
  ASSERT_EQ(whole.result, zarn_http_pool_complete) << whole.reason;
  EXPECT_TRUE(whole.body == data);
  EXPECT_EQ(whole.response.range_first, -1);
  const std::string etag = whole.response.etag;
  const std::string modified = whole.response.last_modified;
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());
  typedef std::pair<int64_t, int64_t> Report;
  EXPECT_EQ(whole.progress.front(), Report(0, 200000));
  EXPECT_EQ(whole.progress.back(), Report(200000, 200000));

  struct Case {
    const char* name;
    std::string extra;
    int status;
    int64_t first, last, total;
    std::string body;
  } cases[] = {
      {"range", "Range: bytes=150000-\r\n", 206, 150000, 199999, 200000, data.substr(150000)},
      {"if-range same", "Range: bytes=5-\r\nIf-Range: " + etag + "\r\n", 206, 5, 199999, 200000,
       data.substr(5)},
      {"if-range changed", "Range: bytes=5-\r\nIf-Range: \"other\"\r\n", 200, -1, -1, -1, data},
      {"if-none-match", "If-None-Match: " + etag + "\r\n", 304, -1, -1, -1, ""},
      {"if-modified-since", "If-Modified-Since: " + modified + "\r\n", 304, -1, -1, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fetch f;
    f.path = "/big.bin";
    fetch_one(pool, &f, kNginxAddress, c.extra.c_str());
    EXPECT_EQ(f.result, zarn_http_pool_complete) << f.reason;
    EXPECT_EQ(f.response.status, c.status);
    EXPECT_EQ(range_of(f.response), Range(c.first, c.last, c.total));
    EXPECT_TRUE(f.body == c.body);
  }

  Fetch missing;
  missing.path = "/missing.bin";
  missing.take = 0;
  ASSERT_EQ(pool.submit(request_for(&missing, kNginxAddress)), 1);
  Fetch after;
  after.path = "/big.bin";
  ASSERT_EQ(pool.submit(request_for(&after, kNginxAddress, "Range: bytes=199990-\r\n")), 1);
  pool.run();
  EXPECT_EQ(missing.response.status, 404);
  EXPECT_EQ(missing.result, zarn_http_pool_refused);
  EXPECT_EQ(missing.body, "");
  EXPECT_EQ(after.result, zarn_http_pool_complete) << after.reason;
  EXPECT_TRUE(after.body == data.substr(199990));
  EXPECT_EQ(pool.connections_opened(), 1);
  EXPECT_EQ(pool.requests_sent(), 8);
}

// The request bytes on a kept-alive connection (no "Connection: close",
// the extra field lines after Host), and extra fields that would forge
// lines, refused at submit.
TEST_F(Pool, RequestBytesKeepAliveAndExtraFields) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  vtest::ScriptedServer server(kScriptAddress, 0,
                               {ScriptStep::read_request(), ScriptStep::send(answer),
                                ScriptStep::read_request(), ScriptStep::send(answer), ScriptStep::close()});
  ASSERT_TRUE(server.running());
  sockaddr_in address = address_of(kScriptAddress);
  zarn_http_connection_pool pool;
  ASSERT_EQ(pool.set_server(&address, server.port(), 0, nullptr, 2), 1);
  vtest::LogCapture log;

  Fetch first, second;
  first.path = "/downloads/a b";
  second.path = "/downloads/c";
  second.after = nullptr;
  first.after = [&]() {
    ASSERT_EQ(pool.submit(request_for(&second, "game.example", "Range: bytes=5-\r\nIf-Range: \"x1\"\r\n")), 1);
  };
  ASSERT_EQ(pool.submit(request_for(&first, "game.example")), 1);
  pool.run();
  EXPECT_EQ(first.result, zarn_http_pool_complete) << first.reason;
  EXPECT_EQ(second.result, zarn_http_pool_complete) << second.reason;
  EXPECT_EQ(second.body, "ok");
  EXPECT_EQ(server.connections(), 1);
  std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], "GET /downloads/a%20b HTTP/1.1\r\nHost: game.example\r\n"
                         "Content-Length: 0\r\nAccept-Encoding: identity\r\n\r\n");
  EXPECT_EQ(requests[1], "GET /downloads/c HTTP/1.1\r\nHost: game.example\r\nRange: bytes=5-\r\n"
                         "If-Range: \"x1\"\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n\r\n");
  server.stop();

  for (const char* bad : {"Range: bytes=5-", "Range: bytes=5-\r\nX", "Range: 1\nX-Forged: 1\r\n",
                          "Bad Name: x\r\n", ": x\r\n", "Range: a\rb\r\n"}) {
    SCOPED_TRACE(bad);
    Fetch f;
    f.path = "/x";
    EXPECT_EQ(pool.submit(request_for(&f, "h", bad)), 0);
    EXPECT_EQ(pool.outstanding(), 0);
  }
  EXPECT_NE(log.text().find("Error in zarn_http_connection_pool::submit(), extra fields are not whole "
                            "field lines.\n"),
            std::string::npos);
}

// Answers that end badly (or oddly) on a fresh connection: each ends its
// request once, with the result and reason given here, and none is sent
// again; an answer nobody asked for is not taken as the request's.
TEST_F(Pool, ScriptedAnswersEndAsTheyShould) {
  struct Case {
    const char* name;
    std::vector<ScriptStep> steps;
    int result;
    const char* reason;  // part of the reason text
    std::string body;
    int stall_ms;
    int deadline_ms;
  } cases[] = {
      {"cut in the body",
       {ScriptStep::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"), ScriptStep::close()},
       zarn_http_pool_cut, "connection closed before the response was complete", "0123456789", 30000, 0},
      {"reset in the body",
       {ScriptStep::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"), ScriptStep::delay(200),
        ScriptStep::reset()},
       zarn_http_pool_cut, "broke before the response was complete", "0123456789", 30000, 0},
      {"closed before any answer", {ScriptStep::close()}, zarn_http_pool_failed_before_response,
       "the connection closed before the response arrived", "", 30000, 0},
      {"101", {ScriptStep::send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"), ScriptStep::hold()},
       zarn_http_pool_failed_before_response, "the server switched protocols (101)", "", 30000, 0},
      {"coded body",
       {ScriptStep::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"),
        ScriptStep::hold()},
       zarn_http_pool_refused, "unsupported transfer coding 'gzip  chunked'", "", 30000, 0},
      {"interim then chunked",
       {ScriptStep::send("HTTP/1.1 100 Continue\r\nETag: \"early\"\r\n\r\nHTTP/1.1 200 OK\r\n"
                         "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"),
        ScriptStep::hold()},
       zarn_http_pool_complete, "", "hello", 30000, 0},
      {"HTTP/1.0 until the close",
       {ScriptStep::send("HTTP/1.0 200 OK\r\n\r\nuntil the close"), ScriptStep::close()},
       zarn_http_pool_complete, "", "until the close", 30000, 0},
      {"an answer too many",
       {ScriptStep::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nextra"),
        ScriptStep::hold()},
       zarn_http_pool_complete, "", "ok", 30000, 0},
      {"silent server", {ScriptStep::hold()}, zarn_http_pool_stalled, "no data received for 1 seconds", "",
       400, 0},
      {"trickle",
       {ScriptStep::send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"),
        ScriptStep::send_bytewise(std::string(1000, 'x'), 100)},
       zarn_http_pool_stalled, "fewer than 2048 bytes received in 2 seconds, below 1024 bytes per second", "",
       1000, 0},
      {"deadline", {ScriptStep::hold()}, zarn_http_pool_deadline, "the time allowed for the transfer ran out",
       "", 30000, 300},
  };
  sockaddr_in address = address_of(kScriptAddress);
  vtest::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScriptStep> steps = c.steps;
    steps.insert(steps.begin(), ScriptStep::read_request());
    vtest::ScriptedServer server(kScriptAddress, 0, steps);
    ASSERT_TRUE(server.running());
    zarn_http_connection_pool pool;
    pool.stall_limit_ms = c.stall_ms;
    pool.low_speed.time_ms = 2000;
    ASSERT_EQ(pool.set_server(&address, server.port(), 0, nullptr, 1), 1);
    Fetch f;
    f.path = "/file";
    long long deadline = c.deadline_ms ? zarn_http_connection_pool::clock_ms() + c.deadline_ms : 0;
    ASSERT_EQ(pool.submit(request_for(&f, kScriptAddress, nullptr, deadline)), 1);
    pool.run();
    server.stop();
    EXPECT_EQ(f.done, 1);
    EXPECT_EQ(f.result, c.result) << f.reason;
    EXPECT_NE(f.reason.find(c.reason), std::string::npos) << f.reason;
    if (c.result != zarn_http_pool_complete) {
      EXPECT_NE(log.text().find(std::string("Error in zarn_http_connection_pool::run(), ") + f.reason +
                                ", path '/file'.\n"),
                std::string::npos);
    }
    EXPECT_EQ(f.body.substr(0, c.body.size()), c.body);
    EXPECT_LE(f.responses, 1);
    EXPECT_EQ(pool.requests_resent(), 0);
    EXPECT_EQ(pool.connections_opened(), 1);
  }

  // A deadline also ends a request still waiting in the queue.
  vtest::ScriptedServer silent(kScriptAddress, 0, {ScriptStep::read_request(), ScriptStep::hold()});
  zarn_http_connection_pool pool;
  ASSERT_EQ(pool.set_server(&address, silent.port(), 0, nullptr, 1), 1);
  Fetch on_connection, waiting;
  on_connection.path = waiting.path = "/file";
  long long deadline = zarn_http_connection_pool::clock_ms() + 300;
  ASSERT_EQ(pool.submit(request_for(&on_connection, kScriptAddress, nullptr, deadline)), 1);
  ASSERT_EQ(pool.submit(request_for(&waiting, kScriptAddress, nullptr, deadline)), 1);
  pool.run();
  silent.stop();
  EXPECT_EQ(on_connection.result, zarn_http_pool_deadline);
  EXPECT_EQ(waiting.result, zarn_http_pool_deadline);
  EXPECT_EQ(waiting.done, 1);
  EXPECT_EQ(pool.requests_sent(), 1);
}

// Response fields the pool reads for its caller.
TEST_F(Pool, ResponseFields) {
  struct Case {
    const char* fields;
    int64_t first, last, total;
    int retry_after;
  } cases[] = {
      {"Content-Range: bytes 5-9/10\r\n", 5, 9, 10, -1},
      {"Content-Range: bytes */10\r\n", -1, -1, 10, -1},
      {"Content-Range: bytes 5-9/*\r\n", 5, 9, -1, -1},
      {"Content-Range: bytes 9-5/10\r\n", -1, -1, -1, -1},
      {"Content-Range: bytes 5-10/10\r\n", -1, -1, -1, -1},
      {"Content-Range: items 5-9/10\r\n", -1, -1, -1, -1},
      {"Content-Range: bytes 4294967296-9223372036854775806/9223372036854775807\r\n", 4294967296LL,
       9223372036854775806LL, 9223372036854775807LL, -1},
      {"Content-Range: bytes 0-1/9223372036854775808\r\n", -1, -1, -1, -1},
      {"Content-Range: bytes 0-18446744073709551617/18446744073709551618\r\n", -1, -1, -1, -1},
      {"Retry-After: 7\r\n", -1, -1, -1, 7},
      {"Retry-After: Thu, 01 Jan 1970 00:00:00 GMT\r\n", -1, -1, -1, 0},
      {"Retry-After: soon\r\n", -1, -1, -1, -1},
  };
  sockaddr_in address = address_of(kScriptAddress);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    vtest::ScriptedServer server(kScriptAddress, 0,
                                 {ScriptStep::read_request(),
                                  ScriptStep::send(std::string("HTTP/1.1 206 Partial\r\n") + c.fields +
                                                   "ETag: W/\"v1\"\r\nLast-Modified: Mon, 14 Dec 2026 10:00:00 GMT\r\n"
                                                   "Content-Length: 0\r\n\r\n"),
                                  ScriptStep::close()});
    zarn_http_connection_pool pool;
    ASSERT_EQ(pool.set_server(&address, server.port(), 0, nullptr, 1), 1);
    Fetch f;
    f.path = "/x";
    fetch_one(pool, &f, "h");
    EXPECT_EQ(f.result, zarn_http_pool_complete) << f.reason;
    EXPECT_EQ(range_of(f.response), Range(c.first, c.last, c.total));
    EXPECT_EQ(f.response.retry_after, c.retry_after);
    EXPECT_STREQ(f.response.etag, "W/\"v1\"");
    EXPECT_STREQ(f.response.last_modified, "Mon, 14 Dec 2026 10:00:00 GMT");
  }
}

// The validators of the ETag and Last-Modified a client keeps to send
// again: exactly the field value's grammar, nothing around it.
TEST(PoolFieldValues, EntityTagsAndHttpDates) {
  const struct {
    const char* value;
    int entity_tag;
  } tags[] = {
      {"\"abc\"", 1}, {"W/\"abc\"", 1}, {"\"\"", 1}, {"\"5f1e-3a\"", 1}, {"\"caf\xc3\xa9\"", 1},
      {"abc", 0}, {"\"abc", 0}, {"\"a\"b\"", 0}, {"w/\"abc\"", 0}, {"W/abc", 0},
      {" \"abc\"", 0}, {"\"abc\" ", 0}, {"\"a\x01" "b\"", 0}, {"\"a b\"", 0},
      {"\"a\x7f\"", 0}, {"\"a\tb\"", 0}, {"", 0},
  };
  for (const auto& t : tags) EXPECT_EQ(zarn_http_is_entity_tag(t.value), t.entity_tag) << t.value;
  EXPECT_EQ(zarn_http_is_entity_tag(nullptr), 0);
  const struct {
    const char* value;
    int date;
  } dates[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 1}, {"Mon, 14 Dec 2026 23:59:60 GMT", 1},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 0},  // obsolete forms are not sent again
      {"Sun Nov  6 08:49:37 1994", 0},      {"sun, 06 Nov 1994 08:49:37 GMT", 0},
      {"Sun, 6 Nov 1994 08:49:37 GMT", 0},  {"Sun, 06 Nov 1994 24:00:00 GMT", 0},
      {"Sun, 00 Nov 1994 08:49:37 GMT", 0}, {"Sun, 06 Nov 1994 08:49:37 UTC", 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", 0}, {"Sun, 06 Nov 1994 08:4\x01:37 GMT", 0},
      {"", 0},
  };
  for (const auto& d : dates) EXPECT_EQ(zarn_http_is_http_date(d.value), d.date) << d.value;
  EXPECT_EQ(zarn_http_is_http_date(nullptr), 0);
}

// Kept-alive connections over TLS, one request at a time and pipelined:
// nginx with a certificate from a test CA; a host name the certificate
// does not carry fails the connect.
TEST_F(Pool, TlsKeepAlive) {
  vtest::TestCa certs(kTlsAddress, "vandrel-pool.test");
  ASSERT_TRUE(certs.ok());
  vtest::TempDir root("vandrel-www");
  const int kFiles = 10;
  for (int i = 0; i < kFiles; i++)
    ASSERT_TRUE(vtest::write_file(root.file(std::to_string(i) + ".bin"), vtest::pattern(5000 + i * 3001, i)));
  int port = vtest::free_port(kTlsAddress);
  vtest::NginxServer nginx(kTlsAddress, port, root.path(),
                           "    keepalive_requests 3;\n    ssl_certificate " + certs.file("server.pem") +
                               ";\n    ssl_certificate_key " + certs.file("server.key") + ";\n",
                           true);
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  zarn_ssl_set_rsa_chain_file(certs.file("ca.pem").c_str());
  ASSERT_EQ(zarn_ssl_startup(), 1);
  sockaddr_in address = address_of(kTlsAddress);

  for (int depth : {1, 2}) {  // one request at a time, then pipelined
    SCOPED_TRACE("depth " + std::to_string(depth));
    zarn_http_connection_pool pool;
    pool.pipeline_depth = depth;
    ASSERT_EQ(pool.set_server(&address, port, 1, kTlsAddress, 2), 1);
    std::vector<Fetch> fetches(kFiles);
    for (int i = 0; i < kFiles; i++) {
      fetches[i].path = "/" + std::to_string(i) + ".bin";
      ASSERT_EQ(pool.submit(request_for(&fetches[i], kTlsAddress)), 1);
    }
    pool.run();
    for (int i = 0; i < kFiles; i++) {
      EXPECT_EQ(fetches[i].result, zarn_http_pool_complete) << fetches[i].reason;
      EXPECT_TRUE(fetches[i].body == vtest::pattern(5000 + i * 3001, i));
    }
    EXPECT_GE(pool.connections_opened(), 4);
    EXPECT_LT(pool.connections_opened(), kFiles);
    EXPECT_EQ(pool.requests_sent(), kFiles + pool.requests_resent());
  }

  zarn_http_connection_pool wrong_name;
  ASSERT_EQ(wrong_name.set_server(&address, port, 1, "other.example", 1), 1);
  Fetch f;
  f.path = "/0.bin";
  fetch_one(wrong_name, &f, "other.example");
  EXPECT_EQ(f.result, zarn_http_pool_failed_before_response);
  EXPECT_EQ(f.reason, "connect failed");
  zarn_ssl_set_rsa_chain_file(nullptr);
  ASSERT_EQ(zarn_ssl_startup(), 1);
}

// nginx's line per request: its connection's number and the request's
// place on it, then the path.
struct LoggedRequest {
  long long connection;
  int place;
  std::string path;
};

std::vector<LoggedRequest> connection_log(const std::string& file, size_t least) {
  std::vector<LoggedRequest> all;
  for (int tries = 0; tries < 100; tries++) {  // nginx logs as each request ends
    all.clear();
    std::string text = vtest::read_file(file);
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      LoggedRequest r{};
      char path[1000];
      if (sscanf(text.substr(at, end - at).c_str(), "%lld %d %999s", &r.connection, &r.place, path) == 3) {
        r.path = path;
        all.push_back(r);
      }
    }
    if (all.size() >= least) break;
    usleep(50000);
  }
  return all;
}

// A request that follows the one before it goes right behind it on the
// same new connection, whatever pipeline_depth says (1 here) and with a
// deadline: one connection, both answers owed at once. nginx closing after
// each request sends the follower again on a new connection, whole.
// Connections opened ahead carry the requests that come later, one each,
// without opening more.
TEST_F(Pool, AFollowingRequestGoesBehindItsLeaderAndConnectionsOpenAhead) {
  vtest::TempDir root("vandrel-www");
  std::vector<std::string> contents = write_files(root, 4, 5003);
  vtest::TempDir logs;
  const std::string log_file = logs.file("connections.log");
  const std::string log_format =
      "log_format connections '$connection $connection_requests $uri';";
  for (bool closes : {false, true}) {
    SCOPED_TRACE(closes ? "keepalive_requests 1" : "nginx keeping connections");
    unlink(log_file.c_str());
    int port = vtest::free_port(kFollowAddress);
    vtest::NginxServer nginx(kFollowAddress, port, root.path(),
                             std::string(closes ? "    keepalive_requests 1;\n" : "") +
                                 "    access_log " + log_file + " connections;\n",
                             false, log_format);
    ASSERT_TRUE(nginx.running()) << nginx.error_log();
    sockaddr_in address = address_of(kFollowAddress);
    zarn_http_connection_pool pool;
    ASSERT_EQ(pool.set_server(&address, port, 0, nullptr, 4), 1);
    std::vector<Fetch> fetches(2);
    fetches[0].path = "/f/1.bin";
    fetches[1].path = "/f/2.bin";
    long long deadline = zarn_http_connection_pool::clock_ms() + 60000;
    ASSERT_EQ(pool.submit(request_for(&fetches[0], kFollowAddress, nullptr, deadline)), 1);
    zarn_http_pool_request follower = request_for(&fetches[1], kFollowAddress, nullptr, deadline);
    follower.follow_previous = 1;
    ASSERT_EQ(pool.submit(follower), 1);
    pool.run();
    expect_all_complete(fetches, {contents[1], contents[2]});
    EXPECT_EQ(pool.requests_followed(), 1);
    EXPECT_EQ(pool.deepest_pipeline(), 2);
    EXPECT_EQ(pool.connections_opened(), closes ? 2 : 1);
    EXPECT_EQ(pool.requests_resent(), closes ? 1 : 0);
    std::vector<LoggedRequest> log = connection_log(log_file, 2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].path, "/f/1.bin");
    EXPECT_EQ(log[1].path, "/f/2.bin");
    EXPECT_EQ(log[1].connection == log[0].connection, !closes);
    EXPECT_EQ(log[1].place, closes ? 1 : 2);

    // Three more connections made before their requests come: four files
    // then take the four connections without a fifth connect.
    long long opened = pool.connections_opened();
    int had = closes ? 0 : 1;  // nginx keeps the first connection open
    EXPECT_EQ(pool.open_ahead(4), 4 - had);
    std::vector<Fetch> later(4);
    for (int i = 0; i < 4; i++) {
      later[i].path = "/f/" + std::to_string(i) + ".bin";
      ASSERT_EQ(pool.submit(request_for(&later[i], kFollowAddress)), 1);
    }
    pool.run();
    expect_all_complete(later, contents);
    EXPECT_EQ(pool.connections_opened(), opened + 4 - had);
  }
}

// A withdrawn request is never sent (again) and its answer is refused
// without a report: withdrawn behind its leader, its answer (a file, or
// nginx's 404) drained and the connection kept for the next request;
// withdrawn when nginx closes after the leader, not sent again; withdrawn
// while queued, never sent. Each still ends once, as refused.
TEST_F(Pool, AWithdrawnRequestIsNotSentAgainAndItsAnswerIsRefusedQuietly) {
  vtest::TempDir root("vandrel-www");
  std::vector<std::string> contents = write_files(root, 4, 5003);
  vtest::TempDir logs;
  const std::string log_file = logs.file("connections.log");
  const std::string log_format = "log_format connections '$connection $connection_requests $uri';";
  enum { behind, behind_missing, behind_closing, queued };
  for (int when : {behind, behind_missing, behind_closing, queued}) {
    SCOPED_TRACE(when == behind           ? "behind its leader"
                 : when == behind_missing ? "behind its leader, answered 404"
                 : when == behind_closing ? "nginx closing"
                                          : "queued");
    unlink(log_file.c_str());
    int port = vtest::free_port(kFollowAddress);
    vtest::NginxServer nginx(kFollowAddress, port, root.path(),
                             std::string(when == behind_closing ? "    keepalive_requests 1;\n" : "") +
                                 "    access_log " + log_file + " connections;\n",
                             false, log_format);
    ASSERT_TRUE(nginx.running()) << nginx.error_log();
    vtest::LogCapture capture;
    sockaddr_in address = address_of(kFollowAddress);
    zarn_http_connection_pool pool;
    ASSERT_EQ(pool.set_server(&address, port, 0, nullptr, 1), 1);
    std::vector<Fetch> fetches(3);
    fetches[0].path = "/f/1.bin";  // the leader
    fetches[1].path = when == behind_missing ? "/f/none.bin" : "/f/2.bin";  // withdrawn
    fetches[2].path = "/f/3.bin";  // asked for once it is
    fetches[0].after = [&] {
      if (when != queued) pool.withdraw(&fetches[1]);
      EXPECT_EQ(pool.submit(request_for(&fetches[2], kFollowAddress)), 1);
    };
    ASSERT_EQ(pool.submit(request_for(&fetches[0], kFollowAddress)), 1);
    zarn_http_pool_request second = request_for(&fetches[1], kFollowAddress);
    second.follow_previous = when != queued;
    ASSERT_EQ(pool.submit(second), 1);
    if (when == queued) pool.withdraw(&fetches[1]);
    pool.run();
    EXPECT_EQ(fetches[1].done, 1);
    EXPECT_EQ(fetches[1].result, zarn_http_pool_refused);
    EXPECT_EQ(fetches[1].reason, "withdrawn");
    EXPECT_EQ(fetches[1].responses, 0);
    EXPECT_TRUE(fetches[1].body.empty());
    std::vector<Fetch> kept = {fetches[0], fetches[2]};
    expect_all_complete(kept, {contents[1], contents[3]});
    EXPECT_EQ(pool.requests_resent(), 0);
    EXPECT_EQ(pool.connections_opened(), when == behind_closing ? 2 : 1);
    int sent = when == behind || when == behind_missing;
    std::vector<LoggedRequest> log = connection_log(log_file, sent ? 3 : 2);
    std::string paths;
    for (const LoggedRequest& r : log) paths += r.path + " ";
    EXPECT_EQ(paths, sent ? "/f/1.bin " + fetches[1].path + " /f/3.bin " : "/f/1.bin /f/3.bin ");
    if (sent) {
      ASSERT_EQ(log.size(), 3u);
      EXPECT_EQ(log[2].connection, log[0].connection) << "the connection is kept";
    }
    EXPECT_EQ(capture.text().find(fetches[1].path), std::string::npos) << capture.text();
  }
}

// A request withdrawn while its connection is being made (its TLS
// handshake under way) is not sent; the connection, once made, carries
// the next request. Where the handshake fails instead (a name the
// certificate does not give), the withdrawn request ends without a report.
TEST_F(Pool, ARequestWithdrawnWhileItsConnectionIsMadeIsNotSent) {
  vtest::TestCa certs(kTlsAddress, "vandrel-pool.test");
  ASSERT_TRUE(certs.ok());
  vtest::TempDir root("vandrel-www");
  std::vector<std::string> contents = write_files(root, 3, 5003);
  int port = vtest::free_port(kTlsAddress);
  vtest::NginxServer nginx(kTlsAddress, port, root.path(),
                           "    ssl_certificate " + certs.file("server.pem") + ";\n    ssl_certificate_key " +
                               certs.file("server.key") + ";\n",
                           true);
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  zarn_ssl_set_rsa_chain_file(certs.file("ca.pem").c_str());
  ASSERT_EQ(zarn_ssl_startup(), 1);
  sockaddr_in address = address_of(kTlsAddress);
  {
    vtest::LogCapture capture;
    zarn_http_connection_pool pool;
    ASSERT_EQ(pool.set_server(&address, port, 1, kTlsAddress, 1), 1);
    std::vector<Fetch> fetches(2);
    fetches[0].path = "/f/1.bin";  // withdrawn
    fetches[1].path = "/f/2.bin";
    ASSERT_EQ(pool.submit(request_for(&fetches[0], kTlsAddress)), 1);
    pool.run_once(0);  // the connect starts; the handshake needs the server's answer
    EXPECT_EQ(pool.connections_opened(), 1);
    EXPECT_EQ(pool.requests_sent(), 0);
    pool.withdraw(&fetches[0]);
    ASSERT_EQ(pool.submit(request_for(&fetches[1], kTlsAddress)), 1);
    pool.run();
    EXPECT_EQ(fetches[0].done, 1);
    EXPECT_EQ(fetches[0].result, zarn_http_pool_refused);
    EXPECT_EQ(fetches[0].reason, "withdrawn");
    EXPECT_EQ(fetches[0].responses, 0);
    std::vector<Fetch> kept = {fetches[1]};
    expect_all_complete(kept, {contents[2]});
    EXPECT_EQ(pool.requests_sent(), 1);
    EXPECT_EQ(pool.connections_opened(), 1);
    EXPECT_EQ(capture.text().find("/f/1.bin"), std::string::npos) << capture.text();
  }
  {
    vtest::LogCapture capture;
    zarn_http_connection_pool wrong_name;
    ASSERT_EQ(wrong_name.set_server(&address, port, 1, "other.example", 1), 1);
    Fetch f;
    f.path = "/f/1.bin";
    ASSERT_EQ(wrong_name.submit(request_for(&f, "other.example")), 1);
    wrong_name.run_once(0);
    wrong_name.withdraw(&f);
    wrong_name.run();
    EXPECT_EQ(f.done, 1);
    EXPECT_EQ(f.result, zarn_http_pool_refused);
    EXPECT_EQ(f.reason, "withdrawn");
    EXPECT_EQ(capture.text().find("/f/1.bin"), std::string::npos) << capture.text();
  }
  zarn_ssl_set_rsa_chain_file(nullptr);
  ASSERT_EQ(zarn_ssl_startup(), 1);
}

// A request withdrawn once sent on a reused connection that the server
// then closes without answering is not sent again, nor reported.
TEST_F(Pool, AWithdrawnRequestIsNotSentAgainAfterAReusedConnectionCloses) {
  vtest::ScriptedServer server(
      kScriptAddress, 0,
      {ScriptStep::read_request(), ScriptStep::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
       ScriptStep::read_request(), ScriptStep::delay(1000), ScriptStep::close()});
  ASSERT_TRUE(server.running());
  vtest::LogCapture capture;
  sockaddr_in address = address_of(kScriptAddress);
  zarn_http_connection_pool pool;
  ASSERT_EQ(pool.set_server(&address, server.port(), 0, nullptr, 1), 1);
  std::vector<Fetch> fetches(2);
  fetches[0].path = "/first";
  fetches[1].path = "/withdrawn";
  fetches[0].after = [&] { EXPECT_EQ(pool.submit(request_for(&fetches[1], kScriptAddress)), 1); };
  ASSERT_EQ(pool.submit(request_for(&fetches[0], kScriptAddress)), 1);
  while (pool.requests_sent() < 2 && pool.run_once(100) > 0) {
  }
  ASSERT_EQ(pool.requests_sent(), 2);
  pool.withdraw(&fetches[1]);
  pool.run();
  EXPECT_EQ(fetches[0].result, zarn_http_pool_complete);
  EXPECT_EQ(fetches[1].done, 1);
  EXPECT_EQ(fetches[1].result, zarn_http_pool_refused);
  EXPECT_EQ(fetches[1].reason, "withdrawn");
  EXPECT_EQ(pool.requests_resent(), 0);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(capture.text().find("/withdrawn"), std::string::npos) << capture.text();
}

// A request worth sending only right behind its leader is not sent where
// the leader's connection cannot take it while the leader is unanswered:
// the server announced its close with the leader's answer (the follower
// submitted once that header is in, with a second connection free), or
// the leader is being sent again after its reused connection closed with
// it unanswered. It ends as refused, unsent and unreported. Without
// only_following the same request goes on a connection of its own.
TEST_F(Pool, ARequestOnlyFollowingIsNotSentWhereItCannotFollow) {
  vtest::TempDir root("vandrel-www");
  ASSERT_TRUE(vtest::write_file(root.file("b"), "the follower's file"));
  const std::string warm = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::vector<ScriptStep> serve = {ScriptStep::read_request(), ScriptStep::serve_file(root.path())};
  struct Case {
    const char* name;
    std::vector<ScriptStep> first;  // the first connection's script; later ones serve files
    bool warm_up;                   // a request first, so that the leader goes on a reused connection
  };
  const Case cases[] = {
      {"the leader's answer announces the close",
       {ScriptStep::read_request(),
        ScriptStep::send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nab"),
        ScriptStep::delay(300), ScriptStep::send("cd"), ScriptStep::close()},
       false},
      {"the leader sent again",
       {ScriptStep::read_request(), ScriptStep::send(warm), ScriptStep::read_request(),
        ScriptStep::delay(300), ScriptStep::close()},
       true},
  };
  for (const Case& c : cases) {
    for (int only : {1, 0}) {
      SCOPED_TRACE(std::string(c.name) + (only ? ", only following" : ", following"));
      vtest::ScriptedServer server(kScriptAddress, 0, std::vector<std::vector<ScriptStep>>{c.first, serve});
      ASSERT_TRUE(server.running());
      vtest::LogCapture capture;
      sockaddr_in address = address_of(kScriptAddress);
      zarn_http_connection_pool pool;
      ASSERT_EQ(pool.set_server(&address, server.port(), 0, nullptr, 2), 1);
      std::vector<Fetch> fetches(3);
      fetches[0].path = "/warm";
      fetches[1].path = "/a";  // the leader
      fetches[2].path = "/b";  // the follower
      auto submit_follower = [&] {
        zarn_http_pool_request follower = request_for(&fetches[2], kScriptAddress);
        follower.follow_previous = 1;
        follower.only_following = only;
        EXPECT_EQ(pool.submit(follower), 1);
      };
      if (c.warm_up) {
        fetches[0].after = [&] {
          EXPECT_EQ(pool.submit(request_for(&fetches[1], kScriptAddress)), 1);
          submit_follower();
        };
        ASSERT_EQ(pool.submit(request_for(&fetches[0], kScriptAddress)), 1);
      } else {
        fetches[1].at_response = submit_follower;
        ASSERT_EQ(pool.submit(request_for(&fetches[1], kScriptAddress)), 1);
      }
      pool.run();
      EXPECT_EQ(fetches[1].done, 1);
      EXPECT_EQ(fetches[1].result, zarn_http_pool_complete) << fetches[1].reason;
      EXPECT_EQ(fetches[2].done, 1);
      int follower_asked = 0;
      for (const std::string& head : server.requests())
        if (head.compare(0, 7, "GET /b ") == 0) follower_asked++;
      if (only) {
        EXPECT_EQ(fetches[2].result, zarn_http_pool_refused);
        EXPECT_EQ(fetches[2].reason, "not sent: it could not follow the request before it");
        EXPECT_EQ(fetches[2].responses, 0);
        EXPECT_EQ(follower_asked, 0);
        EXPECT_EQ(capture.text().find("/b"), std::string::npos) << capture.text();
      } else {
        EXPECT_EQ(fetches[2].result, zarn_http_pool_complete) << fetches[2].reason;
        EXPECT_EQ(fetches[2].body, "the follower's file");
        EXPECT_EQ(follower_asked, 1);
      }
    }
  }
}

}  // namespace
