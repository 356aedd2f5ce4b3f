// The HTTP message processor's receive path: a table of received byte
// streams, each replayed whole, byte by byte and split in two at every
// offset, all of which must give the same callbacks, result and answer.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "http/http_processor.h"
#include "tests/common/log_capture.h"
#include "tests/http/processor_test_util.h"

using vtest::Recorder;

namespace {

enum Role { CLIENT_GET, CLIENT_HEAD, SERVER };

struct Row {
  const char* name;
  Role role;
  std::string input;
  bool close_after;  // report the transport's close after the input
  const char* transcript;
  int result;        // first result other than 1, else 1
  const char* answer;  // bytes the processor queued itself (server role)
};

struct Outcome {
  std::string transcript;
  int result = 1;
  std::string answer;
};

// Feeds row.input cut at the given offsets to a fresh processor.
Outcome replay(const Row& row, const std::vector<size_t>& cuts) {
  zarn_http_data_processor<Recorder> p;
  Recorder r;
  r.install(p);
  if (row.role == CLIENT_GET) p.start_http_GET("example.test", "/f");
  if (row.role == CLIENT_HEAD) p.start_http_HEAD("example.test", "/f");
  vtest::drain(p);

  Outcome out;
  size_t start = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(row.input.size());
  for (size_t end : ends) {
    if (end <= start) continue;
    int result = p.process_rx_data_block(
        reinterpret_cast<const unsigned char*>(row.input.data()) + start, static_cast<int>(end - start));
    start = end;
    if (result != 1) {
      out.result = result;
      break;
    }
  }
  if (row.close_after && out.result == 1) p.indicate_connection_closed();
  out.answer = vtest::drain(p);
  out.transcript = r.transcript();
  return out;
}

std::string show(const std::string& s) {
  std::string o;
  for (unsigned char c : s) {
    if (c == '\r') o += "\\r";
    else if (c == '\n') o += "\\n";
    else o += static_cast<char>(c);
  }
  return o;
}

const std::string kBad400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::vector<Row> rows() {
  return {
      // Counted bodies and line ends.
      {"counted body, rest starts the next message", CLIENT_GET,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloHTTP/1.1 204 No Content\r\n\r\n", false,
       "M<200 cl=5>D(hello)BM<204 cl=-1>B", 1, ""},
      {"lone LF line ends", CLIENT_GET, "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc", false,
       "M<200 cl=3>D(abc)B", 1, ""},
      {"LFCR line ends", CLIENT_GET, "HTTP/1.1 200 OK\n\rContent-Length: 3\n\r\n\rabc", false,
       "M<200 cl=3>D(abc)B", 1, ""},
      {"lone CR line ends", CLIENT_GET, "HTTP/1.1 200 OK\rContent-Length: 3\r\rabc", false,
       "M<200 cl=3>D(abc)B", 1, ""},
      {"header end with lone LF waits for the next byte", CLIENT_GET,
       "HTTP/1.1 200 OK\nContent-Length: 3\n\n", false, "", 1, ""},
      {"empty lines between messages are ignored", CLIENT_GET,
       "\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n\r\n\r\nHTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n",
       false, "M<204 cl=-1>BM<304 cl=9>B", 1, ""},
      {"over-long header line is cut, not fatal", CLIENT_GET,
       "HTTP/1.1 200 OK\r\nX-Long: " + std::string(7000, 'a') + "\r\nContent-Length: 1\r\n\r\nz", false,
       "M<200 cl=1>D(z)B", 1, ""},

      // Bodies that are absent or end otherwise.
      {"HEAD response has no body", CLIENT_HEAD,
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nHTTP/1.1 204 x\r\n\r\n", false,
       "M<200 cl=100>BM<204 cl=-1>B", 1, ""},
      {"1xx then the final response", CLIENT_GET,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false,
       "M<100 cl=-1>BM<200 cl=2>D(ok)B", 1, ""},
      {"body without length ends with the connection", CLIENT_GET, "HTTP/1.0 200 OK\r\n\r\nabc", true,
       "M<200 cl=-1>D(abc)B", 1, ""},
      {"body without length, no close yet", CLIENT_GET, "HTTP/1.0 200 OK\r\n\r\nabc", false,
       "M<200 cl=-1>D(abc)", 1, ""},
      {"counted body cut short stays incomplete at close", CLIENT_GET,
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcde", true, "M<200 cl=10>D(abcde)", 1, ""},
      {"Connection: keep-alive, close closes after the message", CLIENT_GET,
       "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 1\r\n\r\nx", false,
       "M<200 cl=1>D(x)BC", 1, ""},
      {"largest Content-Length", CLIENT_GET,
       "HTTP/1.1 200 OK\r\nContent-Length: 2147483647\r\n\r\nab", false, "M<200 cl=2147483647>D(ab)", 1,
       ""},

      // Chunked bodies.
      {"chunked body", CLIENT_GET,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false,
       "M<200 cl=-1>D(hello)B", 1, ""},
      {"chunk extensions and trailer fields", CLIENT_GET,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n6 ; x\r\n world\r\n"
       "0\r\nX-Trailer: 1\r\nY: 2\r\n\r\nHTTP/1.1 204 x\r\n\r\n",
       false, "M<200 cl=-1>D(hello world)BM<204 cl=-1>B", 1, ""},
      {"chunked with lone LF lines and upper-case hex", CLIENT_GET,
       "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\nA\n0123456789\n0\n\nHTTP/1.1 204 x\n\n\n", false,
       "M<200 cl=-1>D(0123456789)BM<204 cl=-1>B", 1, ""},
      {"largest chunk size", CLIENT_GET,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffff\r\nabc", false, "M<200 cl=-1>D(abc)",
       1, ""},
      {"Transfer-Encoding chunked wins over Content-Length", CLIENT_GET,
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       false, "M<200 cl=99>D(ok)B", 1, ""},

      // Fatal input in the client role.
      {"status line without reason", CLIENT_GET, "HTTP/1.1 200\r\n\r\n", false, "", -1, ""},
      {"negative Content-Length", CLIENT_GET, "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", false, "",
       -1, ""},
      {"Content-Length not a number", CLIENT_GET, "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", false,
       "", -1, ""},
      {"Content-Length beyond an int", CLIENT_GET,
       "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n", false, "", -1, ""},
      {"chunk size beyond an int", CLIENT_GET,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\nabc", false, "M<200 cl=-1>", -1,
       ""},
      {"chunk size with 20 hex digits", CLIENT_GET,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\nabc", false,
       "M<200 cl=-1>", -1, ""},
      {"chunk size line without a digit", CLIENT_GET,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, "M<200 cl=-1>", -1, ""},
      {"empty chunk size line", CLIENT_GET,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n5\r\n", false, "M<200 cl=-1>", -1, ""},
      {"chunk data not followed by an empty line", CLIENT_GET,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloX\r\n", false,
       "M<200 cl=-1>D(hello)", -1, ""},
      {"a request line in the client role", CLIENT_GET, "GET / HTTP/1.1\r\n\r\n", false, "", -1, ""},

      // Server role.
      {"request with path and query", SERVER, "GET /a/b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", false,
       "M<GET host=h path=a/b query=x=1 cl=-1 v=11>B", 1, ""},
      {"absolute URI", SERVER, "GET x://h/a HTTP/1.0\r\n\r\n", false,
       "M<GET host=h path=a query= cl=-1 v=10>B", 1, ""},
      {"two requests on one connection", SERVER,
       "GET //one HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\nHEAD /two? HTTP/1.1\r\n\r\n", false,
       "M<GET host=h path=one query= cl=-1 v=11>BM<HEAD host= path=two query= cl=-1 v=11>B", 1, ""},
      {"POST body with Content-Length gets 100 continue", SERVER,
       "POST /form HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", false,
       "M<POST host= path=form query= cl=3 v=11>D(abc)B", 1,
       "HTTP/1.1 100 continue\r\nContent-Length: 0\r\n\r\n"},
      {"chunked request body", SERVER,
       "PUT /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false,
       "M<PUT host= path=up query= cl=-1 v=11>D(abc)B", 1,
       "HTTP/1.1 100 continue\r\nContent-Length: 0\r\n\r\n"},
      {"request without version gets 400, later input ignored", SERVER,
       "GET /x\r\n\r\nGET / HTTP/1.1\r\n\r\n", false, "C", 0, kBad400.c_str()},
      {"second differing Host gets 400", SERVER, "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", false,
       "C", 0, kBad400.c_str()},
      {"bad Content-Length gets 400", SERVER, "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", false, "C",
       0, kBad400.c_str()},
      {"empty Host line gets 400", SERVER, "GET / HTTP/1.1\r\nHost:\r\n\r\n", false, "C", 0,
       kBad400.c_str()},
      {"chunk size beyond an int gets 400", SERVER,
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\nffffffffff\r\nxx", false,
       "M<POST host= path= query= cl=4 v=10>C", 0, kBad400.c_str()},
      {"a status line in the server role", SERVER, "HTTP/1.1 200 OK\r\n\r\n", false, "", -1, ""},
  };
}



TEST(ProcessorReceive, TableReplayedWholeByteByByteAndSplitAtEveryOffset) {
  vtest::LogCapture log;  // keeps the expected warnings out of the test output
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    Outcome whole = replay(row, {});
    EXPECT_EQ(whole.transcript, row.transcript);
    EXPECT_EQ(whole.result, row.result);
    EXPECT_EQ(show(whole.answer), show(row.answer));

    std::vector<size_t> every;
    for (size_t i = 1; i < row.input.size(); i++) every.push_back(i);
    Outcome bytewise = replay(row, every);
    EXPECT_EQ(bytewise.transcript, row.transcript) << "byte by byte";
    EXPECT_EQ(bytewise.result, row.result) << "byte by byte";
    EXPECT_EQ(bytewise.answer, whole.answer) << "byte by byte";

    for (size_t cut = 1; cut < row.input.size(); cut++) {
      Outcome split = replay(row, {cut});
      if (split.transcript != row.transcript || split.result != row.result ||
          split.answer != whole.answer) {
        ADD_FAILURE() << "split at " << cut << ": " << split.transcript << " result " << split.result;
        break;
      }
    }
  }
}

TEST(ProcessorReceive, FieldsOfRequestAndResponse) {
  vtest::LogCapture log;
  zarn_http_data_processor_oline p;
  EXPECT_EQ(p.header_line_parse("GET /a/b?x=1 HTTP/1.1"), 0);
  EXPECT_STREQ(p.method, "GET");
  EXPECT_STREQ(p.path, "a/b");
  EXPECT_STREQ(p.query, "x=1");
  EXPECT_STREQ(p.start_line.text(), "GET /a/b?x=1 HTTP/1.1");
  EXPECT_EQ(p.header_line_parse("Content-Type: Application/JSON; charset=utf-8"), 0);
  EXPECT_EQ(p.content_type, 13);
  EXPECT_STREQ(p.content_type_text, "Application/JSON; charset=utf-8");
  EXPECT_EQ(p.header_line_parse("Content-Type: image/png"), 0);
  EXPECT_EQ(p.content_type, 99);
  EXPECT_EQ(p.header_line_parse("Transfer-Encoding: chunked, gzip"), 0);
  EXPECT_STREQ(p.transfer_encoding, "chunked  gzip");
  EXPECT_EQ(p.rx_chunked, 1);
  EXPECT_EQ(p.header_line_parse("Expect: 100-continue;x=1"), 0);
  EXPECT_EQ(p.expect_continue, 1);
  EXPECT_EQ(p.header_line_parse("Connection: close"), 0);
  EXPECT_EQ(p.close_after_send, 1);
  EXPECT_EQ(p.send_connection_close, 1);

  p.in_header = 0;
  EXPECT_EQ(p.header_line_parse("GET http:// HTTP/1.1"), 0);
  EXPECT_STREQ(p.path, "http://");
  EXPECT_STREQ(p.host, "");
  p.in_header = 0;
  EXPECT_EQ(p.header_line_parse("GET http://only-host HTTP/1.1"), 0);
  EXPECT_STREQ(p.host, "only-host");
  EXPECT_STREQ(p.path, "");
  p.in_header = 0;
  EXPECT_EQ(p.header_line_parse("HTTP/1.0 404 Not Found here"), 0);
  EXPECT_EQ(p.status, 404);
  EXPECT_EQ(p.version, 10);
  EXPECT_STREQ(p.reason, "Not Found here");
  p.in_header = 0;
  EXPECT_EQ(p.header_line_parse("HTTP/1.1 99999999999 Big"), 1);
}

TEST(ProcessorReceive, VersionNumbersAndContentTypeTexts) {
  vtest::LogCapture log;
  zarn_http_data_processor_oline p;
  struct {
    const char* text;
    int version;
  } versions[] = {{"HTTP/1.0", 10}, {"http/1.1", 11}, {"HTTP/0.9", 0}, {"HTTP/2", 20},
                  {"HTTP/1.2", 20}, {"HTTP/0", 20},   {"HTTP/x", 20},  {"FTP/1.0", 20}};
  for (const auto& v : versions) EXPECT_EQ(p.try_extract_http_version_number(v.text), v.version) << v.text;
  EXPECT_NE(log.text().find("got bad http version 'FTP/1.0'."), std::string::npos);

  EXPECT_STREQ(zarn_http_data_processor_oline::lookup_content_type_string(1), "text/plain");
  EXPECT_STREQ(zarn_http_data_processor_oline::lookup_content_type_string(14), "application/octet-stream");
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
  std::string ok = "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(p.process_rx_data_block(reinterpret_cast<const unsigned char*>(ok.data()), ok.size()), 1);
  EXPECT_EQ(log.text(), "");

  p.reset();
  p.start_http_GET("h", "/");
  vtest::drain(p);
  std::string upgrade = "HTTP/1.1 200 OK\r\nConnection: upgrade\r\nContent-Type:\r\nContent-Length: x\r\n";
  EXPECT_EQ(p.process_rx_data_block(reinterpret_cast<const unsigned char*>(upgrade.data()), upgrade.size()),
            -1);
  std::string text = log.text();
  EXPECT_NE(text.find("Warning in zarn_http_data_processor_oline::header_line_parse(), got questionable "
                      "Connection: line: Connection: upgrade\n"),
            std::string::npos);
  EXPECT_NE(text.find("got bad content type line: Content-Type:\n"), std::string::npos);
  EXPECT_NE(text.find("got bad content length, line: Content-Length: x\n"), std::string::npos);
  EXPECT_EQ(p.failed, 1);
  EXPECT_EQ(p.process_rx_data_block(reinterpret_cast<const unsigned char*>("x"), 1), -1);
  unsigned char out[16];
  EXPECT_EQ(p.get_tx_data_block(out, sizeof out), -1);
}

TEST(ProcessorReceive, CallbacksThatAbortOrFail) {
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody";
  auto run = [&](int abort_message, int abort_data, int fail_in_data, bool with_callbacks) {
    zarn_http_data_processor<Recorder> p;
    Recorder r;
    r.abort_message = abort_message;
    r.abort_data = abort_data;
    r.fail_in_data = fail_in_data;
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
  EXPECT_EQ(run(0, 0, 0, true), std::make_pair(1, 0));
}

TEST(ProcessorReceive, BadLengthsAndReset) {
  zarn_http_data_processor<Recorder> p;
  Recorder r;
  r.install(p);
  EXPECT_EQ(p.process_rx_data_block(reinterpret_cast<const unsigned char*>("x"), 0), -1);
  EXPECT_EQ(p.process_rx_data_block(nullptr, 3), -1);
  p.failed = 1;
  p.create_received_cookie("a", "1");
  p.user_data = &r;
  p.reset();
  EXPECT_EQ(p.failed, 0);
  EXPECT_EQ(p.version, 20);
  EXPECT_EQ(p.content_length, -1);
  EXPECT_EQ(p.received_cookies, nullptr);
  EXPECT_EQ(p.user_data, &r);
  EXPECT_NE(p.message_received, nullptr);
  EXPECT_EQ(p.receive_state(), zarn_http_data_processor_oline::rx_state_awaiting_start_line);
}

}  // namespace
