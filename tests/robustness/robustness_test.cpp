// The update engine under faults and hostile input, driven through the real
// vandrel-update program: killed at random moments, a destination that runs
// out of space, and servers that lie, stall, flood or break. After each of
// them the destination's manifest must load, every recorded file must be
// whole, nothing outside the destination may change, and the next honest
// run must finish the job.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/small_tmpfs.h"
#include "tests/common/test_servers.h"
#include "tests/robustness/robustness_util.h"
#include "tests/update/update_test_util.h"
#include "update/manifest.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string disk_address = "127.0.0.101";
// One address per test of the hostile fixture, so that they may run at once.
std::string hostile_address() {
  std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  if (test.find("BrokenList") != std::string::npos) return "127.0.0.102";
  if (test.find("BrokenFile") != std::string::npos) return "127.0.0.103";
  return "127.0.0.106";
}

std::string update_program() { return utest::program_path("vandrel-update"); }

// The kill tests run with the update protocol (connections 0) and over four
// persistent connections; each setting on its own address, so that both may
// run at once.
class KillAtAnyMoment : public ::testing::TestWithParam<int> {
 protected:
  int connections() const { return GetParam(); }
  std::string address(bool large) const {
    if (connections() == 0) return large ? "127.0.0.108" : "127.0.0.100";
    return large ? "127.0.0.187" : "127.0.0.186";
  }
  // vandrel-update against address into dest, with the setting.
  std::vector<std::string> update_command(const std::string& address, const std::string& dest) const {
    std::vector<std::string> argv = {update_program(), "--host", address, "--dest", dest};
    if (connections() > 0) {
      argv.push_back("--connections");
      argv.push_back(std::to_string(connections()));
    }
    return argv;
  }
  // What a finished run leaves in dest besides the files: the updater lock
  // (a launcher of this directory takes the same), the manifest, and over
  // the pool the copy of the last list.
  std::vector<std::string> bookkeeping() const {
    std::vector<std::string> names = {"lock.tmp", "update_manifest.lst"};
    if (connections() > 0) names.push_back("update_manifest.lst.last-list");
    return names;
  }
};

// The regular files below root (relative paths), sorted.
std::vector<std::string> files_below(const std::string& root) {
  std::vector<std::string> names;
  for (const auto& item : rtest::snapshot(root))
    if (item.first.empty() || item.first.back() != '/') names.push_back(item.first);
  return names;
}

