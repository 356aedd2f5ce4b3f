// The HTTP message processor's receive path: a table of received byte
// streams, each replayed whole, byte by byte and split in two at every
// offset, all of which must give the same callbacks, result and answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "http/http_processor.h"
#include "tests/common/log_capture.h"
#include "tests/http/processor_test_util.h"

using vtest::Recorder;

namespace {

// The role decides which request replay() sends before the input. SERVER sends none, and HEAD is
// apart from GET because the same response head means a body for one and no body for the other:
// "Content-Length: 100" after HEAD gives M<200 cl=100>B with no D.
enum Role { CLIENT_GET, CLIENT_HEAD, SERVER };

// One wire case: what arrives, in which role, what the owner sees and the
// rule it follows.
struct Row {
  // Shown with the rule in the failure trace, so it should say what is special about the input.
  const char* name;
  const char* rule;  // the RFC section (or "kept" for this system's own behaviour)
  Role role;
  // A std::string rather than a C string, because some inputs carry a NUL byte in the middle and
  // the length has to count past it.
  std::string input;
  // Matters where the end of the connection is itself the end of a body: "abc" without a length
  // gives D(abc) while the connection stays open and D(abc)B once the close is reported. A counted
  // body cut short gets no B from the close.
  bool close_after;  // report the transport's close after the input
  // M<...> is a message head, D(...) body bytes, B the end of a message and C the closing of the
  // connection. cl is the announced length, -1 when there is none or when Transfer-Encoding
  // overrides it. The same text is expected for every split, so body bytes that arrive in pieces
  // must still read as one D(...).
  const char* transcript;
  // In this table 0 goes with a request answered by 400 and closed, and -1 with input refused
  // without an answer. A regular close after "Connection: close" still counts as 1.
  int result;        // first result other than 1, else 1
  // A borrowed pointer: it has to point to a literal or to one of the namespace-level strings
  // below, never to a temporary, since the row is read long after rows() has built it.
  const char* answer;  // bytes the processor queued itself (server role)
};

// What one replay produced, in the same three terms as the expectations in Row, so that outcomes
// of different splits can be compared field by field.
struct Outcome {
  std::string transcript;
  // Stays 1 unless a block returns something else, which matches how Row::result is defined.
  int result = 1;
  std::string answer;
};

// Feeds row.input cut at the given offsets to a fresh processor.
Outcome replay(const Row& row, const std::vector<size_t>& cuts) {
  // A new processor and recorder for each replay keep one split from leaving state behind for the
  // next.
  zarn_http_data_processor<Recorder> p;
  Recorder r;
  r.install(p);
  // A client has to have a request under way before a response can be matched to it; the method
  // sent here is what later decides whether a body is expected.
  if (row.role == CLIENT_GET) p.start_http_GET("example.test", "/f");
  if (row.role == CLIENT_HEAD) p.start_http_HEAD("example.test", "/f");
  // Takes the bytes of the request just started out of the send queue. Without this they would
  // turn up in out.answer, and the client rows expect an empty answer.
  vtest::drain(p);

  Outcome out;
  size_t start = 0;
  std::vector<size_t> ends = cuts;
  // The end of the input is the last cut, so an empty list means one whole block. Cuts {3} on 10
  // bytes give the blocks [0,3) and [3,10). The offsets must be in ascending order, as smaller
  // ones are skipped below.
  ends.push_back(row.input.size());
  for (size_t end : ends) {
    // Leaves out empty blocks: a block of length 0 is answered with -1, as BadLengthsAndReset
    // checks, and would spoil the result.
    if (end <= start) continue;
    int result = p.process_rx_data_block(
        reinterpret_cast<const unsigned char*>(row.input.data()) + start, static_cast<int>(end - start));
    start = end;
    // The first result other than 1 is the one a row states, so feeding stops here. After a close
    // with result 1 feeding goes on, and the later blocks must then return 1 and add nothing to
    // the transcript.
    if (result != 1) {
      out.result = result;
      break;
    }
  }
  // The close is reported before the transcript is read, because it can complete a message that
  // has no length. After a refusal or a 400 it is not reported.
  if (row.close_after && out.result == 1) p.indicate_connection_closed();
  // The queue was emptied before the input, so what is in it now was queued while receiving: "100
  // continue", a 400, both, or nothing.
  out.answer = vtest::drain(p);
  out.transcript = r.transcript();
  return out;
}

// Spells out CR and LF, so that a failure message shows whether an answer differs by a CRLF, a
// bare LF or a missing line end.
std::string show(const std::string& s) {
  std::string o;
  // Goes through the bytes as they are; anything but CR and LF is copied unchanged.
  for (unsigned char c : s) {
    if (c == '\r') o += "\\r";
    else if (c == '\n') o += "\\n";
    else o += static_cast<char>(c);
  }
  return o;
}

// Compared byte for byte, including the order of the fields. It is a string at namespace level
// because rows keep its c_str(), which must stay valid after rows() returns.
const std::string kBad400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// Expected when the head of a request that announces a body has been accepted, before the body is
// complete.
const std::string kContinue = "HTTP/1.1 100 continue\r\n\r\n";
// For a request whose head is good and whose body then turns out bad: the interim answer is
// already queued when the 400 follows. It is built from the two strings above and must stay below
// them, since they are initialised in order of definition.
const std::string kContinueBad400 = kContinue + kBad400;

// Just the status line, with the head left open: a row adds its own fields and the empty line.
const char* const kOk = "HTTP/1.1 200 OK\r\n";
// Ends with the empty line, so what a row appends is already chunk data.
const char* const kChunkedOk = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
// The head is left open like kOk, but Host is present, so that a 400 in such a row comes from the
// field under test and not from a missing Host.
const char* const kPost = "POST /p HTTP/1.1\r\nHost: h\r\n";

// n field lines "X-n: v".
std::string field_lines(int n) {
  std::string out;
  // field_lines(2) gives "X-0: v\r\nX-1: v\r\n". The names differ, so no field repeats. The rows
  // use it around the limit of 100 lines: 99 plus Content-Length is read, 100 plus Content-Length
  // or Host is 101 and refused.
  for (int i = 0; i < n; i++) out += "X-" + std::to_string(i) + ": v\r\n";
  return out;
}

std::vector<Row> rows() {
  // String copies of the constants, because a pointer and a literal cannot be joined with +.
  const std::string ok = kOk;
  const std::string chunked = kChunkedOk;
  const std::string post = kPost;
  // Keep inputs short: a row of n bytes is replayed n + 1 times. Inputs with a NUL give their
  // length explicitly, as in std::string("X-A: a\0b\r\n\r\n", 12), since construction from a plain
  // literal would stop at the NUL. Number rows sit on both sides of a limit: 9223372036854775807
  // is read and 9223372036854775808 refused, and 2^64 + 5 has to be refused although it would wrap
  // to the 5 bytes of "hello". A body announced as huge shows D(...) without B, because the rest
  // never arrives.
  return {
      // ---- Line ends (RFC 9112 section 2.2)
      {"counted body, rest starts the next message", "kept", CLIENT_GET,
       ok + "Content-Length: 5\r\n\r\nhelloHTTP/1.1 204 No Content\r\n\r\n", false,
       "M<200 cl=5>D(hello)BM<204 cl=-1>B", 1, ""},
      {"bare LF line ends", "9112 2.2", CLIENT_GET, "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc", false,
       "M<200 cl=3>D(abc)B", 1, ""},
      {"LF-only head without body completes at its empty line", "9112 2.2", CLIENT_GET,
       "HTTP/1.1 204 No Content\nX: 1\n\n", false, "M<204 cl=-1>B", 1, ""},
      {"LF-only head with Content-Length 0 completes at its empty line", "9112 2.2", CLIENT_GET,
       "HTTP/1.1 200 OK\nContent-Length: 0\n\n", false, "M<200 cl=0>B", 1, ""},
      {"LFCR: the CR is bare", "9112 2.2", CLIENT_GET, "HTTP/1.1 200 OK\n\rContent-Length: 3\n\r\n\rabc",
       false, "", -1, ""},
      {"bare CR ends nothing", "9112 2.2", CLIENT_GET, "HTTP/1.1 200 OK\rContent-Length: 3\r\rabc", false,
       "", -1, ""},
      {"bare CR in a value", "9110 5.5", CLIENT_GET, ok + "X-A: a\rb\r\nContent-Length: 0\r\n\r\n", false, "",
       -1, ""},
      {"NUL in a value", "9110 5.5", CLIENT_GET, ok + std::string("X-A: a\0b\r\n\r\n", 12), false, "", -1, ""},
      {"NUL in a request value gets 400", "9110 5.5", SERVER,
       "GET / HTTP/1.1\r\nHost: h\r\n" + std::string("X: \0\r\n\r\n", 8), false, "C", 0, kBad400.c_str()},
      {"empty lines between messages are ignored", "9112 2.2", CLIENT_GET,
       "\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n\r\n\r\nHTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n",
       false, "M<204 cl=-1>BM<304 cl=9>B", 1, ""},

      // ---- Status line (RFC 9112 section 4)
      {"empty reason phrase", "9112 4", CLIENT_GET, "HTTP/1.1 200 \r\nContent-Length: 2\r\n\r\nok", false,
       "M<200 cl=2>D(ok)B", 1, ""},
      {"status line ending right after the code: empty reason", "9112 4", CLIENT_GET,
       "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", false, "M<200 cl=2>D(ok)B", 1, ""},
      {"status line ending right after the code with a bare LF", "9112 4", CLIENT_GET,
       "HTTP/1.1 404\nContent-Length: 0\n\n", false, "M<404 cl=0>B", 1, ""},
      {"status code of four digits", "9112 4", CLIENT_GET, "HTTP/1.1 2000\r\n\r\n", false, "", -1, ""},
      {"status code of two digits", "9112 4", CLIENT_GET, "HTTP/1.1 20\r\n\r\n", false, "", -1, ""},
      {"status code followed by a tab", "9112 4", CLIENT_GET, "HTTP/1.1 200\tOK\r\n\r\n", false, "", -1, ""},
      {"version with two major digits", "9112 2.3", CLIENT_GET, "HTTP/01.1 200 OK\r\n\r\n", false, "", -1, ""},
      {"version with two minor digits", "9112 2.3", CLIENT_GET, "HTTP/1.01 200 OK\r\n\r\n", false, "", -1, ""},
      {"lower-case HTTP name", "9112 2.3", CLIENT_GET, "http/1.1 200 OK\r\n\r\n", false, "", -1, ""},
      {"tab instead of SP", "9112 4", CLIENT_GET, "HTTP/1.1\t200 OK\r\n\r\n", false, "", -1, ""},
      {"two SP before the status", "9112 4", CLIENT_GET, "HTTP/1.1  200 OK\r\n\r\n", false, "", -1, ""},
      {"two-digit status", "9112 4", CLIENT_GET, "HTTP/1.1 20 OK\r\n\r\n", false, "", -1, ""},
      {"control byte in the reason", "9112 4", CLIENT_GET, "HTTP/1.1 200 O\x01K\r\n\r\n", false, "", -1, ""},

      // ---- Interim responses (RFC 9110 section 15.2)
      {"100 then the final response", "9110 15.2", CLIENT_GET,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false,
       "M<100 cl=-1>BM<200 cl=2>D(ok)B", 1, ""},
      {"103 Early Hints with fields, never a body", "9110 15.2", CLIENT_GET,
       "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\nContent-Length: 4\r\n\r\n" + ok +
           "Content-Length: 2\r\n\r\nok",
       false, "M<103 cl=4>BM<200 cl=2>D(ok)B", 1, ""},

      // ---- Field lines (RFC 9112 section 5, RFC 9110 section 5)
      {"no blank after the colon", "9112 5", CLIENT_GET,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\nContent-Length:99\r\n\r\n2\r\nok\r\n0\r\n\r\n", false,
       "M<200 cl=-1>D(ok)BC", 1, ""},
      {"blank between name and colon", "9112 5.1", CLIENT_GET, ok + "Content-Length : 3\r\n\r\nabc", false, "",
       -1, ""},
      {"blank between name and colon in a request gets 400", "9112 5.1", SERVER,
       post + "Transfer-Encoding : chunked\r\nContent-Length: 3\r\n\r\nabc", false, "C", 0, kBad400.c_str()},
      {"line without a colon", "9112 5", CLIENT_GET, ok + "Garbage\r\n\r\n", false, "", -1, ""},
      {"folded unknown field in a response is ignored", "9112 5.2", CLIENT_GET,
       ok + "X-A: 1\r\n 2\r\nContent-Length: 1\r\n\r\nz", false, "M<200 cl=1>D(z)B", 1, ""},
      {"folded Transfer-Encoding in a response", "9112 5.2", CLIENT_GET,
       ok + "Transfer-Encoding: gzip,\r\n chunked\r\n\r\n", false, "", -1, ""},
      {"folded Connection in a response counts", "9112 5.2", CLIENT_GET,
       ok + "Connection: keep-alive,\r\n\tclose\r\nContent-Length: 1\r\n\r\nx", false, "M<200 cl=1>D(x)BC", 1,
       ""},
      {"folded field in a request gets 400", "9112 5.2", SERVER, "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n",
       false, "C", 0, kBad400.c_str()},
      {"over-long unknown field in a response is cut, not fatal", "9110 5.4", CLIENT_GET,
       ok + "X-Long: " + std::string(7000, 'a') + "\r\nContent-Length: 1\r\n\r\nz", false, "M<200 cl=1>D(z)B",
       1, ""},
      {"over-long Content-Length line", "9110 5.4", CLIENT_GET,
       ok + "Content-Length: " + std::string(6000, '0') + "1\r\n\r\nz", false, "", -1, ""},
      {"over-long field in a request gets 400", "9110 5.4", SERVER,
       "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(6000, 'a') + "\r\n\r\n", false, "C", 0, kBad400.c_str()},
      {"101 field lines in a response", "9112 2.2", CLIENT_GET, ok + field_lines(100) + "Content-Length: 0\r\n\r\n",
       false, "", -1, ""},
      {"100 field lines are read", "9112 2.2", CLIENT_GET,
       ok + field_lines(99) + "Content-Length: 0\r\n\r\n", false, "M<200 cl=0>B", 1, ""},
      {"101 field lines in a request get 400", "9112 2.2", SERVER,
       "GET / HTTP/1.1\r\nHost: h\r\n" + field_lines(100) + "\r\n", false, "C", 0, kBad400.c_str()},
      {"Connection: keep-alive, close closes after the message", "kept", CLIENT_GET,
       ok + "Connection: keep-alive, close\r\nContent-Length: 1\r\n\r\nx", false, "M<200 cl=1>D(x)BC", 1, ""},
      {"after the close nothing more is read", "9112 9.6", CLIENT_GET,
       ok + "Connection: close\r\nContent-Length: 1\r\n\r\nx" + ok + "Content-Length: 1\r\n\r\ny", false,
       "M<200 cl=1>D(x)BC", 1, ""},

      // ---- Bodies without length (RFC 9112 section 6.3)
      {"HEAD response has no body", "9110 9.3.2", CLIENT_HEAD,
       ok + "Content-Length: 100\r\n\r\nHTTP/1.1 204 x\r\n\r\n", false, "M<200 cl=100>BM<204 cl=-1>B", 1, ""},
      {"body without length ends with the connection", "9112 6.3", CLIENT_GET, "HTTP/1.0 200 OK\r\n\r\nabc",
       true, "M<200 cl=-1>D(abc)B", 1, ""},
      {"empty body without length ends with the connection", "9112 6.3", CLIENT_GET, ok + "\r\n", true,
       "M<200 cl=-1>B", 1, ""},
      {"body without length, no close yet", "9112 6.3", CLIENT_GET, "HTTP/1.0 200 OK\r\n\r\nabc", false,
       "M<200 cl=-1>D(abc)", 1, ""},
      {"counted body cut short stays incomplete at close", "9112 8", CLIENT_GET,
       ok + "Content-Length: 10\r\n\r\nabcde", true, "M<200 cl=10>D(abcde)", 1, ""},

      // ---- Content-Length (RFC 9110 section 8.6, RFC 9112 section 6.3)
      {"largest Content-Length", "kept", CLIENT_GET, ok + "Content-Length: 2147483647\r\n\r\nab", false,
       "M<200 cl=2147483647>D(ab)", 1, ""},
      {"Content-Length list that agrees", "9110 8.6", CLIENT_GET, ok + "Content-Length: 3, 3\r\n\r\nabc", false,
       "M<200 cl=3>D(abc)B", 1, ""},
      {"two Content-Length fields that agree", "9110 8.6", CLIENT_GET,
       ok + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", false, "M<200 cl=3>D(abc)B", 1, ""},
      {"two Content-Length fields that differ", "9112 6.3", CLIENT_GET,
       ok + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", false, "", -1, ""},
      {"two Content-Length fields that differ in a request get 400", "9112 6.3", SERVER,
       post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", false, "C", 0, kBad400.c_str()},
      {"Content-Length list that differs", "9110 8.6", CLIENT_GET, ok + "Content-Length: 0, 30\r\n\r\n", false,
       "", -1, ""},
      {"Content-Length with a sign", "9110 8.6", CLIENT_GET, ok + "Content-Length: +5\r\n\r\n", false, "", -1,
       ""},
      {"Content-Length with letters after it", "9110 8.6", CLIENT_GET, ok + "Content-Length: 3abc\r\n\r\n",
       false, "", -1, ""},
      {"Content-Length of two words", "9110 8.6", CLIENT_GET, ok + "Content-Length: 4 2\r\n\r\n", false, "", -1,
       ""},
      {"negative Content-Length", "9110 8.6", CLIENT_GET, ok + "Content-Length: -5\r\n\r\n", false, "", -1, ""},
      {"Content-Length not a number", "9110 8.6", CLIENT_GET, ok + "Content-Length: abc\r\n\r\n", false, "", -1,
       ""},
      {"Content-Length above 2^31, cut short by the close", "9110 8.6", CLIENT_GET,
       ok + "Content-Length: 2147483648\r\n\r\nabc", true, "M<200 cl=2147483648>D(abc)", 1, ""},
      {"Content-Length above 2^32 as an agreeing list", "9110 8.6", CLIENT_GET,
       ok + "Content-Length: 4294967297, 4294967297\r\n\r\nabc", false, "M<200 cl=4294967297>D(abc)", 1, ""},
      {"Content-Length 2^63-1 with leading zeros", "9110 8.6", CLIENT_GET,
       ok + "Content-Length: 009223372036854775807\r\n\r\nabc", false, "M<200 cl=9223372036854775807>D(abc)",
       1, ""},
      {"Content-Length 2^63", "kept", CLIENT_GET, ok + "Content-Length: 9223372036854775808\r\n\r\n", false,
       "", -1, ""},
      {"Content-Length 2^64 + 5 (would wrap to 5)", "kept", CLIENT_GET,
       ok + "Content-Length: 18446744073709551621\r\n\r\nhello", false, "", -1, ""},
      {"Content-Length 2^63 in a request gets 400", "kept", SERVER,
       post + "Content-Length: 9223372036854775808\r\n\r\n", false, "C", 0, kBad400.c_str()},

      // ---- Transfer-Encoding (RFC 9112 sections 6.1 and 6.3)
      {"chunked body", "9112 7.1", CLIENT_GET, chunked + "5\r\nhello\r\n0\r\n\r\n", false,
       "M<200 cl=-1>D(hello)B", 1, ""},
      {"Content-Length with chunked: ignored, closed after", "9112 6.3", CLIENT_GET,
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false,
       "M<200 cl=-1>D(ok)BC", 1, ""},
      {"Content-Length with chunked in a request: chunked, closed after", "9112 6.3", SERVER,
       post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       false, "M<POST host=h path=p query= cl=-1 v=11>D(abc)BC", 1, kContinue.c_str()},
      {"two Transfer-Encoding fields join into one list", "9112 6.1", CLIENT_GET,
       ok + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false,
       "M<200 cl=-1>D(ok)B", 1, ""},
      {"chunked then another coding: the response runs until the close", "9112 6.3", CLIENT_GET,
       ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n2\r\nok\r\n", true,
       "M<200 cl=-1>D(2\r\nok\r\n)B", 1, ""},
      {"chunked then another coding in a request gets 400", "9112 6.3", SERVER,
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n2\r\nok\r\n", false, "C", 0,
       kBad400.c_str()},
      {"a coding that only looks like chunked in a request gets 400", "9112 6.3", SERVER,
       post + "Transfer-Encoding: xchunked\r\n\r\n2\r\nok\r\n", false, "C", 0, kBad400.c_str()},
      {"identity with Content-Length: until the close", "9112 6.3", CLIENT_GET,
       ok + "Transfer-Encoding: identity\r\nContent-Length: 1\r\n\r\nabc", true, "M<200 cl=-1>D(abc)B", 1, ""},
      {"chunked twice", "9112 6.1", CLIENT_GET, ok + "Transfer-Encoding: chunked, chunked\r\n\r\n", false, "", -1,
       ""},
      {"Transfer-Encoding in an HTTP/1.0 response", "9112 6.1", CLIENT_GET,
       "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false, "", -1, ""},
      {"Transfer-Encoding in an HTTP/1.0 request gets 400", "9112 6.1", SERVER,
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false, "C", 0, kBad400.c_str()},
      {"HEAD response with chunked has no body", "9110 9.3.2", CLIENT_HEAD,
       chunked + "HTTP/1.1 204 x\r\n\r\n", false, "M<200 cl=-1>BM<204 cl=-1>B", 1, ""},

      // ---- Chunk lines (RFC 9112 section 7.1)
      {"chunk extensions and trailer fields", "9112 7.1.1", CLIENT_GET,
       chunked + "5;name=value\r\nhello\r\n6 ; x\r\n world\r\n1;q=\"a;\\\"b\"\r\n!\r\n0\r\nX-Trailer: 1\r\nY: 2\r\n\r\n" +
           "HTTP/1.1 204 x\r\n\r\n",
       false, "M<200 cl=-1>D(hello world!)BM<204 cl=-1>B", 1, ""},
      {"chunked with bare LF lines and upper-case hex", "9112 2.2", CLIENT_GET,
       "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\nA\n0123456789\n0\n\nHTTP/1.1 204 x\n\n\n", false,
       "M<200 cl=-1>D(0123456789)BM<204 cl=-1>B", 1, ""},
      {"16 hex digits", "9112 7.1", CLIENT_GET, chunked + "0000000000000002\r\nok\r\n0\r\n\r\n", false,
       "M<200 cl=-1>D(ok)B", 1, ""},
      {"chunk size above 2^31", "9112 7.1", CLIENT_GET, chunked + "80000000\r\nabc", false,
       "M<200 cl=-1>D(abc)", 1, ""},
      {"chunk size above 2^32", "9112 7.1", CLIENT_GET, chunked + "100000001\r\nabc", false,
       "M<200 cl=-1>D(abc)", 1, ""},
      {"largest chunk size, 2^63-1", "kept", CLIENT_GET, chunked + "7fffffffffffffff\r\nabc", false,
       "M<200 cl=-1>D(abc)", 1, ""},
      {"the message completes only after the trailer's empty line", "9112 7.1.2", CLIENT_GET,
       chunked + "5\r\nhello\r\n0\r\nX: 1\r\n", true, "M<200 cl=-1>D(hello)", 1, ""},
      {"chunk size 0x5", "9112 7.1", CLIENT_GET, chunked + "0x5\r\nhello\r\n0\r\n\r\n", false, "M<200 cl=-1>",
       -1, ""},
      {"chunk size after a blank", "9112 7.1", CLIENT_GET, chunked + " 5\r\nhello\r\n0\r\n\r\n", false,
       "M<200 cl=-1>", -1, ""},
      {"chunk size with trailing blanks", "9112 7.1", CLIENT_GET, chunked + "5 \r\nhello\r\n0\r\n\r\n", false,
       "M<200 cl=-1>", -1, ""},
      {"chunk extension without a name", "9112 7.1.1", CLIENT_GET, chunked + "2;\r\nok\r\n0\r\n\r\n", false,
       "M<200 cl=-1>", -1, ""},
      {"chunk size of 17 digits", "9112 7.1", CLIENT_GET, chunked + "00000000000000002\r\nok\r\n", false,
       "M<200 cl=-1>", -1, ""},
      {"chunk size of 21 digits", "9112 7.1", CLIENT_GET, chunked + "000000000000000000002\r\nok\r\n", false,
       "M<200 cl=-1>", -1, ""},
      {"chunk size 2^63", "kept", CLIENT_GET, chunked + "8000000000000000\r\nabc", false, "M<200 cl=-1>", -1,
       ""},
      {"chunk size 2^64-1", "kept", CLIENT_GET, chunked + "ffffffffffffffff;x=1\r\nabc", false, "M<200 cl=-1>",
       -1, ""},
      {"chunk size line without a digit", "9112 7.1", CLIENT_GET, chunked + "zz\r\n", false, "M<200 cl=-1>", -1,
       ""},
      {"empty chunk size line", "9112 7.1", CLIENT_GET, chunked + "\r\n5\r\n", false, "M<200 cl=-1>", -1, ""},
      {"chunk data not followed by CRLF", "9112 7.1", CLIENT_GET, chunked + "5\r\nhelloX\r\n", false,
       "M<200 cl=-1>D(hello)", -1, ""},
      {"malformed trailer line", "9112 7.1.2", CLIENT_GET, chunked + "0\r\nnot a field\r\n\r\n", false,
       "M<200 cl=-1>", -1, ""},
      {"chunk size 2^63 in a request gets 400", "kept", SERVER,
       post + "Transfer-Encoding: chunked\r\n\r\n8000000000000000\r\nxx", false, "M<POST host=h path=p query= cl=-1 v=11>C",
       0, kContinueBad400.c_str()},

      // ---- Roles
      {"a request line in the client role", "kept", CLIENT_GET, "GET / HTTP/1.1\r\n\r\n", false, "", -1, ""},
      {"a status line in the server role", "kept", SERVER, "HTTP/1.1 200 OK\r\n\r\n", false, "", -1, ""},

      // ---- Server role: request line and Host (RFC 9112 section 3)
      {"request with path and query", "9112 3.2", SERVER, "GET /a/b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", false,
       "M<GET host=h path=a/b query=x=1 cl=-1 v=11>B", 1, ""},
      {"absolute URI without Host in HTTP/1.0", "9112 3.2", SERVER, "GET x://h/a HTTP/1.0\r\n\r\n", false,
       "M<GET host=h path=a query= cl=-1 v=10>B", 1, ""},
      {"absolute URI wins over Host", "9112 3.2.2", SERVER, "GET http://a/x HTTP/1.1\r\nHost: b\r\n\r\n", false,
       "M<GET host=a path=x query= cl=-1 v=11>B", 1, ""},
      {"two requests on one connection", "9112 9.3", SERVER,
       "GET //one HTTP/1.1\r\nHost: h\r\n\r\nHEAD /two? HTTP/1.1\r\nHost: h\r\n\r\n", false,
       "M<GET host=h path=one query= cl=-1 v=11>BM<HEAD host=h path=two query= cl=-1 v=11>B", 1, ""},
      {"HTTP/1.1 request without Host gets 400", "9112 3.2", SERVER, "GET / HTTP/1.1\r\n\r\n", false, "C", 0,
       kBad400.c_str()},
      {"two equal Host fields get 400", "9112 3.2", SERVER, "GET / HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n", false,
       "C", 0, kBad400.c_str()},
      {"second differing Host gets 400", "9112 3.2", SERVER, "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", false,
       "C", 0, kBad400.c_str()},
      {"Host with a path gets 400", "9112 3.2", SERVER, "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", false, "C", 0,
       kBad400.c_str()},
      {"empty Host line gets 400", "kept", SERVER, "GET / HTTP/1.1\r\nHost:\r\n\r\n", false, "C", 0,
       kBad400.c_str()},
      {"request without version gets 400, later input ignored", "9112 3", SERVER,
       "GET /x\r\n\r\nGET / HTTP/1.1\r\n\r\n", false, "C", 0, kBad400.c_str()},
      {"request line with a word after the version gets 400", "9112 3", SERVER,
       "GET / HTTP/1.1 x\r\nHost: h\r\n\r\n", false, "C", 0, kBad400.c_str()},
      {"request version with two minor digits gets 400", "9112 2.3", SERVER, "GET / HTTP/1.10\r\nHost: h\r\n\r\n",
       false, "C", 0, kBad400.c_str()},
      {"POST body with Content-Length gets 100 continue", "9110 15.2.1", SERVER,
       post + "Content-Length: 3\r\n\r\nabc", false, "M<POST host=h path=p query= cl=3 v=11>D(abc)B", 1,
       kContinue.c_str()},
      {"chunked request body", "9112 7.1", SERVER,
       "PUT /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false,
       "M<PUT host=h path=up query= cl=-1 v=11>D(abc)B", 1, kContinue.c_str()},
      {"bad Content-Length gets 400", "9110 8.6", SERVER, post + "Content-Length: x\r\n\r\n", false, "C", 0,
       kBad400.c_str()},
  };
}

// The whole replay is checked against the table first; the byte-by-byte and two-part replays then
// have to give the same. This catches parser state that is lost or counted twice at a block
// boundary, for instance between CR and LF or inside a chunk size.
TEST(ProcessorReceive, TableReplayedWholeByteByByteAndSplitAtEveryOffset) {
  vtest::LogCapture log;  // keeps the expected warnings out of the test output
  for (const Row& row : rows()) {
    // The loop shares its EXPECT lines among all rows, so the trace is what tells which row failed
    // and under which rule.
    SCOPED_TRACE(std::string(row.name) + " (" + row.rule + ")");
    Outcome whole = replay(row, {});
    EXPECT_EQ(whole.transcript, row.transcript);
    EXPECT_EQ(whole.result, row.result);
    // Both sides go through show(), so the comparison is of the readable form.
    EXPECT_EQ(show(whole.answer), show(row.answer));

    std::vector<size_t> every;
    // Offsets 1 to size - 1; replay() adds the end itself. An input of 4 bytes gives cuts 1, 2, 3
    // and four blocks of one byte.
    for (size_t i = 1; i < row.input.size(); i++) every.push_back(i);
    Outcome bytewise = replay(row, every);
    EXPECT_EQ(bytewise.transcript, row.transcript) << "byte by byte";
    EXPECT_EQ(bytewise.result, row.result) << "byte by byte";
    // Compared with the whole replay rather than the table, so this reports a difference between
    // the splits, not a second time the same wrong answer.
    EXPECT_EQ(bytewise.answer, whole.answer) << "byte by byte";

    // Cut 0 or a cut at the end would repeat the whole replay, so neither is tried.
    for (size_t cut = 1; cut < row.input.size(); cut++) {
      Outcome split = replay(row, {cut});
      // One combined check in place of three EXPECTs, with the offset in the message, since the
      // offset is what a maintainer needs to reproduce the failure.
      if (split.transcript != row.transcript || split.result != row.result ||
          split.answer != whole.answer) {
        ADD_FAILURE() << "split at " << cut << ": " << split.transcript << " result " << split.result;
        // Stops at the first bad offset; a broken rule would otherwise fail at hundreds of offsets
        // of the same row.
        break;
      }
    }
  }
}

// A head larger than 64 KiB is invalid (too long for the table's split at
// every offset): refused in the client role, answered with 400 in the
// server role; read whole and byte by byte.
TEST(ProcessorReceive, HeadLargerThan64KiB) {
  vtest::LogCapture log;
  std::string fields;
  // Ten lines of 5507 bytes and two of 5508 make 66086 bytes, above the limit of 65536. The values
  // stay shorter than the 6000 bytes that the table sees refused in a request, and 12 lines are
  // far from the limit of 100, so the size of the head as a whole is what counts.
  for (int i = 0; i < 12; i++) fields += "X-" + std::to_string(i) + ": " + std::string(5500, 'v') + "\r\n";
  std::string under;
  // One line fewer: 60578 bytes, and 60616 with the status line, Content-Length and the empty
  // line, so this head is still read.
  for (int i = 0; i < 11; i++) under += "X-" + std::to_string(i) + ": " + std::string(5500, 'v') + "\r\n";
  // The last case holds no start line at all: empty lines ahead of a message are ignored but still
  // count towards the head, so 70000 of them are refused instead of being skipped without end.
  std::vector<Row> cases = {
      {"client, over", "9110 5.4", CLIENT_GET, std::string(kOk) + fields + "Content-Length: 0\r\n\r\n", false,
       "", -1, ""},
      {"client, under", "9110 5.4", CLIENT_GET, std::string(kOk) + under + "Content-Length: 0\r\n\r\n", false,
       "M<200 cl=0>B", 1, ""},
      {"server, over", "9110 5.4", SERVER, "GET / HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n", false, "C", 0,
       kBad400.c_str()},
      {"client, endless empty lines before the start line", "9112 2.2", CLIENT_GET, std::string(70000, '\n'),
       false, "", -1, ""},
  };
  for (const Row& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<size_t> every;
    for (size_t i = 1; i < row.input.size(); i++) every.push_back(i);
    // The two extremes stand in for the table's split at every offset, which would replay over
    // 60000 bytes more than 60000 times.
    for (const Outcome& out : {replay(row, {}), replay(row, every)}) {
      EXPECT_EQ(out.transcript, row.transcript);
      EXPECT_EQ(out.result, row.result);
      EXPECT_EQ(out.answer, row.answer);
    }
  }
  // Checked once for the whole test: it shows that the size was named as the reason at least once,
  // not in which case.
  EXPECT_NE(log.text().find("message head larger than 65536 bytes"), std::string::npos);
}

TEST(ProcessorReceive, FieldsOfRequestAndResponse) {
  vtest::LogCapture log;
  // Lines are handed straight to header_line_parse(), without line ends and without callbacks. It
  // returns 0 for a line it accepts and 1 for one it rejects. The order matters: the first line is
  // read as a start line and the following ones as fields of the same head.
  zarn_http_data_processor_oline p;
  EXPECT_EQ(p.header_line_parse("GET /a/b?x=1 HTTP/1.1"), 0);
  EXPECT_STREQ(p.method, "GET");
  // The leading slash is dropped from the path, and the question mark belongs to neither path nor
  // query.
  EXPECT_STREQ(p.path, "a/b");
  EXPECT_STREQ(p.query, "x=1");
  EXPECT_STREQ(p.start_line.text(), "GET /a/b?x=1 HTTP/1.1");
  EXPECT_EQ(p.header_line_parse("Content-Type: Application/JSON; charset=utf-8"), 0);
  // The type is recognised regardless of case and of the parameter after the semicolon, while the
  // text keeps the value as it was received.
  EXPECT_EQ(p.content_type, 13);
  EXPECT_STREQ(p.content_type_text, "Application/JSON; charset=utf-8");
  EXPECT_EQ(p.header_line_parse("Content-Type: image/png"), 0);
  // 99 is stored for a type that is not recognised; lookup_content_type_string(99) turns it into
  // "binary/unknown".
  EXPECT_EQ(p.content_type, 99);
  EXPECT_EQ(p.header_line_parse("Transfer-Encoding: chunked, gzip"), 0);
  // The comma is replaced by a blank, and the blank that followed it stays, hence two between the
  // words.
  EXPECT_STREQ(p.transfer_encoding, "chunked  gzip");
  EXPECT_EQ(p.rx_te_codings, 2);
  EXPECT_EQ(p.rx_te_last_chunked, 0);  // gzip is the final coding
  EXPECT_EQ(p.header_line_parse("Transfer-Encoding: chunked;x=1"), 0);
  // A second field is appended to the first after one blank, and its semicolon becomes a blank
  // too. The final coding is now chunked, with or without a parameter, so rx_te_last_chunked
  // changes from 0 to 1.
  EXPECT_STREQ(p.transfer_encoding, "chunked  gzip chunked x=1");
  EXPECT_EQ(p.rx_te_last_chunked, 1);
  EXPECT_EQ(p.header_line_parse("Expect: 100-continue;x=1"), 0);
  EXPECT_EQ(p.expect_continue, 1);
  EXPECT_EQ(p.header_line_parse("Connection: close"), 0);
  // A received "Connection: close" sets both flags: the connection ends after sending, and the own
  // head says so as well.
  EXPECT_EQ(p.close_after_send, 1);
  EXPECT_EQ(p.send_connection_close, 1);

  // Makes the next line a start line again without a reset. Values from the earlier lines stay
  // unless the new line replaces them.
  p.in_header = 0;
  EXPECT_EQ(p.header_line_parse("GET http:// HTTP/1.1"), 0);
  EXPECT_STREQ(p.path, "http://");
  EXPECT_STREQ(p.host, "");
  p.in_header = 0;
  EXPECT_EQ(p.header_line_parse("GET http://only-host HTTP/1.1"), 0);
  EXPECT_STREQ(p.host, "only-host");
  // A host without a slash after it gives an empty path.
  EXPECT_STREQ(p.path, "");
  p.in_header = 0;
  EXPECT_EQ(p.header_line_parse("HTTP/1.0 404 Not Found here"), 0);
  EXPECT_EQ(p.status, 404);
  EXPECT_EQ(p.version, 10);
  // The reason runs to the end of the line, blanks included; the version is stored as ten times
  // the major number plus the minor one, 1.0 as 10.
  EXPECT_STREQ(p.reason, "Not Found here");
  p.in_header = 0;
  EXPECT_EQ(p.header_line_parse("HTTP/1.1 503"), 0);  // no SP after the code
  EXPECT_EQ(p.status, 503);
  EXPECT_STREQ(p.reason, "");
  p.in_header = 0;
  // The code has more than three digits, so the line is rejected with 1; in a received stream such
  // a status line ends in -1, as the table's "2000" row shows.
  EXPECT_EQ(p.header_line_parse("HTTP/1.1 99999999999 Big"), 1);
}

// The optional field callback sees every field line of a head once, with
// the value trimmed, whatever the split; continuation lines and trailer
// fields are not passed on, and the processor still reads the fields.
struct FieldRecorder : Recorder {
  std::string fields;
  // The parameter is a Recorder because the processor is built for that type. The cast down is
  // valid as long as the object installed is a FieldRecorder, as in the test below. The name comes
  // with its length, the value is read up to its NUL.
  static void on_field(zarn_http_data_processor_oline*, Recorder* r, const char* name, int length,
                       const char* value) {
    static_cast<FieldRecorder*>(r)->fields += std::string(name, length) + "=[" + value + "]";
  }
};

TEST(ProcessorReceive, FieldLinesPassedOnOnce) {
  // The interim head has a field of its own, to show that its fields are passed on as well. ETag
  // has blanks on both sides of the value, X-Folded a continuation line, Empty no value, and
  // X-Trailer comes after the last chunk.
  const std::string input =
      "HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\n"
      "HTTP/1.1 206 Partial\r\nETag:  \"v1\" \t\r\nX-Folded: a\r\n  b\r\nEmpty:\r\n"
      "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n";
  // Whole, byte by byte, and pieces of 7, which put the cuts at shifting places within the lines.
  // The casts give the list one element type.
  for (size_t piece : {input.size(), static_cast<size_t>(1), static_cast<size_t>(7)}) {
    SCOPED_TRACE(piece);
    zarn_http_data_processor<Recorder> p;
    FieldRecorder r;
    r.install(p);
    p.set_field_received<&FieldRecorder::on_field>();
    ASSERT_EQ(p.start_http_GET("h", "/"), 1);
    vtest::drain(p);
    // The last piece is cut to what is left, so nothing is read beyond the input.
    for (size_t at = 0; at < input.size(); at += piece)
      ASSERT_EQ(p.process_rx_data_block(reinterpret_cast<const unsigned char*>(input.data()) + at,
                                        static_cast<int>(std::min(piece, input.size() - at))),
                1);
    EXPECT_EQ(r.fields, "X-Early=[1]ETag=[\"v1\"]X-Folded=[a]Empty=[]Transfer-Encoding=[chunked]");
    // The body arrives decoded although the callback saw Transfer-Encoding: passing a field on
    // does not replace the processor's own reading of it.
    EXPECT_EQ(r.transcript(), "M<100 cl=-1>BM<206 cl=-1>D(abc)B");
  }
}

// Answers to pipelined requests in one stream: process_rx_message_block()
// stops at the end of each message (an interim one too), however the
// stream is split, so the owner can hand the next answer to the next
// request; the callbacks are those of process_rx_data_block().
TEST(ProcessorReceive, MessageBlockStopsAtEachMessage) {
  // One message for each way to end: an interim head, a counted body, a chunked body with a
  // trailer, a 304 whose Content-Length announces no body bytes here, and a length of 0.
  const std::vector<std::string> messages = {
      "HTTP/1.1 100 Continue\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nxy\r\n0\r\nT: 1\r\n\r\n",
      "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
  };
  std::string input;
  std::vector<size_t> ends;
  // The size after appending is the offset just past the message. The first is 25 bytes long and
  // the second 41, so ends starts with 25, 66.
  for (const std::string& m : messages) ends.push_back((input += m).size());
  // Cut 0 makes the first block empty, and the inner loop skips it; this is the case of the whole
  // stream in one block.
  for (size_t cut = 0; cut < input.size(); cut++) {
    SCOPED_TRACE(cut);
    zarn_http_data_processor<Recorder> p;
    Recorder r;
    r.install(p);
    // Four requests for five messages: the 100 is interim and leaves its request waiting for the
    // 200 that follows.
    for (int i = 0; i < 4; i++) ASSERT_EQ(p.start_http_GET("h", "/"), 1);
    vtest::drain(p);
    std::vector<size_t> seen;
    size_t at = 0;
    for (size_t end : {cut, input.size()}) {
      // One block can hold several messages, so the rest is offered again from where the last call
      // stopped.
      while (at < end) {
        int before = p.rx_messages;
        // Starts at -1, so a call that does not set it fails the check below.
        int consumed = -1;
        ASSERT_EQ(p.process_rx_message_block(reinterpret_cast<const unsigned char*>(input.data()) + at,
                                             static_cast<int>(end - at), &consumed),
                  1);
        // Progress is required on each call; with 0 consumed the loop would never end.
        ASSERT_GT(consumed, 0);
        at += consumed;
        // The count moves when a message is complete, so the position recorded is where that
        // message ended. A call that stops at the cut in mid-message leaves the count as it was.
        if (p.rx_messages != before) seen.push_back(at);
        // No call may run past the end of a message into completing the next one.
        ASSERT_LE(p.rx_messages, before + 1);
      }
    }
    EXPECT_EQ(seen, ends);
    EXPECT_EQ(r.transcript(), "M<100 cl=-1>BM<200 cl=3>D(abc)BM<200 cl=-1>D(xy)BM<304 cl=9>BM<200 cl=0>B");
  }
}

TEST(ProcessorReceive, VersionNumbersAndContentTypeTexts) {
  vtest::LogCapture log;
  zarn_http_data_processor_oline p;
  // Text and expected number. 20 also stands for texts that are not a usable version, such as
  // "HTTP/x" or "FTP/1.0", while 0.9 gives 0. Lower case is read here, although the table shows a
  // start line with "http/1.1" refused, so that check does not rest on this method.
  struct {
    const char* text;
    int version;
  } versions[] = {{"HTTP/1.0", 10}, {"http/1.1", 11}, {"HTTP/0.9", 0}, {"HTTP/2", 20},
                  {"HTTP/1.2", 20}, {"HTTP/0", 20},   {"HTTP/x", 20},  {"FTP/1.0", 20}};
  for (const auto& v : versions) EXPECT_EQ(p.try_extract_http_version_number(v.text), v.version) << v.text;
  EXPECT_NE(log.text().find("got bad http version 'FTP/1.0'."), std::string::npos);

  EXPECT_STREQ(zarn_http_data_processor_oline::lookup_content_type_string(1), "text/plain");
  EXPECT_STREQ(zarn_http_data_processor_oline::lookup_content_type_string(14), "application/octet-stream");
  // Unlisted numbers as well as ones outside the range, a negative one included, must give the
  // fallback text.
  for (int index : {0, 3, 9, 15, 99, -1})
    EXPECT_STREQ(zarn_http_data_processor_oline::lookup_content_type_string(index), "binary/unknown");
}

TEST(ProcessorReceive, WarningsNameTheLine) {
  vtest::LogCapture log;
  zarn_http_data_processor<Recorder> p;
  Recorder r;
  r.install(p);
  p.start_http_GET("h", "/");
  vtest::drain(p);
  // A list that contains close is ordinary input, so it must leave the log empty; the warning is
  // for a Connection line like the "upgrade" one below.
  std::string ok = "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(p.process_rx_data_block(reinterpret_cast<const unsigned char*>(ok.data()), ok.size()), 1);
  EXPECT_EQ(log.text(), "");

  // Needed before the second response: the first one said close, after which further input would
  // be ignored. The callbacks survive the reset, so the recorder is not installed again.
  p.reset();
  p.start_http_GET("h", "/");
  vtest::drain(p);
  // The first two odd fields are logged and reading goes on, since the third is reached; the bad
  // Content-Length is what fails the message. The empty line is left out, so the refusal comes at
  // the field itself.
  std::string upgrade = "HTTP/1.1 200 OK\r\nConnection: upgrade\r\nContent-Type:\r\nContent-Length: x\r\n";
  EXPECT_EQ(p.process_rx_data_block(reinterpret_cast<const unsigned char*>(upgrade.data()), upgrade.size()),
            -1);
  std::string text = log.text();
  EXPECT_NE(text.find("Warning in zarn_http_data_processor_oline::header_line_parse(), got questionable "
                      "Connection: line: Connection: upgrade\n"),
            std::string::npos);
  EXPECT_NE(text.find("got bad content type line: Content-Type:\n"), std::string::npos);
  EXPECT_NE(text.find("got bad content length, line: Content-Length: x\n"), std::string::npos);
  // The failure is lasting: from here on receiving and sending both return -1, until a reset.
  EXPECT_EQ(p.failed, 1);
  EXPECT_EQ(p.process_rx_data_block(reinterpret_cast<const unsigned char*>("x"), 1), -1);
  unsigned char out[16];
  EXPECT_EQ(p.get_tx_data_block(out, sizeof out), -1);
}

TEST(ProcessorReceive, CallbacksThatAbortOrFail) {
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody";
  // Runs the same good response with one thing changed per call and returns the result together
  // with the failed flag, as both have to agree.
  auto run = [&](int abort_message, int abort_data, int fail_in_data, bool with_callbacks) {
    zarn_http_data_processor<Recorder> p;
    Recorder r;
    r.abort_message = abort_message;
    r.abort_data = abort_data;
    r.fail_in_data = fail_in_data;
    // Without the recorder there is no callback to take the message, and this counts as a failure
    // too.
    if (with_callbacks) r.install(p);
    p.start_http_GET("h", "/");
    vtest::drain(p);
    int result = p.process_rx_data_block(reinterpret_cast<const unsigned char*>(response.data()),
                                         static_cast<int>(response.size()));
    return std::make_pair(result, p.failed);
  };
  EXPECT_EQ(run(1, 0, 0, true), std::make_pair(-1, 1));
  EXPECT_EQ(run(0, 1, 0, true), std::make_pair(-1, 1));
  EXPECT_EQ(run(0, 0, 1, true), std::make_pair(-1, 1));
  EXPECT_EQ(run(0, 0, 0, false), std::make_pair(-1, 1));
  // The control run: with nothing set the response passes, so the failures above come from the
  // changed setting and not from the response.
  EXPECT_EQ(run(0, 0, 0, true), std::make_pair(1, 0));
}

TEST(ProcessorReceive, BadLengthsAndReset) {
  zarn_http_data_processor<Recorder> p;
  Recorder r;
  r.install(p);
  // An empty block is an error, not a call without effect, so callers have to skip empty pieces as
  // replay() does.
  EXPECT_EQ(p.process_rx_data_block(reinterpret_cast<const unsigned char*>("x"), 0), -1);
  EXPECT_EQ(p.process_rx_data_block(nullptr, 3), -1);
  // Set by hand, so that the check after the reset does not depend on what the two refused calls
  // left behind.
  p.failed = 1;
  p.create_received_cookie("a", "1");
  p.user_data = &r;
  p.reset();
  EXPECT_EQ(p.failed, 0);
  EXPECT_EQ(p.version, 20);
  // -1 means no length, so that it differs from an announced length of 0.
  EXPECT_EQ(p.content_length, -1);
  // The cookie made above is gone from the list, so cookies of one connection do not reach the
  // next.
  EXPECT_EQ(p.received_cookies, nullptr);
  // The owner's pointer and callbacks outlive a reset, while the state of the message does not.
  // This lets an owner install once and use the processor again.
  EXPECT_EQ(p.user_data, &r);
  EXPECT_NE(p.message_received, nullptr);
  EXPECT_EQ(p.receive_state(), zarn_http_data_processor_oline::rx_state_awaiting_start_line);
}

}  // namespace
