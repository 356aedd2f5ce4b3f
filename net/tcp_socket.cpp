// One outgoing TCP connection with optional TLS.
#include "net/tcp_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "client/debug_log.h"
#include "net/ssl_context.h"

namespace {

const int kCode = 2;  // module code of the sockets

void report(const char* message, int flags) { library_code_notify(message, flags, kCode); }

// Logs the TLS library's oldest pending error as "%s - err code %d.".
void report_ssl_error_text(int code, int flags) {
  // ERR_get_error removes the entry it returns, and an empty queue gives 0, which still formats as
  // text. The longest message is 255 + 12 + 11 + 1 = 279 characters, so it fits the 320-byte
  // buffer.
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof(text));
  char message[320];
  snprintf(message, sizeof(message), "%s - err code %d.", text, code);
  library_code_notify(message, flags, kCode);
  // Drops the younger entries too. SSL_get_error looks at this per-thread queue, so a leftover
  // entry could make a later, harmless result look like a failure.
  ERR_clear_error();
}

// Milliseconds into a select() time-out; null (no limit) for negative values.
timeval* to_timeval(int timeout_ms, timeval* tv) {
  // Zero is a real limit and makes select() poll. For example, 2500 gives tv_sec 2 and tv_usec
  // 500000.
  if (timeout_ms < 0) return nullptr;
  tv->tv_sec = timeout_ms / 1000;
  tv->tv_usec = (timeout_ms % 1000) * 1000;
  return tv;
}

// Uses the monotonic clock because deadlines are compared across waits, and setting the system's
// wall clock must not shorten or stretch them.
long long monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// The -1 in both time fields means "no limit", the same convention as the timeout_ms arguments.
zarn_tcp_socket::zarn_tcp_socket()
    : ssl(nullptr),
      ssl_enabled(0),
      connection_state(tcp_state_unconnected),
      last_read_error(0),
      last_write_error(0),
      handshake_timeout_ms(-1),
      connect_deadline_ms(-1) {
  memset(&remote_address, 0, sizeof(remote_address));
  ssl_host_name[0] = 0;
  tls_failure = tls_failed_none;
  tls_certificate_problem[0] = 0;
}

zarn_tcp_socket::~zarn_tcp_socket() {
  if (socket.socket_descriptor != -1) {
    report("Error in ~zarn_tcp_socket(), socket not closed.", 2);
    socket.close();
  }
  // SSL_set_fd attaches the descriptor without handing over ownership, so SSL_free does not close
  // it and the socket object remains the one that does.
  if (ssl) SSL_free(ssl);
  ssl = nullptr;
  socket.close();
}

// Accepted only while unconnected, because ssl_try_connect reads the flag once TCP is up to choose
// between plain and TLS. A second call is reported but still returns 1, since TLS is on as
// requested.
int zarn_tcp_socket::enable_ssl() {
  if (connection_state != tcp_state_unconnected) {
    report("Error in zarn_tcp_socket::enable_ssl(), socket not in unconnected state.", 2);
    return 0;
  }
  if (ssl_enabled) {
    report("Error in zarn_tcp_socket::enable_ssl(), socket already ssl enabled.", 2);
    return 1;
  }
  ssl_enabled = 1;
  return 1;
}

// Also frees a TLS object left from an earlier connection, which fail_close keeps.
int zarn_tcp_socket::disable_ssl() {
  if (connection_state != tcp_state_unconnected) {
    report("Error in zarn_tcp_socket::disable_ssl(), socket not in unconnected state.", 2);
    return 0;
  }
  ssl_enabled = 0;
  if (ssl) SSL_free(ssl);
  ssl = nullptr;
  return 1;
}

// Takes effect at the next handshake, when setup_verification reads it. Null leaves the name
// empty, and the certificate is then checked against the connected address. A name longer than the
// array is cut to fit.
void zarn_tcp_socket::set_ssl_host_name(const char* host) {
  ssl_host_name[0] = 0;
  if (!host) return;
  snprintf(ssl_host_name, sizeof(ssl_host_name), "%s", host);
}

// Leaves the TLS object allocated; the next ssl_try_connect, disable_ssl or the destructor frees
// it. The error fields are untouched, so a caller can store its code before or after.
void zarn_tcp_socket::fail_close() {
  connection_state = tcp_state_unconnected;
  socket.close();
}

