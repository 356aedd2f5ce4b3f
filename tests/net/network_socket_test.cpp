// The socket wrapper: error codes and texts, the dotted-quad test, name
// lookup, and the server-side operations over loopback.
#include "net/network_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "tests/common/log_capture.h"
#include "tests/common/test_servers.h"

namespace {

// These tests call the wrapper's static helpers and socket objects directly and compare exact
// integers: 1 or 0 from the set-up calls, 0 from a connect that succeeds, a byte count from reads
// and writes, and a negative code on failure. The table tests sweep whole ranges of codes, so
// values outside a table are checked too. The loopback tests go through real kernel sockets at
// this address, with a port found at run time, in the order open, bind, listen, connect, accept.
const char* kAddress = "127.0.0.40";

TEST(NetworkSocket, ErrorCodeTexts) {
  struct Row {
    int code;
    const char* text;
  } rows[] = {
      {-44, "is not connected"}, {-43, "already is connected"}, {-42, "already done"}, {-41, "timeout"},
      {-40, "connection refused"}, {-32, "interrupted"}, {-31, "in progress"}, {-30, "would block"},
      {-26, "network was reset"}, {-25, "network unreachable"}, {-24, "network down"},
      {-23, "remote host unreachable"}, {-22, "remote host down"}, {-21, "connection aborted/reset"},
      {-20, "broken network pipe"}, {-16, "address in use"}, {-15, "data too big for operation"},
      {-14, "oom or buffer space"}, {-13, "out of file descriptors"}, {-12, "address/segmentation fault"},
      {-11, "bad function argument"}, {-10, "network socket subsystem uninitialized"}, {-2, "no error"},
  };
  // The sweep goes past both ends of the table and through its gaps. Code -29, for example, has no
  // row and must give the default text, and so must -1, which the errno mapping below returns for
  // errors it has no code for.
  for (int code = -60; code <= 5; code++) {
    std::string expect = "unknown error";
    for (const Row& r : rows)
      if (r.code == code) expect = r.text;
    EXPECT_EQ(expect, zarn_network_socket::get_error_code_string(code)) << code;
  }
}

TEST(NetworkSocket, ErrnoMapping) {
  struct Row {
    int error;
    int code;
  } rows[] = {
      {0, -2}, {ENOTCONN, -44}, {EISCONN, -43}, {EALREADY, -42}, {ETIMEDOUT, -41}, {ECONNREFUSED, -40},
      {EINTR, -32}, {EINPROGRESS, -31}, {EAGAIN, -30}, {EWOULDBLOCK, -30}, {ENETRESET, -26},
      {ENETUNREACH, -25}, {ENETDOWN, -24}, {EHOSTUNREACH, -23}, {EHOSTDOWN, -22}, {ECONNABORTED, -21},
      {ECONNRESET, -21}, {EPIPE, -20}, {ESHUTDOWN, -20}, {EADDRINUSE, -16}, {EMSGSIZE, -15}, {ENOMEM, -14},
      {ENOBUFS, -14}, {ENFILE, -13}, {EMFILE, -13}, {EFAULT, -12}, {EBADF, -11}, {EINVAL, -11},
      {ENOTSOCK, -11}, {ENOENT, -1}, {EACCES, -1}, {EIO, -1},
  };
  for (const Row& r : rows) {
    // get_error_value() takes no argument and works from errno, so errno is set directly before
    // the call; a library call in between could overwrite it.
    errno = r.error;
    EXPECT_EQ(r.code, zarn_network_socket::get_error_value()) << strerror(r.error);
  }
}

TEST(NetworkSocket, RetryCodes) {
  for (int code = -60; code <= 5; code++) {
    // Interrupted, in progress, would block and no error mean the call may be tried again. A
    // timeout (-41) or a refused connection (-40) is final and gives 0.
    int expect = (code == -32 || code == -31 || code == -30 || code == -2) ? 1 : 0;
    EXPECT_EQ(expect, zarn_network_socket::is_generic_retry_error_code(code)) << code;
  }
}

TEST(NetworkSocket, DottedQuadTest) {
  // A part may have leading zeros as long as the text stays short: "0001.2.3.4" has seven digits
  // and passes, while the last row has sixteen and fails. Values over 255 fail in the first place
  // as well as in the last, and a sign or a space fails wherever it stands.
  struct Row {
    const char* text;
    int expect;
  } rows[] = {
      {"10.0.0.1", 1},      {"255.255.255.255", 1}, {"0.0.0.0", 1},     {"127.0.0.1", 1},
      {"1.2.3", 0},         {"1.2.3.4.5", 0},       {"1.2.3.256", 0},   {" 1.2.3.4", 0},
      {"+1.2.3.4", 0},      {"1.2.3.4 ", 0},        {"1.2.3.", 0},      {"1..2.3", 0},
      {"-1.2.3.4", 0},      {"1.2.-3.4", 0},        {"a.b.c.d", 0},     {"example.com", 0},
      {"", 0},              {"1.2.3.4x", 0},        {"256.1.1.1", 0},   {"0001.2.3.4", 1},
      {"0001.0002.0003.0004", 0},  // thirteen digits and more
  };
  for (const Row& r : rows) EXPECT_EQ(r.expect, zarn_dns_is_string_an_ip_address(r.text)) << r.text;
  // A null pointer counts as "not an address", so a caller can test an unset host without checking
  // it first.
  EXPECT_EQ(0, zarn_dns_is_string_an_ip_address(nullptr));
}

TEST(NetworkSocket, NameLookup) {
  sockaddr_in address;
  memset(&address, 0, sizeof(address));
  // A port other than zero is put in before the lookup, so the check below can tell a port left
  // alone from one that was cleared.
  address.sin_port = htons(1234);
  ASSERT_EQ(1, zarn_dns_blocking_lookup("10.1.2.3", &address));
  EXPECT_EQ(AF_INET, address.sin_family);
  EXPECT_EQ(inet_addr("10.1.2.3"), address.sin_addr.s_addr);
  EXPECT_EQ(htons(1234), address.sin_port);  // the port is the caller's

  memset(&address, 0, sizeof(address));
  ASSERT_EQ(1, zarn_dns_blocking_lookup("localhost", &address));
  EXPECT_EQ(AF_INET, address.sin_family);
  EXPECT_EQ(htonl(INADDR_LOOPBACK), address.sin_addr.s_addr);

  memset(&address, 0, sizeof(address));
  // The .invalid domain is reserved and has no hosts, so the lookup must fail. The address then
  // stays zeroed instead of holding a partial result.
  EXPECT_EQ(0, zarn_dns_blocking_lookup("no-such-host.invalid", &address));
  EXPECT_EQ(0u, address.sin_addr.s_addr);
  EXPECT_EQ(0, zarn_dns_blocking_lookup(nullptr, &address));
}

// A listening wrapper on kAddress and a free port.
struct Listener {
  zarn_network_socket socket;
  sockaddr_in address;
  int port = 0;
  // A constructor has no result to return, so it stops at the first step that fails and the test
  // looks at the socket afterwards.
  Listener() {
    port = vtest::free_port(kAddress);
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = inet_addr(kAddress);
    if (socket.open(AF_INET, SOCK_STREAM, 0) != 1) return;
    // Reuse is a matter for the bind, so the option has to be set before it.
    socket.set_reuse_port_mode();
    if (socket.bind_port(reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 1) return;
    socket.listen(50);
  }
  // Closing here also covers tests that end early on a failed ASSERT. On an object that was not
  // opened it does nothing, as ClosedObject checks.
  ~Listener() { socket.close(); }
};

TEST(NetworkSocket, ServerAndClientOverLoopback) {
  Listener listener;
  ASSERT_TRUE(listener.socket.is_open());

  // The backlog given to the system is 3 whatever was asked for.
  vtest::RunResult ss = vtest::run_program(
      {"ss", "-ltnH", "sport = :" + std::to_string(listener.port)}, {}, 10000);
  // For a listening socket ss prints the backlog in its Send-Q column. The spaces around the 3
  // keep a digit inside the port number from matching. The listener asked for 50.
  EXPECT_NE(std::string::npos, ss.out.find(" 3 ")) << ss.out;

  zarn_network_socket client;
  ASSERT_EQ(1, client.open(AF_INET, SOCK_STREAM, 0));
  // Success is 0 here, unlike the 1 of open(). The kernel completes the connection from the listen
  // queue, so this returns before accept() is called and a single thread can play both sides.
  ASSERT_EQ(0, client.connect(reinterpret_cast<sockaddr*>(&listener.address), sizeof(listener.address)));
  zarn_network_socket served;
  sockaddr_in peer;
  // The length goes in as the room available and comes back as the size of the address written.
  unsigned peer_length = sizeof(peer);
  ASSERT_EQ(1, listener.socket.accept(&served, reinterpret_cast<sockaddr*>(&peer), &peer_length));
  EXPECT_EQ(sizeof(peer), peer_length);
  // The client was not bound, so the system picks its source address; either loopback address is
  // accepted.
  EXPECT_EQ(inet_addr("127.0.0.1") == peer.sin_addr.s_addr || peer.sin_addr.s_addr == inet_addr(kAddress), true);

  EXPECT_EQ(5, client.write("hello", 5));
  char buf[16];
  EXPECT_EQ(5, served.read(buf, sizeof(buf)));
  EXPECT_EQ(0, memcmp(buf, "hello", 5));

  // Nothing waiting on a non-blocking socket: "would block", a retry code.
  ASSERT_EQ(1, served.set_nonblocking());
  int code = served.read(buf, sizeof(buf));
  EXPECT_EQ(-30, code);
  EXPECT_EQ(1, zarn_network_socket::is_generic_retry_error_code(code));
  // Back to blocking, so that the read after the client's close waits for the end of the stream
  // instead of returning -30 if it runs too early.
  ASSERT_EQ(1, served.set_blocking());

  // The peer's orderly close reads as end of stream, not as a code.
  client.shutdown();
  client.close();
  EXPECT_EQ(-1, client.socket_descriptor);
  EXPECT_EQ(0, served.read(buf, sizeof(buf)));

  // Writing to a peer that is gone: SIGPIPE is ignored, so a code comes back.
  signal(SIGPIPE, SIG_IGN);
  int result = 0;
  // The first write after the peer's close can still succeed, because the kernel takes the byte
  // before the peer's reset arrives. Later writes fail with -20 (broken pipe) or -21 (reset),
  // depending on timing. The limit of 100 keeps the loop finite.
  for (int i = 0; i < 100 && result >= 0; i++) result = served.write("x", 1);
  EXPECT_TRUE(result == -20 || result == -21) << result;
  served.close();
}

TEST(NetworkSocket, ClosedObject) {
  vtest::LogCapture log;
  zarn_network_socket s;
  s.close();  // nothing to do
  s.shutdown();
  EXPECT_EQ(-1, s.socket_descriptor);
  char buf[4];
  // With the descriptor at -1 the system reports EBADF, which the errno table maps to -11.
  EXPECT_EQ(-11, s.read(buf, 4));
  EXPECT_EQ(-11, s.write("ab", 2));
  sockaddr_in address;
  memset(&address, 0, sizeof(address));
  EXPECT_EQ(-11, s.connect(reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  // The mode setters answer 0 and leave the details to the log, whereas read, write and connect
  // return the code itself.
  EXPECT_EQ(0, s.set_nonblocking());
  EXPECT_EQ(0, s.set_blocking());
  std::string text = log.text();
  EXPECT_NE(std::string::npos,
            text.find("Error in zarn_network_socket::set_nonblocking(), setting nonblocking mode failed."));
  EXPECT_NE(std::string::npos, text.find("Error in zarn_network_socket::set_blocking(), setting blocking mode failed."));
  EXPECT_EQ(0, s.listen(3));
  EXPECT_EQ(0, s.set_reuse_port_mode());
  zarn_network_socket other;
  EXPECT_EQ(-11, s.accept(&other, nullptr, nullptr));
  // A failed accept leaves the target object unopened.
  EXPECT_EQ(-1, other.socket_descriptor);

  fd_set set;
  FD_ZERO(&set);
  // dup() yields a valid, small descriptor number. Once closed, it can still be put in the set,
  // but select() must reject it with EBADF.
  int fd = ::dup(0);
  ::close(fd);  // a descriptor that is certainly closed
  FD_SET(fd, &set);
  // A zero timeout makes select() poll, so the test cannot hang here.
  timeval tv = {0, 0};
  EXPECT_EQ(-11, zarn_network_socket::select(fd + 1, &set, nullptr, nullptr, &tv));
}

TEST(NetworkSocket, ConnectRefused) {
  int port = vtest::free_port(kAddress);
  sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = inet_addr(kAddress);
  zarn_network_socket s;
  ASSERT_EQ(1, s.open(AF_INET, SOCK_STREAM, 0));
  // The port was just found free and nothing listens on it, so the kernel refuses the connection
  // at once: ECONNREFUSED, code -40.
  EXPECT_EQ(-40, s.connect(reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  s.close();
}

}  // namespace
