// The file updater over persistent connections (connections > 0) against
// real peers on 127.0.0.171-185 and 127.0.0.213-215: nginx that closes connections after 3
// requests and drops idle ones after 1 s (the run ends exactly like one
// request per connection), a server that ignores Range behind a proxy that
// cuts once, scripted answers with a wrong Content-Range, a changed ETag or
// a 503/429, the list asked for only when it changed (304, with and without
// a key), downloads resumed by the next run after a kill or a cut (and
// their partial files removed when the list no longer names them), and the
// progress of several files at once.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/common/log_capture.h"
#include "tests/common/test_servers.h"
#include "tests/update/update_test_util.h"
#include "tests/update/updater_recorder.h"
#include "update/file_updater.h"

using vtest::pattern;
using vtest::ScriptStep;

namespace {

using utest::configure;
using utest::connect;
using utest::counters;
using utest::event;
using utest::list;
using utest::manifest_header;
using utest::record;
using utest::recorder;
using utest::root;

// A public key for the array form's hash check (RFC 8032, test 1): with a
// key set every download must have its listed SHA-256.
const char kAnyKey[] = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

bool has(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// The names in dir that begin with "download.tmp", one per line.
std::string tmp_files_in(const std::string& dir) {
  std::string names;
  DIR* d = opendir(dir.c_str());
  if (!d) return "(no directory)";
  while (dirent* e = readdir(d))
    if (strncmp(e->d_name, "download.tmp", 12) == 0) names += std::string(e->d_name) + "\n";
  closedir(d);
  return names;
}

// The entries of an array-driven update, owned.
struct entry_list {
  std::vector<std::unique_ptr<quv_file_manifest_entry>> owned;
  PointerArray<quv_file_manifest_entry const> array;
  void add(const std::string& name, const std::string& data) {
    owned.push_back(utest::make_entry(name.c_str(), utest::sha256_hex(data).c_str(),
                                      static_cast<int>(data.size())));
    array.push(owned.back().get());
  }
};

// Files from this size on keep their partial file when cut.
const int64_t kResumeMin = 100000;

// One update of dest over `connections` connections, the listed hashes
// checked when key is given: the array form with entries, else the list
// form; the server at address:port.
void run_update(zarn_file_updater& u, const std::string& address, const std::string& dest,
                int connections, const char* key = nullptr, const entry_list* entries = nullptr,
                int port = 80) {
  u.server_port = port;
  u.connections = connections;
  u.resume_min_bytes = kResumeMin;
  u.trusted_public_key = key;
  configure(u, dest);
  int result = entries ? u.update(address.c_str(), root, entries->array)
                       : u.update(address.c_str(), root, list);
  EXPECT_EQ(result, zarn_update_finished);
}

// A verbose update recorded by r.
void connect_verbose(zarn_file_updater& u, recorder& r) {
  connect(u, r);
  u.verbose = 1;
}

// "HTTP/1.1 200 OK" with Content-Length and the given extra field lines.
std::string answer(const std::string& status, const std::string& fields, const std::string& body,
                   size_t length) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(length) + "\r\n" + fields +
         "\r\n" + body;
}

// How many request lines of nginx's access log fetch name with status.
int answers_of(const std::string& access_log, const std::string& name, int status) {
  std::string needle =
      "GET " + std::string(root) + "/" + name + " HTTP/1.1\" " + std::to_string(status) + " ";
  int n = 0;
  for (size_t p = access_log.find(needle); p != std::string::npos;
       p = access_log.find(needle, p + 1))
    n++;
  return n;
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// ---- nginx closing connections: the same end as one request per connection

// The message that pauses the run (the print callback sleeps 1.5 s there,
// longer than nginx keeps an idle connection).
const char kPauseAt[] = "Updating file 'f21'.";

struct run_result {
  std::string manifest, counters, last_received;
  std::vector<std::string> messages;  // sorted, without the running "Received" lines
};

// A tree of 40 files (new ones, replacements of recorded ones, current
// ones, empty ones, one listed but gone) over 1 and 4 connections while
// nginx closes every connection after 3 requests and drops idle ones after
// 1 s, with a pause longer than that in the middle: the same files,
// counters, messages and records as with one request per connection, and
// no temporary file left.
TEST(PoolUpdateNginx, ReconnectsEndLikeOneRequestPerConnection) {
  const std::string address = "127.0.0.171";
  utest::server_tree tree;
  std::map<std::string, std::string> files, old;
  for (int i = 0; i < 40; i++) {
    std::string name = std::string(i % 5 == 0 ? "sub/" : "") + "f" + std::to_string(i);
    files[name] = pattern(i % 9 == 0 ? 0 : 50 + (i * 7919) % 150000, i);
    tree.put(name, files[name]);
    // Every 4th name has an old version recorded, every 4th from 3 on the
    // current one (not fetched).
    if (i % 4 == 1) old[name] = "old version of " + name;
    if (i % 4 == 3) old[name] = files[name];
  }
  tree.publish();
  // Listed but gone (404): its old version stays.
  ASSERT_EQ(unlink((tree.files_dir() + "/f33").c_str()), 0);
  files["f33"] = old["f33"];
  vtest::NginxServer nginx(address, 80, tree.root(),
                           "    keepalive_requests 3;\n    keepalive_timeout 1s;\n");
  ASSERT_TRUE(nginx.running()) << nginx.error_log();

  std::map<int, run_result> results;
  for (int n : {0, 1, 4}) {
    SCOPED_TRACE("connections " + std::to_string(n));
    vtest::TempDir dest;
    std::string manifest = manifest_header;
    for (const auto& o : old) {
      vtest::write_file(dest.file(o.first), o.second);
      manifest += record(utest::sha256_hex(o.second), static_cast<int>(o.second.size()), o.first);
    }
    vtest::write_file(dest.file("update_manifest.lst"), manifest);
    zarn_file_updater u;
    recorder r;
    connect(u, r);
    u.print_callback = [](void* c, const char* text) {
      static_cast<recorder*>(c)->events.push_back({'m', text});
      if (strcmp(text, kPauseAt) == 0) usleep(1500 * 1000);
    };
    u.verbose = 1;
    run_update(u, address, dest.path(), n);
    EXPECT_TRUE(r.said(kPauseAt));
    for (const auto& f : files)
      EXPECT_EQ(vtest::read_file(dest.file(f.first)), f.second) << f.first;
    EXPECT_EQ(tmp_files_in(dest.path()), "");
    run_result& result = results[n];
    result.manifest = vtest::read_file(dest.file("update_manifest.lst"));
    result.counters = counters(u);
    for (std::string m : r.messages()) {
      size_t at = m.find(dest.path());
      if (at != std::string::npos) m.replace(at, dest.path().size(), "DEST");
      if (m.rfind("Received ", 0) == 0)
        result.last_received = m;
      else
        result.messages.push_back(m);
    }
    std::sort(result.messages.begin(), result.messages.end());
  }
  const std::string one_failed =
      "remote 40, skipped 0, selected 30, updated 29, download failures 1, other failures 0, ";
  EXPECT_EQ(results[0].counters.substr(0, one_failed.size()), one_failed);
  for (int n : {1, 4}) {
    SCOPED_TRACE("connections " + std::to_string(n));
    EXPECT_EQ(results[n].counters, results[0].counters);
    EXPECT_EQ(results[n].last_received, results[0].last_received);
    std::vector<std::string> only_here, only_there;
    std::set_difference(results[n].messages.begin(), results[n].messages.end(),
                        results[0].messages.begin(), results[0].messages.end(),
                        std::back_inserter(only_here));
    std::set_difference(results[0].messages.begin(), results[0].messages.end(),
                        results[n].messages.begin(), results[n].messages.end(),
                        std::back_inserter(only_there));
    EXPECT_EQ(only_here, std::vector<std::string>());
    EXPECT_EQ(only_there, std::vector<std::string>());
    // New records stand first, in the order they were placed: with several
    // files at once that is the order they completed in.
    if (n == 1) {
      EXPECT_EQ(results[n].manifest, results[0].manifest);
    } else {
      EXPECT_EQ(sorted_lines(results[n].manifest), sorted_lines(results[0].manifest));
    }
  }
}

// ---- a cut transfer asked for again

// Python's http.server ignores Range: the retry of a transfer the proxy cut
// gets the whole file again (200), which starts over from byte 0, with and
// without the hash check running across the restart.
TEST(PoolUpdateRetry, AServerIgnoringRangeStartsOverFromZero) {
  const std::string upstream = "127.0.0.172", proxied = "127.0.0.173";
  utest::server_tree tree;
  const std::string big = pattern(300000, 1);
  tree.put("big", big);
  vtest::PythonHttpServer python(upstream, 80, tree.root());
  ASSERT_TRUE(python.running());
  for (const char* key : {static_cast<const char*>(nullptr), kAnyKey}) {
    SCOPED_TRACE(key ? "with a key" : "without a key");
    vtest::CuttingProxy proxy(proxied, 80, upstream, 80, 100000);
    ASSERT_TRUE(proxy.running());
    vtest::TempDir dest;
    entry_list entries;
    entries.add("big", big);
    zarn_file_updater u;
    recorder r;
    connect(u, r);
    run_update(u, proxied, dest.path(), 1, key, &entries);
    EXPECT_TRUE(proxy.cut());
    EXPECT_EQ(proxy.connections(), 2);
    EXPECT_EQ(counters(u),
              "remote 0, skipped 0, selected 1, updated 1, download failures 0, other failures 0, "
              "bytes 300000/300000 processed, 300000 updated")
        << r.all();
    EXPECT_TRUE(vtest::read_file(dest.file("big")) == big);
    EXPECT_EQ(tmp_files_in(dest.path()), "");
  }
}

// A destination with an old version of "f" recorded, for the scripted
// answers below.
struct old_f {
  vtest::TempDir dest;
  std::string manifest = manifest_header + record(utest::sha256_hex("old f"), 5, "f");
  old_f() {
    vtest::write_file(dest.file("f"), "old f");
    vtest::write_file(dest.file("update_manifest.lst"), manifest);
  }
  // The old version and its record are as they were.
  void expect_kept() const {
    EXPECT_EQ(vtest::read_file(dest.file("f")), "old f");
    EXPECT_EQ(vtest::read_file(dest.file("update_manifest.lst")), manifest);
  }
};

// The update of s's destination, "f" listed with body, over `connections`
// connections.
void update_f(old_f& s, zarn_file_updater& u, recorder& r, const std::string& address,
              const std::string& body, int connections, const char* key) {
  entry_list entries;
  entries.add("f", body);
  connect(u, r);
  run_update(u, address, s.dest.path(), connections, key, &entries);
}

// The requests a scripted server read (an empty read is none).
std::vector<std::string> requests_read(vtest::ScriptedServer& server) {
  std::vector<std::string> read;
  for (const std::string& q : server.requests())
    if (!q.empty()) read.push_back(q);
  return read;
}

// The requests of a scripted server that asked for a range.
std::vector<std::string> range_requests(vtest::ScriptedServer& server) {
  std::vector<std::string> found;
  for (const std::string& q : server.requests())
    if (has(q, "Range:")) found.push_back(q);
  return found;
}

// The first answer (ETag "v1") is cut after 400 of 1000 bytes; the retry
// asks for the rest with If-Range. Only a 206 that starts at 400 and names
// the listed size as total (and 999 as last byte) is taken; any other 206
// is refused and the whole file asked for once more, which either arrives
// (placed, exact) or is cut again (failed, the old version kept). With a
// key the hash runs across the resumed and the restarted body.
TEST(PoolUpdateRetry, OnlyTheRightContentRangeIsTaken) {
  const std::string address = "127.0.0.174";
  const std::string body = pattern(1000, 2), junk(600, 'X');
  const std::string cut = answer("200 OK", "ETag: \"v1\"\r\n", body.substr(0, 400), 1000);
  const std::string whole = answer("200 OK", "ETag: \"v1\"\r\n", body, 1000);
  struct row {
    const char* label;
    std::string range_answer;
    bool whole_arrives;  // the whole file asked for again arrives
  } rows[] = {
      {"the rest",
       answer("206 Partial Content", "Content-Range: bytes 400-999/1000\r\nETag: \"v1\"\r\n",
              body.substr(400), 600),
       true},
      {"another start",
       answer("206 Partial Content", "Content-Range: bytes 0-599/1000\r\n", junk, 600), true},
      {"another total",
       answer("206 Partial Content", "Content-Range: bytes 400-999/2000\r\n", junk, 600), true},
      {"another last byte",
       answer("206 Partial Content", "Content-Range: bytes 400-998/1000\r\n", junk.substr(1), 599),
       true},
      {"no Content-Range", answer("206 Partial Content", "", junk, 600), true},
      {"another start, then cut again",
       answer("206 Partial Content", "Content-Range: bytes 0-599/1000\r\n", junk, 600), false},
  };
  for (const row& w : rows) {
    for (const char* key : {static_cast<const char*>(nullptr), kAnyKey}) {
      SCOPED_TRACE(std::string(w.label) + (key ? ", a key" : ", no key"));
      const std::string& again = w.whole_arrives ? whole : cut;
      // The range answer's connection may carry the next request too.
      vtest::ScriptedServer server(
          address, 80,
          std::vector<std::vector<ScriptStep>>{
              {ScriptStep::read_request(), ScriptStep::send(cut), ScriptStep::close()},
              {ScriptStep::read_request(), ScriptStep::send(w.range_answer),
               ScriptStep::read_request(), ScriptStep::send(again), ScriptStep::close()},
              {ScriptStep::read_request(), ScriptStep::send(again), ScriptStep::close()}});
      ASSERT_TRUE(server.running());
      old_f s;
      zarn_file_updater u;
      recorder r;
      update_f(s, u, r, address, body, 1, key);
      std::vector<std::string> ranges = range_requests(server);
      ASSERT_EQ(ranges.size(), 1u);
      EXPECT_TRUE(has(ranges[0], "\r\nRange: bytes=400-\r\nIf-Range: \"v1\"\r\n")) << ranges[0];
      bool rest_taken = std::string(w.label) == "the rest";
      EXPECT_EQ(requests_read(server).size(), rest_taken ? 2u : 3u);
      if (w.whole_arrives) {
        EXPECT_EQ(u.files_updated, 1) << r.all();
        EXPECT_TRUE(vtest::read_file(s.dest.file("f")) == body);
        EXPECT_EQ(vtest::read_file(s.dest.file("update_manifest.lst")),
                  manifest_header + record(utest::sha256_hex(body), 1000, "f"));
      } else {
        EXPECT_EQ(
            counters(u),
            "remote 0, skipped 0, selected 1, updated 0, download failures 1, other failures 0, "
            "bytes 1000/1000 processed, 0 updated");
        EXPECT_TRUE(r.said("Unable to update file 'f' - download failed.")) << r.all();
        s.expect_kept();
      }
      EXPECT_EQ(tmp_files_in(s.dest.path()), "");
    }
  }
}

// The version changed between the cut answer (ETag "v1") and the retry: the
// server answers the If-Range with the whole new version (200, "v2"). The
// listed size, and with a key the listed SHA-256, decide; the placed file is
// never a mix of the two versions. Without a key a new version of the
// listed size is placed (only the size is checked then).
TEST(PoolUpdateRetry, AVersionChangedBetweenTheAttempts) {
  const std::string address = "127.0.0.175";
  const std::string v1 = pattern(1000, 3);
  struct row {
    const char* label;
    std::string v2;
    const char* key;
    bool placed;
  } rows[] = {
      {"same size, no key", pattern(1000, 4), nullptr, true},
      {"same size, a key", pattern(1000, 4), kAnyKey, false},
      {"another size, no key", pattern(1200, 4), nullptr, false},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.label);
    vtest::ScriptedServer server(
        address, 80,
        std::vector<std::vector<ScriptStep>>{
            {ScriptStep::read_request(),
             ScriptStep::send(answer("200 OK", "ETag: \"v1\"\r\n", v1.substr(0, 400), 1000)),
             ScriptStep::close()},
            {ScriptStep::read_request(),
             ScriptStep::send(answer("200 OK", "ETag: \"v2\"\r\n", w.v2, w.v2.size())),
             ScriptStep::close()}});
    ASSERT_TRUE(server.running());
    vtest::LogCapture log;
    old_f s;
    zarn_file_updater u;
    recorder r;
    update_f(s, u, r, address, v1, 2, w.key);
    std::vector<std::string> ranges = range_requests(server);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_TRUE(has(ranges[0], "\r\nIf-Range: \"v1\"\r\n")) << ranges[0];
    if (w.placed) {
      EXPECT_EQ(u.files_updated, 1) << r.all();
      EXPECT_TRUE(vtest::read_file(s.dest.file("f")) == w.v2);
    } else {
      EXPECT_EQ(u.download_failures, 1) << r.all();
      s.expect_kept();
    }
    EXPECT_EQ(has(log.text(), "Update refused: the SHA-256 of downloaded file '"), w.key != nullptr)
        << log.text();
    EXPECT_EQ(tmp_files_in(s.dest.path()), "");
  }
}

// A 503 or 429 is asked for again once, after its Retry-After (1 s when
// absent); a second refusal, or a Retry-After beyond 30 s, fails the file
// and keeps the old version.
TEST(PoolUpdateRetry, BusyAnswersAreAskedForAgainOnce) {
  const std::string address = "127.0.0.185";
  const std::string body = pattern(2000, 60);
  const std::string whole = answer("200 OK", "", body, body.size());
  struct row {
    const char* label;
    std::string busy, second;
    size_t requests;
    bool placed;
  } rows[] = {
      {"503, Retry-After 1", answer("503 Service Unavailable", "Retry-After: 1\r\n", "", 0), whole,
       2, true},
      {"429 without Retry-After", answer("429 Too Many Requests", "", "", 0), whole, 2, true},
      {"503 twice", answer("503 Service Unavailable", "Retry-After: 0\r\n", "", 0),
       answer("503 Service Unavailable", "Retry-After: 0\r\n", "", 0), 2, false},
      {"503, Retry-After 31", answer("503 Service Unavailable", "Retry-After: 31\r\n", "", 0),
       whole, 1, false},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.label);
    // The busy answer's connection may carry the next request too.
    vtest::ScriptedServer server(
        address, 80,
        std::vector<std::vector<ScriptStep>>{
            {ScriptStep::read_request(), ScriptStep::send(w.busy), ScriptStep::read_request(),
             ScriptStep::send(w.second), ScriptStep::close()},
            {ScriptStep::read_request(), ScriptStep::send(w.second), ScriptStep::close()}});
    ASSERT_TRUE(server.running());
    old_f s;
    zarn_file_updater u;
    recorder r;
    update_f(s, u, r, address, body, 1, nullptr);
    EXPECT_EQ(requests_read(server).size(), w.requests);
    if (w.placed) {
      EXPECT_EQ(u.files_updated, 1) << r.all();
      EXPECT_TRUE(vtest::read_file(s.dest.file("f")) == body);
    } else {
      EXPECT_TRUE(r.said("Unable to update file 'f' - download failed.")) << r.all();
      s.expect_kept();
    }
    EXPECT_EQ(tmp_files_in(s.dest.path()), "");
  }
}