// The reference lets the read and write paths share this helper, each passing its own error field.
// The constant -1 lets callers fail in a single return statement.
int zarn_tcp_socket::close_with_error(int& error_field, int code) {
  error_field = code;
  fail_close();
  return -1;
}

// Waits for one direction plus exceptional conditions. Returns select()'s count, 0 on time-out or
// a negative value: a socket error code when mapped is set, plain -1 otherwise. Callers that test
// for retry codes therefore need mapped.
int zarn_tcp_socket::wait_descriptor(int for_write, int timeout_ms, int* ready, int* exceptional, int mapped) {
  *ready = 0;
  *exceptional = 0;
  int fd = socket.socket_descriptor;
  // FD_SET with a number outside 0 to FD_SETSIZE - 1 would write beyond the fd_set, so this test
  // must come before the sets are filled. It also catches a closed socket (-1).
  if (fd < 0 || fd >= FD_SETSIZE) {
    // select() cannot watch this descriptor.
    errno = EBADF;
    return mapped ? zarn_socket_error_bad_argument : -1;
  }
  fd_set wait_set;
  fd_set exception_set;
  FD_ZERO(&wait_set);
  FD_ZERO(&exception_set);
  FD_SET(fd, &wait_set);
  FD_SET(fd, &exception_set);
  // select() may change the timeval, so each call builds a new one from timeout_ms.
  timeval tv;
  timeval* limit = to_timeval(timeout_ms, &tv);
  int result;
  if (mapped)
    result = zarn_network_socket::select(fd + 1, for_write ? nullptr : &wait_set, for_write ? &wait_set : nullptr,
                                         &exception_set, limit);
  else
    result = ::select(fd + 1, for_write ? nullptr : &wait_set, for_write ? &wait_set : nullptr, &exception_set,
                      limit);
  // The sets are meaningful only after a positive result. On time-out or failure both outputs keep
  // the 0 stored at the top.
  if (result > 0) {
    *ready = FD_ISSET(fd, &wait_set) ? 1 : 0;
    *exceptional = FD_ISSET(fd, &exception_set) ? 1 : 0;
  }
  return result;
}

