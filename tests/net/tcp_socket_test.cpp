// The TCP connection over loopback: states, the stored error codes, blocking
// and non-blocking operations, refused and timed-out connects.
#include "net/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/common/log_capture.h"
#include "tests/common/test_servers.h"

namespace {

using vtest::ScriptStep;

const char* kAddress = "127.0.0.42";

// The port stays 0 from the memset, because the connect calls take it as a separate argument in
// host byte order. inet_addr() already returns network byte order, so the address needs no
// htonl().
sockaddr_in address_of(const char* ip) {
  sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = inet_addr(ip);
  return address;
}

class TcpSocketTest : public ::testing::Test {
 protected:
  // A write to a connection that the peer has reset raises SIGPIPE, which by default ends the
  // whole test process. With the signal ignored, the write fails with an error code that the tests
  // can check.
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
  sockaddr_in address = address_of(kAddress);
};

// Reads until the connection is over or `want` bytes came, each wait 5 s.
std::string read_all(zarn_tcp_socket& s, size_t want) {
  std::string out;
  char buf[4096];
  // A wait that times out returns 0, appends nothing and still uses up one of the 100 rounds. The
  // result can be longer than `want`, since one read takes up to 4096 bytes.
  for (int i = 0; i < 100 && out.size() < want; i++) {
    int n = s.blocking_read(buf, sizeof(buf), 5000);
    // A negative result covers both an orderly close and an error, so callers look at
    // last_read_error to tell them apart.
    if (n < 0) break;
    out.append(buf, n);
  }
  return out;
}

TEST_F(TcpSocketTest, NeverConnectedObject) {
  zarn_tcp_socket s;
  char buf[8];
  EXPECT_EQ(tcp_state_unconnected, s.get_connection_status());
  EXPECT_EQ(-1, s.nonblocking_read(buf, 8));
  EXPECT_EQ(-44, s.last_read_error);
  // Clearing the stored code between calls shows that the next call sets it itself and that the
  // check does not pass on a leftover value.
  s.last_read_error = 0;
  EXPECT_EQ(-1, s.blocking_read(buf, 8, 0));
  EXPECT_EQ(-44, s.last_read_error);
  EXPECT_EQ(-1, s.nonblocking_write("a", 1));
  EXPECT_EQ(-44, s.last_write_error);
  s.last_write_error = 0;
  EXPECT_EQ(-1, s.blocking_write("a", 1, 0));
  EXPECT_EQ(-44, s.last_write_error);
  s.last_write_error = 0;
  EXPECT_EQ(-1, s.retry_nonblocking_connect());
  EXPECT_EQ(-44, s.last_write_error);
  EXPECT_EQ(-1, s.get_descriptor());
  EXPECT_EQ(tcp_state_unconnected, s.get_state());
}

TEST_F(TcpSocketTest, OrderlyCloseByThePeer) {
  vtest::ScriptedServer server(kAddress, 0, {ScriptStep::send("hello"), ScriptStep::close()});
  ASSERT_TRUE(server.running());
  zarn_tcp_socket s;
  ASSERT_EQ(1, s.blocking_connect(&address, server.port(), 5000));
  EXPECT_EQ(tcp_state_connected, s.get_connection_status());
  EXPECT_EQ(htons(server.port()), s.get_remote_address().sin_port);
  // Only five bytes are sent, so the limit of 1000 is never reached and the loop runs on until the
  // read reports the end of the connection.
  EXPECT_EQ("hello", read_all(s, 1000));
  // An orderly close returns -1 from the read but stores no error. The socket has by then dropped
  // its descriptor, so the next read fails with -44, as on an object that was never connected.
  EXPECT_EQ(0, s.last_read_error);
  EXPECT_EQ(tcp_state_unconnected, s.get_state());
  EXPECT_EQ(-1, s.get_descriptor());
  char buf[4];
  EXPECT_EQ(-1, s.blocking_read(buf, 4, 0));
  EXPECT_EQ(-44, s.last_read_error);
}

TEST_F(TcpSocketTest, ResetByThePeer) {
  // The pause lets the connect finish first: a reset that arrives before the
  // connect is checked fails the connect itself.
  vtest::ScriptedServer server(kAddress, 0, {ScriptStep::send("x"), ScriptStep::delay(200), ScriptStep::reset()});
  zarn_tcp_socket s;
  ASSERT_EQ(1, s.blocking_connect(&address, server.port(), 5000));
  // The text is ignored; the call only drives the socket until a read fails. Unlike the orderly
  // close, the reset leaves a code behind.
  read_all(s, 1000);
  EXPECT_EQ(-21, s.last_read_error);
  EXPECT_EQ(tcp_state_unconnected, s.get_state());
  EXPECT_EQ(-1, s.get_descriptor());
}

TEST_F(TcpSocketTest, WritesUntilThePeerIsGone) {
  vtest::ScriptedServer server(kAddress, 0, {ScriptStep::delay(200), ScriptStep::reset()});
  zarn_tcp_socket s;
  ASSERT_EQ(1, s.blocking_connect(&address, server.port(), 5000));
  std::string data(8192, 'w');
  int result = 0;
  // The peer never reads, so writes may return 0 once the buffers are full. The loop offers at
  // most 1000 * 8192 bytes and normally ends early, when the reset makes a write fail.
  for (int i = 0; i < 1000 && result >= 0; i++) {
    result = s.blocking_write(data.data(), (int)data.size(), 5000);
    if (result == 0) usleep(1000);
  }
  EXPECT_EQ(-1, result);
  // Depending on timing, the kernel can report a reset connection to a writer as ECONNRESET or as
  // EPIPE, so either stored code is accepted.
  EXPECT_TRUE(s.last_write_error == -20 || s.last_write_error == -21) << s.last_write_error;
  EXPECT_EQ(tcp_state_unconnected, s.get_state());
  EXPECT_EQ(-1, s.get_descriptor());
}

TEST_F(TcpSocketTest, BlockingReadTimeOuts) {
  // The server sends nothing until it has read a request, so the reads before the write below find
  // no data however slowly the test runs.
  vtest::ScriptedServer server(
      kAddress, 0, {ScriptStep::read_request(), ScriptStep::delay(300), ScriptStep::send("late"), ScriptStep::hold()});
  zarn_tcp_socket s;
  ASSERT_EQ(1, s.blocking_connect(&address, server.port(), 5000));
  char buf[16];
  EXPECT_EQ(0, s.blocking_read(buf, sizeof(buf), 0));  // nothing waiting: only looks
  EXPECT_EQ(0, s.nonblocking_read(buf, sizeof(buf)));
  // Having no data is not a failure: the call returns 0 and leaves -30 as the reason, and the
  // connection stays usable.
  EXPECT_EQ(-30, s.last_read_error);
  // A null buffer or a zero length gives 0, not -1, and does not disturb the connection.
  EXPECT_EQ(0, s.blocking_read(nullptr, 5, 0));
  EXPECT_EQ(0, s.blocking_read(buf, 0, 0));
  const char request[] = "GET / HTTP/1.0\r\n\r\n";
  EXPECT_EQ((int)strlen(request), s.blocking_write(request, (int)strlen(request), 5000));
  // A negative time-out waits until the data arrive.
  int n = s.blocking_read(buf, sizeof(buf), -1);
  ASSERT_EQ(4, n);
  EXPECT_EQ(0, memcmp(buf, "late", 4));
  EXPECT_EQ(tcp_state_connected, s.get_state());
  server.stop();
  s.disconnect_close();
  EXPECT_EQ(-1, s.get_descriptor());
}

TEST_F(TcpSocketTest, NonBlockingConnectPolledToTheEnd) {
  vtest::ScriptedServer server(kAddress, 0, {ScriptStep::send("ok"), ScriptStep::close()});
  zarn_tcp_socket s;
  int result = s.start_nonblocking_connect(&address, server.port());
  // The connect may complete at once or still be pending, and both give a non-negative result.
  ASSERT_GE(result, 0);
  // Nothing else is called while waiting, so get_connection_status() itself has to notice that the
  // connect has finished. The limit is 500 * 10 ms, or 5 s.
  for (int i = 0; i < 500 && s.get_connection_status() != tcp_state_connected; i++) usleep(10000);
  ASSERT_EQ(tcp_state_connected, s.get_state());
  // A second attempt while connected is refused.
  EXPECT_EQ(-1, s.start_nonblocking_connect(&address, server.port()));
  EXPECT_EQ(-43, s.last_write_error);
  EXPECT_EQ(-1, s.retry_nonblocking_connect());
  EXPECT_EQ(-43, s.last_write_error);
  // The refused attempts have not harmed the open connection. Reading stops after two bytes,
  // possibly before the peer's close is seen, so the test disconnects itself.
  EXPECT_EQ("ok", read_all(s, 2));
  s.disconnect_close();
  EXPECT_EQ(tcp_state_unconnected, s.get_state());
}

TEST_F(TcpSocketTest, EnableAndDisableTlsOnlyWhileUnconnected) {
  vtest::LogCapture log;
  vtest::ScriptedServer server(kAddress, 0, {ScriptStep::hold()});
  zarn_tcp_socket s;
  EXPECT_EQ(1, s.enable_ssl());
  EXPECT_EQ(1, s.enable_ssl());
  EXPECT_EQ(1, s.is_ssl_enabled());
  EXPECT_EQ(1, s.disable_ssl());
  EXPECT_EQ(0, s.is_ssl_enabled());
  // TLS was switched off again above, so this is a plain connection to a plain server.
  ASSERT_EQ(1, s.blocking_connect(&address, server.port(), 5000));
  EXPECT_EQ(0, s.enable_ssl());
  EXPECT_EQ(0, s.is_ssl_enabled());
  EXPECT_EQ(0, s.disable_ssl());
  std::string text = log.text();
  EXPECT_NE(std::string::npos,
            text.find("Error in zarn_tcp_socket::enable_ssl(), socket not in unconnected state."));
  EXPECT_NE(std::string::npos,
            text.find("Error in zarn_tcp_socket::disable_ssl(), socket not in unconnected state."));
  server.stop();
  s.disconnect_close();
}

TEST_F(TcpSocketTest, ConnectToAPortNobodyListensOn) {
  int port = vtest::free_port(kAddress);
  zarn_tcp_socket s;
  EXPECT_EQ(-1, s.blocking_connect(&address, port, 5000));
  EXPECT_EQ(-40, s.last_write_error);
  EXPECT_EQ(tcp_state_unconnected, s.get_state());
  EXPECT_EQ(-1, s.get_descriptor());

  // The same through the non-blocking calls.
  int result = s.start_nonblocking_connect(&address, port);
  // The object is reused after its failed connect. A result of 0 means still pending; the loop is
  // skipped if the start already failed.
  for (int i = 0; i < 500 && result == 0; i++) {
    usleep(10000);
    result = s.retry_nonblocking_connect();
  }
  EXPECT_LT(result, 0);
  EXPECT_EQ(-40, s.last_write_error);
  EXPECT_EQ(-1, s.get_descriptor());
}

// A listening socket whose accept queue is full drops further SYNs, so a
// connect to it never completes.
TEST_F(TcpSocketTest, ConnectThatNeverCompletesTimesOut) {
  int port = vtest::free_port(kAddress);
  address.sin_port = htons(port);
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  ASSERT_EQ(0, ::listen(listener, 0));
  std::vector<int> fillers;
  for (int i = 0; i < 8; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Without O_NONBLOCK, the first connect that finds the queue full would block the test. The
    // results are ignored, since unfinished attempts are expected here.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    fillers.push_back(fd);
  }
  // The handshakes that still fit get time to fill the queue before the socket under test tries.
  usleep(100000);

  zarn_tcp_socket s;
  EXPECT_EQ(-1, s.blocking_connect(&address, port, 1000));
  EXPECT_EQ(-41, s.last_write_error);
  EXPECT_EQ(tcp_state_unconnected, s.get_state());
  EXPECT_EQ(-1, s.get_descriptor());
  // The fillers stay open until here because they are what keeps the queue full.
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST_F(TcpSocketTest, DestructionClosesAForgottenConnection) {
  vtest::LogCapture log;
  vtest::ScriptedServer server(kAddress, 0, {ScriptStep::hold()});
  int fd = -1;
  {
    zarn_tcp_socket s;
    ASSERT_EQ(1, s.blocking_connect(&address, server.port(), 5000));
    // The number is copied out because the object no longer exists when it is checked.
    fd = s.get_descriptor();
    server.stop();
  }
  // F_GETFD fails on a closed descriptor, which shows that the destructor released it.
  EXPECT_EQ(-1, fcntl(fd, F_GETFD));
  EXPECT_NE(std::string::npos, log.text().find("Error in ~zarn_tcp_socket(), socket not closed."));
}

}  // namespace
