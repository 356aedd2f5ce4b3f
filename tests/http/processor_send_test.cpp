// The HTTP message processor's send path (request and response heads,
// counted and chunked bodies, the send queue), cookies and basic
// authentication.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "http/http_processor.h"
#include "tests/common/log_capture.h"
#include "tests/http/processor_test_util.h"

namespace {

// Supplies an outgoing body: `pieces` gives the size of each answer (the
// last one repeats); 0 in pieces answers "nothing now" once; the end of the
// text answers -1 (or `end_result`).
struct BodySource {
  // The next byte to hand out is at `at`, while `calls` counts every request, pauses included, and
  // picks the entry of `pieces`.
  std::string body;
  std::vector<int> pieces{8192};
  size_t at = 0;
  size_t calls = 0;
  // Tests set another negative value here to make the source fail instead of ending normally.
  int end_result = -1;
  std::vector<int> asked;  // sizes the processor asked for
  int closes = 0;          // connection_close calls
  int closed_while_owed = 0;  // closes that came while body bytes were still owed

  // One handler serves both set_message_received and set_content_body_received, since the two take
  // the same arguments; returning 1 lets the exchange go on.
  static int accept(zarn_http_data_processor_oline*, BodySource*) { return 1; }
  static int take(zarn_http_data_processor_oline*, BodySource*, const unsigned char*, int) { return 1; }
  // tx_body_remaining is read at the moment of the callback because a later check could not tell
  // whether the close came before or after the last body byte.
  static void on_close(zarn_http_data_processor_oline* p, BodySource* s) {
    s->closes++;
    if (p->tx_body_remaining != 0) s->closed_while_owed++;
  }