// ---- the list asked for only when it changed

// A signing key made by vandrel-publish --generate-key.
struct signing_key {
  vtest::TempDir dir{"vandrel-key"};
  std::string public_key;
  signing_key() {
    vtest::RunResult g = vtest::run_program(
        {utest::program_path("vandrel-publish"), "--generate-key", dir.file("k")});
    EXPECT_EQ(g.exit_status, 0) << g.out << g.err;
    public_key = vtest::read_file(dir.file("k.pub"));
    while (!public_key.empty() && public_key.back() == '\n') public_key.pop_back();
  }
  // Publishes the tree's files signed.
  void sign(const utest::server_tree& tree) const {
    vtest::RunResult p = vtest::run_program(
        {utest::program_path("vandrel-publish"), "--sign", dir.file("k.key"), tree.files_dir()});
    ASSERT_EQ(p.exit_status, 0) << p.out << p.err;
  }
};

// A second run with nothing changed asks with If-None-Match and takes the
// kept copy on the 304 (with a key: checked again, no signature fetched); a
// damaged copy is dropped with a message and the list fetched whole, and
// the copy written again is the one before; a list published again is
// fetched whole and kept in its place.
TEST(PoolUpdateList, NotModifiedUsesTheKeptCopy) {
  for (bool with_key : {false, true}) {
    SCOPED_TRACE(with_key ? "with a key" : "without a key");
    const std::string address = with_key ? "127.0.0.177" : "127.0.0.176";
    utest::server_tree tree;
    tree.put("a", pattern(3000, 5));
    tree.put("data/b", pattern(100, 6));
    signing_key key;
    if (with_key)
      key.sign(tree);
    else
      tree.publish();
    vtest::NginxServer nginx(address, 80, tree.root());
    ASSERT_TRUE(nginx.running()) << nginx.error_log();
    vtest::TempDir dest;
    const std::string copy = dest.file("update_manifest.lst.last-list");
    vtest::LogCapture log;
    auto run = [&](recorder& r) {
      zarn_file_updater u;
      connect(u, r);
      u.verbose = 1;
      run_update(u, address, dest.path(), 2, with_key ? key.public_key.c_str() : nullptr);
      EXPECT_EQ(u.remote_records, 2) << r.all();
      return u.files_updated;
    };
    {
      recorder r;
      EXPECT_EQ(run(r), 2);
    }
    std::string kept = vtest::read_file(copy);
    EXPECT_EQ(kept.rfind("vandrel-list 1\netag \"", 0), 0u) << kept;
    EXPECT_EQ(has(kept, "\nsignature "), with_key);
    {
      recorder r;
      EXPECT_EQ(run(r), 0);
      EXPECT_TRUE(r.said("Everything appears to be up to date already.")) << r.all();
    }
    std::string access = nginx.access_log();
    EXPECT_EQ(answers_of(access, list, 200), 1) << access;
    EXPECT_EQ(answers_of(access, list, 304), 1) << access;
    EXPECT_EQ(answers_of(access, std::string(list) + ".sig", 200), with_key ? 1 : 0) << access;

    // A byte of the kept list changed.
    std::string damaged = kept;
    damaged[damaged.size() - 20] ^= 0x55;
    vtest::write_file(copy, damaged);
    {
      recorder r;
      EXPECT_EQ(run(r), 0);
    }
    EXPECT_TRUE(has(log.text(), "The kept copy of the list in '" + copy +
                                    "' cannot be used; the list is fetched whole."))
        << log.text();
    access = nginx.access_log();
    EXPECT_EQ(answers_of(access, list, 200), 2) << access;
    EXPECT_EQ(answers_of(access, list, 304), 2) << access;
    EXPECT_TRUE(vtest::read_file(copy) == kept);

    // A list published again: its new version is fetched and kept.
    tree.put("a", pattern(3000, 7));
    if (with_key)
      key.sign(tree);
    else
      tree.publish();
    // nginx's ETag is the modification second and the size: a list of the
    // same size published within the same second would pass for the old one.
    struct timeval later[2] = {{time(nullptr) + 100, 0}, {time(nullptr) + 100, 0}};
    ASSERT_EQ(utimes((tree.files_dir() + "/" + list).c_str(), later), 0);
    {
      recorder r;
      EXPECT_EQ(run(r), 1);
    }
    access = nginx.access_log();
    EXPECT_EQ(answers_of(access, list, 200), 3) << access;
    EXPECT_EQ(answers_of(access, list, 304), 2) << access;
    EXPECT_TRUE(vtest::read_file(dest.file("a")) == pattern(3000, 7));
    EXPECT_FALSE(vtest::read_file(copy) == kept);
  }
}

