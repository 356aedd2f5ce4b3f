// zarn_tcp_socket: one outgoing IPv4 TCP connection that may carry TLS.
//
// The descriptor is kept non-blocking; the blocking operations are one
// select() wait with a millisecond time-out followed by one non-blocking
// attempt. A read or write moves at most one system call's worth of data;
// callers loop for the rest. Time-outs: negative waits without limit, 0 only
// looks.
//
// Results: reads and writes give a byte count (above 0), 0 for "nothing
// now" (or a time-out), -1 for "connection over". After -1 the connection is
// closed and the state is tcp_state_unconnected, except for calls on an
// unconnected object and for failures of the TLS handshake (those leave the
// state and descriptor for the owner to end with disconnect_close()). The
// reason stays in last_read_error / last_write_error (socket error codes of
// zarn_network_socket; last_read_error 0 means the peer ended the stream in
// order).
//
// TLS: enable_ssl() before connecting. TLS objects come from the process-wide
// context of zarn_ssl_startup() (net/ssl_context.h). Unless the cipher policy
// admits anonymous suites, the server's certificate chain must verify against
// the context's trusted certificates and must name the host given with
// set_ssl_host_name() (sent as SNI), or, without one, the IPv4 address that
// was connected to (a host name that is an IPv4 address in text is read as
// the name lookup reads it, octal parts included, so it names the address
// connected to). Only TLS 1.2 and later are
// spoken. blocking_connect() finishes TCP and the TLS handshake together
// within its one time-out; running out of time gives -1 with
// last_write_error -41 and closes the connection.
//
// Ownership: the object owns its descriptor and its TLS object. The owner
// should end with disconnect_close(); the destructor closes a descriptor
// still open (with a report) and frees the TLS object. One thread at a time.
// Messages go through library_code_notify with code 2.
#ifndef VANDREL_NET_TCP_SOCKET_H
#define VANDREL_NET_TCP_SOCKET_H

#include "net/network_socket.h"

struct ssl_st;

// Connection states (single bits, tested with a mask).
enum zarn_tcp_state {
  tcp_state_unconnected = 1,     // no connection; descriptor closed
  tcp_state_connecting = 2,      // a non-blocking TCP connect is under way
  tcp_state_ssl_connecting = 4,  // TCP is up, TLS handshake under way
  tcp_state_connected = 8        // data may be read and written
};

class zarn_tcp_socket {
 public:
  zarn_tcp_socket();
  ~zarn_tcp_socket();
  zarn_tcp_socket(const zarn_tcp_socket&) = delete;
  zarn_tcp_socket& operator=(const zarn_tcp_socket&) = delete;

  // Only while unconnected: 1 done, 0 refused with a report.
  int enable_ssl();
  // Only while unconnected: clears TLS and frees the TLS object; 1, or 0.
  int disable_ssl();
  // The host name the server's certificate must name, also sent as SNI
  // (at most 255 characters; null or "" forgets it). Kept across
  // connections.
  void set_ssl_host_name(const char* host);
  const char* get_ssl_host_name() const { return ssl_host_name; }

  // Starts a connect to address (only its IPv4 address is used) and port
  // (host byte order). 1 connected (TLS handshake included), 0 still under
  // way, negative failed (the socket error code itself, or -1 when refused
  // because a connection exists or no socket could be opened).
  int start_nonblocking_connect(const sockaddr_in* address, int port);
  // One non-waiting step of a connect under way: 1 connected, 0 still under
  // way, -1 failed.
  int retry_nonblocking_connect();
  // Connects within timeout ms (TCP, then a TLS handshake within the same
  // bound): 1 connected, -1 failed, 0 only when the TLS object cannot be
  // created.
  int blocking_connect(const sockaddr_in* address, int port, int timeout_ms);
  // The state value after one non-waiting check of a pending TCP connect.
  int get_connection_status();
  // Starts TLS on a connecting socket (blocking: finishes the handshake
  // within the connect time-out). 1 connected, 0 under way, -1 failed.
  int ssl_try_connect(int blocking);
  // One step of the TLS handshake: 1 connected, 0 under way, -1 failed.
  int ssl_retry_connect();

  int nonblocking_read(char* buffer, int size);
  int blocking_read(char* buffer, int size, int timeout_ms);
  int nonblocking_write(const char* data, int length);
  int blocking_write(const char* data, int length, int timeout_ms);

  // State unconnected, descriptor closed; no TLS close alert is sent.
  void disconnect_close();
  // Logs the TLS library's oldest pending error as "%s - err code %d."
  // (flags 256).
  void notify_ssl_error(int code);

  int get_state() const { return connection_state; }
  int get_last_read_error() const { return last_read_error; }
  int get_last_write_error() const { return last_write_error; }
  int get_descriptor() const { return socket.socket_descriptor; }
  int is_ssl_enabled() const { return ssl_enabled; }
  const sockaddr_in& get_remote_address() const { return remote_address; }

  ssl_st* ssl;                  // TLS object of the current or last connection, or null
  int ssl_enabled;              // 1: the next connection runs TLS
  zarn_network_socket socket;   // the descriptor; -1 when closed
  sockaddr_in remote_address;   // address of the last attempt (port in network order)
  int connection_state;         // one of the zarn_tcp_state values
  int last_read_error;          // code of the last failed or ended read (0: orderly end)
  int last_write_error;         // code of the last failed write or connect attempt
  // How the last connect's TLS handshake failed: tls_failed_none when it
  // did not fail that way (a time-out or a connection lost is in
  // last_write_error) or no handshake ran; tls_failed_protocol when the
  // peer answered other than TLS does; tls_failed_certificate when the
  // server's certificate was refused, for the reason in
  // tls_certificate_problem ("self-signed certificate", "hostname
  // mismatch"; "" otherwise).
  enum { tls_failed_none, tls_failed_protocol, tls_failed_certificate };
  int tls_failure;
  char tls_certificate_problem[160];

 private:
  // Waits on the descriptor (read or write set, always the exception set)
  // through the system select: its result; sets *exceptional.
  int wait_descriptor(int for_write, int timeout_ms, int* ready, int* exceptional, int mapped);
  // The socket error code of a finished non-blocking connect; 0 when it
  // succeeded.
  int pending_connect_error();
  // Closes and falls back to unconnected.
  void fail_close();
  // Stores code in error_field, closes as fail_close(); returns -1.
  int close_with_error(int& error_field, int code);
  // Configures server authentication on the new TLS object: 1, or 0.
  int setup_verification();
  // Runs the handshake to its end within handshake_timeout_ms.
  int finish_blocking_handshake();

  char ssl_host_name[256];      // host the certificate must name; "" for none
  int handshake_timeout_ms;     // bound of the blocking handshake (connect time-out)
  long long connect_deadline_ms;  // end of a blocking_connect (monotonic ms); -1 outside one
  int blocking_connect_steps(const sockaddr_in* address, int port, int timeout_ms);
};

#endif