  // Records the requested size first, so pauses and the final call show up in `asked` too. The
  // pause is tested before the end of the text, so a 0 in `pieces` is answered as a pause even
  // when no bytes are left.
  static int supply(zarn_http_data_processor_oline*, BodySource* s, unsigned char* buf, int size) {
    s->asked.push_back(size);
    // With pieces {3000, 0, 8192}, call 0 gets 3000, call 1 gets 0, and call 2 and all later ones
    // get 8192. `pieces` must not be empty, or size() - 1 would wrap around.
    int piece = s->pieces[s->calls < s->pieces.size() ? s->calls : s->pieces.size() - 1];
    s->calls++;
    if (piece == 0) return 0;
    if (s->at >= s->body.size()) return s->end_result;
    // The smallest of the scripted piece, the caller's buffer size and the rest of the text wins,
    // so neither buffer is overrun.
    int n = static_cast<int>(std::min<size_t>({static_cast<size_t>(piece), static_cast<size_t>(size),
                                               s->body.size() - s->at}));
    memcpy(buf, s->body.data() + s->at, n);
    s->at += n;
    return n;
  }
};

// The length comes from size() and not from a terminator, so bytes of any value can be fed. The
// result is that of process_rx_data_block, where these tests expect 1 for accepted input.
int feed(zarn_http_data_processor_oline& p, const std::string& bytes) {
  return p.process_rx_data_block(reinterpret_cast<const unsigned char*>(bytes.data()),
                                 static_cast<int>(bytes.size()));
}

TEST(ProcessorSend, LaunchersDownloadRequestExactly) {
  zarn_http_data_processor_oline p;
  // This flag has two effects that are checked below: the request carries "Connection: close", and
  // close_after_receive is set so the connection ends after the answer.
  p.send_connection_close = 1;
  ASSERT_EQ(p.start_http_GET("updates.example", "/downloads/ferrow_v3/manifest_macos_executables.txt.gz"), 1);
  EXPECT_EQ(vtest::drain(p),
            "GET /downloads/ferrow_v3/manifest_macos_executables.txt.gz HTTP/1.1\r\n"
            "Host: updates.example\r\n"
            "Content-Length: 0\r\n"
            "Accept-Encoding: identity\r\n"
            "Connection: close\r\n"
            "\r\n");
  // Starting a request switches the processor to the client role; the refusal tests rely on this
  // by checking that client_mode stays 0.
  EXPECT_EQ(p.client_mode, 1);
  EXPECT_EQ(p.close_after_receive, 1);
  EXPECT_STREQ(p.sent_method, "GET");
}

// Extra field lines go after Host; anything that is not whole field lines
// is refused with a report and queues nothing.
TEST(ProcessorSend, GetWithExtraFieldLines) {
  zarn_http_data_processor_oline p;
  ASSERT_EQ(p.start_http_GET("h", "/f", "Range: bytes=7-\r\nIf-Range: \"e 1\"\r\n"), 1);
  EXPECT_EQ(vtest::drain(p),
            "GET /f HTTP/1.1\r\nHost: h\r\nRange: bytes=7-\r\nIf-Range: \"e 1\"\r\n"
            "Content-Length: 0\r\nAccept-Encoding: identity\r\n\r\n");
  // An empty string counts as no extra fields and is not refused, so the request has no blank line
  // after Host.
  zarn_http_data_processor_oline none;
  ASSERT_EQ(none.start_http_GET("h", "/f", ""), 1);
  EXPECT_EQ(vtest::drain(none), "GET /f HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n\r\n");

  vtest::LogCapture log;
  // Each text breaks one rule: no final line break, an empty line that would end the head and
  // start a second request, a bare LF, a space before the colon, a name with parentheses, a
  // control character in the value, and a stray CR before the line end.
  for (const char* bad : {"Range: 1", "Range: 1\r\n\r\nGET / HTTP/1.1\r\n", "Range: 1\nX: 2\r\n", "X : 1\r\n",
                          "(x): 1\r\n", "X: \x01\r\n", "X: 1\r\r\n"}) {
    SCOPED_TRACE(bad);
    zarn_http_data_processor_oline q;
    EXPECT_EQ(q.start_http_GET("h", "/f", bad), 0);
    EXPECT_EQ(vtest::drain(q), "");
    // The refusal has to come before any state changes, so the processor is still out of the
    // client role.
    EXPECT_EQ(q.client_mode, 0);
  }
  EXPECT_NE(log.text().find("Error in zarn_http_data_processor_oline::start_http_GET(), extra fields are not "
                            "whole field lines; message refused.\n"),
            std::string::npos);
}

// GET turns spaces, control characters, 0x7f and bytes above it into % and two lowercase hex
// digits: the two bytes c3 bc become %c3%bc. The characters %, ? and # pass unchanged, so a path
// that is already escaped is not escaped twice. An empty or null path becomes "/".
TEST(ProcessorSend, PathEscapingInGetOnly) {
  struct {
    const char* path;
    const char* get_line;
  } rows[] = {
      {"/a b/\xc3\xbc", "GET /a%20b/%c3%bc HTTP/1.1\r\n"},
      {"/x%?#/y", "GET /x%?#/y HTTP/1.1\r\n"},
      {"/t\ta\x7f\x01", "GET /t%09a%7f%01 HTTP/1.1\r\n"},
      {"", "GET / HTTP/1.1\r\n"},
      {nullptr, "GET / HTTP/1.1\r\n"},
  };
  for (const auto& row : rows) {
    zarn_http_data_processor_oline p;
    ASSERT_EQ(p.start_http_GET("h", row.path), 1);
    std::string out = vtest::drain(p);
    // Adding 2 keeps the line break in the compared text, so the request line must end exactly
    // there.
    EXPECT_EQ(out.substr(0, out.find("\r\n") + 2), row.get_line) << (row.path ? row.path : "(null)");
  }
  // HEAD copies the path byte for byte, and a null host is printed as "(null)" rather than
  // refused.
  zarn_http_data_processor_oline head;
  ASSERT_EQ(head.start_http_HEAD(nullptr, "/a b/\xc3\xbc"), 1);
  EXPECT_EQ(vtest::drain(head),
            "HEAD /a b/\xc3\xbc HTTP/1.1\r\nHost: (null)\r\nContent-Length: 0\r\n"
            "Accept-Encoding: identity\r\n\r\n");
}

TEST(ProcessorSend, Http10ModeAndCredentials) {
  zarn_http_data_processor_oline p;
  // HTTP/1.0 mode alone brings "Connection: close"; send_connection_close is not set here.
  p.http_1_0_mode = 1;
  p.send_expect_continue = 1;
  // An empty user name still produces credentials: the three bytes ":pw" encode to "OnB3", with no
  // padding.
  EXPECT_EQ(p.set_basic_authenticaion_credentials("", "pw"), 1);
  ASSERT_EQ(p.start_http_GET("h", "/"), 1);
  EXPECT_EQ(vtest::drain(p),
            "GET / HTTP/1.0\r\nHost: h\r\nContent-Length: 0\r\nAuthorization: Basic OnB3\r\n"
            "Accept-Encoding: identity\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n");
}

TEST(ProcessorSend, CountedPostBodyPulledInPieces) {
  zarn_http_data_processor<BodySource> p;
  BodySource body;
  body.body = std::string(10000, 'x');
  // The first call yields 3000 bytes, the second pauses, and the third can deliver the 7000 that
  // are left, because 8192 exceeds them.
  body.pieces = {3000, 0, 8192};
  p.set_context(&body);
  p.set_content_body_get_tx_data<&BodySource::supply>();
  // The content type is chosen by number: 13 gives application/json here, as 1 gives text/plain
  // and 2 text/html in other tests. The last argument is the body length.
  ASSERT_EQ(p.start_http_POST("h", "/form", 13, 10000), 1);
  EXPECT_EQ(p.tx_body_remaining, 7000);  // the source paused after 3000 bytes
  std::string out = vtest::drain(p, 1000);
  std::string head = "POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: application/json; charset=utf-8\r\n"
                     "Content-Length: 10000\r\nAccept-Encoding: identity\r\n\r\n";
  EXPECT_EQ(out, head + body.body);
  EXPECT_EQ(p.tx_body_remaining, 0);
  // The first request is limited to 8192 although 10000 bytes are owed; after 3000 arrive, the
  // processor asks for exactly 7000, and asks again for the same amount after the pause. Asking
  // for more could let a source overrun the announced length.
  EXPECT_EQ((std::vector<int>{8192, 7000, 7000}), body.asked);
}

TEST(ProcessorSend, ChunkedPostToAnHttp11Peer) {
  zarn_http_data_processor<BodySource> p;
  BodySource body;
  body.body = "hello world, this is chunked";
  // Each answer of the source becomes one chunk: 5 bytes for "hello", then the other 23 of the 28,
  // written in hex as 17. The -1 at the end of the text produces the closing "0" chunk.
  body.pieces = {5, 23};
  p.set_context(&body);
  p.set_content_body_get_tx_data<&BodySource::supply>();
  p.allow_chunked_output = 1;
  p.version = 11;  // as after a response from an HTTP/1.1 peer
  // A length of -1 means that the size is not known in advance, so the head has Transfer-Encoding
  // in place of Content-Length.
  ASSERT_EQ(p.start_http_POST("h", "/", 1, -1), 1);
  EXPECT_EQ(vtest::drain(p),
            "POST / HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Transfer-Encoding: chunked\r\nAccept-Encoding: identity\r\n\r\n"
            "5\r\nhello\r\n17\r\n world, this is chunked\r\n0\r\n\r\n");
  EXPECT_EQ(p.tx_body_remaining, 0);
}

TEST(ProcessorSend, BodyFailures) {
  // One capture spans all three blocks, so each search has to name a message that only its own
  // block can cause.
  vtest::LogCapture log;
  {
    zarn_http_data_processor<BodySource> p;
    BodySource body;
    body.body = "short";
    p.set_context(&body);
    p.set_content_body_get_tx_data<&BodySource::supply>();
    // The source gives 5 of the 10 promised bytes and then answers -1. With a counted body that is
    // a failure, since the peer would wait for the missing bytes.
    EXPECT_EQ(p.start_http_POST("h", "/", 1, 10), 0);  // the body ends 5 bytes early
    unsigned char out[64];
    // The failure lasts: pulling data afterwards reports -1 instead of handing out the queued part
    // as if the message were whole.
    EXPECT_EQ(p.get_tx_data_block(out, sizeof out), -1);
    // A new message is refused while the body is owed.
    EXPECT_EQ(p.start_http_GET("h", "/"), 0);
    EXPECT_NE(log.text().find("Error in zarn_http_data_processor_oline, attempt to 'start_http_GET' "
                              "without completing previous message.\n"),
              std::string::npos);
  }
  {
    zarn_http_data_processor<BodySource> p;
    BodySource body;
    body.body = "abc";
    // For a body of unknown length -1 is the normal end, so another negative value is needed to
    // show that a failing source makes the start call return 0.
    body.end_result = -7;
    p.set_context(&body);
    p.set_content_body_get_tx_data<&BodySource::supply>();
    EXPECT_EQ(p.start_http_POST("h", "/", 1, -1), 0);
  }
  {
    // Four bytes are promised but no source is installed, so the body cannot be filled and the
    // start call fails with a report.
    zarn_http_data_processor_oline p;
    EXPECT_EQ(p.start_http_POST("h", "/", 1, 4), 0);
    EXPECT_NE(log.text().find("Error in zarn_http_data_processor_oline::fill_content_body(), tx callback "
                              "function was NULL.\n"),
              std::string::npos);
  }
}

TEST(ProcessorSend, ResponsesAndTheirConnectionClose) {
  // A HEAD request gets the head with the full length but no body.
  zarn_http_data_processor<BodySource> p;
  BodySource body;
  body.body = "0123456789";
  p.set_context(&body);
  p.set_content_body_get_tx_data<&BodySource::supply>();
  p.set_message_received<&BodySource::accept>();
  p.set_content_body_received<&BodySource::accept>();
  // The request has to be fed first: the processor remembers that it was a HEAD and leaves out the
  // body when send_response runs.
  ASSERT_EQ(feed(p, "HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n"), 1);
  ASSERT_EQ(p.send_response(200, 2, 10, "OK"), 1);
  EXPECT_EQ(vtest::drain(p),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 10\r\n\r\n");
  // The source must not even be asked, because bytes taken from it could not be sent.
  EXPECT_EQ(body.calls, 0u);
  // A length above 2^32 is announced whole.
  ASSERT_EQ(feed(p, "HEAD /big HTTP/1.1\r\nHost: h\r\n\r\n"), 1);
  // Cut to 32 bits, 5000000000 would be announced as 705032704, so the length has to stay 64 bits
  // wide all the way to the printed head.
  ASSERT_EQ(p.send_response(200, 14, 5000000000LL, "OK"), 1);
  EXPECT_EQ(vtest::drain(p),
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream; charset=utf-8\r\n"
            "Content-Length: 5000000000\r\n\r\n");

  // A body without length to an HTTP/1.0 peer: "Connection: close", and the
  // close runs once the owner ended the body and everything is out.
  zarn_http_data_processor<BodySource> q;
  BodySource stream;
  stream.body = "streamed";
  // "streamed" leaves the source as "str", a pause, "eam", a pause and "ed"; the next call answers
  // -1.
  stream.pieces = {3, 0, 3, 0, 8192};
  q.set_content_body_get_tx_data<&BodySource::supply>();
  q.set_connection_close<&BodySource::on_close>();
  q.set_message_received<&BodySource::accept>();
  q.set_content_body_received<&BodySource::accept>();
  q.set_context(&stream);
  // The request line tells the processor that the peer speaks HTTP/1.0, which does not know
  // chunked bodies, so only closing the connection can mark the end of the body.
  ASSERT_EQ(feed(q, "GET / HTTP/1.0\r\n\r\n"), 1);
  ASSERT_EQ(q.send_response(200, 14, -1, "OK"), 1);
  std::string out;
  unsigned char buf[64];
  // A fixed number of pulls is used because a pull may return nothing during a pause while the
  // body is still going; a loop that stopped at the first empty result could miss the rest and the
  // close.
  for (int i = 0; i < 20; i++) {
    int n = q.get_tx_data_block(buf, sizeof buf);
    if (n > 0) out.append(reinterpret_cast<char*>(buf), n);
  }
  EXPECT_EQ(stream.closes, 1);
  // A close during one of the pauses would look to the peer like a complete but shorter body, so
  // the moment of the close matters as much as its count.
  EXPECT_EQ(stream.closed_while_owed, 0);
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream; charset=utf-8\r\n"
            "Connection: close\r\n\r\nstreamed");
  // The pending close is cleared once it has run, so it cannot fire a second time.
  EXPECT_EQ(q.close_after_send, 0);
  EXPECT_EQ(q.tx_body_remaining, 0);
}

// RFC 9110 section 8.6: no length field in a 1xx or 204 answer; a 1xx never
// closes the connection (the final answer follows). A head that does not
// fit is refused, never cut and sent.
TEST(ProcessorSend, InterimAnd204AnswersAndOverlongHeads) {
  vtest::LogCapture log;
  zarn_http_data_processor<BodySource> p;
  BodySource body;
  body.body = "never sent";
  p.set_context(&body);
  p.set_content_body_get_tx_data<&BodySource::supply>();
  p.set_message_received<&BodySource::accept>();
  p.set_content_body_received<&BodySource::accept>();
  // This request has a body, so a handler for its data is installed as well; the requests in the
  // test above had none.
  p.set_content_data_received<&BodySource::take>();
  p.set_connection_close<&BodySource::on_close>();
  // Only the head is fed. With the 3 body bytes still to come, the processor queues the 100 answer
  // by itself, without a call from the test.
  ASSERT_EQ(feed(p, "POST /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 3\r\n\r\n"), 1);
  EXPECT_EQ(vtest::drain(p), "HTTP/1.1 100 continue\r\n\r\n");
  // The request asked for a close, but acting on it after the interim answer would cut off the
  // body and the final answer.
  EXPECT_EQ(body.closes, 0);
  // These 3 bytes complete the request, so the final answer can now be sent.
  ASSERT_EQ(feed(p, "abc"), 1);
  // A length of 10 is passed on purpose: a 204 has no body, so neither the length field nor the
  // bytes may appear, and the source is not called.
  ASSERT_EQ(p.send_response(204, 1, 10, "No Content"), 1);
  EXPECT_EQ(vtest::drain(p),
            "HTTP/1.1 204 No Content\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(body.calls, 0u);
  // The close the client asked for runs now, exactly once, after the final answer has been
  // drained.
  EXPECT_EQ(body.closes, 1);

  zarn_http_data_processor_oline q;
  // The path alone is 6001 characters, already above the limit of 5998 for the whole head,
  // whatever fields are added.
  std::string long_path = "/" + std::string(6000, 'a');
  EXPECT_EQ(q.start_http_HEAD("h", long_path.c_str()), 0);
  EXPECT_EQ(q.client_mode, 0);
  // The same text used as the Location target shows that responses obey the limit too.
  EXPECT_EQ(q.send_response_301_moved_permanently(long_path.c_str()), 0);
  EXPECT_EQ(vtest::drain(q), "");
  EXPECT_NE(log.text().find("Error in zarn_http_data_processor_oline::start_http_HEAD(), message head longer "
                            "than 5998 characters; message refused.\n"),
            std::string::npos);
  EXPECT_NE(log.text().find("send_response_301(), message head longer"), std::string::npos);
}

TEST(ProcessorSend, FixedResponses) {
  struct {
    // A plain function pointer is enough because the lambdas capture nothing; this lets calls with
    // different parameters share one table.
    int (*send)(zarn_http_data_processor_oline&);
    const char* bytes;
  } rows[] = {
      {[](zarn_http_data_processor_oline& p) { return p.send_response_400_bad_request(nullptr); },
       "HTTP/1.1 400 Bad request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {[](zarn_http_data_processor_oline& p) { return p.send_response_400_bad_request("No"); },
       "HTTP/1.1 400 No\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {[](zarn_http_data_processor_oline& p) { return p.send_response_100_continue(); },
       "HTTP/1.1 100 continue\r\n\r\n"},
      {[](zarn_http_data_processor_oline& p) { return p.send_response_301_moved_permanently("/new"); },
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /new\r\nContent-Length: 0\r\n\r\n"},
      {[](zarn_http_data_processor_oline& p) { return p.send_response_413_content_too_large(""); },
       "HTTP/1.1 413 Content Body Too Large\r\nContent-Length: 0\r\n\r\n"},
      {[](zarn_http_data_processor_oline& p) { return p.send_response_415_bad_content_type(nullptr); },
       "HTTP/1.1 415 Content Body in Unsupported Format\r\nContent-Length: 0\r\n\r\n"},
      {[](zarn_http_data_processor_oline& p) { return p.send_response_501_unimplemented(); },
       "HTTP/1.1 501 Unimplemented\r\nContent-Length: 0\r\n\r\n"},
  };
  // Each row gets a new processor that has received no request, so these answers do not depend on
  // one. A null or empty reason falls back to the built-in text, and among these rows only the 400
  // answers announce a close.
  for (const auto& row : rows) {
    zarn_http_data_processor_oline p;
    ASSERT_EQ(row.send(p), 1);
    EXPECT_EQ(vtest::drain(p), row.bytes);
  }
}

TEST(ProcessorSend, LineBreaksCannotForgeHeaderLines) {
  vtest::LogCapture log;
  zarn_http_data_processor_oline p;
  // A line break in the host would end the Host line and turn the rest into a header field of its
  // own.
  EXPECT_EQ(p.start_http_GET("h\r\nX-Evil: 1", "/"), 0);
  EXPECT_EQ(p.start_http_HEAD("h", "/a\r\nX-Evil: 1"), 0);
  EXPECT_EQ(p.send_response(200, 1, 0, "OK\r\nX-Evil: 1"), 0);
  // A bare LF is refused like CR LF, since many receivers accept it as a line end.
  EXPECT_EQ(p.send_response_301_moved_permanently("/x\nX-Evil: 1"), 0);
  EXPECT_EQ(vtest::drain(p), "");
  EXPECT_EQ(p.client_mode, 0);
  EXPECT_NE(log.text().find("Error in zarn_http_data_processor_oline::start_http_GET(), host holds a line "
                            "break; message refused.\n"),
            std::string::npos);
  // GET escapes the path instead.
  ASSERT_EQ(p.start_http_GET("h", "/a\r\nb"), 1);
  std::string out = vtest::drain(p);
  EXPECT_EQ(out.substr(0, out.find("\r\n")), "GET /a%0d%0ab HTTP/1.1");
}

TEST(ProcessorCookies, OutgoingCookiesAreAnnounced) {
  zarn_http_data_processor_oline p;
  EXPECT_EQ(p.set_cookie_prefix("zq_"), 1);
  // The arguments after the value are the domain, the Max-Age in seconds and the Secure flag. The
  // key is given without the prefix, which is added only when the line is printed.
  p.create_outgoing_cookie("sid", "abc", "", 300, 1);
  p.create_outgoing_cookie("lang", "en", "example.test", 60, 0);
  p.create_outgoing_cookie("SID", "def", "d", 30, 1);  // same key: updates the first record
  // Keys match without regard to case. The update replaces the value, domain and age, but the
  // first spelling "sid" is what gets printed.
  EXPECT_STREQ(p.get_outgoing_cookie_value("sid"), "def");
  EXPECT_EQ(p.get_outgoing_cookie_value("none"), nullptr);
  // The record is not dropped: it is sent with an empty value and Max-Age=0, which tells the
  // receiver to delete its copy. The domain has to match the one the cookie was created with.
  p.destroy_outgoing_cookie("lang", "example.test");
  // The cookies stay pending through this answer, as the GET that follows still announces both.
  ASSERT_EQ(p.send_response_501_unimplemented(), 1);  // fixed responses carry no cookies
  EXPECT_EQ(vtest::drain(p).find("Set-Cookie"), std::string::npos);
  ASSERT_EQ(p.start_http_GET("h", "/"), 1);
  EXPECT_EQ(vtest::drain(p),
            "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n"
            "Set-Cookie: zq_lang=; Domain=example.test; Path=/; Max-Age=0; HttpOnly\r\n"
            "Set-Cookie: zq_sid=def; Domain=d; Path=/; Max-Age=30; HttpOnly; Secure\r\n\r\n");

  Buffer head;
  zarn_http_data_processor_oline q;
  q.set_cookie_prefix("zq_");
  q.create_outgoing_cookie("sid", "abc", "", 300, 1);
  // Printing straight into a buffer shows the lines without a message around them; an empty domain
  // is still written, as "Domain=;".
  q.print_outgoing_cookies(head);
  EXPECT_STREQ(head.text(), "Set-Cookie: zq_sid=abc; Domain=; Path=/; Max-Age=300; HttpOnly; Secure\r\n");
}

TEST(ProcessorCookies, ReceivedCookieFields) {
  zarn_http_data_processor_oline p;
  // The result is the number of cookies taken from this text. No space is needed after the
  // semicolon.
  EXPECT_EQ(p.extract_received_cookies("a=1;b=2"), 2);
  EXPECT_STREQ(p.get_received_cookie_value("a"), "1");
  EXPECT_STREQ(p.get_received_cookie_value("B"), "2");
  // A name without an equals sign is kept with an empty value, which differs from the null pointer
  // returned for an unknown name.
  EXPECT_EQ(p.extract_received_cookies("solo"), 1);
  EXPECT_STREQ(p.get_received_cookie_value("solo"), "");
  // Only the first equals sign separates name and value, so "x=y" stays whole. Empty and blank
  // parts are skipped and not counted, and "a" replaces the value 1 from the first call.
  EXPECT_EQ(p.extract_received_cookies("t=x=y; ;; a=9"), 2);
  EXPECT_STREQ(p.get_received_cookie_value("t"), "x=y");
  EXPECT_STREQ(p.get_received_cookie_value("a"), "9");
  EXPECT_EQ(p.extract_received_cookies(nullptr), 0);
  p.destroy_received_cookie("a");
  EXPECT_EQ(p.get_received_cookie_value("a"), nullptr);
  // Destroying a key that does not exist must simply do nothing.
  p.destroy_received_cookie("missing");

  zarn_http_data_processor_oline q;
  q.set_cookie_prefix("zq_");
  // With a prefix set, cookies without it are ignored and not counted, so the result is 2 of 3.
  // The prefix matches in either case and is removed from the stored key.
  EXPECT_EQ(q.extract_received_cookies("zq_sid=abc; other=1; ZQ_lang=en"), 2);
  EXPECT_STREQ(q.get_received_cookie_value("sid"), "abc");
  EXPECT_STREQ(q.get_received_cookie_value("lang"), "en");
  EXPECT_EQ(q.get_received_cookie_value("other"), nullptr);

  // Through a request's Cookie field in the server role.
  zarn_http_data_processor<vtest::Recorder> s;
  vtest::Recorder r;
  r.install(s);
  ASSERT_EQ(feed(s, "GET / HTTP/1.1\r\nHost: h\r\nCookie: k=v\r\n\r\n"), 1);
  EXPECT_STREQ(s.get_received_cookie_value("k"), "v");
}

TEST(ProcessorCookies, AtMost50PerMessage) {
  vtest::LogCapture log;
  zarn_http_data_processor<vtest::Recorder> s;
  vtest::Recorder r;
  r.install(s);
  std::string cookies;
  for (int i = 0; i < 60; i++) cookies += "c" + std::to_string(i) + "=v; ";
  // The 60 cookies c0 to c59 come in one field and "late" in a second. The limit counts across
  // both, so c0 to c49 fill it and "late" is ignored too.
  ASSERT_EQ(feed(s, "GET / HTTP/1.1\r\nHost: h\r\nCookie: " + cookies + "\r\nCookie: late=1\r\n\r\n"), 1);
  EXPECT_STREQ(s.get_received_cookie_value("c49"), "v");
  EXPECT_EQ(s.get_received_cookie_value("c50"), nullptr);
  EXPECT_EQ(s.get_received_cookie_value("late"), nullptr);
  std::string warning = "Warning in zarn_http_data_processor_oline::extract_received_cookies(), more than 50 "
                        "cookies in one message; the rest are ignored.\n";
  EXPECT_NE(log.text().find(warning), std::string::npos);
  // Equal first and last positions mean a single occurrence, although both Cookie fields went over
  // the limit.
  EXPECT_EQ(log.text().find(warning), log.text().rfind(warning));  // once
  // The next message counts again.
  ASSERT_EQ(feed(s, "GET / HTTP/1.1\r\nHost: h\r\nCookie: late=1\r\n\r\n"), 1);
  EXPECT_STREQ(s.get_received_cookie_value("late"), "1");
}

TEST(ProcessorCookies, OverLongTexts) {
  vtest::LogCapture log;
  zarn_http_cookie c;
  EXPECT_EQ(c.set_key(std::string(63, 'k').c_str()), 1);
  // 63 characters is the longest key. A longer one is refused whole, and the previous key stays in
  // place, as the next check shows.
  EXPECT_EQ(c.set_key(std::string(64, 'x').c_str()), 0);
  EXPECT_EQ(std::string(c.key), std::string(63, 'k'));
  EXPECT_EQ(c.set_value(std::string(256, 'v').c_str()), 0);
  EXPECT_EQ(c.set_domain(nullptr), 1);
  EXPECT_NE(log.text().find("Error in zarn_http_cookie::set_key() - incoming string '" + std::string(64, 'x') +
                            "' too long.\n"),
            std::string::npos);

  zarn_http_data_processor_oline p;
  // Like a key, a prefix that is too long is refused and not cut, so it stays empty.
  EXPECT_EQ(p.set_cookie_prefix(std::string(32, 'p').c_str()), 0);
  EXPECT_STREQ(p.cookie_prefix, "");
  std::string user(64, 'u');
  std::string password(70, 's');
  // Credentials behave differently from keys: the user name is cut to 63 characters and stored,
  // the password is stored as well, and only the result 0 and the log tell of the problem.
  EXPECT_EQ(p.set_basic_authenticaion_credentials(user.c_str(), "pw"), 0);
  EXPECT_EQ(std::string(p.auth_user), std::string(63, 'u'));
  EXPECT_STREQ(p.auth_password, "pw");
  // A null user name clears the one stored before; the 0 comes from the password of 70 characters.
  EXPECT_EQ(p.set_basic_authenticaion_credentials(nullptr, password.c_str()), 0);
  EXPECT_STREQ(p.auth_user, "");
  std::string text = log.text();
  EXPECT_NE(text.find("set_basic_authenticaion_credentials() - incoming string '" + user + "' too long.\n"),
            std::string::npos);
  EXPECT_NE(text.find("set_basic_authenticaion_credentials() - incoming password too long.\n"),
            std::string::npos);
  EXPECT_EQ(text.find(password), std::string::npos);  // the password is never logged
  // An earlier failure leaves nothing behind that would block a later valid pair.
  EXPECT_EQ(p.set_basic_authenticaion_credentials("user", "pass"), 1);
}

}  // namespace