// nginx's line for each request: its connection's number, the request's
// place on that connection, the request line and the status.
const char kConnectionLog[] =
    "log_format connections '$connection $connection_requests \"$request\" $status';";

struct logged_request {
  long long connection = 0;
  int place = 0;  // 1 for the first request on its connection
  std::string path;
  int status = 0;
};

// The requests of a log written in kConnectionLog's format, in the order
// nginx finished them; waits (at most 5 s) until at least `least` are in.
std::vector<logged_request> read_connection_log(const std::string& file, size_t least) {
  std::vector<logged_request> all;
  for (int tries = 0; tries < 100; tries++) {
    all.clear();
    std::string text = vtest::read_file(file);
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      logged_request r;
      char path[2000];
      if (sscanf(line.c_str(), "%lld %d \"GET %1999s HTTP/1.1\" %d", &r.connection, &r.place, path,
                 &r.status) == 4) {
        r.path = path;
        all.push_back(r);
      }
    }
    if (all.size() >= least) break;
    usleep(50000);
  }
  return all;
}

std::string describe(const std::vector<logged_request>& requests) {
  std::string text;
  for (const logged_request& r : requests)
    text += std::to_string(r.connection) + "#" + std::to_string(r.place) + " " + r.path + " " +
            std::to_string(r.status) + "\n";
  return text;
}