// True for the name of a temporary file slot other than the temporary
// file's own: "download.tmp." and digits.
bool is_slot_file(const std::string& name) {
  const std::string prefix = "download.tmp.";
  return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

// What differs between the regular files below dest and the server's files
// with the bookkeeping: "" when they are the same names. An empty
// temporary file is no difference (a run with nothing to fetch leaves the
// one it created). Slot files a killed run left behind are counted in
// *stray_slots (the next run removes them, whether it fetches anything or
// not: see KilledRun).
std::string unexpected_files(const std::string& dest, std::vector<std::string> names,
                             const std::vector<std::string>& bookkeeping, int* stray_slots) {
  names.insert(names.end(), bookkeeping.begin(), bookkeeping.end());
  std::sort(names.begin(), names.end());
  std::vector<std::string> found, extra, missing;
  for (const std::string& name : files_below(dest)) {
    struct stat st;
    if (is_slot_file(name))
      ++*stray_slots;
    else if (name != "download.tmp" || stat((dest + "/" + name).c_str(), &st) != 0 || st.st_size != 0)
      found.push_back(name);
  }
  std::set_difference(found.begin(), found.end(), names.begin(), names.end(), std::back_inserter(extra));
  std::set_difference(names.begin(), names.end(), found.begin(), found.end(), std::back_inserter(missing));
  std::string text;
  for (const std::string& n : extra) text += (text.size() < 600 ? "extra '" + n + "' " : "");
  for (const std::string& n : missing) text += (text.size() < 1200 ? "missing '" + n + "' " : "");
  if (!text.empty())
    text += "(" + std::to_string(extra.size()) + " extra, " + std::to_string(missing.size()) + " missing)";
  return text;
}

// Deterministic file content of a given size.
std::string content(int seed, size_t size) {
  std::string s(size, '\0');
  std::mt19937 gen(seed);
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The partial downloads kept in dest for a later run: "" when they are
// bounded (at most one record per name, no more records and no more kept
// files than there are large files, none at all with connections 0), else
// what is wrong.
std::string unbounded_partials(const std::string& dest, int connections, size_t large_files) {
  size_t kept_files = 0;
  for (const std::string& name : files_below(dest))
    if (name.compare(0, 21, "download.tmp.partial.") == 0) ++kept_files;
  std::vector<std::string> recorded;
  std::string records = vtest::read_file(dest + "/update_manifest.lst.partial");
  for (size_t at = 0; at < records.size();) {
    size_t end = records.find('\n', at);
    if (end == std::string::npos) end = records.size();
    std::string line = records.substr(at, end - at);
    recorded.push_back(line.substr(line.rfind('\t') + 1));
    at = end + 1;
  }
  std::sort(recorded.begin(), recorded.end());
  if (std::adjacent_find(recorded.begin(), recorded.end()) != recorded.end())
    return "two records of one name:\n" + records;
  if (recorded.size() > large_files || kept_files > large_files)
    return std::to_string(kept_files) + " partial files, records:\n" + records;
  if (connections == 0 && (kept_files > 0 || !recorded.empty())) return "partial files with connections 0";
  return "";
}

// Kills vandrel-update at 30 random moments of multi-file updates whose
// server keeps changing; checks the destination after every kill: the
// manifest loads, every file it records is on disk with the recorded size
// and hash (also while an old version is being replaced), nothing outside
// changed, and the partial downloads of the large files (resumed by the
// next run over the pool) are bounded. The next run ends with exactly the
// server's files and records, no journal and no partial download.
TEST_P(KillAtAnyMoment, DestinationStaysConsistentAndTheNextRunFinishes) {
  const std::string kill_address = address(false);
  utest::server_tree tree;
  vtest::TempDir home("vandrel-kill");
  vtest::TempDir logs("vandrel-kill-logs");
  const std::string dest = home.file("game");
  const std::string manifest = dest + "/update_manifest.lst";
  vtest::write_file(home.file("outside/keep.txt"), "not the updater's");
  // Slow enough (per connection) that kills land inside transfers; the
  // large files (last in the list) somewhat faster.
  vtest::NginxServer nginx(kill_address, 80, tree.root(),
                           "limit_rate 200k;\n    location ~ large { limit_rate 400k; }");
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  const size_t small_files = 6, large_files = 2;

  std::mt19937 gen(8);
  int kills = 0, completed_before_kill = 0, stray_slots = 0;
  for (int round = 0; round < 5; ++round) {
    // Each round changes every file's content and size, so that old
    // versions are replaced while the process dies, and partial downloads
    // of the last round no longer match the list.
    std::vector<std::string> names, datas, records;
    for (size_t f = 0; f < small_files + large_files; ++f) {
      std::string name = f < small_files
                             ? "client_" + std::to_string(100 + f) + (f == 5 ? "/lib/data.bin" : "")
                             : "client_0" + std::to_string(f) + (f % 2 ? "/large.bin" : "_large");
      size_t size = f < small_files ? 100000 + 40000 * f + 1111 * round : 1500000 + 70000 * f + 3333 * round;
      names.push_back(name);
      datas.push_back(content(round * 10 + static_cast<int>(f), size));
      tree.put(name, datas.back());
      records.push_back(name + " " + std::to_string(size) + " " + utest::sha256_hex(datas.back()) + "\n");
    }
    std::sort(records.begin(), records.end());
    tree.publish();
    auto outside = rtest::snapshot(home.path(), {"game"});
    for (int k = 0; k < 6; ++k) {
      int pid = vtest::spawn_program(update_command(kill_address, dest), {}, logs.file("out.txt"),
                                     logs.file("err.txt"));
      ASSERT_GT(pid, 0);
      int delay = std::uniform_int_distribution<int>(0, 1200)(gen);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      int status = 0;
      ::kill(pid, SIGKILL);
      ASSERT_TRUE(vtest::wait_program(pid, 10000, &status));
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        ++kills;
      else
        ++completed_before_kill;
      std::string fault = rtest::check_manifest(manifest, dest, true);
      EXPECT_EQ(fault, "") << "round " << round << " kill " << k << " after " << delay << " ms";
      EXPECT_EQ(rtest::snapshot_difference(outside, rtest::snapshot(home.path(), {"game"})), "");
      EXPECT_EQ(unbounded_partials(dest, connections(), large_files), "") << "round " << round << " kill " << k;
    }
    // The next run completes and leaves everything current.
    vtest::RunResult r = vtest::run_program(update_command(kill_address, dest), {}, 120000);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(rtest::check_manifest(manifest, dest, true), "");
    for (size_t f = 0; f < names.size(); ++f)
      EXPECT_TRUE(vtest::read_file(dest + "/" + names[f]) == datas[f]) << names[f] << " round " << round << "\n" << r.out;
    std::string expected_records;
    for (const std::string& line : records) expected_records += line;
    EXPECT_EQ(rtest::manifest_entries(manifest), expected_records) << "round " << round;
    EXPECT_EQ(unexpected_files(dest, names, bookkeeping(), &stray_slots), "") << "round " << round;
    r = vtest::run_program(update_command(kill_address, dest));
    EXPECT_NE(r.out.find("Everything appears to be up to date already."), std::string::npos) << r.out;
  }
  EXPECT_GE(kills, 20);
  // Over the pool the large files were resumed across runs (206 answers);
  // the update protocol never asks for a range.
  size_t resumed = 0;
  const std::string log = nginx.access_log();
  for (size_t at = log.find("\" 206 "); at != std::string::npos; at = log.find("\" 206 ", at + 1)) ++resumed;
  if (connections() > 0)
    EXPECT_GT(resumed, 0u);
  else
    EXPECT_EQ(resumed, 0u);
  RecordProperty("kills", kills);
  RecordProperty("runs_finished_before_their_kill", completed_before_kill);
  EXPECT_EQ(stray_slots, 0);
  RecordProperty("stray_slot_files", stray_slots);
  RecordProperty("resumed_answers", static_cast<int>(resumed));
}

// How many records of the manifest name a file of another size.
int records_differing_in_size(const std::string& manifest, const std::string& dest) {
  quv_file_manifest m;
  if (m.load_file(manifest.c_str()) < 0) return 0;
  int differing = 0;
  for (const quv_file_manifest_entry* e = m.head; e; e = e->next) {
    struct stat st;
    if (stat((dest + "/" + e->name).c_str(), &st) == 0 && st.st_size != e->size) ++differing;
  }
  return differing;
}

// A destination of several thousand recorded files, every one of them
// replaced by each round, killed at random moments: the check above holds
// after every kill, and the next run ends with exactly the server's files
// and records and no journal.
TEST_P(KillAtAnyMoment, LargeManifestWhileRecordedFilesAreReplaced) {
  const std::string kill_large_address = address(true);
  const int files = 3000;
  utest::server_tree tree;
  vtest::TempDir home("vandrel-kill-large");
  vtest::TempDir logs("vandrel-kill-large-logs");
  const std::string dest = home.file("game");
  const std::string manifest = dest + "/update_manifest.lst";
  vtest::NginxServer nginx(kill_large_address, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  auto name_of = [](int f) { return "pack" + std::to_string(f / 500) + "/file_" + std::to_string(f); };

  std::mt19937 gen(13);
  int kills = 0, kills_while_replacing = 0, stray_slots = 0;
  // The kills fall within the time a whole run took (the first fill's, or
  // less once a run with files to replace ended before its kill).
  long long run_ms = 1500;
  // Three rounds of kills, and more (up to seven) while too few kills have
  // landed: a killed run keeps what it placed, so a run may finish its
  // round's work before its kill (more often on a busy machine).
  for (int round = 0; round < 4 || (round < 8 && (kills < 8 || kills_while_replacing < 4)); ++round) {
    std::string expected;  // "name size hash" lines, sorted as manifest_entries sorts them
    std::vector<std::string> lines, names;
    for (int f = 0; f < files; ++f) {
      std::string data = content(round * files + f, 500 + (f * 7 + round * 13) % 1500);
      tree.put(name_of(f), data);
      names.push_back(name_of(f));
      lines.push_back(name_of(f) + " " + std::to_string(data.size()) + " " + utest::sha256_hex(data) + "\n");
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string& l : lines) expected += l;
    tree.publish({}, 300000);
    // Round 0 fills the destination; later rounds replace recorded files.
    // Each round's first kill waits for the first replaced file (a record
    // whose file has another size), then comes within a few milliseconds;
    // the others come at random moments within a run's time.
    for (int k = 0; round > 0 && k < 5; ++k) {
      int pid = vtest::spawn_program(update_command(kill_large_address, dest), {}, logs.file("out.txt"),
                                     logs.file("err.txt"));
      ASSERT_GT(pid, 0);
      int delay = 0, status = 0;
      bool ended = false;
      if (k == 0) {
        auto spawned = Clock::now();
        while (!ended && records_differing_in_size(manifest, dest) == 0 &&
               Clock::now() - spawned < std::chrono::seconds(60)) {
          ended = ::waitpid(pid, &status, WNOHANG) == pid;
          if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 5)(gen)));
        delay = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - spawned).count());
      } else {
        delay = std::uniform_int_distribution<int>(10, static_cast<int>(run_ms))(gen);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      }
      if (!ended) {
        ::kill(pid, SIGKILL);
        ASSERT_TRUE(vtest::wait_program(pid, 10000, &status));
      }
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        ++kills;
      else if (k > 0 && vtest::read_file(logs.file("out.txt")).find("Everything appears to be up to date already.") ==
                            std::string::npos)
        run_ms = std::max(50, delay);
      // A record whose file already has another size: the kill came after
      // some new versions were renamed into place and before their save.
      if (records_differing_in_size(manifest, dest) > 0) ++kills_while_replacing;
      EXPECT_EQ(rtest::check_manifest(manifest, dest, true), "")
          << "round " << round << " kill " << k << " after " << delay << " ms";
    }
    auto started = std::chrono::steady_clock::now();
    vtest::RunResult r = vtest::run_program(update_command(kill_large_address, dest), {}, 120000);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    if (round == 0)
      run_ms = std::max(300LL, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::chrono::steady_clock::now() - started)
                                                          .count()));
    EXPECT_EQ(rtest::manifest_entries(manifest), expected) << "round " << round;
    EXPECT_EQ(rtest::check_manifest(manifest, dest, true), "");
    EXPECT_FALSE(vtest::file_exists(manifest + quv_manifest_journal_suffix));
    EXPECT_EQ(unexpected_files(dest, names, bookkeeping(), &stray_slots), "") << "round " << round;
    r = vtest::run_program(update_command(kill_large_address, dest));
    EXPECT_NE(r.out.find("Everything appears to be up to date already."), std::string::npos) << r.out;
  }
  EXPECT_GE(kills, 8);
  EXPECT_GE(kills_while_replacing, 4);
  RecordProperty("kills", kills);
  RecordProperty("kills_while_replacing", kills_while_replacing);
  EXPECT_EQ(stray_slots, 0);
  RecordProperty("stray_slot_files", stray_slots);
}

