// The message processor in the server role over a real loopback connection:
// curl as the client (GET, HEAD, POST with 100-continue, two requests on one
// connection), and raw malformed requests that get the 400 answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "http/http_processor.h"
#include "tests/common/log_capture.h"
#include "tests/common/test_servers.h"

namespace {

// Runs the message processor as a small HTTP server on a loopback port and checks its answers to
// curl and to raw bytes. A server thread takes connections one at a time and feeds the received
// bytes to a processor, whose callbacks collect the request body, build a text answer and hand it
// out piece by piece while the output is drained. While that thread runs, it shares just the stop
// flag and the connection count with the test, and both are atomic. The port is settled before the
// thread starts, so a test can read it without locking.
const char kAddress[] = "127.0.0.27";

// One connection served by a processor: every complete request is answered
// with 200 and a text body naming the method, path, query and request body.
struct Connection {
  zarn_http_data_processor<Connection> p;
  std::string request_body;
  std::string answer;
  size_t answer_at = 0;
  bool closed = false;

  Connection() {
    // The processor passes this address back to each callback, so a Connection must stay where it
    // was built; serve() keeps it on its stack for the whole exchange.
    p.set_context(this);
    p.set_message_received<&Connection::on_message>();
    p.set_content_data_received<&Connection::on_data>();
    p.set_content_body_received<&Connection::on_body>();
    p.set_content_body_get_tx_data<&Connection::supply>();
    p.set_connection_close<&Connection::on_close>();
  }
  static int on_message(zarn_http_data_processor_oline*, Connection* c) {
    // Several requests can arrive on one connection; without this the body of an earlier POST
    // would show up in the next answer.
    c->request_body.clear();
    return 1;
  }
  static int on_data(zarn_http_data_processor_oline*, Connection* c, const unsigned char* d, int n) {
    c->request_body.append(reinterpret_cast<const char*>(d), n);
    return 1;
  }
  static int on_body(zarn_http_data_processor_oline* p, Connection* c) {
    // The answer is kept in the object because supply() reads it later, after this callback has
    // returned. The announced length must equal its size.
    c->answer = std::string(p->method) + " path=" + p->path + " query=" + p->query + " body=" + c->request_body;
    c->answer_at = 0;
    return p->send_response(200, 1, static_cast<int>(c->answer.size()), "OK");
  }
  static int supply(zarn_http_data_processor_oline*, Connection* c, unsigned char* buf, int size) {
    // -1 tells the processor that the body is used up. Otherwise the return value is the number of
    // bytes copied, at most `size`, and answer_at remembers where the next call goes on.
    if (c->answer_at >= c->answer.size()) return -1;
    int n = static_cast<int>(std::min<size_t>(size, c->answer.size() - c->answer_at));
    memcpy(buf, c->answer.data() + c->answer_at, n);
    c->answer_at += n;
    return n;
  }
  static void on_close(zarn_http_data_processor_oline*, Connection* c) { c->closed = true; }
};

// Serves connections one after another until stopped; every wait bounded.
class ProcessorServer {
 public:
  ProcessorServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, kAddress, &sa.sin_addr);
    // On failure port_ stays 0 and no thread starts; the tests check for a port above 0 before
    // they connect.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd_, 8) != 0) return;
    socklen_t len = sizeof sa;
    // sin_port was left at 0, so the kernel picked a free port at bind; this reads back which one.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ProcessorServer() {
    // The flag goes up before the join, or the join would wait for a loop that has no reason to
    // end. The descriptor is closed after it because the thread polls it.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void run() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets an idle loop notice the stop flag soon.
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      connections_++;
      serve(c);
      close(c);
    }
  }
  static bool send_all(int fd, zarn_http_data_processor_oline& p) {
    unsigned char buf[4096];
    for (;;) {
      int n = p.get_tx_data_block(buf, sizeof buf);
      // 0 means that nothing is left to send and counts as success; a negative value is a failure.
      // A short send also ends the connection, since the rest of the block is not kept.
      if (n <= 0) return n == 0;
      if (send(fd, buf, n, MSG_NOSIGNAL) != n) return false;
    }
  }
  void serve(int fd) {
    Connection c;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stopping_ && !c.closed && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      unsigned char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        // The peer closed or the read failed; the processor is told, so that it can end an
        // exchange still in progress.
        c.p.indicate_connection_closed();
        return;
      }
      int result = c.p.process_rx_data_block(buf, static_cast<int>(n));
      if (result < 0) return;
      // Output is drained before the result is looked at, so an answer queued for a rejected
      // request still goes out.
      if (!send_all(fd, c.p)) return;
      if (result == 0) {
        // Own 400 answer sent; the processor has closed the exchange.
        send_all(fd, c.p);
        return;
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Sends raw bytes and returns everything the server answers until it closes.
std::string raw_exchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, kAddress, &sa.sin_addr);
  std::string got;
  // A failed connect or a partial send leaves `got` empty, which then fails the caller's
  // comparison.
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      // The end of the stream is what normally stops the loop; a server that keeps the connection
      // open costs the full five seconds.
      if (n <= 0) break;
      got.append(buf, n);
    }
  }
  close(fd);
  return got;
}

