// The file updater against real servers: selection, placement, the manifest,
// counters, sizes, unsafe names, progress and the save rule.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/common/test_servers.h"
#include "tests/update/update_test_util.h"
#include "tests/update/updater_recorder.h"
#include "update/file_updater.h"
#include "update/update_server.h"
#include "vandrel_settings.h"

namespace {

using utest::configure;
using utest::connect;
using utest::counters;
using utest::event;
using utest::gets_of;
using utest::list;
using utest::manifest_header;
using utest::record;
using utest::recorder;
using utest::root;

TEST(FileUpdaterNames, UnsafeNamesAreRecognised) {
  struct row {
    const char* name;
    int safe;
  } rows[] = {{"client_105", 1}, {"bin/tool", 1},   {"/lead", 1},     {"a..b", 1},
              {"..a/b", 1},      {"my file ", 1},   {".", 1},         {nullptr, 0},
              {"", 0},           {"..", 0},         {"../x", 0},      {"a/../../x", 0},
              {"a/..", 0},       {"a\\..\\x", 0},   {"/..", 0},       {"x/../y", 0}};
  for (const row& r : rows) EXPECT_EQ(zarn_update_name_is_safe(r.name), r.safe) << (r.name ? r.name : "null");
}

TEST(FileUpdaterServer, HostSettingAndInterfaceConstants) {
  EXPECT_STREQ(zarn_update_server_root_path, "/downloads/ferrow_v3");
  EXPECT_STREQ(zarn_update_server_list_name, "manifest_macos_executables.txt.gz");
  EXPECT_EQ(zarn_update_server_port, 80);
  const char* saved = getenv("VANDREL_UPDATE_HOST");
  std::string keep = saved ? saved : "";
  setenv("VANDREL_UPDATE_HOST", "updates.example", 1);
  EXPECT_STREQ(zarn_update_server_host(), "updates.example");
  setenv("VANDREL_UPDATE_HOST", "", 1);
  EXPECT_STREQ(zarn_update_server_host(), VANDREL_UPDATE_HOST_DEFAULT);
  unsetenv("VANDREL_UPDATE_HOST");
  EXPECT_STREQ(zarn_update_server_host(), VANDREL_UPDATE_HOST_DEFAULT);
  if (saved) setenv("VANDREL_UPDATE_HOST", keep.c_str(), 1);
}

TEST(FileUpdaterConfiguration, ResultCodesOfBothForms) {
  vtest::TempDir dir;
  vtest::write_file(dir.file("plain"), "x");
  PointerArray<quv_file_manifest_entry const> none;
  {
    zarn_file_updater u;
    recorder r;
    connect(u, r);
    EXPECT_EQ(u.update("127.0.0.79", root, list), zarn_update_no_manifest);
    EXPECT_EQ(r.messages().back(), "No manifest filename set.");
    u.use_local_manifest(dir.file("m.lst").c_str());
    EXPECT_EQ(u.update("127.0.0.79", root, list), zarn_update_no_tmp_file);
    EXPECT_EQ(r.messages().back(), "No temporary download filename set.");
    EXPECT_EQ(u.update("127.0.0.79", root, none), zarn_update_no_tmp_file);
    ASSERT_EQ(u.set_download_tmp_filename(dir.file("t/download.tmp").c_str()), 1);
    EXPECT_TRUE(vtest::file_exists(dir.file("t/download.tmp")));
    EXPECT_EQ(u.update("127.0.0.79", root, list), zarn_update_no_destination);
    EXPECT_EQ(r.messages().back(), "No destination path set to store downloaded files.");
    EXPECT_EQ(u.update("127.0.0.79", root, none), zarn_update_no_destination);
    EXPECT_EQ(u.set_download_target_directory(dir.file("plain/sub").c_str()), 0);
    EXPECT_EQ(u.update("127.0.0.79", root, none), zarn_update_unwriteable);
    EXPECT_EQ(r.messages().back(), "Download base path appears to be unwriteable.");
    ASSERT_EQ(u.set_download_target_directory(dir.file("dest").c_str()), 1);
    // Nothing listens on port 80 there: the list cannot be fetched.
    EXPECT_EQ(u.update("127.0.0.79", root, list), zarn_update_fetch_failed);
    EXPECT_EQ(r.messages().back(),
              "Error fetching update file 'manifest_macos_executables.txt.gz' from remote "
              "server, aborting update.");
    // An empty array: nothing to do, nothing saved.
    EXPECT_EQ(u.update("127.0.0.79", root, none), zarn_update_finished);
    EXPECT_FALSE(vtest::file_exists(dir.file("m.lst")));
    EXPECT_EQ(u.set_download_tmp_filename(dir.file("plain/download.tmp").c_str()), 0);
    EXPECT_EQ(u.update("127.0.0.79", root, none), zarn_update_unwriteable);
    EXPECT_EQ(r.messages().back(), "Temporary file unwriteable.");
  }
}

// Names that would place a file outside the destination never reach the
// network or the disk, in either form.
TEST(FileUpdaterUnsafe, ArrayFormRefusesUnsafeNames) {
  vtest::TempDir dir;
  zarn_file_updater u;
  recorder r;
  connect(u, r);
  configure(u, dir.file("dest"));
  auto e1 = utest::make_entry("", "0123456789abcdef0123", 5);
  auto e2 = utest::make_entry(nullptr, "0123456789abcdef0123", 6);
  auto e3 = utest::make_entry("../outside", "0123456789abcdef0123", 7);
  auto e4 = utest::make_entry("a\\..\\..\\outside2\\f", "0123456789abcdef0123", 8);
  PointerArray<quv_file_manifest_entry const> entries;
  for (auto* e : {e1.get(), e2.get(), e3.get(), e4.get()}) entries.push(e);
  EXPECT_EQ(u.update("127.0.0.79", root, entries), zarn_update_finished);
  EXPECT_EQ(counters(u),
            "remote 0, skipped 0, selected 4, updated 0, download failures 0, other failures 4, "
            "bytes 26/26 processed, 0 updated");
  EXPECT_TRUE(r.said("Unable to update file '' - unsafe file name."));
  EXPECT_TRUE(r.said("Unable to update file '(null)' - unsafe file name."));
  EXPECT_TRUE(r.said("Unable to update file '../outside' - unsafe file name."));
  EXPECT_TRUE(r.said("Unable to update file 'a\\..\\..\\outside2\\f' - unsafe file name."));
  EXPECT_FALSE(vtest::file_exists(dir.file("outside")));
  EXPECT_FALSE(vtest::file_exists(dir.file("outside2")));
}

TEST(FileUpdaterUnsafe, ListFormRefusesUnsafeNames) {
  const std::string address = "127.0.0.66";
  utest::server_tree tree;
  vtest::TempDir dest;
  std::string h = utest::sha256_hex("ok!");
  tree.put("ok", "ok!");
  // What a path-normalising server would answer for the unsafe names.
  vtest::write_file(tree.root() + "/downloads/escape", "bad");
  vtest::write_file(tree.root() + "/escape2", "bad");
  tree.put_list(utest::gzip(utest::sha256_hex("bad") + " 3 ../escape\n" + h + " 3 ok\n" +
                            utest::sha256_hex("bad") + " 3 sub/../../escape2\n"));
  vtest::NginxServer nginx(address, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  zarn_file_updater u;
  recorder r;
  connect(u, r);
  configure(u, dest.file("d"));
  EXPECT_EQ(u.update(address.c_str(), root, list), zarn_update_finished);
  EXPECT_EQ(counters(u),
            "remote 3, skipped 0, selected 3, updated 1, download failures 0, other failures 2, "
            "bytes 9/9 processed, 3 updated");
  EXPECT_TRUE(r.said("Unable to update file '../escape' - unsafe file name."));
  EXPECT_TRUE(r.said("Unable to update file 'sub/../../escape2' - unsafe file name."));
  EXPECT_EQ(vtest::read_file(dest.file("d/ok")), "ok!");
  EXPECT_FALSE(vtest::file_exists(dest.file("escape")));
  EXPECT_FALSE(vtest::file_exists(dest.file("escape2")));
  EXPECT_EQ(nginx.access_log().find("escape"), std::string::npos) << nginx.access_log();
}

TEST(FileUpdaterNginx, FreshDirectoryReceivesEverySelectedFile) {
  const std::string address = "127.0.0.62";
  utest::server_tree tree;
  vtest::TempDir dest;
  const std::string a(1000, 'a'), b(2000, 'b'), c = std::string(300, 'c');
  tree.put("client_105", a);
  tree.put("client_beta_106", b);
  tree.put("data/sub dir/file one.txt", c);
  tree.put("empty", "");
  tree.publish();
  vtest::NginxServer nginx(address, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();

  zarn_file_updater u;
  recorder r;
  connect(u, r);
  u.verbose = 1;
  configure(u, dest.path());
  ASSERT_EQ(u.update(address.c_str(), root, list), zarn_update_finished) << r.all();
  EXPECT_EQ(vtest::read_file(dest.file("client_105")), a);
  EXPECT_EQ(vtest::read_file(dest.file("client_beta_106")), b);
  EXPECT_EQ(vtest::read_file(dest.file("data/sub dir/file one.txt")), c);
  bool ok = false;
  EXPECT_EQ(vtest::read_file(dest.file("empty"), &ok), "");
  EXPECT_TRUE(ok);

  EXPECT_EQ(counters(u),
            "remote 4, skipped 0, selected 4, updated 4, download failures 0, other failures 0, "
            "bytes 3300/3300 processed, 3300 updated");
  EXPECT_TRUE(r.said("Retrieved 4 records from remote server."));
  EXPECT_TRUE(r.said("4 files to update."));
  EXPECT_TRUE(r.said("File 'client_105' missing, should update."));
  EXPECT_TRUE(r.said("Updating file 'data/sub dir/file one.txt'."));
  EXPECT_TRUE(r.said("Starting download of file '/downloads/ferrow_v3/data/sub dir/file one.txt'."));
  std::vector<std::string> received;
  for (const std::string& m : r.messages())
    if (m.rfind("Received ", 0) == 0) received.push_back(m);
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received.back(), "Received       3300 /       3300 bytes.");
  EXPECT_EQ(r.messages().back(), "Saving file manifest due to completion.");

  // List order is descending by name; the manifest puts new records first.
  EXPECT_EQ(vtest::read_file(dest.file("update_manifest.lst")),
            manifest_header + record(utest::sha256_hex(a), 1000, "client_105") +
                record(utest::sha256_hex(b), 2000, "client_beta_106") +
                record(utest::sha256_hex(c), 300, "data/sub dir/file one.txt") +
                record(utest::sha256_hex(""), 0, "empty"));
}

TEST(FileUpdaterNginx, UpToDateChangedDeletedExcludedAndFiltered) {
  const std::string address = "127.0.0.63";
  utest::server_tree tree;
  vtest::TempDir dest;
  tree.put("a", "first a");
  tree.put("b", "first b");
  tree.put("c", "first c");
  tree.publish();
  vtest::NginxServer nginx(address, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  auto run = [&](recorder& r, zarn_file_updater& u) {
    connect(u, r);
    u.verbose = 1;
    configure(u, dest.path());
    return u.update(address.c_str(), root, list);
  };
  {
    zarn_file_updater u;
    recorder r;
    ASSERT_EQ(run(r, u), zarn_update_finished);
    ASSERT_EQ(u.files_updated, 3);
  }
  {  // up to date: nothing is downloaded
    zarn_file_updater u;
    recorder r;
    ASSERT_EQ(run(r, u), zarn_update_finished);
    EXPECT_EQ(u.files_to_update, 0);
    EXPECT_EQ(u.entries_loaded, 3);
    EXPECT_TRUE(r.said("Everything appears to be up to date already.")) << r.all();
    EXPECT_EQ(gets_of(nginx, "a") + gets_of(nginx, "b") + gets_of(nginx, "c"), 3);
  }
  // A changed hash (same size), a changed size, a file deleted from disk.
  tree.put("a", "again a");
  tree.put("b", "bigger b!");
  tree.publish();
  ASSERT_EQ(unlink(dest.file("c").c_str()), 0);
  {
    zarn_file_updater u;
    recorder r;
    ASSERT_EQ(run(r, u), zarn_update_finished);
    EXPECT_EQ(u.entries_remaining, 2);
    EXPECT_TRUE(r.said("Some files were deleted.  Only 2 entries remain.")) << r.all();
    EXPECT_EQ(u.files_updated, 3);
    EXPECT_EQ(vtest::read_file(dest.file("a")), "again a");
    EXPECT_EQ(vtest::read_file(dest.file("b")), "bigger b!");
    EXPECT_EQ(vtest::read_file(dest.file("c")), "first c");
    EXPECT_TRUE(r.said("Expected        7, " + utest::sha256_hex("again a")));
    EXPECT_TRUE(r.said("Previous        7, " + utest::sha256_hex("first a") + " - file 'a'"));
  }
  // The exclude list and the filter hold files back.
  tree.put("a", "third a");
  tree.put("b", "third b");
  tree.put("c", "third c");
  tree.publish();
  vtest::write_file(dest.file("exclude.txt"), "# names never to fetch\n\na\n");
  {
    zarn_file_updater u;
    recorder r;
    connect(u, r);
    u.verbose = 1;
    configure(u, dest.path());
    ASSERT_EQ(u.use_local_exclude_manifest(dest.file("exclude.txt").c_str()), 1);
    EXPECT_TRUE(r.said("Loaded 1 entries from current exclude manifest file '" +
                       dest.file("exclude.txt") + "'."));
    u.filter_callback = [](const char* name) { return strcmp(name, "b") != 0 ? 1 : 0; };
    ASSERT_EQ(u.update(address.c_str(), root, list), zarn_update_finished);
    EXPECT_TRUE(r.said("Skipping file 'a'."));
    EXPECT_EQ(u.skipped, 1);
    EXPECT_EQ(u.files_to_update, 1);
    EXPECT_TRUE(r.said("One file to update."));
    EXPECT_EQ(vtest::read_file(dest.file("a")), "again a");
    EXPECT_EQ(vtest::read_file(dest.file("b")), "bigger b!");
    EXPECT_EQ(vtest::read_file(dest.file("c")), "third c");
  }
}

TEST(FileUpdaterNginx, OneMissingFileAmongThree) {
  const std::string address = "127.0.0.64";
  utest::server_tree tree;
  vtest::TempDir dest, dest2;
  tree.put("c", std::string(100, 'c'));
  tree.put("b", std::string(200, 'b'));
  tree.put("a", std::string(300, 'a'));
  tree.publish();
  ASSERT_EQ(unlink((tree.files_dir() + "/b").c_str()), 0);  // answered 404
  vtest::NginxServer nginx(address, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  zarn_file_updater u;
  recorder r;
  connect(u, r);
  u.verbose = 1;
  configure(u, dest.path());
  ASSERT_EQ(u.update(address.c_str(), root, list), zarn_update_finished);
  EXPECT_EQ(counters(u),
            "remote 3, skipped 0, selected 3, updated 2, download failures 1, other failures 0, "
            "bytes 600/600 processed, 400 updated");
  EXPECT_TRUE(r.said("Unable to update file 'b' - download failed."));
  EXPECT_TRUE(r.said("Received        600 /        600 bytes."));
  EXPECT_TRUE(vtest::file_exists(dest.file("a")));
  EXPECT_FALSE(vtest::file_exists(dest.file("b")));
  EXPECT_EQ(vtest::read_file(dest.file("c")), std::string(100, 'c'));
  std::string manifest = vtest::read_file(dest.file("update_manifest.lst"));
  EXPECT_EQ(manifest.find(" b\n"), std::string::npos);

  vtest::RunResult p = vtest::run_program(
      {utest::program_path("vandrel-update"), "--host", address, "--dest", dest2.path()});
  EXPECT_EQ(p.exit_status, 6) << p.out << p.err;
  EXPECT_NE(p.out.find("3 files to update.\n"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("Unable to update file 'b' - download failed.\n"), std::string::npos);
}

// Names holding what a server would read as an escape, a query or a
// fragment: each file arrives with its own bytes, at both connection
// settings, though nginx serves a name of the same size at what "x%41",
// "y%20z" and "p%2fq" would mean unescaped.
TEST(FileUpdaterNginx, NamesWithPercentQuestionMarkOrHashGetTheirOwnBytes) {
  const std::string address = "127.0.0.47";
  utest::server_tree tree;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"xA", "the xA"},   {"x%41", "x%41's"}, {"y z", "yspace-z"}, {"y%20z", "y%20z 's"}, {"p/q", "p/q"},
      {"p%2fq", "p%2"},   {"c?d", "c?d"},     {"h#i", "h#i"},       {"100%", "100%"},
  };
  for (const auto& f : files) tree.put(f.first, f.second);
  tree.publish({"--no-objects"});
  vtest::NginxServer nginx(address, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  for (const char* connections : {"0", "4"}) {
    SCOPED_TRACE(std::string("--connections ") + connections);
    vtest::TempDir dest;
    vtest::RunResult r = utest::run_update({"--host", address, "--dest", dest.path(), "--connections", connections});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    for (const auto& f : files) EXPECT_EQ(vtest::read_file(dest.file(f.first)), f.second) << f.first;
  }
}

// Bodies whose length is not the listed size never replace the old file.
TEST(FileUpdaterSizes, ShortLongAndMisannouncedBodies) {
  const std::string address = "127.0.0.65";
  vtest::TempDir dest;
  const std::string old_hash = "0123456789abcdef0123";
  vtest::write_file(dest.file("f"), "old");
  vtest::write_file(dest.file("update_manifest.lst"), manifest_header + record(old_hash, 3, "f"));
  const std::string body(100, 'n');
  const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  struct scenario {
    const char* label;
    std::string response;
    const char* detail;  // the verbose size line
  } scenarios[] = {
      {"cut short by the close", head + body.substr(0, 60), "Listed size 100 bytes, received 60 bytes."},
      {"longer than listed", head + body + body, "Listed size 100 bytes, received "},
      {"announced longer",
       "HTTP/1.1 200 OK\r\nContent-Length: 150\r\n\r\n" + body + body.substr(0, 50),
       "Listed size 100 bytes, server announced 150 bytes."},
  };
  auto entry = utest::make_entry("f", "abcdef0123456789abcdef", 100);
  PointerArray<quv_file_manifest_entry const> entries;
  entries.push(entry.get());
  for (const scenario& s : scenarios) {
    vtest::ScriptedServer server(address, 80,
                                 {vtest::ScriptStep::read_request(), vtest::ScriptStep::send(s.response),
                                  vtest::ScriptStep::close()});
    ASSERT_TRUE(server.running());
    zarn_file_updater u;
    recorder r;
    connect(u, r);
    u.verbose = 1;
    configure(u, dest.path());
    ASSERT_EQ(u.entries_remaining, 1);
    EXPECT_EQ(u.update(address.c_str(), root, entries), zarn_update_finished) << s.label;
    EXPECT_EQ(counters(u),
              "remote 0, skipped 0, selected 1, updated 0, download failures 1, other failures 0, "
              "bytes 100/100 processed, 0 updated")
        << s.label;
    EXPECT_TRUE(r.said("Unable to update file 'f' - download failed.")) << s.label << r.all();
    std::vector<std::string> m = r.messages();
    EXPECT_TRUE(std::any_of(m.begin(), m.end(), [&](const std::string& t) {
      return t.rfind(s.detail, 0) == 0 &&
             (std::string(s.label) != "longer than listed" ||
              (t.size() > 15 && t.compare(t.size() - 15, 15, " bytes or more.") == 0));
    })) << s.label << r.all();
    EXPECT_EQ(vtest::read_file(dest.file("f")), "old") << s.label;
    EXPECT_EQ(vtest::read_file(dest.file("update_manifest.lst")),
              manifest_header + record(old_hash, 3, "f"))
        << s.label;
  }
  // The right length, framed by the close, with a name that begins with "/".
  auto lead = utest::make_entry("/f", "abcdef0123456789abcdef", 100);
  PointerArray<quv_file_manifest_entry const> lead_entries;
  lead_entries.push(lead.get());
  vtest::ScriptedServer server(address, 80,
                               {vtest::ScriptStep::read_request(), vtest::ScriptStep::send(head + body),
                                vtest::ScriptStep::close()});
  ASSERT_TRUE(server.running());
  zarn_file_updater u;
  recorder r;
  connect(u, r);
  configure(u, dest.path());
  EXPECT_EQ(u.update(address.c_str(), root, lead_entries), zarn_update_finished);
  EXPECT_EQ(u.files_updated, 1) << r.all();
  EXPECT_EQ(vtest::read_file(dest.file("f")), body);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].rfind("GET /downloads/ferrow_v3/f HTTP/1.1\r\n", 0), 0u)
      << server.requests()[0];
  EXPECT_EQ(vtest::read_file(dest.file("update_manifest.lst")),
            manifest_header + record("abcdef0123456789abcdef", 100, "/f") + record(old_hash, 3, "f"));
}

TEST(FileUpdaterNginx, ProgressSequenceOfATwoFileUpdate) {
  const std::string address = "127.0.0.67";
  utest::server_tree tree;
  vtest::TempDir dest;
  const int big = 300000, small = 100;
  tree.put("a", std::string(big, 'a'));
  tree.put("b", std::string(small, 'b'));
  tree.publish();
  const double list_size = (double)vtest::read_file(tree.files_dir() + "/" + list).size();
  vtest::NginxServer nginx(address, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  zarn_file_updater u;
  recorder r;
  connect(u, r);
  configure(u, dest.path());
  ASSERT_EQ(u.update(address.c_str(), root, list), zarn_update_finished);
  ASSERT_EQ(u.files_updated, 2);

  // Split the file progress reports into transfers: each starts at 0.
  std::vector<std::vector<std::pair<double, double>>> transfers;
  double last_overall = -1;
  int overall_calls = 0;
  for (const event& e : r.events) {
    if (e.kind == 'f') {
      if (e.a == 0) transfers.push_back({});
      ASSERT_FALSE(transfers.empty());
      transfers.back().push_back({e.a, e.b});
    } else if (e.kind == 'o') {
      overall_calls++;
      EXPECT_EQ(e.b, big + small);
      EXPECT_GE(e.a, last_overall);
      last_overall = e.a;
    }
  }
  // The list, then "b" and "a" (descending name order).
  ASSERT_EQ(transfers.size(), 3u);
  const double sizes[] = {list_size, (double)small, (double)big};
  for (int t = 0; t < 3; t++) {
    EXPECT_EQ(transfers[t].front(), std::make_pair(0.0, sizes[t])) << t;
    EXPECT_EQ(transfers[t].back(), std::make_pair(sizes[t], sizes[t])) << t;
    for (size_t i = 1; i < transfers[t].size(); i++)
      EXPECT_GT(transfers[t][i].first, transfers[t][i - 1].first);
  }
  EXPECT_GT(transfers[2].size(), 3u);  // the big file arrives in several pieces
  // Overall: a report per running piece plus one per placed file; the last
  // one is the whole.
  EXPECT_GE(overall_calls, 4);
  EXPECT_EQ(last_overall, big + small);
  // After "b" is placed, the overall value is exactly its size.
  bool saw_b_placed = false;
  for (const event& e : r.events)
    if (e.kind == 'o' && e.a == small) saw_b_placed = true;
  EXPECT_TRUE(saw_b_placed);
}

// The save rule, with the clock advanced by the test rather than waited for.
int64_t fake_now = 1000000;
int64_t fake_clock() { return fake_now; }
int64_t clock_step = 0;
std::string manifest_seen_at_a;
std::string manifest_path_for_clock;

TEST(FileUpdaterNginx, ManifestSavedAtMostOncePerTenSeconds) {
  const std::string address = "127.0.0.68";
  utest::server_tree tree;
  tree.put("a", "aaaa");
  tree.put("b", "bbbb");
  tree.put("c", "cccc");
  tree.publish();
  vtest::NginxServer nginx(address, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  for (int step : {4, 11}) {
    vtest::TempDir dest;
    zarn_file_updater u;
    recorder r;
    connect(u, r);
    u.verbose = 1;
    u.clock = fake_clock;
    clock_step = step;
    manifest_seen_at_a.clear();
    manifest_path_for_clock = dest.file("update_manifest.lst");
    // Each file starts clock_step seconds after the one before.
    u.print_callback = [](void* c, const char* text) {
      static_cast<recorder*>(c)->events.push_back({'m', text});
      if (strncmp(text, "Updating file '", 15) == 0) fake_now += clock_step;
      if (strcmp(text, "Updating file 'a'.") == 0)
        manifest_seen_at_a = vtest::read_file(manifest_path_for_clock);
    };
    configure(u, dest.path());
    ASSERT_EQ(u.update(address.c_str(), root, list), zarn_update_finished);
    ASSERT_EQ(u.files_updated, 3);
    if (step == 4) {
      EXPECT_EQ(r.count("Saving file manifest."), 0) << r.all();
    } else {
      // Saved while "b" was downloading ("c" placed) and while "a" was.
      EXPECT_EQ(r.count("Saving file manifest."), 2) << r.all();
      EXPECT_NE(manifest_seen_at_a.find(" c\n"), std::string::npos) << manifest_seen_at_a;
      EXPECT_EQ(manifest_seen_at_a.find(" b\n"), std::string::npos) << manifest_seen_at_a;
    }
    EXPECT_EQ(r.count("Saving file manifest due to completion."), 1);
    std::string manifest = vtest::read_file(dest.file("update_manifest.lst"));
    EXPECT_NE(manifest.find(" a\n"), std::string::npos);
  }
}

// An update into an empty destination writes no journal at first (nothing
// on disk is recorded); once a save has recorded a file, a later entry of
// the same name replaces a recorded file, so the journal names it before
// that rename.
std::string journal_path_for_clock, journal_seen_at_second_x;
int x_placements = 0;

TEST(FileUpdaterNginx, ASaveDuringAFirstFillStartsTheJournal) {
  const std::string address = "127.0.0.76";
  utest::server_tree tree;
  tree.put("x", "xxxx");
  tree.put("m", "mmmm");
  // The list names "x" twice, as a second version of it would.
  tree.put_list(utest::gzip(utest::sha256_hex("xxxx") + " 4 x\n" + utest::sha256_hex("mmmm") +
                            " 4 m\n" + utest::sha256_hex("yyyy") + " 4 x\n"));
  vtest::NginxServer nginx(address, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  vtest::TempDir dest;
  zarn_file_updater u;
  recorder r;
  connect(u, r);
  u.verbose = 1;
  u.clock = fake_clock;
  clock_step = 11;
  x_placements = 0;
  journal_seen_at_second_x = "(none)";
  journal_path_for_clock = dest.file("update_manifest.lst.pending");
  u.print_callback = [](void* c, const char* text) {
    static_cast<recorder*>(c)->events.push_back({'m', text});
    if (strncmp(text, "Updating file '", 15) == 0) fake_now += clock_step;
  };
  u.placement_stage_callback = [](void*, int stage, const char* name) {
    if (stage == 0 && strcmp(name, "x") == 0 && ++x_placements == 2)
      journal_seen_at_second_x = vtest::read_file(journal_path_for_clock);
  };
  configure(u, dest.path());
  ASSERT_EQ(u.update(address.c_str(), root, list), zarn_update_finished);
  EXPECT_EQ(u.files_updated, 3) << r.all();
  EXPECT_GE(r.count("Saving file manifest."), 1) << r.all();
  EXPECT_NE(journal_seen_at_second_x.find("x\n"), std::string::npos) << journal_seen_at_second_x;
  EXPECT_FALSE(vtest::file_exists(dest.file("update_manifest.lst.pending")));
}

TEST(FileUpdaterNginx, FailedSaveEndsTheProcessWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string address = "127.0.0.69";
  utest::server_tree tree;
  vtest::TempDir dest;
  tree.put("a", "aaaa");
  tree.publish();
  vtest::NginxServer nginx(address, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  EXPECT_EXIT(
      {
        zarn_file_updater u;
        u.print_callback = [](void*, const char* text) { fprintf(stderr, "%s\n", text); };
        ASSERT_EQ(u.set_download_target_directory(dest.path().c_str()), 1);
        ASSERT_EQ(u.set_download_tmp_filename(dest.file("download.tmp").c_str()), 1);
        u.use_local_manifest(dest.file("no such directory/update_manifest.lst").c_str());
        u.update(address.c_str(), root, list);
        exit(0);
      },
      ::testing::ExitedWithCode(1), "Error - unable to save manifest file.  Bailing out.");
}

TEST(FileUpdaterNginx, ADirectoryAtTheNameIsKeptAndNothingIsFetchedForIt) {
  const std::string address = "127.0.0.70";
  utest::server_tree tree;
  vtest::TempDir dest;
  tree.put("f", "new f");
  tree.put("g", "new g");
  tree.publish();
  vtest::NginxServer nginx(address, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  // "f" is a non-empty directory here: the new file cannot take its place,
  // which is found before it is fetched.
  vtest::write_file(dest.file("f/keep"), "kept");
  zarn_file_updater u;
  recorder r;
  connect(u, r);
  configure(u, dest.path());
  ASSERT_EQ(u.update(address.c_str(), root, list), zarn_update_finished);
  EXPECT_EQ(counters(u),
            "remote 2, skipped 0, selected 2, updated 1, download failures 0, other failures 1, "
            "bytes 5/10 processed, 5 updated");
  EXPECT_TRUE(r.said("Unable to update file 'f' - a directory is in the way.")) << r.all();
  EXPECT_EQ(nginx.access_log().find("/f "), std::string::npos) << nginx.access_log();
  EXPECT_EQ(vtest::read_file(dest.file("f/keep")), "kept");
  EXPECT_EQ(vtest::read_file(dest.file("g")), "new g");
  std::string manifest = vtest::read_file(dest.file("update_manifest.lst"));
  EXPECT_EQ(manifest.find(" f\n"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(" g\n"), std::string::npos) << manifest;
}

// The names of the manifest journal in dest ("" when there is none), one
// per line.
std::string journal_in(const std::string& dest) {
  return vtest::read_file(dest + "/update_manifest.lst.pending");
}

// What the manifest saved in dest gets wrong: a record whose file is
// missing or holds other bytes, unless the journal names it (then its
// record counts as unknown). "" when every record holds.
std::string saved_manifest_faults(const std::string& dest) {
  quv_file_manifest saved;
  if (saved.load_file((dest + "/update_manifest.lst").c_str()) < 0)
    return "the saved manifest does not load\n";
  if (saved.load_journal((dest + "/update_manifest.lst.pending").c_str()) < 0)
    return "the journal does not load\n";
  std::string faults;
  for (const quv_file_manifest_entry* e = saved.head; e; e = e->next) {
    if (saved.is_unknown(e)) continue;
    bool ok = false;
    std::string data = vtest::read_file(dest + "/" + e->name, &ok);
    if (!ok || (int)data.size() != e->size || utest::sha256_hex(data) != e->hash)
      faults += std::string(e->name) + " recorded with " + std::to_string(e->size) + " bytes\n";
  }
  return faults;
}

// A recorder that also reads the manifest and the journal on disk at every
// overall progress event (after each placement, and during downloads).
struct placement_watch : recorder {
  std::string dest;
  std::string faults;
  std::vector<std::string> manifests;  // the manifest as seen at each event
  std::vector<std::string> journals;   // the journal as seen at each event
};

// A destination recording old versions of "a" and "b"; the server has new
// versions of both and a new file "c" (listed c, b, a).
struct replacement_setup {
  explicit replacement_setup(const std::string& address) : nginx_address(address) {
    tree.put("a", "new version of a");
    tree.put("b", "new b");
    tree.put("c", "new c, never here before");
    tree.publish();
    vtest::write_file(dest.file("a"), "old a");
    vtest::write_file(dest.file("b"), "the old b");
    old_manifest = manifest_header + record(utest::sha256_hex("old a"), 5, "a") +
                   record(utest::sha256_hex("the old b"), 9, "b");
    vtest::write_file(dest.file("update_manifest.lst"), old_manifest);
  }
  // The manifest once every new version is recorded: "c" first (a new
  // record), "a" and "b" in their old places.
  std::string final_manifest() const {
    return manifest_header + record(utest::sha256_hex("new c, never here before"), 24, "c") +
           record(utest::sha256_hex("new version of a"), 16, "a") +
           record(utest::sha256_hex("new b"), 5, "b");
  }
  // Every file has its new version, the manifest records them exactly and
  // no journal is left.
  void expect_finished() const {
    EXPECT_EQ(vtest::read_file(dest.file("a")), "new version of a");
    EXPECT_EQ(vtest::read_file(dest.file("b")), "new b");
    EXPECT_EQ(vtest::read_file(dest.file("c")), "new c, never here before");
    EXPECT_EQ(vtest::read_file(dest.file("update_manifest.lst")), final_manifest());
    EXPECT_FALSE(vtest::file_exists(dest.file("update_manifest.lst.pending")));
  }
  std::string nginx_address;
  utest::server_tree tree;
  vtest::TempDir dest;
  std::string old_manifest;
};

// Recorded files are replaced without a manifest save per file: before the
// first rename the journal names every file the update may place, the
// manifest on disk stays as it was until the one save at the end, and at
// every moment each record the journal does not name matches its file.
TEST(FileUpdaterNginx, ReplacedFilesAreNamedInTheJournalUntilTheSave) {
  replacement_setup s("127.0.0.71");
  vtest::NginxServer nginx(s.nginx_address, 80, s.tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();

  zarn_file_updater u;
  placement_watch r;
  connect(u, r);
  u.verbose = 1;
  r.dest = s.dest.path();
  u.overall_progress_callback = [](void* c, double, double) {
    placement_watch* w = static_cast<placement_watch*>(static_cast<recorder*>(c));
    w->faults += saved_manifest_faults(w->dest);
    w->manifests.push_back(vtest::read_file(w->dest + "/update_manifest.lst"));
    w->journals.push_back(journal_in(w->dest));
  };
  configure(u, s.dest.path());
  ASSERT_EQ(u.update(s.nginx_address.c_str(), root, list), zarn_update_finished);
  EXPECT_EQ(u.files_updated, 3);
  ASSERT_GE(r.manifests.size(), 3u);
  EXPECT_EQ(r.faults, "");
  for (size_t i = 0; i < r.manifests.size(); i++) {
    EXPECT_EQ(r.manifests[i], s.old_manifest) << "event " << i;
    EXPECT_EQ(r.journals[i], "c\nb\na\n") << "event " << i;
  }
  EXPECT_EQ(r.count("Saving file manifest."), 0) << r.all();
  EXPECT_EQ(r.count("Saving file manifest due to completion."), 1) << r.all();
  s.expect_finished();
  // The temporary files, which held the replaced versions, are gone.
  EXPECT_FALSE(vtest::file_exists(s.dest.file("download.tmp")));
  EXPECT_FALSE(vtest::file_exists(s.dest.file("download.tmp.1")));
}

// Replacements wait for one sync and are then renamed one after another;
// a save between two of those renames (every placement saves here) must
// leave the later ones named in the journal: just after every rename the
// manifest on disk still holds.
TEST(FileUpdaterNginx, ASaveBetweenWaitingReplacementsKeepsTheRestInTheJournal) {
  replacement_setup s("127.0.0.170");
  vtest::NginxServer nginx(s.nginx_address, 80, s.tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  static std::string dest, faults;
  static int64_t now;
  dest = s.dest.path();
  faults.clear();
  now = 1000000;
  zarn_file_updater u;
  recorder r;
  connect(u, r);
  u.verbose = 1;
  u.clock = [] { return now += 11; };
  u.placement_stage_callback = [](void*, int stage, const char* name) {
    if (stage == 1) faults += std::string("after ") + name + ": " + saved_manifest_faults(dest);
  };
  configure(u, s.dest.path());
  ASSERT_EQ(u.update(s.nginx_address.c_str(), root, list), zarn_update_finished);
  EXPECT_EQ(faults, "after c: after b: after a: ");
  EXPECT_GE(r.count("Saving file manifest."), 2) << r.all();
  s.expect_finished();
}

// The journal's names are unknown records for the next update, which
// fetches them again even where the record matches the list.
TEST(FileUpdaterNginx, JournalNamesAreFetchedAgain) {
  replacement_setup s("127.0.0.72");
  vtest::NginxServer nginx(s.nginx_address, 80, s.tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  {
    zarn_file_updater u;
    configure(u, s.dest.path());
    ASSERT_EQ(u.update(s.nginx_address.c_str(), root, list), zarn_update_finished);
  }
  s.expect_finished();
  // "a" replaced by hand while named in a journal: the record is not trusted.
  vtest::write_file(s.dest.file("a"), "garbage of 16 bb");
  vtest::write_file(s.dest.file("update_manifest.lst.pending"), "a\nno such record\n");
  zarn_file_updater u;
  recorder r;
  connect(u, r);
  u.verbose = 1;
  configure(u, s.dest.path());
  ASSERT_EQ(u.update(s.nginx_address.c_str(), root, list), zarn_update_finished);
  EXPECT_EQ(counters(u),
            "remote 3, skipped 0, selected 1, updated 1, download failures 0, other failures 0, "
            "bytes 16/16 processed, 16 updated");
  EXPECT_TRUE(r.said("File 'a' may differ from its record, should update.")) << r.all();
  s.expect_finished();
}

// The state a test's child process dies in: the stage of the placement
// of `name`.
struct kill_point {
  int stage;
  const char* name;
};

// A recorded file whose new version cannot be renamed into place keeps its
// old version and its record (in its place); no journal is left.
TEST(FileUpdaterNginx, FailedRenameOfARecordedFileKeepsItsRecord) {
  replacement_setup s("127.0.0.75");
  vtest::NginxServer nginx(s.nginx_address, 80, s.tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  zarn_file_updater u;
  recorder r;
  connect(u, r);
  static std::string tmp;
  tmp = s.dest.file("download.tmp");
  u.placement_stage_callback = [](void*, int stage, const char* name) {
    if (stage == 0 && strcmp(name, "b") == 0) unlink(tmp.c_str());
  };
  configure(u, s.dest.path());
  ASSERT_EQ(u.update(s.nginx_address.c_str(), root, list), zarn_update_finished);
  EXPECT_TRUE(r.said("Unable to update file 'b' - cannot write new version.")) << r.all();
  EXPECT_EQ(u.files_updated, 2);
  EXPECT_EQ(u.other_failures, 1);
  EXPECT_EQ(vtest::read_file(s.dest.file("b")), "the old b");
  EXPECT_EQ(vtest::read_file(s.dest.file("update_manifest.lst")),
            manifest_header + record(utest::sha256_hex("new c, never here before"), 24, "c") +
                record(utest::sha256_hex("new version of a"), 16, "a") +
                record(utest::sha256_hex("the old b"), 9, "b"));
  EXPECT_FALSE(vtest::file_exists(s.dest.file("update_manifest.lst.pending")));
}

// Runs the update of s and dies of SIGKILL at the given stage of the
// placement of name.
void update_killed_at(const replacement_setup& s, int stage, const char* name) {
  kill_point point{stage, name};
  zarn_file_updater u;
  u.user_data = &point;
  u.placement_stage_callback = [](void* user, int at, const char* placed) {
    kill_point* p = static_cast<kill_point*>(user);
    if (at == p->stage && strcmp(placed, p->name) == 0) raise(SIGKILL);
  };
  configure(u, s.dest.path());
  u.update(s.nginx_address.c_str(), root, list);
}

// A crash just before a recorded file's new version is renamed into place
// (stage 0), and just after it, before any save (stage 1): the manifest on
// disk holds, and the next update ends with the exact files and records.
TEST(FileUpdaterNginx, CrashAroundTheRenameOfAReplacedFile) {
  GTEST_FLAG_SET(death_test_style, "fast");
  for (int stage : {0, 1}) {
    SCOPED_TRACE(stage);
    replacement_setup s(stage == 0 ? "127.0.0.73" : "127.0.0.74");
    vtest::NginxServer nginx(s.nginx_address, 80, s.tree.root());
    ASSERT_TRUE(nginx.running()) << nginx.error_log();
    EXPECT_EXIT(
        {
          update_killed_at(s, stage, "b");
          exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(vtest::read_file(s.dest.file("b")), stage == 0 ? "the old b" : "new b");
    EXPECT_EQ(vtest::read_file(s.dest.file("update_manifest.lst")), s.old_manifest);
    EXPECT_EQ(journal_in(s.dest.path()), "c\nb\na\n");
    EXPECT_EQ(saved_manifest_faults(s.dest.path()), "");

    zarn_file_updater u;
    configure(u, s.dest.path());
    ASSERT_EQ(u.update(s.nginx_address.c_str(), root, list), zarn_update_finished);
    EXPECT_EQ(u.files_updated, 3);  // "a" and "b" were unknown, "c" unrecorded
    s.expect_finished();
  }
}

}  // namespace