int zarn_tcp_socket::pending_connect_error() {
  // A connect that failed (refused, unreachable, timed out) also makes the
  // descriptor writable; its outcome is in SO_ERROR.
  int error = 0;
  socklen_t length = sizeof(error);
  // Reading SO_ERROR also clears it, so the outcome can be fetched only once per attempt and has
  // to be kept by the caller.
  if (getsockopt(socket.socket_descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (!error) return 0;
  // get_error_value translates errno, so the fetched error is put there first. ECONNREFUSED, for
  // instance, comes back as -40.
  errno = error;
  return zarn_network_socket::get_error_value();
}

// Returns 1 when the connection is ready for use, 0 while TCP or the TLS handshake is still going
// on, and a negative value on failure. After 0, call retry_nonblocking_connect until it gives
// something else.
int zarn_tcp_socket::start_nonblocking_connect(const sockaddr_in* address, int port) {
  tls_failure = tls_failed_none;
  tls_certificate_problem[0] = 0;
  if (connection_state & (tcp_state_connecting | tcp_state_ssl_connecting)) {
    last_write_error = zarn_socket_error_in_progress;
    return -1;
  }
  if (connection_state & tcp_state_connected) {
    last_write_error = zarn_socket_error_is_connected;
    return -1;
  }
  if (!address) {
    report("Error in zarn_tcp_socket::start_nonblocking_connect(), NULL address.", 4);
    last_write_error = zarn_socket_error_bad_argument;
    return -1;
  }
  if (socket.socket_descriptor != -1) {
    report("Error in zarn_tcp_socket::start_nonblocking_connect(), socket not closed.", 2);
    socket.close();
  }
  if (!socket.open(AF_INET, SOCK_STREAM, 0)) {
    report("Error in zarn_tcp_socket::start_nonblocking_connect(), unable to create new socket?", 1);
    last_write_error = zarn_socket_error_no_descriptors;
    return -1;
  }
  // Set before connect(), because a connect that succeeds at once goes straight into
  // ssl_try_connect, which starts TLS only from this state.
  connection_state = tcp_state_connecting;
  memcpy(&remote_address, address, sizeof(remote_address));
  // Family and port in the caller's record are overridden. The port keeps its low 16 bits, so
  // 65979 would become 443.
  remote_address.sin_family = AF_INET;
  remote_address.sin_port = htons((uint16_t)(port & 0xffff));

  // Has to precede connect(), which would otherwise block until the peer answers or the system
  // gives up.
  socket.set_nonblocking();
  int result = socket.connect(reinterpret_cast<const sockaddr*>(&remote_address), sizeof(remote_address));
  if (result >= 0 || result == zarn_socket_error_is_connected) {
    last_write_error = 0;
    return ssl_try_connect(0);
  }
  // The usual result is in progress (-31), one of the retry codes. "Already" (-42) is not among
  // them, so it is tested separately. last_write_error then holds that code although the call has
  // not failed.
  if (zarn_network_socket::is_generic_retry_error_code(result) || result == zarn_socket_error_already) {
    last_write_error = result;
    return 0;
  }
  last_write_error = result;
  fail_close();
  return result;
}

int zarn_tcp_socket::blocking_connect(const sockaddr_in* address, int port, int timeout_ms) {
  // TCP and the TLS handshake share the one time-out.
  handshake_timeout_ms = timeout_ms;
  // A fixed end time makes the phases share one budget: with 5000 ms, a TCP connect that takes
  // 3000 leaves 2000 for the handshake.
  connect_deadline_ms = timeout_ms >= 0 ? monotonic_ms() + timeout_ms : -1;
  int result = blocking_connect_steps(address, port, timeout_ms);
  // Cleared so that a later handshake is not measured against a deadline that has already passed.
  connect_deadline_ms = -1;
  return result;
}

// The result is 1 for connected and -1 for failure. The more detailed negative value from
// start_nonblocking_connect is reduced to -1, with the code left in last_write_error.
int zarn_tcp_socket::blocking_connect_steps(const sockaddr_in* address, int port, int timeout_ms) {
  int result = start_nonblocking_connect(address, port);
  if (result == 1) return 1;
  if (result < 0) return -1;
  // TCP came up at once and the TLS handshake is under way: finish it here.
  if (connection_state == tcp_state_ssl_connecting) return finish_blocking_handshake();

  int ready, exceptional;
  // Writability marks the end of the TCP connect, whether it succeeded or failed;
  // pending_connect_error below tells the two apart.
  int waited = wait_descriptor(1, timeout_ms, &ready, &exceptional, 0);
  if (waited < 0) return close_with_error(last_write_error, zarn_socket_error_unknown);
  if (waited == 0) return close_with_error(last_write_error, zarn_socket_error_timeout);
  if (exceptional || !ready) return close_with_error(last_write_error, zarn_socket_error_aborted);
  int refused = pending_connect_error();
  if (refused) return close_with_error(last_write_error, refused);
  return ssl_try_connect(1);
}

// One polling step that does not wait: 1 connected, 0 call again, -1 failed with the reason in
// last_write_error. It serves both phases, going to ssl_retry_connect once the handshake has
// begun.
int zarn_tcp_socket::retry_nonblocking_connect() {
  if (connection_state == tcp_state_connected) {
    last_write_error = zarn_socket_error_is_connected;
    return -1;
  }
  if (connection_state == tcp_state_ssl_connecting) return ssl_retry_connect();
  if (connection_state != tcp_state_connecting) {
    last_write_error = zarn_socket_error_not_connected;
    return -1;
  }
  int ready, exceptional;
  int waited = wait_descriptor(1, 0, &ready, &exceptional, 1);
  if (waited < 0) {
    last_write_error = waited;
    // An interrupted select(), for example, says nothing about the connection, so the state stays
    // as it is and the next call polls again.
    if (zarn_network_socket::is_generic_retry_error_code(waited)) return 0;
    fail_close();
    return -1;
  }
  if (waited == 0) return 0;
  if (exceptional) return close_with_error(last_write_error, zarn_socket_error_aborted);
  if (ready) {
    int refused = pending_connect_error();
    if (refused) return close_with_error(last_write_error, refused);
    return ssl_try_connect(0);
  }
  return 0;
}

// Not a plain getter: while TCP is connecting, it also advances the attempt. The step's result is
// dropped, so a refused connect shows up as the unconnected state, with the code in
// last_write_error.
int zarn_tcp_socket::get_connection_status() {
  if (connection_state & tcp_state_connecting) retry_nonblocking_connect();
  return connection_state;
}

// Runs after the TLS object exists and before the first SSL_connect, since the settings must be in
// force when the certificate arrives. A 0 makes ssl_try_connect give up before any handshake.
int zarn_tcp_socket::setup_verification() {
  // The peer must present a chain that verifies against the context's
  // trusted certificates and that names the host asked for (without a host
  // name: the address connected to). Anonymous suites exchange no
  // certificate and are admitted only when the cipher policy allows them.
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  // The parameter record belongs to the TLS object and must not be freed here. The flag below
  // rejects wildcards that cover only part of a label, such as "w*.example.com".
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (ssl_host_name[0] && !zarn_dns_is_string_an_ip_address(ssl_host_name)) {
    // Sends the name in the handshake so that a server with several hosts can pick its
    // certificate. Only DNS names take this branch, as the extension does not allow literal
    // addresses.
    if (!SSL_set_tlsext_host_name(ssl, ssl_host_name)) return 0;
    return SSL_set1_host(ssl, ssl_host_name) == 1 ? 1 : 0;
  }
  // An address given as text is read as the name lookup reads it (and so
  // as the address connected to): "010.0.0.1" is 8.0.0.1, where a decimal
  // reading would check 10.0.0.1.
  if (ssl_host_name[0]) {
    in_addr given;
    // inet_addr yields network byte order, the order in which the certificate check expects the
    // four bytes, so no conversion is needed.
    given.s_addr = inet_addr(ssl_host_name);
    return X509_VERIFY_PARAM_set1_ip(param, reinterpret_cast<const unsigned char*>(&given), 4) == 1 ? 1 : 0;
  }
  return X509_VERIFY_PARAM_set1_ip(param, reinterpret_cast<const unsigned char*>(&remote_address.sin_addr), 4) == 1
             ? 1
             : 0;
}

// Called once TCP is up. Without TLS the connection is complete at this point. With TLS, blocking
// selects whether the handshake is run to its end or only its first step is taken.
int zarn_tcp_socket::ssl_try_connect(int blocking) {
  if (!ssl_enabled) {
    connection_state = tcp_state_connected;
    return 1;
  }
  if (connection_state != tcp_state_connecting) {
    report("Error in zarn_tcp_socket::ssl_try_connect(), socket not in connecting state.", 2);
  } else {
    // A reconnect may find the object of the previous connection here, because closing does not
    // free it. Each connection starts with a new one.
    if (ssl) SSL_free(ssl);
    ssl = nullptr;
    ERR_clear_error();
    if (global_ssl_context) ssl = SSL_new(global_ssl_context);
    if (!ssl) {
      report("Unable to allocate SSL struct in zarn_tcp_socket::ssl_try_connect(), did you run zarn_ssl_startup()?",
             2);
      report_ssl_error_text(0, 256);
      return 0;
    }
    // The first step that fails reports itself and skips the rest, then falls through to the
    // common clean-up below the branches, which closes the socket and returns -1.
    if (!SSL_set_cipher_list(ssl, global_ssl_cipher_parms)) {
      report("Error in zarn_tcp_socket::ssl_try_connect(), unable to set cipher list?", 2);
    } else if (!SSL_set_fd(ssl, socket.socket_descriptor)) {
      report("Error in zarn_tcp_socket::ssl_try_connect(), set_fd failed?", 2);
    } else if (!setup_verification()) {
      report("Error in zarn_tcp_socket::ssl_try_connect(), unable to set the host name to verify?", 2);
    } else {
      // Changed before the first step, so that after a 0 retry_nonblocking_connect continues the
      // handshake instead of checking the TCP connect again.
      connection_state = tcp_state_ssl_connecting;
      if (!blocking) return ssl_retry_connect();
      return finish_blocking_handshake();
    }
  }
  ERR_clear_error();
  connection_state = tcp_state_unconnected;
  socket.close();
  last_write_error = zarn_socket_error_aborted;
  return -1;
}

int zarn_tcp_socket::finish_blocking_handshake() {
  // The handshake runs step by step on the non-blocking descriptor, each
  // wait bounded by what is left of the connect time-out, so a peer that
  // never answers cannot hold the caller for ever.
  long long deadline = connect_deadline_ms >= 0      ? connect_deadline_ms
                       : handshake_timeout_ms >= 0 ? monotonic_ms() + handshake_timeout_ms
                                                   : -1;
  // Each round takes one handshake step, then waits for the descriptor. An interrupted wait just
  // starts another round with the remaining time computed anew.
  for (;;) {
    int result = ssl_retry_connect();
    if (result != 0) return result;
    int left = -1;
    if (deadline >= 0) {
      long long remaining = deadline - monotonic_ms();
      // Clamped to 0 because a negative value would mean waiting without limit. An expired
      // deadline thus gives one last poll, then the time-out.
      left = remaining > 0 ? (int)remaining : 0;
    }
    int ready = 0, exceptional = 0;
    // The handshake alternates between sending and receiving. Waiting for the wrong direction
    // could return at once again and again, or sleep until the time-out.
    int waited = wait_descriptor(SSL_want_write(ssl) ? 1 : 0, left, &ready, &exceptional, 1);
    if (waited == 0) {
      report("Warning in zarn_tcp_socket::ssl_try_connect(), SSL handshake timed out.", 128);
      return close_with_error(last_write_error, zarn_socket_error_timeout);
    }
    if (waited < 0 && !zarn_network_socket::is_generic_retry_error_code(waited)) {
      return close_with_error(last_write_error, waited);
    }
    if (exceptional) return close_with_error(last_write_error, zarn_socket_error_aborted);
  }
}

// One handshake step: 1 finished, 0 the TLS library needs the descriptor to become ready first, -1
// failed. tls_failure then records whether the certificate or the protocol was at fault; it stays
// unset for a lost connection.
int zarn_tcp_socket::ssl_retry_connect() {
  if (!ssl) {
    report("Error in zarn_tcp_socket::ssl_retry_connect(), NULL ssl context?", 2);
    last_write_error = zarn_socket_error_aborted;
    return -1;
  }
  // SSL_get_error below consults the error queue as well as the result, so old entries must be
  // gone before the call.
  ERR_clear_error();
  int result = SSL_connect(ssl);
  if (result == 1) {
    connection_state = tcp_state_connected;
    return 1;
  }
  if (result == 0) {
    report("Warning in zarn_tcp_socket::ssl_retry_connect(), SSL connect failed due to protocol issue.", 128);
    ERR_clear_error();
    tls_failure = tls_failed_protocol;
    last_write_error = zarn_socket_error_aborted;
    return -1;
  }
  int kind = SSL_get_error(ssl, result);
  if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) return 0;
  // A peer that answers other than TLS does; a connection lost meanwhile
  // (SSL_ERROR_SYSCALL) is the network's, said by its error code.
  if (kind == SSL_ERROR_SSL || kind == SSL_ERROR_ZERO_RETURN) tls_failure = tls_failed_protocol;
  if (kind == SSL_ERROR_ZERO_RETURN) {
    report("Controlled ssl close in zarn_tcp_socket::ssl_retry_connect(), bailing.", 128);
  } else {
    report("SSL connect failed in zarn_tcp_socket::ssl_retry_connect().", 128);
    // A rejected certificate also arrives as SSL_ERROR_SSL, so the protocol failure set above is
    // replaced by the more exact cause, and the reason text is kept for the caller.
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      char message[400];
      snprintf(message, sizeof(message),
               "Warning in zarn_tcp_socket::ssl_retry_connect(), server certificate not accepted: %s.",
               X509_verify_cert_error_string(verify));
      report(message, 128);
      tls_failure = tls_failed_certificate;
      snprintf(tls_certificate_problem, sizeof tls_certificate_problem, "%s",
               X509_verify_cert_error_string(verify));
    }
    report_ssl_error_text(kind, 256);
  }
  ERR_clear_error();
  last_write_error = zarn_socket_error_aborted;
  return -1;
}