INSTANTIATE_TEST_SUITE_P(Connections, KillAtAnyMoment, ::testing::Values(0, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "connections" + std::to_string(info.param);
                         });

// The slot files a killed run leaves behind, and the server of the runs
// after it.
class KilledRun : public ::testing::Test {
 protected:
  // nginx on address serving the first `files` of client_105, client_106.
  void serve(const std::string& address, int files) {
    for (int f = 0; f < files; ++f) tree_.put("client_" + std::to_string(105 + f), content(1 + f, 5000 + 2000 * f));
    tree_.publish();
    nginx_ = std::make_unique<vtest::NginxServer>(address, 80, tree_.root());
    ASSERT_TRUE(nginx_->running()) << nginx_->error_log();
  }
  // The slot files a killed run left in dest.
  static void leave_slots(const std::string& dest, const std::vector<int>& slots) {
    for (int slot : slots) vtest::write_file(dest + "/download.tmp." + std::to_string(slot), content(slot, 3000));
  }
  utest::server_tree tree_;
  std::unique_ptr<vtest::NginxServer> nginx_;
};

// A run killed while replacements wait for their placement leaves their
// temporary files ("download.tmp.1" to ".N", one per waiting file, a
// replaced file's old version among them), with either setting; the next
// run with files to fetch removes them.
TEST_F(KilledRun, SlotFilesOfAKilledRunAreRemovedByTheNextRun) {
  const std::string address = "127.0.0.189";
  serve(address, 2);
  for (const std::string connections : {"0", "4"}) {
    SCOPED_TRACE("connections " + connections);
    vtest::TempDir home("vandrel-slots");
    const std::string dest = home.file("game");
    leave_slots(dest, {1, 2, 39, 40});  // 40 replacements were waiting
    vtest::RunResult r =
        vtest::run_program({update_program(), "--host", address, "--dest", dest, "--connections", connections});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    // lock.tmp: the updater lock a launcher of this directory takes too.
    std::vector<std::string> expected = {"client_105", "client_106", "lock.tmp", "update_manifest.lst"};
    if (connections != "0") expected.push_back("update_manifest.lst.last-list");
    EXPECT_EQ(files_below(dest), expected);
  }
}