// With a key over persistent connections the signature goes out right
// behind the list on the list's connection, before the list's answer
// arrives (a first run, and a run whose conditional list came whole); a
// no-change start is still one request (a 304) on one connection; the index
// goes out before any file. nginx closing after each request
// (keepalive_requests 1) makes the signature go again on a new connection,
// and every run still ends exact.
TEST(PoolUpdateList, TheSignatureGoesOutBehindTheListOnItsConnection) {
  struct row {
    const char* name;
    const char* directives;
    bool keeps;
  };
  for (const row& c : {row{"nginx keeping connections", "", true},
                       row{"nginx closing after each request", "keepalive_requests 1;\n", false}}) {
    SCOPED_TRACE(c.name);
    const std::string address = "127.0.0.214";
    const std::string list_path = std::string(root) + "/" + list;
    utest::server_tree tree;
    tree.put("a", pattern(3000, 5));
    tree.put("data/b", pattern(100, 6));
    signing_key key;
    key.sign(tree);
    vtest::TempDir logs;
    const std::string log_file = logs.file("connections.log");
    vtest::NginxServer nginx(address, 80, tree.root(),
                             std::string(c.directives) + "access_log " + log_file + " connections;",
                             false, kConnectionLog);
    ASSERT_TRUE(nginx.running()) << nginx.error_log();
    vtest::TempDir dest;
    size_t seen = 0;
    // One run; the requests it made.
    auto run = [&](int files, size_t least) {
      zarn_file_updater u;
      recorder r;
      connect(u, r);
      run_update(u, address, dest.path(), 4, key.public_key.c_str());
      EXPECT_EQ(u.files_updated, files) << r.all();
      EXPECT_EQ(u.download_failures, 0) << r.all();
      std::vector<logged_request> all = read_connection_log(log_file, seen + least);
      std::vector<logged_request> made(all.begin() + static_cast<long>(std::min(seen, all.size())),
                                       all.end());
      seen = all.size();
      return made;
    };
    // The list and its signature, as each case should have them.
    auto expect_pair = [&](const std::vector<logged_request>& made) {
      ASSERT_GE(made.size(), 2u) << describe(made);
      EXPECT_EQ(made[0].path, list_path) << describe(made);
      EXPECT_EQ(made[0].status, 200) << describe(made);
      EXPECT_EQ(made[0].place, 1) << describe(made);
      EXPECT_EQ(made[1].path, list_path + ".sig") << describe(made);
      EXPECT_EQ(made[1].status, 200) << describe(made);
      if (c.keeps) {
        EXPECT_EQ(made[1].connection, made[0].connection) << describe(made);
        EXPECT_EQ(made[1].place, 2) << describe(made);
      } else {
        EXPECT_NE(made[1].connection, made[0].connection) << describe(made);
        EXPECT_EQ(made[1].place, 1) << describe(made);
      }
    };

    std::vector<logged_request> first = run(2, 5);
    expect_pair(first);
    // The index, then the files.
    ASSERT_EQ(first.size(), 5u) << describe(first);
    EXPECT_TRUE(has(first[2].path, "/.vandrel/")) << describe(first);
    for (size_t i = 3; i < first.size(); i++) EXPECT_FALSE(has(first[i].path, "/.vandrel/")) << describe(first);
    EXPECT_TRUE(vtest::read_file(dest.file("a")) == pattern(3000, 5));
    EXPECT_TRUE(vtest::read_file(dest.file("data/b")) == pattern(100, 6));

    // Nothing changed: one request, one connection.
    std::vector<logged_request> unchanged = run(0, 1);
    ASSERT_EQ(unchanged.size(), 1u) << describe(unchanged);
    EXPECT_EQ(unchanged[0].path, list_path);
    EXPECT_EQ(unchanged[0].status, 304);
    EXPECT_EQ(unchanged[0].place, 1);

    // Published again: the conditional list comes whole, its signature
    // right behind it.
    tree.put("a", pattern(3000, 7));
    key.sign(tree);
    struct timeval later[2] = {{time(nullptr) + 100, 0}, {time(nullptr) + 100, 0}};
    ASSERT_EQ(utimes((tree.files_dir() + "/" + list).c_str(), later), 0);
    std::vector<logged_request> changed = run(1, 3);
    expect_pair(changed);
    EXPECT_TRUE(vtest::read_file(dest.file("a")) == pattern(3000, 7));
    EXPECT_TRUE(vtest::read_file(dest.file("data/b")) == pattern(100, 6));
  }
}

// A server that gives the two pipelined answers in the wrong order (the
// signature's bytes as the list's answer): the pair does not verify, both
// are asked for again one at a time, which verifies; the pool then
// pipelines nothing, and the run ends exact.
TEST(PoolUpdateList, APairAnsweredInTheWrongOrderIsAskedForAgainOneAtATime) {
  const std::string address = "127.0.0.215";
  utest::server_tree tree;
  tree.put("a", pattern(3000, 5));
  signing_key key;
  key.sign(tree);
  const std::string listed = vtest::read_file(tree.files_dir() + "/" + list);
  const std::string signature = vtest::read_file(tree.files_dir() + "/" + list + ".sig");
  ASSERT_FALSE(listed.empty());
  ASSERT_FALSE(signature.empty());
  using S = ScriptStep;
  vtest::ScriptedServer server(
      address, 80,
      std::vector<std::vector<ScriptStep>>{
          {S::read_request(), S::read_request(),
           S::send(answer("200 OK", "", signature, signature.size())),
           S::send(answer("200 OK", "", listed, listed.size())), S::close()},
          {S::read_request(), S::serve_file(tree.root())}});
  ASSERT_TRUE(server.running());
  vtest::TempDir dest;
  vtest::LogCapture log;
  zarn_file_updater u;
  recorder r;
  connect(u, r);
  // (One connection: the scripted server serves its connections one after
  // another.)
  run_update(u, address, dest.path(), 1, key.public_key.c_str());
  EXPECT_EQ(u.files_updated, 1) << r.all() << log.text();
  EXPECT_TRUE(vtest::read_file(dest.file("a")) == pattern(3000, 5));
  EXPECT_TRUE(has(log.text(), "the list and its signature did not verify when asked for together "
                              "and did one at a time; every connection now carries one request at "
                              "a time"))
      << log.text();
  EXPECT_FALSE(has(log.text(), "Update refused")) << log.text();
  std::vector<std::string> heads = server.requests();
  ASSERT_GE(heads.size(), 4u);
  const std::string list_line = "GET " + std::string(root) + "/" + list + " ";
  const std::string signature_line = "GET " + std::string(root) + "/" + list + ".sig ";
  EXPECT_EQ(heads[0].rfind(list_line, 0), 0u) << heads[0];
  EXPECT_EQ(heads[1].rfind(signature_line, 0), 0u) << heads[1];
  EXPECT_EQ(heads[2].rfind(list_line, 0), 0u) << heads[2];
  EXPECT_EQ(heads[3].rfind(signature_line, 0), 0u) << heads[3];
}

// Two verbose runs of dest over one connection to a scripted server that
// serves an empty list.
void two_runs_of_an_empty_list(const std::string& address, int port, const std::string& dest) {
  for (int run = 0; run < 2; run++) {
    zarn_file_updater u;
    recorder r;
    connect_verbose(u, r);
    run_update(u, address, dest, 1, nullptr, nullptr, port);
    EXPECT_TRUE(r.said("Retrieved 0 records from remote server.")) << r.all();
  }
}

// The conditional field of the second fetch follows what the first answer
// named: If-None-Match with its ETag (weak ones too, as RFC 9110 allows),
// else If-Modified-Since with its Last-Modified; with neither (or neither
// a valid field value), the list is asked for whole again.
TEST(PoolUpdateList, TheConditionalFieldFollowsTheFirstAnswer) {
  const std::string address = "127.0.0.176";  // (a port of its own)
  const std::string listed = utest::gzip("");
  struct row {
    const char* label;
    std::string fields;  // of the first answer
    std::string asked;   // the conditional field of the second request, "" none
  } rows[] = {
      {"a strong ETag", "ETag: \"abc\"\r\n", "If-None-Match: \"abc\"\r\n"},
      {"a weak ETag", "ETag: W/\"abc\"\r\n", "If-None-Match: W/\"abc\"\r\n"},
      {"Last-Modified", "Last-Modified: Mon, 14 Dec 2026 10:00:00 GMT\r\n",
       "If-Modified-Since: Mon, 14 Dec 2026 10:00:00 GMT\r\n"},
      {"both", "ETag: \"abc\"\r\nLast-Modified: Mon, 14 Dec 2026 10:00:00 GMT\r\n",
       "If-None-Match: \"abc\"\r\n"},
      {"neither", "", ""},
      // Only a valid field value is kept and sent again.
      {"an ETag with a control byte", "ETag: \"a\x01" "b\"\r\n", ""},
      {"an unquoted ETag beside a Last-Modified",
       "ETag: abc\r\nLast-Modified: Mon, 14 Dec 2026 10:00:00 GMT\r\n",
       "If-Modified-Since: Mon, 14 Dec 2026 10:00:00 GMT\r\n"},
      {"an obsolete date form", "Last-Modified: Monday, 14-Dec-26 10:00:00 GMT\r\n", ""},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.label);
    const std::string second = w.asked.empty() ? answer("200 OK", w.fields, listed, listed.size())
                                               : answer("304 Not Modified", w.fields, "", 0);
    vtest::ScriptedServer server(
        address, 0,
        std::vector<std::vector<ScriptStep>>{
            {ScriptStep::read_request(),
             ScriptStep::send(answer("200 OK", w.fields, listed, listed.size())),
             ScriptStep::close()},
            {ScriptStep::read_request(), ScriptStep::send(second), ScriptStep::close()}});
    ASSERT_TRUE(server.running());
    vtest::TempDir dest;
    two_runs_of_an_empty_list(address, server.port(), dest.path());
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const char* field : {"If-None-Match:", "If-Modified-Since:"})
      EXPECT_FALSE(has(requests[0], field)) << requests[0];
    if (w.asked.empty()) {
      EXPECT_FALSE(has(requests[1], "If-")) << requests[1];
    } else {
      EXPECT_TRUE(has(requests[1], "\r\n" + w.asked)) << requests[1];
      EXPECT_EQ(has(requests[1], "If-Modified-Since:"), w.asked[3] == 'M') << requests[1];
    }
  }
}