// Returns the bytes read, 0 when nothing is available yet, or -1 once the connection is closed.
// After -1, last_read_error 0 means the peer ended the stream and a negative code means a failure.
int zarn_tcp_socket::nonblocking_read(char* buffer, int size) {
  if (connection_state != tcp_state_connected) {
    last_read_error = zarn_socket_error_not_connected;
    return -1;
  }
  if (!buffer || size < 1) return 0;
  if (ssl_enabled && ssl) {
    ERR_clear_error();
    // Lets an end of file be told from a system error: SSL_ERROR_SYSCALL with errno still 0 counts
    // as the end of the stream. The value is saved right after the read, before other calls can
    // change it.
    errno = 0;
    int n = SSL_read(ssl, buffer, size);
    if (n > 0) return n;
    int saved_errno = errno;
    int kind = SSL_get_error(ssl, n);
    // Even a read may need to write, because TLS exchanges its own messages within the stream.
    // Both cases mean "try again later".
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) return 0;
    if (kind == SSL_ERROR_ZERO_RETURN || (kind == SSL_ERROR_SYSCALL && saved_errno == 0)) {
      last_read_error = 0;
    } else {
      report("Unexpected ssl close in zarn_tcp_socket::nonblocking_read().", 256);
      last_read_error = zarn_socket_error_aborted;
      report_ssl_error_text(kind, 256);
    }
    ERR_clear_error();
    fail_close();
    return -1;
  }
  int n = socket.read(buffer, size);
  if (n > 0) return n;
  // Unlike the result of this method, 0 from the socket means end of stream, so it is turned into
  // -1 with error 0.
  if (n == 0) {
    return close_with_error(last_read_error, 0);
  }
  last_read_error = n;
  if (zarn_network_socket::is_generic_retry_error_code(n)) return 0;
  fail_close();
  return -1;
}

