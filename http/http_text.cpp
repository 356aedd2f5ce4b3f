// Bounded field copies and composed reports for the HTTP sources.
#include "http/http_text.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/debug_log.h"
#include "core/buffer.h"
#include "net/network_socket.h"
#include "net/tcp_socket.h"

namespace zarn_http_text {

// Moves and checks text for fixed fields, reports and headers, with no state kept between calls.
// copy_field leaves dst untouched for a size below 1 and otherwise ends it with a NUL: size 4
// turns "abcdef" into "abc". is_field_lines walks its text one line at a time and stops at the
// first violation.
void copy_field(char* dst, int size, const char* src, int length) {
  if (size <= 0) return;
  int n = 0;
  if (src) {
    while (n < size - 1 && (length < 0 || n < length) && src[n] != '\0') {
      dst[n] = src[n];
      n++;
    }
  }
  dst[n] = '\0';
}

void notify(int flags, int code, const char* first, const char* second, const char* third,
            const char* fourth) {
  Buffer message;
  message.append(first);
  if (second) message.append(second);
  if (third) message.append(third);
  if (fourth) message.append(fourth);
  library_code_notify(message.text(), flags, code);
}

void connect_failure_line(char* line, int size, const char* host, const sockaddr_in* address, int port,
                          int code, const zarn_tcp_socket* socket) {
  const char* what;
  const char* advice;
  char tls_what[220];
  int tls = socket ? socket->tls_failure : zarn_tcp_socket::tls_failed_none;
  if (tls == zarn_tcp_socket::tls_failed_certificate) {
    std::snprintf(tls_what, sizeof tls_what, "the server's certificate was not accepted (%s)",
                  socket->tls_certificate_problem);
    what = tls_what;
    advice = "The server's fault: its certificate must come from an authority this machine trusts and name "
             "the host; tell the server's operator (a test server's own authority goes into this machine's "
             "trusted certificates).";
  } else if (tls == zarn_tcp_socket::tls_failed_protocol) {
    what = "the TLS handshake failed";
    advice = "The server's fault or a wrong host: it does not speak TLS there; check the update host setting "
             "(http://HOST for a server without TLS), or tell the server's operator.";
  } else {
    switch (code) {
      case 0:
        what = "the name could not be looked up";
        advice = "A wrong host name or a network fault: check the update host setting and this "
                 "machine's network (its name service), then try again.";
        break;
      case zarn_socket_error_refused:
        what = zarn_network_socket::get_error_code_string(code);
        advice = "The server's fault or a wrong host: nothing accepts connections there; check the "
                 "update host setting, or try again when the server is back.";
        break;
      case zarn_socket_error_no_descriptors:
      case zarn_socket_error_no_memory:
        what = zarn_network_socket::get_error_code_string(code);
        advice = "This machine's fault: it is short of resources; close other programs, then try again.";
        break;
      default:
        what = zarn_network_socket::get_error_code_string(code);
        advice = "A network fault: check this machine's network connection, then try again (later, "
                 "if the server's network is down).";
        break;
    }
  }
  char dotted[INET_ADDRSTRLEN] = "?";
  if (address) inet_ntop(AF_INET, &address->sin_addr, dotted, sizeof dotted);
  std::snprintf(line, static_cast<size_t>(size), "Cannot connect to '%.200s' (%s port %d): %s. %s", host ? host : "(null)",
                code == 0 ? "no address" : dotted, port, what, advice);
}

void status_failure_line(char* line, int size, const char* path, int status, const char* reason) {
  line[0] = '\0';
  if (status < 300 || status == 304) return;
  char phrase[81];
  int n = 0;
  for (const char* p = reason; p && *p && n < 80; p++) phrase[n++] = (*p >= 32 && *p < 127) ? *p : '?';
  phrase[n] = '\0';
  const char* advice;
  if (status == 404 || status == 410)
    advice = "The server's fault: it has no file at that path (a release published only in part, or a "
             "wrong root path); try again later, or tell the server's operator.";
  else if (status >= 500)
    advice = "The server's fault: it failed to answer; try again later, or tell the server's operator "
             "if it goes on.";
  else if (status >= 300 && status < 400)
    advice = "The server's fault: it sends the file elsewhere, which is not followed; tell the server's "
             "operator (or set the host the file moved to).";
  else if (status == 401 || status == 403)
    advice = "The server's fault: it refuses the file (its web server may not be allowed to read it, or it "
             "asks for a login); tell the server's operator (vandrel-publish warns of files its web server "
             "could not read).";
  else
    advice = "The server's fault: it refuses the file; tell the server's operator.";
  std::snprintf(line, static_cast<size_t>(size), "The server answered %d%s%s for '%.500s'. %s", status,
                n ? " " : "", phrase, path ? path : "(null)", advice);
}

const char* file_failure_advice(int err) {
  return err == ENOSPC || err == EDQUOT
             ? "free space on that disk (or update into another directory), then try again"
             : "check that the directory is yours and writable (or update into another "
               "directory), then try again";
}

void report_file_failure(const char* action, const char* name, int err) {
  const char* advice = file_failure_advice(err);
  char line[1000];
  std::snprintf(line, sizeof line, "This machine's fault, not the server's: %s '%.500s' failed: %s; %s.", action,
                name ? name : "(null)", std::strerror(err), advice);
  library_code_notify(line, kFailed, kDownloaderModule);
}

std::string printable(const char* bytes, size_t length, size_t max) {
  std::string out;
  size_t shown = length < max ? length : max;
  for (size_t i = 0; i < shown; i++) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if ((c >= 32 && c < 127) || c == '\t') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (shown < length) out += " ... (" + std::to_string(length) + " bytes)";
  return out;
}

int has_line_break(const char* text) {
  if (!text) return 0;
  return std::strpbrk(text, "\r\n") != nullptr;
}

int is_field_lines(const char* text) {
  if (!text) return 1;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    const unsigned char* name = p;
    while (*p > 32 && *p < 127 && !std::strchr("\"(),/:;<=>?@[\\]{}", *p)) p++;
    if (p == name || *p != ':') return 0;
    // An empty value passes, since "A:\r\n" stops here at once. A NUL is refused inside the loop,
    // so reading p[1] afterwards stays within the text.
    for (p++; *p != '\r'; p++) {
      if (*p == '\0' || (*p < 32 && *p != '\t') || *p == 127) return 0;
    }
    if (p[1] != '\n') return 0;
    p += 2;
  }
  return 1;
}

}  // namespace zarn_http_text
