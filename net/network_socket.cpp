// The socket wrapper: error mapping, dotted-quad test, IPv4 name lookup.
#include "net/network_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <string.h>
#include <unistd.h>

#include "client/debug_log.h"
#include "core/words.h"

namespace {

// The fixed text of a socket error code; null for values without a meaning
// of their own ("unknown error").
const char* code_text(int code) {
  // Results of 0 or more aren't error codes and get null too, like negative values that aren't
  // listed.
  switch (code) {
    case -44: return "is not connected";
    case -43: return "already is connected";
    case -42: return "already done";
    case -41: return "timeout";
    case -40: return "connection refused";
    case -32: return "interrupted";
    case -31: return "in progress";
    case -30: return "would block";
    case -26: return "network was reset";
    case -25: return "network unreachable";
    case -24: return "network down";
    case -23: return "remote host unreachable";
    case -22: return "remote host down";
    case -21: return "connection aborted/reset";
    case -20: return "broken network pipe";
    case -16: return "address in use";
    case -15: return "data too big for operation";
    case -14: return "oom or buffer space";
    case -13: return "out of file descriptors";
    case -12: return "address/segmentation fault";
    case -11: return "bad function argument";
    case -10: return "network socket subsystem uninitialized";
    case -2: return "no error";
    default: return nullptr;
  }
}

int errno_to_code(int e) {
  // Several errno values share one code where callers get the same answer, such as EBADF, EINVAL
  // and ENOTSOCK as a bad argument. The numbers of errno differ between systems; these codes
  // don't.
  switch (e) {
    case 0: return zarn_socket_error_none;
    case ENOTCONN: return zarn_socket_error_not_connected;
    case EISCONN: return zarn_socket_error_is_connected;
    case EALREADY: return zarn_socket_error_already;
    case ETIMEDOUT: return zarn_socket_error_timeout;
    case ECONNREFUSED: return zarn_socket_error_refused;
    case EINTR: return zarn_socket_error_interrupted;
    case EINPROGRESS: return zarn_socket_error_in_progress;
    case EAGAIN: return zarn_socket_error_would_block;
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two values differ, since equal case labels wouldn't compile.
    case EWOULDBLOCK: return zarn_socket_error_would_block;
#endif
    case ENETRESET: return zarn_socket_error_net_reset;
    case ENETUNREACH: return zarn_socket_error_net_unreachable;
    case ENETDOWN: return zarn_socket_error_net_down;
    case EHOSTUNREACH: return zarn_socket_error_host_unreachable;
    case EHOSTDOWN: return zarn_socket_error_host_down;
    case ECONNABORTED:
    case ECONNRESET: return zarn_socket_error_aborted;
    case EPIPE:
    case ESHUTDOWN: return zarn_socket_error_broken_pipe;
    case EADDRINUSE: return zarn_socket_error_address_in_use;
    case EMSGSIZE: return zarn_socket_error_message_size;
    case ENOMEM:
    case ENOBUFS: return zarn_socket_error_no_memory;
    case ENFILE:
    case EMFILE: return zarn_socket_error_no_descriptors;
    case EFAULT: return zarn_socket_error_fault;
    case EBADF:
    case EINVAL:
    case ENOTSOCK: return zarn_socket_error_bad_argument;
    default: return zarn_socket_error_unknown;
  }
}

// A system call's result judged by its sign: 0 or more passes unchanged,
// otherwise the code for errno.
int map_result(int result) { return result >= 0 ? result : zarn_network_socket::get_error_value(); }

// The integer at text is accepted by is_int and lies from 0 to 255.
int is_octet(const char* text) {
  // Starts outside the range, so the value can't pass as an octet unless is_int has stored one.
  int value = -1;
  return is_int(text, &value) && value >= 0 && value <= 255;
}

}  // namespace

int zarn_dns_is_string_an_ip_address(const char* text) {
  // Tests the number before the first dot; the loop tests the one after each dot, which together
  // covers all four.
  if (!text || !is_octet(text)) return 0;
  int dots = 0;
  int digits = 0;
  for (const char* p = text; *p; p++) {
    if (*p == '.') {
      dots++;
      if (!is_octet(p + 1)) return 0;
    } else if (*p >= '0' && *p <= '9') {
      digits++;
    } else {
      return 0;
    }
  }
  return (dots == 3 && digits >= 4 && digits <= 12) ? 1 : 0;
}

// Fills in only the family and the IPv4 address. The port stays as the caller set it, and on
// failure the structure is left unchanged. The call can block while the name is being resolved.
int zarn_dns_blocking_lookup(const char* host, sockaddr_in* address) {
  if (!host || !address) return 0;
  if (zarn_dns_is_string_an_ip_address(host)) {
    // No test for INADDR_NONE is needed, as the text has been checked already and that value is
    // also the proper result for 255.255.255.255.
    address->sin_addr.s_addr = inet_addr(host);
    address->sin_family = AF_INET;
    return 1;
  }
  zarn_network_socket::check_socket_stack_startup();
  addrinfo hints;
  // Zeroed because getaddrinfo requires the unused hint fields to be 0 or null. With no socket
  // type given, one address may appear several times in the list, which does no harm as the search
  // stops at the first match.
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  // On failure there is no list to free, so returning here leaks nothing.
  if (getaddrinfo(host, nullptr, &hints, &list) != 0) return 0;
  int found = 0;
  // The first IPv4 entry (with AF_INET hints every entry is one).
  for (addrinfo* entry = list; entry; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addr &&
        entry->ai_addrlen >= (socklen_t)sizeof(sockaddr_in)) {
      // The address is copied out, as the entries are gone after freeaddrinfo.
      address->sin_addr = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
      address->sin_family = AF_INET;
      found = 1;
      break;
    }
  }
  freeaddrinfo(list);
  return found;
}