// Waits once and reads once. A 0 may come before the time-out is over, for example when only part
// of a TLS record has arrived, so it does not mean the stream has ended.
int zarn_tcp_socket::blocking_read(char* buffer, int size, int timeout_ms) {
  if (connection_state != tcp_state_connected) {
    last_read_error = zarn_socket_error_not_connected;
    return -1;
  }
  if (!buffer || size < 1) return 0;
  if (ssl_enabled && ssl) {
    // The TLS object may hold decrypted bytes the descriptor no longer shows.
    int n = nonblocking_read(buffer, size);
    // Data and failure both end the call here. Only 0, nothing buffered or ready, goes on to wait.
    if (n != 0) return n;
  }
  int ready, exceptional;
  int waited = wait_descriptor(0, timeout_ms, &ready, &exceptional, 1);
  if (waited == 0) return 0;
  if (waited < 0) {
    if (zarn_network_socket::is_generic_retry_error_code(waited)) return 0;
    return close_with_error(last_read_error, waited);
  }
  if (exceptional) return close_with_error(last_read_error, zarn_socket_error_aborted);
  if (ready) return nonblocking_read(buffer, size);
  return 0;
}

// May accept fewer bytes than given, so the caller advances by the result and sends the rest.
// After a 0 on a TLS connection, OpenSSL expects the next write to repeat the same bytes.
int zarn_tcp_socket::nonblocking_write(const char* data, int length) {
  if (connection_state != tcp_state_connected) {
    last_write_error = zarn_socket_error_not_connected;
    return -1;
  }
  if (!data || length < 1) return 0;
  if (ssl_enabled && ssl) {
    ERR_clear_error();
    int n = SSL_write(ssl, data, length);
    if (n > 0) return n;
    int kind = SSL_get_error(ssl, n);
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) return 0;
    if (kind == SSL_ERROR_ZERO_RETURN) {
      last_write_error = 0;
      report("Clean SSL shutdown in zarn_tcp_socket::nonblocking_write().", 256);
    } else {
      last_write_error = zarn_socket_error_aborted;
      report("Unexpected ssl close in zarn_tcp_socket::nonblocking_write().", 256);
    }
    ERR_clear_error();
    fail_close();
    return -1;
  }
  int n = socket.write(data, length);
  // A partial count is a success and leaves the connection open.
  if (n >= 0) return n;
  last_write_error = n;
  if (zarn_network_socket::is_generic_retry_error_code(n)) return 0;
  fail_close();
  return -1;
}

// Waits at most once for the descriptor to become writable, then makes a single write attempt. It
// does not loop until length is reached: 0 means nothing was sent, and a smaller count leaves the
// remainder to the caller.
int zarn_tcp_socket::blocking_write(const char* data, int length, int timeout_ms) {
  if (connection_state != tcp_state_connected) {
    last_write_error = zarn_socket_error_not_connected;
    return -1;
  }
  if (!data || length < 1) return 0;
  int ready, exceptional;
  int waited = wait_descriptor(1, timeout_ms, &ready, &exceptional, 0);
  if (waited == 0) return 0;
  if (waited < 0) {
    return close_with_error(last_write_error, zarn_socket_error_unknown);
  }
  if (exceptional) return close_with_error(last_write_error, zarn_socket_error_aborted);
  if (ready) return nonblocking_write(data, length);
  return 0;
}

// Leaves last_read_error and last_write_error alone, so the cause of an earlier failure can still
// be read afterwards.
void zarn_tcp_socket::disconnect_close() { fail_close(); }

void zarn_tcp_socket::notify_ssl_error(int code) { report_ssl_error_text(code, 256); }