// The same slot files when the next run has nothing to fetch: a run killed
// after its last placement was saved and before it removed its slots (which
// hold the replaced versions, up to 512 files) leaves them; a run that
// finds everything up to date removes them too.
TEST_F(KilledRun, SlotFilesOfAKilledRunGoAlsoWhenNothingIsFetched) {
  const std::string address = "127.0.0.190";
  serve(address, 1);
  for (const std::string connections : {"0", "4"}) {
    SCOPED_TRACE("connections " + connections);
    vtest::TempDir home("vandrel-slots");
    const std::string dest = home.file("game");
    const std::vector<std::string> update = {update_program(), "--host", address, "--dest", dest,
                                             "--connections", connections};
    ASSERT_EQ(vtest::run_program(update).exit_status, 0);
    leave_slots(dest, {1, 2, 300});
    vtest::RunResult r = vtest::run_program(update);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Everything appears to be up to date already."), std::string::npos) << r.out;
    for (int slot : {1, 2, 300})
      EXPECT_FALSE(vtest::file_exists(dest + "/download.tmp." + std::to_string(slot))) << slot;
  }
}

// The destination is a small file system that runs out of space in the
// middle of the new versions.
TEST(DiskFull, OldVersionsAndTheManifestStayIntact) {
  vtest::SmallTmpfs disk(3072);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs (needs root)";
  utest::server_tree tree;
  const std::string dest = disk.path() + "/game";
  const std::string manifest = dest + "/update_manifest.lst";
  for (int f = 0; f < 3; ++f) tree.put("client_" + std::to_string(100 + f), content(f, 100000));
  tree.publish();
  vtest::NginxServer nginx(disk_address, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  vtest::RunResult r = vtest::run_program({update_program(), "--host", disk_address, "--dest", dest});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  const std::string old_entries = rtest::manifest_entries(manifest);
  const std::string old_manifest = vtest::read_file(manifest);

  // New versions of 400 KB each; 300 KB stay free.
  for (int f = 0; f < 3; ++f) tree.put("client_" + std::to_string(100 + f), content(50 + f, 400000));
  tree.publish();
  ASSERT_TRUE(disk.fill());
  ASSERT_EQ(truncate((disk.path() + "/filler").c_str(),
                     std::max<off_t>(0, vtest::read_file(disk.path() + "/filler").size() - 300000)),
            0);
  r = vtest::run_program({update_program(), "--host", disk_address, "--dest", dest});
  EXPECT_FALSE(r.timed_out);
  // The space check refuses the run before any file (status 8); past it,
  // every file failed (status 6), or the final save failed (status 1).
  EXPECT_TRUE(r.exit_status == 8 || r.exit_status == 6 || r.exit_status == 1)
      << r.exit_status << r.out << r.err;
  EXPECT_NE(r.out.find(r.exit_status == 8 ? "Not enough free space" : "client_100"), std::string::npos)
      << r.out;
  for (int f = 0; f < 3; ++f)
    EXPECT_TRUE(vtest::read_file(dest + "/client_" + std::to_string(100 + f)) == content(f, 100000)) << f;
  EXPECT_EQ(rtest::manifest_entries(manifest), old_entries);
  if (r.exit_status == 1) {
    EXPECT_EQ(vtest::read_file(manifest), old_manifest);
  }
  EXPECT_EQ(rtest::check_manifest(manifest, dest, true), "");

  // Space again: the next run brings everything up to date.
  ASSERT_EQ(unlink((disk.path() + "/filler").c_str()), 0);
  r = vtest::run_program({update_program(), "--host", disk_address, "--dest", dest});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  for (int f = 0; f < 3; ++f)
    EXPECT_TRUE(vtest::read_file(dest + "/client_" + std::to_string(100 + f)) == content(50 + f, 400000)) << f;
  EXPECT_EQ(rtest::check_manifest(manifest, dest, true), "");
}

// One line of the remote list for body.
std::string list_line(const std::string& name, const std::string& body) {
  return utest::sha256_hex(body) + " " + std::to_string(body.size()) + " " + name + "\n";
}

// A home on a small file system of its own (so that a flood cannot fill the
// machine's disk), with a destination holding version 1 of client_105.
class HostileServers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk_.mounted()) GTEST_SKIP() << "cannot mount a tmpfs (needs root)";
    vtest::write_file(disk_.path() + "/outside.txt", "outside");
    install_v1();
    if (HasFatalFailure()) return;
    entries_ = rtest::manifest_entries(manifest());
    outside_ = rtest::snapshot(disk_.path(), {"game"});
  }

  std::string dest() const { return disk_.path() + "/game"; }
  std::string manifest() const { return dest() + "/update_manifest.lst"; }

  // Runs one update against a server in mode; checks that it ended in
  // time, that nothing outside the destination changed, and that the run
  // either failed with version 1 and its record intact or (where the answer
  // still carried the whole list or file, must_fail false) placed exactly
  // version 2 with its record. Then puts version 1 back.
  void run_against(const std::string& mode, bool must_fail, const std::string& list, const std::string& body) {
    SCOPED_TRACE(mode);
    {
      rtest::HostileServer server(hostile_address(), mode, list, body);
      ASSERT_TRUE(server.running());
      auto start = Clock::now();
      // A short low-speed window keeps the trickling cases within the bound.
      vtest::RunResult r = vtest::run_program({update_program(), "--host", hostile_address(), "--dest", dest()},
                                              {{"VANDREL_LOW_SPEED_TIME", "10"}}, 60000);
      double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      EXPECT_FALSE(r.timed_out) << "still running after 60 s";
      EXPECT_EQ(r.signal, 0);
      bool failed = r.exit_status == 4 || r.exit_status == 6;
      if (must_fail) {
        EXPECT_TRUE(failed) << r.exit_status << "\n" << r.out.substr(0, 4000);
      }
      if (failed) {
        EXPECT_TRUE(vtest::read_file(dest() + "/client_105") == v1_);
        EXPECT_EQ(rtest::manifest_entries(manifest()), entries_);
      } else {
        EXPECT_EQ(r.exit_status, 0) << r.out.substr(0, 4000);
        EXPECT_TRUE(vtest::read_file(dest() + "/client_105") == body);
        EXPECT_EQ(rtest::manifest_entries(manifest()), "client_105 " + std::to_string(body.size()) + " " +
                                                           utest::sha256_hex(body) + "\n");
      }
      EXPECT_EQ(rtest::check_manifest(manifest(), dest(), true), "");
      EXPECT_EQ(rtest::snapshot_difference(outside_, rtest::snapshot(disk_.path(), {"game"})), "");
      RecordProperty(mode, (failed ? "failed in " : "succeeded in ") + std::to_string(seconds) + " s");
    }
    if (vtest::read_file(dest() + "/client_105") != v1_) install_v1();
  }

  void install_v1() {
    rtest::HostileServer good(hostile_address(), "good:none", utest::gzip(list_line("client_105", v1_)), v1_);
    ASSERT_TRUE(good.running());
    vtest::RunResult r = vtest::run_program({update_program(), "--host", hostile_address(), "--dest", dest()});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    ASSERT_TRUE(vtest::read_file(dest() + "/client_105") == v1_);
  }

  vtest::SmallTmpfs disk_{16384};
  const std::string v1_ = content(1, 1000);
  const std::string v2_ = content(2, 3000);
  std::string entries_;
  std::map<std::string, std::string> outside_;
};