// A conditional request for the list that fails (an error status, a
// connection closed unanswered) drops the kept copy, and the list is asked
// for whole in the same run.
TEST(PoolUpdateList, AFailedConditionalRequestFetchesTheListWholeAtOnce) {
  const std::string address = "127.0.0.230";
  const std::string listed = utest::gzip("");
  const std::string first = answer("200 OK", "ETag: \"abc\"\r\n", listed, listed.size());
  const std::string whole = answer("200 OK", "ETag: \"def\"\r\n", listed, listed.size());
  const struct {
    const char* label;
    std::string to_the_conditional;
  } rows[] = {
      {"500", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"412", "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"closed unanswered", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    vtest::ScriptedServer server(
        address, 0,
        std::vector<std::vector<ScriptStep>>{
            {ScriptStep::read_request(), ScriptStep::send(first), ScriptStep::close()},
            {ScriptStep::read_request(), ScriptStep::send(row.to_the_conditional), ScriptStep::close()},
            {ScriptStep::read_request(), ScriptStep::send(whole), ScriptStep::close()}});
    ASSERT_TRUE(server.running());
    vtest::TempDir dest;
    const std::string copy = dest.file("update_manifest.lst.last-list");
    vtest::LogCapture log;
    two_runs_of_an_empty_list(address, server.port(), dest.path());
    std::vector<std::string> requests = requests_read(server);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(has(requests[1], "\r\nIf-None-Match: \"abc\"\r\n")) << requests[1];
    EXPECT_FALSE(has(requests[2], "If-")) << requests[2];
    EXPECT_TRUE(has(log.text(), "The kept copy of the list in '" + copy +
                                    "' was asked for with a condition and the request failed; "
                                    "it is dropped and the list fetched whole."))
        << log.text();
    EXPECT_EQ(vtest::read_file(copy).rfind("vandrel-list 1\netag \"def\"\n", 0), 0u);
  }
}

// A kept copy whose ETag holds a control byte (as an earlier version kept
// it from one bad answer) is dropped, and the list fetched whole: a new
// release arrives at 1 and 4 connections, with and without a key.
TEST(PoolUpdateList, APoisonedKeptVersionNeverStopsUpdates) {
  const std::string address = "127.0.0.231";
  utest::server_tree tree;
  signing_key key;
  vtest::NginxServer nginx(address, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  int release = 0;
  for (bool with_key : {false, true}) {
    for (int connections : {1, 4}) {
      SCOPED_TRACE(std::string(with_key ? "with a key" : "without a key") + ", connections " +
                   std::to_string(connections));
      auto publish = [&]() {
        tree.put("a", pattern(3000, ++release));
        if (with_key)
          key.sign(tree);
        else
          tree.publish();
      };
      vtest::TempDir dest;
      const std::string copy = dest.file("update_manifest.lst.last-list");
      auto run = [&]() {
        zarn_file_updater u;
        recorder r;
        connect(u, r);
        run_update(u, address, dest.path(), connections,
                   with_key ? key.public_key.c_str() : nullptr);
        return u.files_updated;
      };
      publish();
      ASSERT_EQ(run(), 1);
      // The copy as an earlier version kept it: the ETag poisoned, no
      // Last-Modified.
      std::string kept = vtest::read_file(copy);
      ASSERT_EQ(kept.rfind("vandrel-list 1\netag \"", 0), 0u) << kept;
      std::string poisoned = "vandrel-list 1\netag \"x\x01y\"\n";
      size_t signature = kept.find("\nsignature ");
      if (signature != std::string::npos) poisoned += kept.substr(signature + 1);
      else poisoned += kept.substr(kept.find("\n\n") + 1);
      vtest::write_file(copy, poisoned);

      publish();
      vtest::LogCapture log;
      EXPECT_EQ(run(), 1) << log.text();
      EXPECT_TRUE(vtest::read_file(dest.file("a")) == pattern(3000, release));
      EXPECT_TRUE(has(log.text(), "The kept copy of the list in '" + copy +
                                      "' holds no valid ETag or Last-Modified; it is dropped "
                                      "and the list fetched whole."))
          << log.text();
      EXPECT_FALSE(has(log.text(), "could not be fetched")) << log.text();
      std::string rewritten = vtest::read_file(copy);
      EXPECT_EQ(rewritten.rfind("vandrel-list 1\netag \"", 0), 0u);
      EXPECT_FALSE(has(rewritten.substr(0, rewritten.find("\n\n")), "\x01")) << rewritten;
    }
  }
}

// ---- a download resumed by the next run

const int kBigSize = 1000000;

// A destination with an old version of "big" recorded; the server has a new
// "big" and "small" (listed small, big).
struct resume_setup {
  utest::server_tree tree;
  vtest::TempDir dest;
  std::string big = pattern(kBigSize, 20), small = pattern(5000, 21);
  std::string old_manifest = manifest_header + record(utest::sha256_hex("old big"), 7, "big");
  resume_setup() {
    tree.put("big", big);
    tree.put("small", small);
    vtest::write_file(dest.file("big"), "old big");
    vtest::write_file(dest.file("update_manifest.lst"), old_manifest);
  }
  std::string partials() const { return dest.file("update_manifest.lst.partial"); }
};

// The verbose message of a resumed "big".
std::string resuming_big_at(int64_t kept) {
  return "Resuming at byte " + std::to_string(kept) + " of " + std::to_string(kBigSize) +
         ": file 'big'.";
}

// The fields of the record "<manifest>.partial" holds for "big" (file,
// size, hash, version, name, kept bytes); none when there is no record.
std::vector<std::string> record_of_big(const resume_setup& s) {
  std::string text = vtest::read_file(s.partials());
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    std::vector<std::string> fields;
    std::string line = text.substr(at, end - at);
    for (size_t from = 0, tab;; from = tab + 1) {
      tab = line.find('\t', from);
      fields.push_back(line.substr(from, tab == std::string::npos ? tab : tab - from));
      if (tab == std::string::npos) break;
    }
    if (fields.size() == 6 && fields[4] == "big") return fields;
  }
  return {};
}

// The file "<manifest>.partial" records for "big", "" when there is no record.
std::string partial_of_big(const resume_setup& s) {
  std::vector<std::string> fields = record_of_big(s);
  return fields.empty() ? "" : fields[0];
}

// The update of s in a child process that dies of SIGKILL with a third of
// "big" in hand; returns the bytes its record says were kept (the partial
// file, "big"'s slot, holds at least those), -1 when there is no record.
int64_t update_killed_in_big(const resume_setup& s, const std::string& address, const char* key) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        zarn_file_updater u;
        u.file_progress_callback = [](void*, int64_t received, int64_t total) {
          if (total == kBigSize && received >= kBigSize / 3) raise(SIGKILL);
        };
        run_update(u, address, s.dest.path(), 1, key);
        exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  std::vector<std::string> fields = record_of_big(s);
  if (fields.empty()) return -1;
  bool ok = false;
  std::string kept = vtest::read_file(s.dest.file(fields[0]), &ok);
  int64_t count = atoll(fields[5].c_str());
  EXPECT_TRUE(ok && static_cast<int64_t>(kept.size()) >= count &&
              kept.compare(0, static_cast<size_t>(count), s.big, 0, static_cast<size_t>(count)) == 0);
  return count;
}

