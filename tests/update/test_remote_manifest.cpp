// The remote list fetch: inflate and line splitting replayed in every chunking,
// the limits on an untrusted body, and whole fetches from real servers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/test_servers.h"
#include "tests/update/update_test_util.h"
#include "update/remote_manifest.h"

namespace {

using utest::wrap;

// Both hashes are 20 hex digits long. Tests that work out line lengths use H1.size() rather than
// the number 20, so another length would not upset those sums.
const std::string H1 = "0123456789abcdef0123";
const std::string H2 = "abcdef0123456789abcd";

// Feeds body to a fresh inflater in the given chunks, then ends the body as
// fetch does. Returns the count, or -1 when the fetch would fail.
int replay(http_fetch_remote_manifest_data& f, const std::string& body,
           const std::vector<size_t>& cuts) {
  // The reset is what lets a test replay several bodies through one inflater. It has to clear
  // parsing state and old entries but leave the limits and the keep test alone, since callers set
  // those before calling replay.
  EXPECT_EQ(f.reset(), 1);
  size_t start = 0;
  int ok = 1;
  // The cuts are offsets in ascending order, and the body size closes the last chunk. For a
  // 30-byte body, cuts {10} give the chunks 0-9 and 10-29, while no cuts give the whole body at
  // once.
  std::vector<size_t> ends = cuts;
  ends.push_back(body.size());
  for (size_t end : ends) {
    if (end < start) continue;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(body.data()) + start;
    // After a failed chunk nothing more is fed, as a fetch would stop there. The end > start test
    // keeps zero-length chunks away from the callback, as with an empty body or a cut at its very
    // end.
    if (ok && end > start &&
        !http_fetch_remote_manifest_data::download_data_callback(&f, p, (int)(end - start)))
      ok = 0;
    start = end;
  }
  // Inflation is closed on the failing path too, so it stands outside the ok checks.
  f.zlib_decompress_finish();
  // A body that merely stops early need not raise an inflate error, so the end of the stream is
  // asked for separately. An empty body has no stream to complete and is exempt.
  if (ok && !body.empty() && !f.stream_complete()) ok = 0;
  // Text after the last line feed is still pending here. It becomes an entry, or a syntax error,
  // only through this call.
  if (ok && !f.finish_last_line()) ok = 0;
  return ok ? f.entry_count() : -1;
}

// One list text with its expected outcome. When count is -1 the names are not compared, so failing
// cases leave them empty.
struct list_case {
  const char* label;
  std::string text;
  wrap how;
  int count;                       // -1: the fetch fails
  std::vector<std::string> names;  // in list order
};

// The expectations fix the line grammar: the name is everything after the size, inner spaces
// included ("b c"); a carriage return stays part of the name; a NUL ends the name, so "junk" is
// lost while the next line still parses; a # may follow white space. Text that is not compressed
// fails, but a compressed empty text is a valid list of 0 entries.
std::vector<list_case> list_cases() {
  return {
      {"two lines", H1 + " 10 client_105\n" + H2 + " 20 client_beta_106\n", wrap::gzip, 2,
       {"client_105", "client_beta_106"}},
      {"last line without line feed", H1 + " 10 a\n" + H2 + " 20 b c", wrap::gzip, 2,
       {"a", "b c"}},
      {"zlib header", H1 + " 1 bin/tool\n", wrap::zlib, 1, {"bin/tool"}},
      {"comments and blanks", "# list\n\n   \n\t# x\n" + H1 + " 1 x\n", wrap::gzip, 1, {"x"}},
      {"CR LF line ends", H1 + " 1 a\r\n" + H2 + " 2 b\r\n", wrap::gzip, 2, {"a\r", "b\r"}},
      {"empty text", "", wrap::gzip, 0, {}},
      {"NUL byte inside a line", H1 + " 1 a" + std::string(1, '\0') + "junk\n" + H2 + " 2 b\n",
       wrap::gzip, 2, {"a", "b"}},
      {"syntax error on line 3",
       H1 + " 1 a\n" + H1 + " 2 b\nnot-a-hash 3 c\n" + H1 + " 4 d\n", wrap::gzip, -1, {}},
      {"syntax error on the last line without line feed", H1 + " 1 a\n" + H1 + " x", wrap::gzip,
       -1, {}},
      {"plain text body", H1 + " 1 a\n", wrap::none, -1, {}},
  };
}

// Every case, whole, byte by byte and split in two at every offset.
TEST(RemoteManifestSplitter, EveryCaseInEveryChunking) {
  utest::log_capture log;
  for (const list_case& c : list_cases()) {
    std::string body = utest::compress(c.text, c.how);
    // The inner braces make one empty list of cuts, which is the whole body in one chunk. A body
    // of n bytes thus gets n + 1 replays: one whole, one bytewise and n - 1 split in two.
    std::vector<std::vector<size_t>> chunkings = {{}};
    std::vector<size_t> bytewise;
    for (size_t i = 1; i < body.size(); i++) bytewise.push_back(i);
    chunkings.push_back(bytewise);
    for (size_t i = 1; i < body.size(); i++) chunkings.push_back({i});
    for (const auto& cuts : chunkings) {
      http_fetch_remote_manifest_data f;
      int n = replay(f, body, cuts);
      ASSERT_EQ(n, c.count) << c.label << " (" << cuts.size() << " cuts)";
      if (n < 0) {
        EXPECT_EQ(f.entries(), nullptr) << c.label;
        continue;
      }
      EXPECT_EQ(utest::names_of(f.entries()), c.names) << c.label;
    }
  }
  // The plain text case must have logged this. The match is on exact text, so the string has to
  // change together with the logged message.
  EXPECT_NE(log.text().find("Error in http_fetch_remote_manifest_data::download_data_callback(), "
                            "ZLip inflate failed?"),
            std::string::npos);
  EXPECT_NE(log.text().find("Syntax error in downloaded data - bad or missing hash field"),
            std::string::npos);
}

TEST(RemoteManifestSplitter, KeepsSizesAndHashesOfEveryLine) {
  http_fetch_remote_manifest_data f;
  // The first hash has 24 digits, so a length other than that of H1 must survive unshortened. The
  // second line shows that a negative size is taken as it stands.
  ASSERT_EQ(replay(f, utest::gzip(H1 + "ffff 4096 bin/client image\n" + H2 + " -3 x\n"), {}), 2);
  const quv_file_manifest_entry* e = f.entries();
  EXPECT_STREQ(e->hash, (H1 + "ffff").c_str());
  EXPECT_EQ(e->size, 4096);
  EXPECT_STREQ(e->name, "bin/client image");
  EXPECT_EQ(e->next->size, -3);
  EXPECT_EQ(e->next->next, nullptr);
}

// The publisher's statement that the hashes are SHA-256 counts only as a
// whole leading comment line.
TEST(RemoteManifestSplitter, HashStatementOnlyInTheLeadingComments) {
  // A second comment ahead of the statement does no harm, but an entry ahead of it, a trailing
  // space or another hash name makes it not count.
  struct {
    std::string text;
    int stated;
  } cases[] = {
      {"# vandrel-hashes: sha256\n" + H1 + " 1 a\n", 1},
      {"# vandrel-serial: 5\n# vandrel-hashes: sha256\n" + H1 + " 1 a\n", 1},
      {H1 + " 1 a\n# vandrel-hashes: sha256\n", 0},
      {"# vandrel-hashes: sha256 \n" + H1 + " 1 a\n", 0},
      {"# vandrel-hashes: md5\n" + H1 + " 1 a\n", 0},
      {H1 + " 1 a\n", 0},
  };
  for (auto& c : cases) {
    http_fetch_remote_manifest_data f;
    std::string body = utest::gzip(c.text);
    ASSERT_EQ(f.parse_compressed(reinterpret_cast<const unsigned char*>(body.data()),
                                 (int64_t)body.size()),
              1)
        << c.text;
    EXPECT_EQ(f.list_hashes_sha256(), c.stated) << c.text;
    // The same object parses a second list without the statement. After the cases that stated it,
    // a flag left standing would show up here as 1.
    std::string plain = utest::gzip(H1 + " 1 a\n");
    ASSERT_EQ(f.parse_compressed(reinterpret_cast<const unsigned char*>(plain.data()),
                                 (int64_t)plain.size()),
              1);
    EXPECT_EQ(f.list_hashes_sha256(), 0) << "the next list starts afresh";
  }
}

// A keep test sees every entry (name, hash and size as parsed) before it
// is made; the entries it refuses are counted but not kept, and a syntax
// error still fails the whole list.
TEST(RemoteManifestSplitter, KeepTestPassesOverRefusedEntries) {
  struct seen_list {
    std::vector<std::string> seen;
  } context;
  const std::string text = H1 + " 1 drop me\n# comment\n" + H2 + " 2 keep me\n" + H1 + " 3 drop too\n";
  for (bool bytewise : {false, true}) {
    std::string body = utest::gzip(text);
    std::vector<size_t> cuts;
    // In the first round bytewise is false, the loop never runs and the body goes in whole.
    for (size_t i = 1; bytewise && i < body.size(); i++) cuts.push_back(i);
    http_fetch_remote_manifest_data f;
    context.seen.clear();
    f.keep_context = &context;
    // The lambda captures nothing and reaches its list through keep_context. It copies the fields
    // out instead of holding the pointer, because a refused entry does not stay in the list.
    f.keep_entry = [](void* c, const quv_file_manifest_entry* e) {
      static_cast<seen_list*>(c)->seen.push_back(std::string(e->name) + " " + e->hash + " " +
                                                 std::to_string(e->size));
      return std::string(e->name) == "keep me" ? 1 : 0;
    };
    // The count is 3 although one entry is kept, so entry_count() is not the length of entries().
    // The comment line is neither counted nor shown to the keep test.
    ASSERT_EQ(replay(f, body, cuts), 3);
    EXPECT_EQ(utest::names_of(f.entries()), std::vector<std::string>{"keep me"});
    EXPECT_STREQ(f.entries()->hash, H2.c_str());
    EXPECT_EQ(f.entries()->size, 2);
    EXPECT_EQ(context.seen, (std::vector<std::string>{"drop me " + H1 + " 1", "keep me " + H2 + " 2",
                                                       "drop too " + H1 + " 3"}));
  }
  utest::log_capture log;
  http_fetch_remote_manifest_data f;
  f.keep_entry = [](void*, const quv_file_manifest_entry*) { return 0; };
  // Every entry would be refused here, yet the bad second line must still be parsed and must fail
  // the list.
  EXPECT_EQ(replay(f, utest::gzip(H1 + " 1 a\nnot-a-hash 2 b\n"), {}), -1);
  EXPECT_EQ(f.entries(), nullptr);
}

TEST(RemoteManifestSplitter, LargeInflationFromOneChunkLosesNoLine) {
  std::string text;
  const int lines = 20000;  // about 800 KiB of text from one small chunk
  for (int i = 0; i < lines; i++) text += H1 + " " + std::to_string(i) + " file_" + std::to_string(i) + "\n";
  std::string body = utest::gzip(text);
  // This guards the premise of the test: the text is over 700000 bytes, so a body under 200000
  // makes a single callback deliver more than three times its input.
  ASSERT_LT(body.size(), 200000u);
  http_fetch_remote_manifest_data f;
  ASSERT_EQ(replay(f, body, {}), lines);
  int i = 0;
  // The index is both the expected size and the number in the name, so a lost, doubled or swapped
  // line shows at its own position. The check after the loop catches a list that ends early.
  for (const quv_file_manifest_entry* e = f.entries(); e; e = e->next, i++) {
    ASSERT_EQ(e->size, i);
    ASSERT_EQ(std::string(e->name), "file_" + std::to_string(i));
  }
  EXPECT_EQ(i, lines);
}

TEST(RemoteManifestSplitter, OverlongLineKeepsItsFirst5999Bytes) {
  // The 3 stands for " 1 " between hash and name. The name gets 7000 - 20 - 3 = 6977 characters,
  // of which 5999 - 20 - 3 = 5976 are kept.
  std::string name(7000 - H1.size() - 3, 'n');
  std::string line = H1 + " 1 " + name;
  ASSERT_EQ(line.size(), 7000u);
  http_fetch_remote_manifest_data f;
  // A count of 2 shows that the 1001 bytes cut off are dropped up to the line feed and do not turn
  // into a line of their own.
  ASSERT_EQ(replay(f, utest::gzip(line + "\n" + H2 + " 2 next\n"), {}), 2);
  EXPECT_EQ(std::string(f.entries()->name).size(), 5999 - H1.size() - 3);
  EXPECT_STREQ(f.entries()->next->name, "next");
}

TEST(RemoteManifestSplitter, BytesAfterTheCompressedStreamAreIgnored) {
  http_fetch_remote_manifest_data f;
  std::string body = utest::gzip(H1 + " 1 a\n") + "trailing junk";
  EXPECT_EQ(replay(f, body, {}), 1);
  // The junk is 13 bytes long, so this cut falls inside it. The second chunk lies wholly beyond
  // the end of the stream and must still be accepted.
  EXPECT_EQ(replay(f, body, {body.size() - 5}), 1);
}

TEST(RemoteManifestSplitter, CompressedStreamCutShortFails) {
  std::string body = utest::gzip(H1 + " 1 a\n" + H2 + " 2 client_105\n");
  http_fetch_remote_manifest_data f;
  // A gzip stream ends in an 8-byte trailer, so dropping 6 bytes leaves the compressed text whole.
  // Both lines may already be parsed, and the fetch must fail all the same.
  EXPECT_EQ(replay(f, body.substr(0, body.size() - 6), {}), -1);
}

TEST(RemoteManifestSplitter, LimitsOnCompressedAndInflatedSize) {
  utest::log_capture log;
  std::string text;
  for (int i = 0; i < 2000; i++) text += H1 + " 1 f" + std::to_string(i) + "\n";
  std::string body = utest::gzip(text);
  {
    http_fetch_remote_manifest_data f;
    f.max_compressed_bytes = (int64_t)body.size() - 1;
    // Either half alone is under the limit, so the failure shows that bytes are summed over the
    // chunks. The next block shows that a body of exactly the limit passes.
    EXPECT_EQ(replay(f, body, {body.size() / 2}), -1);
  }
  {
    http_fetch_remote_manifest_data f;
    f.max_compressed_bytes = (int64_t)body.size();
    EXPECT_EQ(replay(f, body, {}), 2000);
  }
  {
    http_fetch_remote_manifest_data f;
    f.max_inflated_bytes = (int64_t)text.size() - 1;
    EXPECT_EQ(replay(f, body, {}), -1);
    // The limit is raised on the object that has just failed, so reset() must also clear the
    // inflated byte count and the failure.
    f.max_inflated_bytes = (int64_t)text.size();
    EXPECT_EQ(replay(f, body, {}), 2000);
  }
  EXPECT_EQ(http_fetch_remote_manifest_data::default_max_compressed_bytes, 64 << 20);
  EXPECT_EQ(http_fetch_remote_manifest_data::default_max_inflated_bytes, 256ll << 20);
  // Each limit has its own message, which proves that the -1 results came from the limits and not
  // from some other error.
  std::string logged = log.text();
  EXPECT_NE(logged.find("compressed list passes"), std::string::npos) << logged;
  EXPECT_NE(logged.find("inflated list passes"), std::string::npos) << logged;
}

// ---- whole fetches from real servers --------------------------------------------

TEST(RemoteManifestFetch, ListsServedByNginx) {
  const std::string address = "127.0.0.60";
  utest::server_tree tree;
  struct served {
    const char* file;
    std::string bytes;
    int count;
    std::vector<std::string> names;
  };
  std::vector<served> lists = {
      {"plain.gz", utest::gzip(H1 + " 1 a\n" + H2 + " 2 b"), 2, {"a", "b"}},
      {"zlib.z", utest::compress(H1 + " 1 z\n", wrap::zlib), 1, {"z"}},
      {"crlf.gz", utest::gzip(H1 + " 1 a\r\n" + H2 + " 2 b\r\n"), 2, {"a\r", "b\r"}},
      {"text.txt", H1 + " 1 a\n", -1, {}},
      {"error3.gz", utest::gzip(H1 + " 1 a\n" + H1 + " 2 b\n" + H1 + " 3\n" + H1 + " 4 d\n"), -1, {}},
      {"empty.gz", utest::gzip(""), 0, {}},
      {"missing.gz", "", -1, {}},
  };
  // The missing list is never written to the tree, so its request meets a server error reply,
  // which must give -1 and not an empty list.
  for (const served& s : lists)
    if (std::string(s.file) != "missing.gz") tree.put_list(s.bytes, s.file);
  vtest::NginxServer nginx(address, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  for (const served& s : lists) {
    http_fetch_remote_manifest_data f;
    std::vector<std::pair<int64_t, int64_t>> progress;
    f.progress_context = &progress;
    f.progress_callback = [](void* c, int64_t received, int64_t total) {
      static_cast<std::vector<std::pair<int64_t, int64_t>>*>(c)->push_back({received, total});
    };
    std::string path = std::string("/downloads/ferrow_v3/") + s.file;
    int n = f.fetch(address.c_str(), 80, 0, path.c_str());
    ASSERT_EQ(n, s.count) << s.file;
    EXPECT_EQ(utest::names_of(f.entries()), s.names) << s.file;
    // Only lists with entries have their progress checked; a failed fetch may stop before the
    // total is reached.
    if (n > 0) {
      ASSERT_FALSE(progress.empty());
      // Progress counts compressed bytes as sent, not inflated text: it opens at 0 with the total
      // already known and ends with both numbers equal.
      EXPECT_EQ(progress.front(), std::make_pair(int64_t{0}, (int64_t)s.bytes.size())) << s.file;
      EXPECT_EQ(progress.back(), std::make_pair((int64_t)s.bytes.size(), (int64_t)s.bytes.size()))
          << s.file;
    }
  }
}

// A body framed by the server's close: the last line, without line feed,
// still counts; a compressed stream cut by the close fails.
TEST(RemoteManifestFetch, BodyEndedByTheServersClose) {
  const std::string address = "127.0.0.61";
  std::string full = utest::gzip(H1 + " 1 a\n" + H2 + " 2 last_line");
  // With neither a Content-Length nor a chunked encoding, only the close of the connection marks
  // the end of the body.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\n\r\n";
  {
    vtest::ScriptedServer server(address, 80,
                                 {vtest::ScriptStep::read_request(), vtest::ScriptStep::send(head),
                                  vtest::ScriptStep::send(full), vtest::ScriptStep::close()});
    ASSERT_TRUE(server.running());
    http_fetch_remote_manifest_data f;
    std::vector<int64_t> totals;
    f.progress_context = &totals;
    f.progress_callback = [](void* c, int64_t, int64_t total) {
      static_cast<std::vector<int64_t>*>(c)->push_back(total);
    };
    ASSERT_EQ(f.fetch(address.c_str(), 80, 0, "/downloads/ferrow_v3/list.gz"), 2);
    EXPECT_EQ(utest::names_of(f.entries()), (std::vector<std::string>{"a", "last_line"}));
    // A total of -1 tells the callback that the length is unknown.
    for (int64_t t : totals) EXPECT_EQ(t, -1);
    ASSERT_EQ(server.requests().size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test on
    // the request line.
    EXPECT_EQ(server.requests()[0].rfind("GET /downloads/ferrow_v3/list.gz HTTP/1.1\r\n", 0), 0u)
        << server.requests()[0];
  }
  {
    // The first server went away with its block, which frees the address and port for this one.
    // Its body lacks just the 8-byte gzip trailer, so the missing end of the stream is all that
    // gives the cut away.
    vtest::ScriptedServer server(
        address, 80,
        {vtest::ScriptStep::read_request(), vtest::ScriptStep::send(head),
         vtest::ScriptStep::send(full.substr(0, full.size() - 8)), vtest::ScriptStep::close()});
    ASSERT_TRUE(server.running());
    http_fetch_remote_manifest_data f;
    EXPECT_EQ(f.fetch(address.c_str(), 80, 0, "/downloads/ferrow_v3/list.gz"), -1);
    EXPECT_EQ(f.entries(), nullptr);
  }
}

}  // namespace