// The hostile answers; must_fail: the answer does not carry the whole list
// or file, so the run must not take it.
struct HostileCase {
  const char* name;
  bool must_fail;
};
const HostileCase hostile_cases[] = {
    {"endless", true},          // a body without length that never ends
    {"gzipbomb", true},         // a gzip stream of zeros that inflates without end
    {"longheader", false},      // a header line of 1 MiB, then the real answer
    {"manyheaders", false},     // 10 000 header lines, then the real answer
    {"hugechunk", true},        // a chunk size of 2^40, the body, then a close
    {"negativelength", false},  // Content-Length: -5, the body, then a close
    {"trickle", true},          // one byte every four seconds
    {"silent", true},           // accepts and never answers
    {"resetmidbody", true},     // half the body, then a reset
    {"redirect", true},         // 302 to another host
    {"servererror", true},      // 503
};

TEST_F(HostileServers, BrokenListAnswersFailTheRunAndTouchNothing) {
  const std::string list = utest::gzip(list_line("client_105", v2_));
  for (const HostileCase& c : hostile_cases) {
    // A close-delimited list is whole when its gzip stream is.
    bool must_fail = c.must_fail && std::string(c.name) != "hugechunk";
    run_against(std::string("list:") + c.name, must_fail, list, v2_);
  }
}

