// zarn_network_socket: a thin wrapper around one BSD socket descriptor, and
// the IPv4 name lookup. Every failing system call is turned into one of the
// negative socket error codes below, each with a fixed English text; four of
// them (the retry codes) mean the operation may simply be tried again.
//
// Ownership: the object owns no more than the descriptor number; there is no
// destructor action, so the owner must call close(). Operations on a closed
// object (descriptor -1) go to the system unchanged and fail with -11,
// except close() and shutdown(), which do nothing then.
//
// Nothing here logs except set_blocking() and set_nonblocking(); failures are
// reported through results. One object is used by one thread at a time.
// Only IPv4 (AF_INET) is supported.
#ifndef VANDREL_NET_NETWORK_SOCKET_H
#define VANDREL_NET_NETWORK_SOCKET_H

#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>

// Socket error codes (get_error_code_string gives their texts). Values not
// listed here mean "unknown error".
enum zarn_socket_error_code {
  zarn_socket_error_not_connected = -44,      // "is not connected"
  zarn_socket_error_is_connected = -43,       // "already is connected"
  zarn_socket_error_already = -42,            // "already done"
  zarn_socket_error_timeout = -41,            // "timeout"
  zarn_socket_error_refused = -40,            // "connection refused"
  zarn_socket_error_interrupted = -32,        // "interrupted" (retry)
  zarn_socket_error_in_progress = -31,        // "in progress" (retry)
  zarn_socket_error_would_block = -30,        // "would block" (retry)
  zarn_socket_error_net_reset = -26,          // "network was reset"
  zarn_socket_error_net_unreachable = -25,    // "network unreachable"
  zarn_socket_error_net_down = -24,           // "network down"
  zarn_socket_error_host_unreachable = -23,   // "remote host unreachable"
  zarn_socket_error_host_down = -22,          // "remote host down"
  zarn_socket_error_aborted = -21,            // "connection aborted/reset"
  zarn_socket_error_broken_pipe = -20,        // "broken network pipe"
  zarn_socket_error_address_in_use = -16,     // "address in use"
  zarn_socket_error_message_size = -15,       // "data too big for operation"
  zarn_socket_error_no_memory = -14,          // "oom or buffer space"
  zarn_socket_error_no_descriptors = -13,     // "out of file descriptors"
  zarn_socket_error_fault = -12,              // "address/segmentation fault"
  zarn_socket_error_bad_argument = -11,       // "bad function argument"
  zarn_socket_error_uninitialized = -10,      // "network socket subsystem uninitialized"
  zarn_socket_error_none = -2,                // "no error" (retry)
  zarn_socket_error_unknown = -1              // "unknown error"
};

// 1 when text is a dotted-quad IPv4 address: exactly three dots, four to
// twelve digits, every part an integer from 0 to 255, nothing else (no
// blanks, no signs). Null gives 0.
int zarn_dns_is_string_an_ip_address(const char* text);

// Fills the family (AF_INET) and IPv4 address of *address from a dotted
// quad (without asking the resolver) or from the first IPv4 answer of the
// system resolver for host. Port and the rest of the record stay as the
// caller set them. Returns 1 on success, 0 on failure (no message); blocks
// as long as the resolver takes.
int zarn_dns_blocking_lookup(const char* host, sockaddr_in* address);

class zarn_network_socket {
 public:
  zarn_network_socket() : socket_descriptor(-1) {}

  // Hook for systems whose socket library needs start-up; does nothing
  // here. Called before every name lookup.
  static void check_socket_stack_startup();
  // The fixed text of a socket error code; "unknown error" for anything
  // that is not a code of the table (0 and positive values included).
  static const char* get_error_code_string(int code);
  // The socket error code for the current errno (0 gives -2, unlisted
  // values -1).
  static int get_error_value();
  // 1 for the retry codes -32, -31, -30 and -2; 0 otherwise.
  static int is_generic_retry_error_code(int code);
  // The system select; a negative result becomes the socket error code.
  // A null timeout waits without limit.
  static int select(int highest_plus_one, fd_set* read_set, fd_set* write_set,
                    fd_set* exception_set, timeval* timeout);

  // Creates a socket (arguments as for socket()): 1 stored, 0 failed (the
  // descriptor is then -1; the caller supplies the code).
  int open(int family, int type, int protocol);
  // connect(): its result when 0 or more, else the socket error code.
  int connect(const sockaddr* address, socklen_t length);
  // Bytes read, 0 at end of stream, or a negative socket error code.
  int read(char* buffer, int size);
  // Bytes written, or a negative socket error code. Relies on SIGPIPE being
  // ignored by the application, so a closed peer gives -20.
  int write(const char* data, int length);
  // Closes an open descriptor and sets it to -1; nothing when already -1.
  void close();
  // Shuts down both directions of an open descriptor (result ignored).
  void shutdown();
  // Clear / set O_NONBLOCK: 1, or 0 with a message (flags 2, code 2).
  int set_blocking();
  int set_nonblocking();

  // Server side. SO_REUSEADDR on: 1 set, 0 failed.
  int set_reuse_port_mode();
  // bind(): 1 bound, 0 failed.
  int bind_port(const sockaddr* address, socklen_t length);
  // listen() with a backlog of 3 whatever the argument: 1, or 0 on failure.
  int listen(int backlog);
  // accept(): the new descriptor goes into *connection; 1 accepted, else
  // the negative socket error code. peer and peer_length may be null.
  int accept(zarn_network_socket* connection, sockaddr* peer, unsigned* peer_length);

  int get_descriptor() const { return socket_descriptor; }
  int is_open() const { return socket_descriptor != -1; }

  int socket_descriptor;  // the system descriptor; -1 when no socket is open
};

#endif