// A run killed in the middle of a large file leaves the file's slot and its
// record ("<manifest>.partial": slot, listed size, hash, the server's ETag,
// name, the bytes synced); the next run asks for the rest (nginx answers
// 206 with the rest) and places the whole file. The list states SHA-256
// hashes, so the kept bytes are hashed again, with or without a key: a
// first part changed on disk is refused and the old version kept (the run
// after fetches the file whole). A file whose version (its ETag) changed on
// the server meanwhile comes whole (the If-Range fails).
TEST(PoolUpdateResume, AKilledRunIsResumedByTheNext) {
  const std::string address = "127.0.0.178";
  signing_key key;
  struct row {
    const char* label;
    bool with_key, tamper, touched;
  } rows[] = {
      {"no key", false, false, false},
      {"a key", true, false, false},
      {"a key, first part changed", true, true, false},
      {"no key, first part changed", false, true, false},
      {"a key, another version on the server", true, false, true},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.label);
    resume_setup s;
    key.sign(s.tree);
    vtest::NginxServer nginx(address, 80, s.tree.root());
    ASSERT_TRUE(nginx.running()) << nginx.error_log();
    const char* k = w.with_key ? key.public_key.c_str() : nullptr;
    int64_t kept = update_killed_in_big(s, address, k);
    ASSERT_GT(kept, 0);
    ASSERT_LT(kept, kBigSize);
    EXPECT_EQ(vtest::read_file(s.dest.file("big")), "old big");
    EXPECT_EQ(vtest::read_file(s.dest.file("update_manifest.lst")).find(" big\n"),
              s.old_manifest.find(" big\n"));
    // One record, "big"'s slot: "download.tmp.N".
    std::string record_line = vtest::read_file(s.partials());
    const std::string leaf = partial_of_big(s);
    EXPECT_EQ(leaf.rfind("download.tmp.", 0), 0u) << record_line;
    std::string head =
        leaf + "\t" + std::to_string(kBigSize) + "\t" + utest::sha256_hex(s.big) + "\t\"";
    EXPECT_EQ(record_line.rfind(head, 0), 0u) << record_line;
    std::string tail = "\tbig\t" + std::to_string(kept) + "\n";
    EXPECT_TRUE(record_line.size() > tail.size() &&
                record_line.compare(record_line.size() - tail.size(), tail.size(), tail) == 0)
        << record_line;
    std::string placed_big = s.big;
    if (w.tamper) {
      std::string part = vtest::read_file(s.dest.file(leaf));
      part[10] ^= 0x55;
      placed_big[10] ^= 0x55;
      vtest::write_file(s.dest.file(leaf), part, 0600);
    }
    if (w.touched) {
      // Same bytes, a new modification time: nginx's ETag changes.
      struct timeval later[2] = {{time(nullptr) + 100, 0}, {time(nullptr) + 100, 0}};
      ASSERT_EQ(utimes((s.tree.files_dir() + "/big").c_str(), later), 0);
    }

    vtest::LogCapture log;
    zarn_file_updater u;
    recorder r;
    connect_verbose(u, r);
    run_update(u, address, s.dest.path(), 1, k);
    EXPECT_TRUE(r.said(resuming_big_at(kept))) << r.all();
    std::string access = nginx.access_log();
    std::string rest =
        "GET " + std::string(root) + "/big HTTP/1.1\" 206 " + std::to_string(kBigSize - kept) + " ";
    EXPECT_EQ(has(access, rest), !w.touched) << access;
    if (w.touched) {
      EXPECT_EQ(u.files_updated, 2) << r.all();
      EXPECT_EQ(answers_of(access, "big", 200), 2) << access;  // the killed run's and this one
    } else if (w.tamper) {
      EXPECT_EQ(u.download_failures, 1) << r.all();
      EXPECT_TRUE(has(log.text(), "Update refused: the SHA-256 of downloaded file '"))
          << log.text();
      EXPECT_EQ(vtest::read_file(s.dest.file("big")), "old big");
      // The next run fetches it whole.
      zarn_file_updater again;
      run_update(again, address, s.dest.path(), 1, k);
      EXPECT_EQ(again.files_updated, 1);
      // (The killed run's 200 is logged too.)
      EXPECT_EQ(answers_of(nginx.access_log(), "big", 200), 2) << nginx.access_log();
      placed_big = s.big;
    } else {
      EXPECT_EQ(u.files_updated, 2) << r.all();
    }
    EXPECT_TRUE(vtest::read_file(s.dest.file("big")) == placed_big);
    EXPECT_TRUE(vtest::read_file(s.dest.file("small")) == s.small);
    EXPECT_EQ(tmp_files_in(s.dest.path()), "");
    EXPECT_FALSE(vtest::file_exists(s.partials()));
  }
}

// A large file cut twice in a run (the first answer and its retry) keeps
// its bytes as "download.tmp.partial.1" with its record; the next run asks
// for the rest with Range and If-Range and places the whole file, whether
// the server sends the rest (206) or the whole file again (200).
TEST(PoolUpdateResume, AFileCutTwiceIsResumedByTheNextRun) {
  const std::string address = "127.0.0.182";
  const int size = 300000;
  const std::string body = pattern(size, 40);
  const std::string etag = "ETag: \"v1\"\r\n";
  struct row {
    const char* label;
    std::string next_answer;
  } rows[] = {
      {"the rest",
       answer("206 Partial Content", "Content-Range: bytes 200000-299999/300000\r\n" + etag,
              body.substr(200000), 100000)},
      {"the whole file", answer("200 OK", etag, body, size)},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.label);
    old_f s;
    {
      vtest::ScriptedServer server(
          address, 80,
          std::vector<std::vector<ScriptStep>>{
              {ScriptStep::read_request(),
               ScriptStep::send(answer("200 OK", etag, body.substr(0, 100000), size)),
               ScriptStep::close()},
              {ScriptStep::read_request(),
               ScriptStep::send(answer("206 Partial Content",
                                       "Content-Range: bytes 100000-299999/300000\r\n" + etag,
                                       body.substr(100000, 100000), 200000)),
               ScriptStep::close()}});
      ASSERT_TRUE(server.running());
      zarn_file_updater u;
      recorder r;
      update_f(s, u, r, address, body, 1, nullptr);
      EXPECT_EQ(u.download_failures, 1) << r.all();
      EXPECT_EQ(server.connections(), 2);
      s.expect_kept();
      EXPECT_EQ(tmp_files_in(s.dest.path()), "download.tmp.partial.1\n");
      EXPECT_TRUE(vtest::read_file(s.dest.file("download.tmp.partial.1")) ==
                  body.substr(0, 200000));
      EXPECT_EQ(vtest::read_file(s.dest.file("update_manifest.lst.partial")),
                "download.tmp.partial.1\t300000\t" + utest::sha256_hex(body) +
                    "\t\"v1\"\tf\t200000\n");
    }
    vtest::ScriptedServer server(
        address, 80,
        {ScriptStep::read_request(), ScriptStep::send(w.next_answer), ScriptStep::close()});
    ASSERT_TRUE(server.running());
    zarn_file_updater u;
    recorder r;
    update_f(s, u, r, address, body, 1, nullptr);
    EXPECT_EQ(u.files_updated, 1) << r.all();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(has(server.requests()[0], "\r\nRange: bytes=200000-\r\nIf-Range: \"v1\"\r\n"))
        << server.requests()[0];
    EXPECT_TRUE(vtest::read_file(s.dest.file("f")) == body);
    EXPECT_EQ(tmp_files_in(s.dest.path()), "");
    EXPECT_FALSE(vtest::file_exists(s.dest.file("update_manifest.lst.partial")));
  }
}

