// The HTTP downloader against real peers on this machine's loopback
// addresses 127.0.0.20-39: nginx (counted bodies, 404, empty files),
// Python's http.server (HTTP/1.0), and a scripted server of our own for what
// real servers rarely send (chunked bodies with extensions and trailers,
// odd line ends, a header split at every byte, cut-off and close-delimited
// bodies, a server that sends nothing).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/http_downloader.h"
#include "tests/common/log_capture.h"
#include "tests/common/test_servers.h"

using vtest::ScriptStep;

namespace {

// Checks the downloader by its return value, by the file or callback data it leaves, by its
// progress reports and by its log text. The helpers download_file and download_data build a fresh
// downloader for each call, so no setting carries over from one download to the next, and hand it
// a Progress as the context of its static callbacks. Peers are started before the download that
// needs them, and a LogCapture is opened before the first download whose messages a test reads.
// The scripted cases run from a table, one server, output directory and log per row.
struct Progress {
  std::vector<std::pair<int64_t, int64_t>> reports;
  std::string data;
  // -1 never refuses. The limit is tested only after the block is stored, so with 1 the whole
  // first block lands in data before the callback says no.
  int refuse_after = -1;  // data callback returns 0 once this many bytes arrived

  static void on_progress(void* context, int64_t received, int64_t total) {
    static_cast<Progress*>(context)->reports.push_back({received, total});
  }
  static int on_data(void* context, const unsigned char* d, int n) {
    Progress* p = static_cast<Progress*>(context);
    p->data.append(reinterpret_cast<const char*>(d), n);
    // 1 asks for more data and 0 aborts the download. The sign test comes first because with -1
    // the size comparison would hold at once and refuse everything.
    return p->refuse_after >= 0 && static_cast<int>(p->data.size()) >= p->refuse_after ? 0 : 1;
  }
};

// Repeatable pseudo-random bytes: the same n gives the same string, and a shorter one is a prefix
// of a longer one. A lost, repeated or swapped block therefore shows up in a comparison, which a
// constant fill would hide.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  unsigned x = 12345;
  for (size_t i = 0; i < n; i++) {
    // Unsigned arithmetic wraps modulo 2^32, which is defined behaviour. The first step gives
    // 0xD3DC167E, and bits 16 to 23 make the first byte 0xDC. The low bits are not used, as they
    // repeat after short periods in this kind of generator.
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

// Downloads path from address:port in file mode into destination; a
// stall_limit_ms below the default also makes the low-speed window 3 s.
int download_file(const std::string& address, int port, const std::string& path,
                  const std::string& destination, Progress* progress = nullptr, int stall_limit_ms = 30000) {
  zarn_http_downloader d;
  d.stall_limit_ms = stall_limit_ms;
  // Keeps the slow-server case short. The default limit of 30000 leaves the downloader's own
  // low-speed window as it is.
  if (stall_limit_ms < 30000) d.low_speed.time_ms = 3000;
  if (progress) {
    d.progress_callback = &Progress::on_progress;
    d.user_data = progress;
  }
  // -1 tells a refused set_connection from a failed download, which gives 0. A port where nobody
  // listens still passes here and fails in download().
  if (!d.set_connection(address.c_str(), port, 0)) return -1;
  return d.download(address.c_str(), path.c_str(), destination.c_str());
}

// Data mode: download() is called without a destination, and the body goes to on_data. progress
// must not be null, since both callbacks dereference it, and it must outlive the call.
int download_data(const std::string& address, int port, const std::string& path, Progress* progress) {
  zarn_http_downloader d;
  d.data_callback = &Progress::on_data;
  d.progress_callback = &Progress::on_progress;
  d.user_data = progress;
  if (!d.set_connection(address.c_str(), port, 0)) return -1;
  return d.download(address.c_str(), path.c_str());
}

// The scripted server's answer to one request, then a close.
vtest::ScriptedServer* scripted(const std::string& address, std::vector<ScriptStep> steps) {
  // The request is read before any answer goes out, so that a script which closes at once does so
  // after a request was received, and requests() has something to show. steps is a by-value copy,
  // so the caller's list stays unchanged.
  steps.insert(steps.begin(), ScriptStep::read_request());
  // Port 0 lets the server pick a port, which callers get from port(). The caller owns the
  // returned object.
  return new vtest::ScriptedServer(address, 0, std::move(steps));
}

TEST(Downloader, NginxCountedBodiesEmptyFilesAnd404) {
  vtest::TempDir root("vandrel-www");
  vtest::TempDir out("vandrel-out");
  // 3145745 bytes: far more than one read can be expected to bring, and the extra 17 keep the size
  // off a round block boundary.
  std::string big = pattern(3 * 1024 * 1024 + 17);
  ASSERT_TRUE(vtest::write_file(root.file("downloads/big.bin"), big));
  ASSERT_TRUE(vtest::write_file(root.file("empty.bin"), ""));
  const std::string address = "127.0.0.20";
  int port = vtest::free_port(address);
  vtest::NginxServer nginx(address, port, root.path());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  vtest::LogCapture log;

  // A counted body, with progress reports.
  Progress progress;
  EXPECT_EQ(download_file(address, port, "/downloads/big.bin", out.file("big.bin"), &progress), 1);
  bool ok = false;
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(vtest::read_file(out.file("big.bin"), &ok) == big && ok);
  // An assertion that ends the test, because front() and back() on an empty vector are undefined.
  ASSERT_GE(progress.reports.size(), 2u);
  EXPECT_EQ(progress.reports.front(), std::make_pair(int64_t{0}, static_cast<int64_t>(big.size())));
  EXPECT_EQ(progress.reports.back(), std::make_pair(static_cast<int64_t>(big.size()), static_cast<int64_t>(big.size())));
  // The received count must grow strictly, so a report that repeats the previous count fails too.
  for (size_t i = 1; i < progress.reports.size(); i++)
    EXPECT_LT(progress.reports[i - 1].first, progress.reports[i].first);

  // Content-Length 0 creates an empty file.
  EXPECT_EQ(download_file(address, port, "/empty.bin", out.file("empty.bin")), 1);
  EXPECT_TRUE(vtest::file_exists(out.file("empty.bin")));
  EXPECT_EQ(vtest::read_file(out.file("empty.bin")), "");

  // 404 creates no file and leaves an existing one untouched.
  EXPECT_EQ(download_file(address, port, "/missing.bin", out.file("missing.bin")), 0);
  EXPECT_FALSE(vtest::file_exists(out.file("missing.bin")));
  // An existing destination shows whether the file is opened before the status is known: opening
  // it early for writing would already have emptied it.
  ASSERT_TRUE(vtest::write_file(out.file("keep.bin"), "old contents"));
  EXPECT_EQ(download_file(address, port, "/missing.bin", out.file("keep.bin")), 0);
  EXPECT_EQ(vtest::read_file(out.file("keep.bin")), "old contents");
  std::string text = log.text();
  // The message carries the destination path, so this match can only come from the keep.bin
  // download, not from the missing.bin one before it.
  EXPECT_NE(text.find("Warning in zarn_http_downloader::callback_message_received(), download failed for file '" +
                      out.file("keep.bin") + "'.  Aborting download.\n"),
            std::string::npos);
  EXPECT_NE(text.find("Error in zarn_http_downloader::download(), http data fetch failed.\n"), std::string::npos);

  // Data mode, and a path that needs escaping.
  ASSERT_TRUE(vtest::write_file(root.file("a b/\xc3\xbc.txt"), "escaped"));
  // The path is passed raw, with a blank and a two-byte UTF-8 letter. The body arrives only if the
  // downloader's escaping decodes to the same file name on the server.
  Progress data;
  EXPECT_EQ(download_data(address, port, "/a b/\xc3\xbc.txt", &data), 1);
  EXPECT_EQ(data.data, "escaped");
  Progress refused;
  // Any first block with at least one byte reaches the limit, so the large download is aborted
  // early and must return 0.
  refused.refuse_after = 1;
  EXPECT_EQ(download_data(address, port, "/downloads/big.bin", &refused), 0);
  Progress not_found;
  EXPECT_EQ(download_data(address, port, "/missing.bin", &not_found), 0);
  // The log is read again because text is a copy taken before the data mode downloads.
  EXPECT_NE(log.text().find("download failed in callback mode.\n"), std::string::npos);
}

TEST(Downloader, PythonHttp10Server) {
  vtest::TempDir root("vandrel-www");
  vtest::TempDir out("vandrel-out");
  std::string body = pattern(200000);
  ASSERT_TRUE(vtest::write_file(root.file("file.bin"), body));
  const std::string address = "127.0.0.21";
  int port = vtest::free_port(address);
  // The downloader asks with HTTP/1.1 and must accept the HTTP/1.0 answer.
  vtest::PythonHttpServer server(address, port, root.path());
  ASSERT_TRUE(server.running());
  vtest::LogCapture log;
  EXPECT_EQ(download_file(address, port, "/file.bin", out.file("file.bin")), 1);
  EXPECT_EQ(vtest::read_file(out.file("file.bin")), body);
}

// One row of the table: what the server does after reading the request, and what must be left
// behind. For file, "" and null differ: "" demands an existing empty file.
struct ScriptCase {
  const char* name;
  std::vector<ScriptStep> steps;
  int result;
  const char* file;  // expected file contents; null: no file afterwards
  const char* message;  // expected in the log when not null
};

TEST(Downloader, ScriptedResponses) {
  // Announces 10 bytes. Rows append all 10 for a complete body, or 5 or 3 to cut it off or stall
  // it.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  // A row ending in hold() keeps the connection open, so success there proves that the end of the
  // body was found from the header or chunks, not from a close. In the first row, chunks of 4 and
  // 3 bytes give the seven of "abcdefg". In the trickle row a byte every 500 ms never reaches the
  // 2 second stall limit, but brings only about 6 bytes in 3 seconds, far below 3 * 1024 = 3072.
  // The reset row waits 300 ms so that the partial body can be read before the reset discards it.
  std::vector<ScriptCase> cases = {
      {"chunked with extensions and trailers",
       {ScriptStep::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\nabcd\r\n"),
        ScriptStep::delay(50), ScriptStep::send("3\r\nefg\r\n0\r\nX-Sum: 1\r\n\r\n"), ScriptStep::hold()},
       1, "abcdefg", nullptr},
      {"LF-only line ends", {ScriptStep::send("HTTP/1.1 200 OK\nContent-Length: 3\n\nxyz"), ScriptStep::hold()},
       1, "xyz", nullptr},
      {"LF-only head without a body completes at once",
       {ScriptStep::send("HTTP/1.1 200 OK\nContent-Length: 0\n\n"), ScriptStep::hold()}, 1, "", nullptr},
      {"LFCR line ends: a bare CR", {ScriptStep::send("HTTP/1.1 200 OK\n\rContent-Length: 3\n\r\n\rxyz"),
                                     ScriptStep::hold()},
       0, nullptr, "http data fetch failed.\n"},
      {"103 Early Hints then 200",
       {ScriptStep::send("HTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n"), ScriptStep::delay(50),
        ScriptStep::send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"), ScriptStep::hold()},
       1, "abc", nullptr},
      {"101 without an upgrade asked for",
       {ScriptStep::send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nabc"), ScriptStep::hold()}, 0,
       nullptr, "download failed for file"},
      {"Transfer-Encoding:chunked without a blank",
       {ScriptStep::send("HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
        ScriptStep::hold()},
       1, "abc", nullptr},
      {"Content-Length and chunked: chunked wins",
       {ScriptStep::send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "5\r\nabcde\r\n0\r\n\r\n"),
        ScriptStep::hold()},
       1, "abcde", nullptr},
      {"conflicting lengths",
       {ScriptStep::send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde"),
        ScriptStep::hold()},
       0, nullptr, "got bad content length, line: Content-Length: 5\n"},
      {"chunk size 0x5",
       {ScriptStep::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x5\r\nabcde\r\n0\r\n\r\n"),
        ScriptStep::hold()},
       0, nullptr, "bad chunk size line: 0x5\n"},
      {"empty reason phrase",
       {ScriptStep::send("HTTP/1.1 200 \r\nContent-Length: 2\r\n\r\nok"), ScriptStep::hold()}, 1, "ok", nullptr},
      {"a coding other than chunked is refused",
       {ScriptStep::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nzz\r\n0\r\n\r\n"),
        ScriptStep::hold()},
       0, nullptr,
       "Warning in zarn_http_downloader::callback_message_received(), unsupported transfer coding 'gzip  "
       "chunked'.  Aborting download.\n"},
      {"header sent byte by byte",
       {ScriptStep::send_bytewise(head, 1), ScriptStep::send("0123456789"), ScriptStep::hold()}, 1, "0123456789",
       nullptr},
      {"close-delimited body",
       {ScriptStep::send("HTTP/1.0 200 OK\r\n\r\nuntil"), ScriptStep::delay(50), ScriptStep::send(" close"),
        ScriptStep::close()},
       1, "until close", nullptr},
      {"close-delimited empty body", {ScriptStep::send("HTTP/1.0 200 OK\r\n\r\n"), ScriptStep::close()}, 1, "",
       nullptr},
      {"counted body cut off by an orderly close",
       {ScriptStep::send(head + "01234"), ScriptStep::close()}, 0, nullptr,
       "Error in zarn_http_downloader::download(), connection closed before the response was complete.  "
       "Deleting file.\n"},
      {"counted body cut off by a reset",
       {ScriptStep::send(head + "01234"), ScriptStep::delay(300), ScriptStep::reset()}, 0, nullptr,
       "Error in zarn_http_downloader::download(), blocking read failed, unknown file state.  Deleting file.\n"},
      {"chunked body cut off", {ScriptStep::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"),
                                ScriptStep::close()},
       0, nullptr, "connection closed before the response was complete.  Deleting file.\n"},
      {"closed before any answer", {ScriptStep::close()}, 0, nullptr,
       "Error in zarn_http_downloader::download(), connection closed before the response was complete.\n"},
      {"redirect", {ScriptStep::send("HTTP/1.1 301 Moved\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n"),
                    ScriptStep::hold()},
       0, nullptr, "download failed for file"},
      {"malformed chunk deletes the partial file",
       {ScriptStep::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\nzz\r\n"),
        ScriptStep::hold()},
       0, nullptr, "http data fetch failed.\n"},
      {"server that sends nothing", {ScriptStep::hold()}, 0, nullptr,
       "Error in zarn_http_downloader::download(), no data received for 2 seconds, not all bytes read.\n"},
      {"server that stalls mid-body", {ScriptStep::send(head + "012"), ScriptStep::hold()}, 0, nullptr,
       "no data received for 2 seconds, unknown file state.  Deleting file.\n"},
      {"server that trickles one byte every half second",
       {ScriptStep::send_bytewise(head + "0123456789", 500), ScriptStep::hold()}, 0, nullptr,
       "Error in zarn_http_downloader::download(), fewer than 3072 bytes received in 3 seconds, below 1024 "
       "bytes per second"},
  };
  const std::string address = "127.0.0.22";
  for (ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Directory and log are new for each row, so a file or message left by an earlier row cannot
    // satisfy this one.
    vtest::TempDir out("vandrel-out");
    vtest::LogCapture log;
    std::unique_ptr<vtest::ScriptedServer> server(scripted(address, c.steps));
    ASSERT_TRUE(server->running());
    // The 2000 ms limit is what the "2 seconds" messages in the table report, and being below the
    // default it also selects the 3 second window.
    EXPECT_EQ(download_file(address, server->port(), "/f", out.file("f.bin"), nullptr, 2000), c.result);
    // Stopped before its records are read, so that requests() no longer changes.
    server->stop();
    bool exists = vtest::file_exists(out.file("f.bin"));
    if (c.file) {
      EXPECT_TRUE(exists);
      EXPECT_EQ(vtest::read_file(out.file("f.bin")), c.file);
    } else {
      EXPECT_FALSE(exists);
    }
    if (c.message) {
      EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
    }
    // Exactly one request, also after a failure: the downloader must not retry. It also guards the
    // [0] below.
    ASSERT_EQ(server->requests().size(), 1u);
    // The whole request is compared, so an added, missing or reordered header fails every row.
    EXPECT_EQ(server->requests()[0],
              "GET /f HTTP/1.1\r\nHost: " + address +
                  "\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n");
  }
}

TEST(Downloader, CloseDelimitedBodyReportsTotalMinusOne) {
  const std::string address = "127.0.0.23";
  vtest::LogCapture log;
  // Neither a length nor chunked coding is sent, so only the close ends the body and the total
  // stays unknown.
  std::unique_ptr<vtest::ScriptedServer> server(scripted(
      address, {ScriptStep::send("HTTP/1.1 200 OK\r\n\r\nfirst"), ScriptStep::delay(50),
                ScriptStep::send(" second"), ScriptStep::close()}));
  Progress progress;
  EXPECT_EQ(download_data(address, server->port(), "/list.gz", &progress), 1);
  EXPECT_EQ(progress.data, "first second");
  ASSERT_GE(progress.reports.size(), 2u);
  EXPECT_EQ(progress.reports.front(), std::make_pair(int64_t{0}, int64_t{-1}));
  // "first" and " second" are 5 + 7 = 12 bytes. The total remains -1 even at the end, when the
  // size is known.
  EXPECT_EQ(progress.reports.back(), std::make_pair(int64_t{12}, int64_t{-1}));
  for (const auto& r : progress.reports) EXPECT_EQ(r.second, -1);
}

TEST(Downloader, RefusalsAndConnectFailures) {
  vtest::LogCapture log;
  vtest::TempDir out("vandrel-out");
  std::string dest = out.file("x.bin");
  {
    // One object takes all the bad calls in turn, so a refused call must leave it able to judge
    // the next one.
    zarn_http_downloader d;
    EXPECT_EQ(d.set_connection(nullptr, 80, 0), 0);
    EXPECT_EQ(d.download(nullptr, "/", dest.c_str()), 0);
    EXPECT_EQ(d.download("h", nullptr, dest.c_str()), 0);
    EXPECT_EQ(d.download("h", "/", nullptr), 0);
    // Has to run before data_callback is set, because its message is about both the file name and
    // the callback being null.
    EXPECT_EQ(d.download("h", "/"), 0);
    d.data_callback = &Progress::on_data;
    EXPECT_EQ(d.download("h", "/", dest.c_str()), 0);
  }
  std::string text = log.text();
  for (const char* m : {"Error in zarn_http_downloader::set_connection(), NULL host name.\n",
                        "Error in zarn_http_downloader::download(), NULL host.\n",
                        "Error in zarn_http_downloader::download(), NULL path.\n",
                        "Error in zarn_http_downloader::download(), NULL destination file name.\n",
                        "Error in zarn_http_downloader::download(), NULL destination file name and NULL "
                        "download data callback.\n",
                        "Error in zarn_http_downloader::download(), attempt to do file based download after "
                        "setting data callback.\n"})
    EXPECT_NE(text.find(m), std::string::npos) << m;

  // A host that does not resolve: no connection attempt at all, even though
  // something listens on every local address at that port.
  vtest::ScriptedServer anything("0.0.0.0", 0, {ScriptStep::read_request(), ScriptStep::close()});
  // Without a running listener the zero connection count below would prove nothing.
  ASSERT_TRUE(anything.running());
  // Cleared so that "connect failed." can only come from the next block.
  log.clear();
  {
    zarn_http_downloader d;
    // The .invalid top-level domain is reserved and never resolves. Unlike a closed port, this
    // already fails in set_connection.
    EXPECT_EQ(d.set_connection("no-such-host.invalid", anything.port(), 0), 0);
    // Called in spite of the failed set_connection: it must report the failure itself and not
    // connect to a leftover or zero address.
    EXPECT_EQ(d.download("no-such-host.invalid", "/", dest.c_str()), 0);
  }
  EXPECT_EQ(anything.connections(), 0);
  EXPECT_NE(log.text().find("Error in zarn_http_downloader::download(), connect failed.\n"), std::string::npos);

  // Nobody listens on the port.
  int port = vtest::free_port("127.0.0.24");
  log.clear();
  // 0 rather than -1: set_connection accepts the numeric address, and the refusal appears when
  // download() connects.
  EXPECT_EQ(download_file("127.0.0.24", port, "/", dest), 0);
  EXPECT_NE(log.text().find("connect failed.\n"), std::string::npos);
  // dest is shared by all the calls above, so this also shows that none of them created the file.
  EXPECT_FALSE(vtest::file_exists(dest));
}

}  // namespace