TEST(ProcessorServer, AnswersCurl) {
  vtest::LogCapture log;
  ProcessorServer server;
  ASSERT_GT(server.port(), 0);
  std::string base = "http://" + std::string(kAddress) + ":" + std::to_string(server.port());

  vtest::RunResult get = vtest::run_program({"curl", "-sS", "--max-time", "10", base + "/a/b?x=1", base + "/c"});
  EXPECT_EQ(get.exit_status, 0) << get.err;
  EXPECT_EQ(get.out, "GET path=a/b query=x=1 body=GET path=c query= body=");
  // Checked before the later curl runs, each of which is a process of its own and opens a new
  // connection.
  EXPECT_EQ(server.connections(), 1);  // both requests on one connection

  vtest::RunResult head = vtest::run_program({"curl", "-sS", "--max-time", "10", "-I", base + "/h"});
  EXPECT_EQ(head.exit_status, 0) << head.err;
  EXPECT_NE(head.out.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  // 24 is the length of "HEAD path=h query= body=": 4 + 7 + 7 + 6. A HEAD answer announces the
  // body's length without sending the body.
  EXPECT_NE(head.out.find("Content-Length: 24\r\n"), std::string::npos) << head.out;

  // curl does not ask for 100-continue by itself with so small a body, so the header is given
  // explicitly.
  vtest::RunResult post = vtest::run_program(
      {"curl", "-sS", "--max-time", "10", "-d", "name=value", "-H", "Expect: 100-continue", base + "/form"});
  EXPECT_EQ(post.exit_status, 0) << post.err;
  EXPECT_EQ(post.out, "POST path=form query= body=name=value");

  // -i puts the response header into the output, where the close announcement can be found.
  vtest::RunResult old = vtest::run_program({"curl", "-sS", "--max-time", "10", "--http1.0", "-i", base + "/old"});
  EXPECT_EQ(old.exit_status, 0) << old.err;
  EXPECT_NE(old.out.find("Connection: close\r\n"), std::string::npos) << old.out;
  EXPECT_NE(old.out.find("GET path=old query= body="), std::string::npos);
}

TEST(ProcessorServer, MalformedRequestsGet400) {
  vtest::LogCapture log;
  ProcessorServer server;
  ASSERT_GT(server.port(), 0);
  const std::string bad = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // A request line without a version, followed by a valid request in the same send. Comparing the
  // whole reply shows that the second request gets no answer.
  EXPECT_EQ(raw_exchange(server.port(), "GET /x\r\n\r\nGET / HTTP/1.1\r\n\r\n"), bad);
  EXPECT_EQ(raw_exchange(server.port(), "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"), bad);
  // 99999999999 does not fit a 32-bit int, whose largest value is 2147483647.
  EXPECT_EQ(raw_exchange(server.port(), "POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n"), bad);
  // A well-formed request on a fresh connection is still served.
  std::string ok = raw_exchange(server.port(), "GET /fine HTTP/1.0\r\n\r\n");
  // The status line "HTTP/1.1 200 OK" with its line end is 17 bytes, even though the request was
  // HTTP/1.0.
  EXPECT_EQ(ok.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(ok.find("GET path=fine"), std::string::npos);
}

}  // namespace