// Four large files in flight when the run is killed: the next run resumes
// each from the bytes its record says were synced and moves only the rest.
TEST(PoolUpdateResume, FourFilesKilledInFlightAreResumed) {
  const std::string address = "127.0.0.183";
  utest::server_tree tree;
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; i++) {
    bodies.push_back(pattern(kBigSize + i * 1000, 50 + i));
    tree.put("big" + std::to_string(i), bodies.back());
  }
  tree.publish();
  vtest::NginxServer nginx(address, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  vtest::TempDir dest;
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        zarn_file_updater u;
        u.file_progress_callback = [](void*, int64_t received, int64_t total) {
          if (total > 3 * kBigSize && received >= total / 3) raise(SIGKILL);
        };
        run_update(u, address, dest.path(), 4, nullptr);
        exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  // Each file whose answer had begun has a record (slot, size, ...); those
  // with bytes on disk are resumed, for the bytes they lack.
  std::string record_lines = vtest::read_file(dest.file("update_manifest.lst.partial"));
  int resumable = 0;
  long long lacking = 0;
  for (size_t at = 0, end; (end = record_lines.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = record_lines.substr(at, end - at);
    size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    long long kept = atoll(line.c_str() + line.rfind('\t') + 1);
    if (kept > 0) {
      resumable++;
      lacking += atoll(line.c_str() + tab + 1) - kept;
    }
  }
  ASSERT_GE(resumable, 1) << record_lines;
  const std::string before = nginx.access_log();
  zarn_file_updater u;
  recorder r;
  connect_verbose(u, r);
  run_update(u, address, dest.path(), 4, nullptr);
  EXPECT_EQ(u.files_updated, 4) << r.all();
  for (int i = 0; i < 4; i++)
    EXPECT_TRUE(vtest::read_file(dest.file("big" + std::to_string(i))) == bodies[i]) << i;
  std::string access = nginx.access_log().substr(before.size());
  int resumed = 0;
  long long moved = 0;
  for (size_t at = access.find("\" 206 "); at != std::string::npos;
       at = access.find("\" 206 ", at + 1)) {
    resumed++;
    moved += atoll(access.c_str() + at + 6);
  }
  EXPECT_EQ(resumed, resumable) << access;
  EXPECT_EQ(moved, lacking) << access;
  EXPECT_EQ(tmp_files_in(dest.path()), "");
  EXPECT_FALSE(vtest::file_exists(dest.file("update_manifest.lst.partial")));
}

// What changes on the server after a run left a partial file of "big".
struct list_change {
  const char* label;
  bool big_changed, big_gone, small_changed;
};

// Leaves a partial file of "big" (a killed run), then changes the server's
// files as w says and runs again: the partial file and its record must be
// gone, and a new version of "big" fetched whole.
void expect_partial_removed(const list_change& w, const std::string& address) {
  SCOPED_TRACE(w.label);
  resume_setup s;
  s.tree.publish();
  vtest::NginxServer nginx(address, 80, s.tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  int64_t kept = update_killed_in_big(s, address, nullptr);
  ASSERT_GT(kept, 0);
  ASSERT_TRUE(vtest::file_exists(s.partials()));
  // The killed run placed "small" (listed first) but saved no manifest:
  // "nothing else to do" needs it recorded (by a run that keeps the
  // partial file of "big", which the list still names).
  {
    zarn_file_updater u;
    u.filter_callback = [](const char* name) { return strcmp(name, "small") == 0 ? 1 : 0; };
    run_update(u, address, s.dest.path(), 1, nullptr);
  }
  ASSERT_TRUE(vtest::file_exists(s.partials()));
  if (w.big_changed) s.tree.put("big", pattern(kBigSize, 30));
  if (w.big_gone) {
    ASSERT_EQ(unlink((s.tree.files_dir() + "/big").c_str()), 0);
  }
  if (w.small_changed) s.tree.put("small", pattern(5000, 31));
  s.tree.publish();
  zarn_file_updater u;
  recorder r;
  connect_verbose(u, r);
  run_update(u, address, s.dest.path(), 1, nullptr);
  EXPECT_FALSE(r.said(resuming_big_at(kept)));
  if (w.big_changed) {
    EXPECT_TRUE(vtest::read_file(s.dest.file("big")) == pattern(kBigSize, 30));
    EXPECT_EQ(answers_of(nginx.access_log(), "big", 206), 0) << nginx.access_log();
  } else {
    EXPECT_EQ(vtest::read_file(s.dest.file("big")), "old big");
  }
  EXPECT_EQ(tmp_files_in(s.dest.path()), "");
  EXPECT_FALSE(vtest::file_exists(s.partials()));
}

// A kept partial file goes when the list no longer names its file with the
// same size and hash: a new version of the file is fetched whole, a file
// gone from the list leaves nothing behind, also in a run with nothing
// else to fetch.
TEST(PoolUpdateResume, PartialsTheListNoLongerNamesAreRemoved) {
  for (const list_change& w : {list_change{"a new version of big", true, false, false},
                               list_change{"big gone, small changed", false, true, true},
                               list_change{"big gone, nothing else to do", false, true, false}})
    expect_partial_removed(w, "127.0.0.180");
}

// A run whose filter leaves a file out keeps its partial while the list
// names it with the same size and hash; the run after resumes it.
TEST(PoolUpdateResume, AFileLeftOutByTheFilterKeepsItsPartial) {
  const std::string address = "127.0.0.184";
  resume_setup s;
  s.tree.publish();
  vtest::NginxServer nginx(address, 80, s.tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  int64_t kept = update_killed_in_big(s, address, nullptr);
  ASSERT_GT(kept, 0);
  {
    zarn_file_updater u;
    u.filter_callback = [](const char* name) { return strcmp(name, "big") != 0 ? 1 : 0; };
    run_update(u, address, s.dest.path(), 1, nullptr);
  }
  EXPECT_TRUE(vtest::file_exists(s.partials()));
  zarn_file_updater u;
  recorder r;
  connect_verbose(u, r);
  run_update(u, address, s.dest.path(), 1, nullptr);
  EXPECT_TRUE(r.said(resuming_big_at(kept))) << r.all();
  EXPECT_TRUE(vtest::read_file(s.dest.file("big")) == s.big);
}

// A damaged record of "<manifest>.partial" that names a placed file
// ("small") as the partial file of another listed file ("big") is not
// taken: the placed file stays where it is.
TEST(PoolUpdateResume, ARecordNamingAPlacedFileDoesNotMoveIt) {
  const std::string address = "127.0.0.181";
  const int port = 80;
  resume_setup s;
  s.tree.publish();
  vtest::NginxServer nginx(address, port, s.tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  {
    zarn_file_updater u;
    u.filter_callback = [](const char* name) { return strcmp(name, "small") == 0 ? 1 : 0; };
    run_update(u, address, s.dest.path(), 0, nullptr, nullptr, port);
  }
  ASSERT_TRUE(vtest::read_file(s.dest.file("small")) == s.small);
  const std::string listed = "\t" + std::to_string(s.big.size()) + "\t" + utest::sha256_hex(s.big) +
                             "\t\"v\"\tbig";
  // Each damaged record in turn: a placed file named in the older form and
  // with kept bytes, and a kept file that is no longer there (a run killed
  // between moving it and saving its record).
  for (const std::string& record :
       {"small" + listed + "\n", "small" + listed + "\t65536\n",
        "download.tmp.partial.2" + listed + "\t65536\n"}) {
    SCOPED_TRACE(record);
    vtest::write_file(s.partials(), record);
    zarn_file_updater u;
    run_update(u, address, s.dest.path(), 1, nullptr, nullptr, port);
    EXPECT_TRUE(vtest::read_file(s.dest.file("big")) == s.big);
    EXPECT_TRUE(vtest::read_file(s.dest.file("small")) == s.small);
    EXPECT_EQ(tmp_files_in(s.dest.path()), "");
    // The next case starts from the old version of "big" again.
    vtest::write_file(s.dest.file("big"), "old big");
    std::string manifest = vtest::read_file(s.dest.file("update_manifest.lst"));
    size_t at = manifest.find(utest::sha256_hex(s.big));
    ASSERT_NE(at, std::string::npos) << manifest;
    vtest::write_file(s.dest.file("update_manifest.lst"), manifest.substr(0, manifest.find('\n') + 1));
  }
}

// Two kept partial files whose records stand in the other order than
// their numbers ("big2" kept as "download.tmp.partial.2" recorded first,
// "big1" as ".1" after it; a record of the older form, without its kept
// bytes, after them): each is resumed from its own bytes only, never
// renamed over the other, and the older record goes with its file. The
// kept bytes are cut to what the record names (a tail past them is
// another file's).
TEST(PoolUpdateResume, KeptFilesOutOfOrderAreEachResumedFromTheirOwnBytes) {
  const std::string address = "127.0.0.213";
  utest::server_tree tree;
  const std::string one = pattern(kBigSize, 60), two = pattern(kBigSize + 7000, 61);
  tree.put("big1", one);
  tree.put("big2", two);
  tree.put("big3", pattern(kBigSize, 62));
  tree.publish();
  vtest::NginxServer nginx(address, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  // nginx's ETag: the modification time and the size, in hex.
  auto etag_of = [&](const std::string& name) {
    struct stat st;
    EXPECT_EQ(stat((tree.files_dir() + "/" + name).c_str(), &st), 0);
    char text[64];
    snprintf(text, sizeof text, "\"%llx-%llx\"", (unsigned long long)st.st_mtime,
             (unsigned long long)st.st_size);
    return std::string(text);
  };
  vtest::TempDir dest;
  vtest::write_file(dest.file("download.tmp.partial.2"),
                    two.substr(0, 300000) + pattern(50000, 99));  // a tail not its own
  vtest::write_file(dest.file("download.tmp.partial.1"), one.substr(0, 400000));
  vtest::write_file(dest.file("download.tmp.partial.3"), pattern(1000, 98));
  auto line = [&](const char* leaf, const std::string& body, const char* name,
                  const std::string& kept) {
    return std::string(leaf) + "\t" + std::to_string(body.size()) + "\t" +
           utest::sha256_hex(body) + "\t" + etag_of(name) + "\t" + name + kept + "\n";
  };
  vtest::write_file(dest.file("update_manifest.lst.partial"),
                    line("download.tmp.partial.2", two, "big2", "\t300000") +
                        line("download.tmp.partial.1", one, "big1", "\t400000") +
                        line("download.tmp.partial.3", pattern(kBigSize, 62), "big3", ""));
  zarn_file_updater u;
  recorder r;
  connect_verbose(u, r);
  run_update(u, address, dest.path(), 2, nullptr);
  EXPECT_EQ(u.files_updated, 3) << r.all();
  EXPECT_TRUE(vtest::read_file(dest.file("big1")) == one);
  EXPECT_TRUE(vtest::read_file(dest.file("big2")) == two);
  std::string access = nginx.access_log();
  EXPECT_EQ(answers_of(access, "big1", 206), 1) << access;
  EXPECT_EQ(answers_of(access, "big2", 206), 1) << access;
  EXPECT_EQ(answers_of(access, "big3", 200), 1) << access;
  EXPECT_TRUE(has(access, "big2 HTTP/1.1\" 206 " + std::to_string(two.size() - 300000) + " "))
      << access;
  EXPECT_EQ(tmp_files_in(dest.path()), "");
}

// ---- progress of several files at once

// With 4 connections the file progress reports the bytes of the files in
// flight against the sum of their sizes: the files being moved and at most
// one waiting ready behind each connection (the first report: the first 4
// to 8 files of the list), and the overall progress grows to total_bytes.
TEST(PoolUpdateProgress, FilesInFlightAndTheWhole) {
  const std::string address = "127.0.0.179";
  const int files = 12, connections = 4;
  utest::server_tree tree;
  entry_list entries;
  std::vector<int64_t> sizes;
  for (int i = 0; i < files; i++) {
    std::string data = pattern(150000 * (i + 1) + (1 << i), 10 + i);
    std::string name = "p" + std::to_string(i);
    tree.put(name, data);
    entries.add(name, data);
    sizes.push_back(static_cast<int64_t>(data.size()));
  }
  vtest::NginxServer nginx(address, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  // The sums of the sizes of one to 2 * connections files, and of the first
  // connections to 2 * connections files.
  std::set<double> sums, first_sums;
  for (unsigned mask = 1; mask < (1u << files); mask++) {
    if (__builtin_popcount(mask) > 2 * connections) continue;
    int64_t sum = 0;
    for (int i = 0; i < files; i++)
      if (mask & (1u << i)) sum += sizes[i];
    sums.insert(static_cast<double>(sum));
    if (__builtin_popcount(mask) >= connections && ((mask + 1) & mask) == 0)
      first_sums.insert(static_cast<double>(sum));
  }
  vtest::TempDir dest;
  zarn_file_updater u;
  recorder r;
  connect(u, r);
  run_update(u, address, dest.path(), connections, nullptr, &entries);
  ASSERT_EQ(u.files_updated, files) << r.all();
  const double whole = u.total_bytes;
  double listed = 0;
  for (int64_t size : sizes) listed += static_cast<double>(size);
  EXPECT_EQ(whole, listed);
  bool first = true;
  double last_overall = -1;
  int file_reports = 0;
  for (const event& e : r.events) {
    if (e.kind == 'f') {
      file_reports++;
      EXPECT_TRUE(!first || first_sums.count(e.b)) << e.b;
      first = false;
      EXPECT_TRUE(sums.count(e.b)) << e.b;
      EXPECT_LE(e.a, e.b);
    } else if (e.kind == 'o') {
      EXPECT_EQ(e.b, whole);
      EXPECT_GE(e.a, last_overall);
      last_overall = e.a;
    }
  }
  EXPECT_GT(file_reports, files);
  EXPECT_EQ(last_overall, whole);
}

}  // namespace

// ---- pipelined answers out of order

// tests/update/pipeline_server.py serving a tree on port 80: it answers two
// pipelined requests of a connection in swapped order ("swap") or repeats
// the first answer ("repeat"), and counts those wrong pairs.
class PipelineServer {
 public:
  PipelineServer(const std::string& address, const std::string& root, const std::string& mode)
      : dir_("vandrel-pipeline") {
    pid_ = vtest::spawn_program({"python3",
                                 std::string(VANDREL_SOURCE_DIR) + "/tests/update/pipeline_server.py",
                                 address, "80", root, mode, dir_.file("pairs")},
                                {}, dir_.file("out"), dir_.file("err"));
    if (pid_ > 0 && !vtest::wait_for_port(address, 80, 10000)) {
      vtest::kill_program(pid_);
      pid_ = -1;
    }
  }
  ~PipelineServer() {
    if (pid_ > 0) vtest::kill_program(pid_);
  }
  bool running() const { return pid_ > 0; }
  int wrong_pairs() const {
    std::string pairs = vtest::read_file(dir_.file("pairs"));
    return static_cast<int>(std::count(pairs.begin(), pairs.end(), '\n'));
  }

 private:
  vtest::TempDir dir_;
  int pid_ = -1;
};

// Twelve files of one size, each with an old version of that size recorded,
// behind a proxy that swaps or repeats pipelined answers, at 1 and 4
// connections: a file's bytes never land, and are never recorded, under
// another file's name. Without a SHA-256 check of every file the requests go
// one at a time (the proxy never sees two at once) and every file arrives
// right; with the check (a key) they are pipelined, and every answer given
// to the wrong request fails its check and leaves the old version. A list
// that states its hashes are SHA-256 is pipelined only while the updater
// checks that hash. Once an answer failed its hash, the same updater's next
// run sends one request at a time and brings every file.
TEST(PoolUpdatePipelining, SwappedOrRepeatedAnswersNeverLandUnderAnotherName) {
  const int kFiles = 12, kSize = 2000;
  std::map<std::string, std::string> fresh, old;
  utest::server_tree tree;
  entry_list entries;
  std::string listed;
  for (int i = 0; i < kFiles; i++) {
    std::string name = "f" + std::to_string(10 + i);
    fresh[name] = pattern(kSize, i);
    old[name] = pattern(kSize, 100 + i);
    tree.put(name, fresh[name]);
    entries.add(name, fresh[name]);
    listed += utest::sha256_hex(fresh[name]) + " " + std::to_string(kSize) + " " + name + "\n";
  }
  struct variant {
    const char* label;
    bool statement;  // the list says "# vandrel-hashes: sha256"
    bool key;        // the array form with a key: every file's SHA-256 checked
  } variants[] = {{"no statement, no key", false, false},
                  {"the list states SHA-256, no key", true, false},
                  {"a key", false, true}};
  const struct {
    const char* mode;
    const char* address;
  } proxies[] = {{"swap", "127.0.0.232"}, {"repeat", "127.0.0.233"}};
  for (const auto& proxy : proxies) {
    PipelineServer server(proxy.address, tree.root(), proxy.mode);
    ASSERT_TRUE(server.running());
    for (const variant& v : variants) {
      tree.put_list(utest::gzip((v.statement ? "# vandrel-hashes: sha256\n" : "") + listed));
      for (int connections : {1, 4}) {
        SCOPED_TRACE(std::string(proxy.mode) + ", " + v.label + ", connections " +
                     std::to_string(connections));
        vtest::TempDir dest;
        std::string manifest = manifest_header;
        for (const auto& o : old) {
          vtest::write_file(dest.file(o.first), o.second);
          manifest += record(utest::sha256_hex(o.second), kSize, o.first);
        }
        vtest::write_file(dest.file("update_manifest.lst"), manifest);
        int pairs_before = server.wrong_pairs();
        zarn_file_updater u;
        recorder r;
        connect(u, r);
        run_update(u, proxy.address, dest.path(), connections, v.key ? kAnyKey : nullptr,
                   v.key ? &entries : nullptr);
        int wrong_pairs = server.wrong_pairs() - pairs_before;
        std::string records = vtest::read_file(dest.file("update_manifest.lst"));
        int placed = 0;
        for (const auto& f : fresh) {
          std::string now = vtest::read_file(dest.file(f.first));
          EXPECT_TRUE(now == f.second || now == old[f.first]) << f.first << " holds other bytes";
          EXPECT_TRUE(has(records, record(utest::sha256_hex(now), kSize, f.first)))
              << f.first << " is not recorded with what it holds:\n" << records;
          placed += now == f.second;
        }
        EXPECT_EQ(u.files_updated, placed) << counters(u);
        EXPECT_EQ(u.download_failures, kFiles - placed) << counters(u);
        if (!v.statement && !v.key) {
          EXPECT_EQ(wrong_pairs, 0) << "requests were pipelined without a hash check";
          EXPECT_EQ(placed, kFiles) << counters(u);
        }
        if (v.key) {
          EXPECT_GT(wrong_pairs, 0) << "nothing was pipelined with every hash checked";
          EXPECT_LT(placed, kFiles) << counters(u);
          // An answer that failed its hash ended pipelining for this
          // updater's connections: the next run asks one file at a time.
          int pairs_after = server.wrong_pairs();
          run_update(u, proxy.address, dest.path(), connections, kAnyKey, &entries);
          EXPECT_EQ(server.wrong_pairs(), pairs_after) << "pipelined after an answer failed its hash";
          for (const auto& f : fresh) EXPECT_EQ(vtest::read_file(dest.file(f.first)), f.second) << f.first;
        }
        EXPECT_EQ(tmp_files_in(dest.path()), "");
      }
    }
  }
}