// BSD sockets need no start-up call, so the body is empty.
void zarn_network_socket::check_socket_stack_startup() {}

const char* zarn_network_socket::get_error_code_string(int code) {
  const char* text = code_text(code);
  // The result is never null and points to fixed text, so callers can print it directly and must
  // not free it.
  return text ? text : "unknown error";
}

// Call it right after the failed operation, before another library call can change errno.
int zarn_network_socket::get_error_value() { return errno_to_code(errno); }

// Says whether to try again rather than give up the connection. "No error" counts as a reason to
// retry, while a timeout or a refused connection doesn't.
int zarn_network_socket::is_generic_retry_error_code(int code) {
  return (code == zarn_socket_error_interrupted || code == zarn_socket_error_in_progress ||
          code == zarn_socket_error_would_block || code == zarn_socket_error_none)
             ? 1
             : 0;
}

int zarn_network_socket::select(int highest_plus_one, fd_set* read_set, fd_set* write_set,
                                fd_set* exception_set, timeval* timeout) {
  // 0 means the time ran out with nothing ready, which differs from the negative error codes. The
  // sets are changed by the call, so a caller that loops must fill them again.
  return map_result(::select(highest_plus_one, read_set, write_set, exception_set, timeout));
}

int zarn_network_socket::open(int family, int type, int protocol) {
  // The new descriptor replaces the stored one, so an object that is used again must be closed
  // first. A result of 0 only says that it failed; get_error_value gives the reason.
  socket_descriptor = ::socket(family, type, protocol);
  if (socket_descriptor < 0) {
    socket_descriptor = -1;
    return 0;
  }
  return 1;
}

int zarn_network_socket::connect(const sockaddr* address, socklen_t length) {
  // On a nonblocking socket the usual first result is the in-progress code, which
  // is_generic_retry_error_code accepts; it doesn't mean the connection failed.
  return map_result(::connect(socket_descriptor, address, length));
}

int zarn_network_socket::read(char* buffer, int size) {
  // A negative size becomes 0, because converted to size_t it would turn into a huge length. For a
  // stream socket, 0 from a nonzero size means the peer has closed its side.
  return map_result((int)::read(socket_descriptor, buffer, size < 0 ? 0 : (size_t)size));
}

int zarn_network_socket::write(const char* data, int length) {
  // The result may be less than length, so the caller has to send the rest itself.
  return map_result((int)::write(socket_descriptor, data, length < 0 ? 0 : (size_t)length));
}

void zarn_network_socket::close() {
  // -1 marks a closed socket, so a second close does nothing and can't hit a descriptor number
  // that has since been given to another file.
  if (socket_descriptor == -1) return;
  ::close(socket_descriptor);
  socket_descriptor = -1;
}

void zarn_network_socket::shutdown() {
  // Ends traffic in both directions but keeps the descriptor, so close is still needed to give it
  // back.
  if (socket_descriptor == -1) return;
  ::shutdown(socket_descriptor, SHUT_RDWR);
}

int zarn_network_socket::set_blocking() {
  int flags = fcntl(socket_descriptor, F_GETFL);
  // The flags are read first so that only O_NONBLOCK changes and the others stay. If reading
  // fails, nothing is set, as -1 isn't a usable set of flags.
  if (flags == -1 || fcntl(socket_descriptor, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    library_code_notify("Error in zarn_network_socket::set_blocking(), setting blocking mode failed.", 2, 2);
    return 0;
  }
  return 1;
}

int zarn_network_socket::set_nonblocking() {
  // Afterwards read, write, connect and accept return at once, with a would-block or in-progress
  // code when they can't finish.
  int flags = fcntl(socket_descriptor, F_GETFL);
  if (flags == -1 || fcntl(socket_descriptor, F_SETFL, flags | O_NONBLOCK) == -1) {
    library_code_notify("Error in zarn_network_socket::set_nonblocking(), setting nonblocking mode failed.", 2,
                        2);
    return 0;
  }
  return 1;
}

int zarn_network_socket::set_reuse_port_mode() {
  int on = 1;
  // The option is SO_REUSEADDR, which must be set before bind_port to have an effect on it.
  return setsockopt(socket_descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 ? 1 : 0;
}

int zarn_network_socket::bind_port(const sockaddr* address, socklen_t length) {
  // Gives 1 or 0 rather than an error code, unlike connect, read and write.
  return ::bind(socket_descriptor, address, length) == 0 ? 1 : 0;
}

int zarn_network_socket::listen(int backlog) {
  // The queue of pending connections is always 3 deep.
  return ::listen(socket_descriptor, 3) == 0 ? 1 : 0;
}

int zarn_network_socket::accept(zarn_network_socket* connection, sockaddr* peer, unsigned* peer_length) {
  // peer_length works both ways: it brings in the room at peer and takes back the length of the
  // address. When it is null, peer is ignored as well, because accept can't fill an address
  // without a length.
  socklen_t length = peer_length ? (socklen_t)*peer_length : 0;
  int fd = ::accept(socket_descriptor, peer_length ? peer : nullptr, peer_length ? &length : nullptr);
  // Failure gives a negative code and success gives 1, never the descriptor, so test for a
  // positive result.
  if (fd < 0) return get_error_value();
  if (peer_length) *peer_length = (unsigned)length;
  if (connection) {
    // From here the connection object holds the descriptor, and its close gives it back. Without
    // an object nobody could close it, so the other branch does so at once.
    connection->socket_descriptor = fd;
  } else {
    ::close(fd);
    return zarn_socket_error_bad_argument;
  }
  return 1;
}
