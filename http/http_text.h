// Small text helpers shared by the HTTP sources: bounded copies into the
// fixed text fields, and composed reports through library_code_notify.
#ifndef VANDREL_HTTP_HTTP_TEXT_H
#define VANDREL_HTTP_HTTP_TEXT_H

#include <cstddef>
#include <string>

#include <netinet/in.h>

class zarn_tcp_socket;

namespace zarn_http_text {

// Module codes and category flags of the HTTP reports.
const int kHttpModule = 3;         // the message processor, cookies, credentials
const int kDownloaderModule = 11;  // the downloader
const int kFailed = 0x2;           // an operation failed at run time
const int kMisuse = 0x4;           // a caller passed a bad argument
const int kMalformed = 0x40;       // malformed input
const int kProtocol = 0x80;        // a protocol or connection problem (questionable input)

// Copies src (up to its NUL, or at most `length` bytes when length >= 0) into
// the size-byte field dst, keeping the first size - 1 bytes; a null src
// stores an empty text.
void copy_field(char* dst, int size, const char* src, int length = -1);

// Reports the parts joined (null parts are left out) through
// library_code_notify with the given flags and module code.
void notify(int flags, int code, const char* first, const char* second = nullptr,
            const char* third = nullptr, const char* fourth = nullptr);

// The line that follows "connect failed", into line (size bytes): the
// host, the address and port, the socket error code's text (code 0: the
// address was never resolved), whose fault it is (the network, the server
// or its name, this machine) and what to do.
// With a socket's tls_failure (and tls_certificate_problem) other than
// none: that the TLS handshake failed and why, as the server's fault: a
// certificate this machine does not accept (one that a trusted authority
// did not issue, or that does not name the host), or a peer that does not
// speak TLS there.
void connect_failure_line(char* line, int size, const char* host, const sockaddr_in* address, int port,
                          int code, const zarn_tcp_socket* socket = nullptr);

// The line that follows a turned-down answer, into line (size bytes): the
// path, the status and its reason phrase (printable ASCII, at most 80
// bytes), whose fault it is and what to do. "" below 300 and for 304.
void status_failure_line(char* line, int size, const char* path, int status, const char* reason);

// The line reported after a file could not be opened or written (action:
// "opening", "writing"): the file, the system's error text for err, that
// this machine is at fault, and what to do.
void report_file_failure(const char* action, const char* name, int err);
// What to do after a file could not be opened or written with err, as
// report_file_failure words it (no final full stop).
const char* file_failure_advice(int err);

// length bytes as text a terminal shows as they are: every byte below 32
// but tab, 127 and every byte from 128 written as \xNN (so no escape
// sequence of a peer reaches a terminal or a log); past max bytes the text
// is cut, with " ... (N bytes)" after.
std::string printable(const char* bytes, size_t length, size_t max);

// 1 when the text holds a carriage return or a line feed (which would end a
// header line early), else 0. Null gives 0.
int has_line_break(const char* text);

// 1 when text is a run of whole field lines, each a token name, ':', a
// value of blanks, tabs, visible and non-ASCII bytes, and CRLF; "" and null
// give 1. Anything else (a line without CRLF, a bare CR or LF, a control
// byte, an empty or non-token name) gives 0.
int is_field_lines(const char* text);

// 1 for the separators of the word scanner: blank, tab, line feed.
inline int is_separator(int c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace zarn_http_text

#endif