TEST_F(HostileServers, BrokenFileAnswersFailThatFileAndKeepTheOldVersion) {
  const std::string list = utest::gzip(list_line("client_105", v2_));
  for (const HostileCase& c : hostile_cases) run_against(std::string("file:") + c.name, c.must_fail, list, v2_);
}

// Names that would leave the destination, or that no file system takes.
TEST_F(HostileServers, UnsafeNamesInTheListWriteNothingOutsideTheDestination) {
  // Where a naive updater would put "../escape".
  const std::string body = v2_;
  std::string text;
  for (const std::string& name :
       {std::string("../escape"), std::string("sub/../../escape2"), std::string("/tmp/vandrel-absolute-escape"),
        std::string("ctl\x01name"), std::string("esc\x1b[2Jname"), std::string("tab\tname"),
        std::string(6000, 'n'), std::string("..")})
    text += list_line(name, body);
  text += list_line("client_105", body);
  rtest::HostileServer server(hostile_address(), "good:none", utest::gzip(text), body);
  ASSERT_TRUE(server.running());
  vtest::RunResult r =
      vtest::run_program({update_program(), "-v", "--host", hostile_address(), "--dest", dest()}, {}, 60000);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0);
  EXPECT_TRUE(r.exit_status == 0 || r.exit_status == 6) << r.exit_status << r.out;
  EXPECT_EQ(rtest::snapshot_difference(outside_, rtest::snapshot(disk_.path(), {"game"})), "");
  EXPECT_FALSE(vtest::file_exists("/tmp/vandrel-absolute-escape"));
  EXPECT_EQ(rtest::check_manifest(manifest(), dest(), true), "");
  // The honest entry still arrives.
  EXPECT_TRUE(vtest::read_file(dest() + "/client_105") == body);
  // The names are shown (-v names each file), never sent to a terminal as
  // they are.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Updating file 'esc.[2Jname'."), std::string::npos) << r.out;
}

}  // namespace
