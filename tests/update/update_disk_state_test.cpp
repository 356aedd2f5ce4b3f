// What vandrel-update leaves on disk, run as a user runs it against nginx
// on 127.0.0.210-213: a run killed (SIGKILL) while "<manifest>.partial"
// names a slot's file, after replaced versions went into the slots, is
// followed by a run that ends with every file and record exact; a finished
// run leaves no temporary, partial or record file at either setting; and
// a FIFO or a link planted at any file the updater keeps beside its
// manifest neither stops the run nor gets written through.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/test_servers.h"
#include "tests/update/update_test_util.h"

namespace {

const char kManifest[] = "update_manifest.lst";

// The names in dir left by an update beside its files: the temporary
// files ("download.tmp*") and the partial records ("<manifest>.partial*").
std::string leftovers_in(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return "(no directory)";
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind("download.tmp", 0) == 0 ||
        name.rfind(std::string(kManifest) + ".partial", 0) == 0)
      names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& n : names) text += n + "\n";
  return text;
}

// The records of a manifest file, sorted (its comment lines left out).
std::vector<std::string> records_of(const std::string& manifest) {
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = manifest.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = manifest.substr(at, end - at);
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The manifest records of files (name -> bytes), as a run that placed them
// all writes them, sorted.
std::vector<std::string> records_for(const std::map<std::string, std::string>& files) {
  std::vector<std::string> lines;
  for (const auto& f : files) {
    char size[16];
    snprintf(size, sizeof size, "%10d", static_cast<int>(f.second.size()));
    lines.push_back(utest::sha256_hex(f.second) + " " + size + " " + f.first);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

vtest::RunResult run_update(const std::string& address, const std::string& dest, int connections,
                            const std::string& key = "") {
  return vtest::run_program({utest::program_path("vandrel-update"), "--host", address, "--dest",
                             dest, "--connections", std::to_string(connections)},
                            {{"VANDREL_UPDATE_PUBKEY", key}}, 30000);
}

// The files of the records of "<manifest>.partial" in dest that are
// slots' files ("download.tmp.N").
std::vector<std::string> slots_named_by_partial(const std::string& dest) {
  std::vector<std::string> slots;
  std::string text = vtest::read_file(dest + "/" + kManifest + ".partial");
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    std::string leaf = text.substr(at, text.find('\t', at) - at);
    if (leaf.rfind("download.tmp.", 0) == 0 && leaf.find("partial") == std::string::npos)
      slots.push_back(leaf);
    at = end + 1;
  }
  return slots;
}

uint64_t inode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// A release of 24 files of 1.2 to 3.5 MiB, every one replaced by a new,
// larger version; vandrel-update --connections 4 (no key) is killed with
// SIGKILL the moment "<manifest>.partial" names a slot's file that holds a
// replaced version (placed files leave them in the slots, and the next
// files are written over them). The
// next run must end with every file exact and the manifest recording
// exactly the new release, and leave nothing behind.
TEST(UpdateDiskState, AKillWhileARecordNamesASlotLeavesNoWrongFile) {
  const std::string address = "127.0.0.210";
  utest::server_tree tree;
  vtest::TempDir home;
  const std::string dest = home.file("game");
  const int files = 24;
  auto name_of = [](int i) { return "pak/p_" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".pak"; };
  std::map<std::string, std::string> old_release, new_release;
  for (int i = 0; i < files; i++) {
    size_t old_size = 1200 * 1024 + static_cast<size_t>(i) * 45000;
    size_t new_size = 2400 * 1024 + static_cast<size_t>(i) * 50000;  // up to 3.5 MiB
    old_release[name_of(i)] = vtest::pattern(old_size, 100 + i);
    new_release[name_of(i)] = vtest::pattern(new_size, 200 + i);
  }
  for (const auto& f : old_release) tree.put(f.first, f.second);
  // Raw files only: the kept parts of raw transfers are what is tested.
  tree.publish({"--no-objects"});
  // Slowed down, so that the run is still going when the record is seen.
  vtest::NginxServer nginx(address, 80, tree.root(), "limit_rate 4m;");
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  vtest::RunResult r = run_update(address, dest, 4);
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;

  for (const auto& f : new_release) tree.put(f.first, f.second);
  tree.publish({"--no-objects"});
  std::map<std::string, uint64_t> old_inodes;
  for (const auto& f : old_release) old_inodes[f.first] = inode_of(dest + "/" + f.first);
  // A record names a slot that holds a replaced version (its file is one
  // of the old release's).
  auto record_names_a_replaced_version = [&]() {
    for (const std::string& slot : slots_named_by_partial(dest)) {
      uint64_t inode = inode_of(dest + "/" + slot);
      for (const auto& f : old_inodes)
        if (inode == f.second) return true;
    }
    return false;
  };
  int pid = vtest::spawn_program({utest::program_path("vandrel-update"), "--host", address,
                                  "--dest", dest, "--connections", "4"},
                                 {{"VANDREL_UPDATE_PUBKEY", ""}}, home.file("out1"),
                                 home.file("err1"));
  ASSERT_GT(pid, 0);
  bool killed = false;
  int status = 0;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    if (record_names_a_replaced_version()) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (pid > 0) vtest::wait_program(pid, 10000, &status);
  ASSERT_TRUE(killed) << "the run ended before a record named a replaced version's slot: "
                      << vtest::read_file(home.file("out1"));

  r = run_update(address, dest, 4);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  for (const auto& f : new_release)
    EXPECT_TRUE(vtest::read_file(dest + "/" + f.first) == f.second) << f.first;
  EXPECT_EQ(records_of(vtest::read_file(dest + "/" + kManifest)), records_for(new_release));
  EXPECT_EQ(leftovers_in(dest), "");
  r = run_update(address, dest, 4);
  EXPECT_NE(r.out.find("Everything appears to be up to date already."), std::string::npos) << r.out;
}

// A finished run leaves no temporary file, no partial download and no
// record of one, at either setting, also after a killed run left some
// (a slot's file, a kept partial file, records in the older form, a
// half-written record file) and also when it had nothing to fetch.
TEST(UpdateDiskState, AFinishedRunLeavesNothingBehind) {
  const std::string address = "127.0.0.211";
  utest::server_tree tree;
  tree.put("a", vtest::pattern(3000, 1));
  tree.put("sub/b", vtest::pattern(200000, 2));
  tree.publish();
  vtest::NginxServer nginx(address, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  for (int connections : {0, 4}) {
    for (bool nothing_to_fetch : {false, true}) {
      SCOPED_TRACE("connections " + std::to_string(connections) +
                   (nothing_to_fetch ? ", nothing to fetch" : ", files to fetch"));
      vtest::TempDir home;
      const std::string dest = home.file("game");
      if (nothing_to_fetch) {
        ASSERT_EQ(run_update(address, dest, connections).exit_status, 0);
      }
      const std::string partial = dest + "/" + kManifest + ".partial";
      vtest::write_file(dest + "/download.tmp.3", "a slot's bytes");
      vtest::write_file(dest + "/download.tmp.partial.2", "kept bytes");
      // A record of the older form (no kept bytes) for a file the list names.
      vtest::write_file(partial, "download.tmp.3\t200000\t" +
                                     utest::sha256_hex(vtest::pattern(200000, 2)) +
                                     "\t\"v\"\tsub/b\n");
      vtest::write_file(partial + ".tmp", "download.tmp.partial.2\t2");
      vtest::RunResult r = run_update(address, dest, connections);
      EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
      EXPECT_TRUE(vtest::read_file(dest + "/sub/b") == vtest::pattern(200000, 2));
      EXPECT_EQ(leftovers_in(dest), "") << r.out;
    }
  }
}

// A FIFO or a link planted at each file the updater keeps beside its
// manifest, at connections 0 and 4, with and without a key: the run ends
// (bounded), the file a link names is never written, and a FIFO read as a
// file is reported.
TEST(UpdateDiskState, AFifoOrALinkBesideTheManifest) {
  const std::string address = "127.0.0.212";
  utest::server_tree tree;
  tree.put("a", vtest::pattern(3000, 3));
  tree.put("b", vtest::pattern(200000, 4));
  vtest::TempDir key_dir;
  vtest::RunResult g = vtest::run_program(
      {utest::program_path("vandrel-publish"), "--generate-key", key_dir.file("k")});
  ASSERT_EQ(g.exit_status, 0) << g.out << g.err;
  std::string key = vtest::read_file(key_dir.file("k.pub"));
  while (!key.empty() && key.back() == '\n') key.pop_back();
  vtest::RunResult p = vtest::run_program(
      {utest::program_path("vandrel-publish"), "--sign", key_dir.file("k.key"), tree.files_dir()});
  ASSERT_EQ(p.exit_status, 0) << p.out << p.err;
  vtest::NginxServer nginx(address, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  // The files every run reads first: a FIFO there is reported by name.
  const std::vector<std::string> reported = {"", ".pending", ".partial"};
  for (const char* suffix : {"", ".pending", ".partial", ".partial.tmp", ".serial", ".last-list",
                             ".signed", ".signed-check", ".tmp"}) {
    for (bool fifo : {true, false}) {
      for (int connections : {0, 4}) {
        for (bool with_key : {false, true}) {
          std::string label = std::string(fifo ? "a FIFO" : "a link") + " at the manifest" +
                              suffix + ", connections " + std::to_string(connections) +
                              (with_key ? ", a key" : ", no key");
          SCOPED_TRACE(label);
          vtest::TempDir home;
          const std::string dest = home.file("game");
          // A first run (the files a run writes are there), then a new "a".
          tree.put("a", vtest::pattern(3000, 3));
          p = vtest::run_program({utest::program_path("vandrel-publish"), "--sign",
                                  key_dir.file("k.key"), tree.files_dir()});
          ASSERT_EQ(run_update(address, dest, connections, with_key ? key : "").exit_status, 0);
          tree.put("a", vtest::pattern(3001, 5));
          p = vtest::run_program({utest::program_path("vandrel-publish"), "--sign",
                                  key_dir.file("k.key"), tree.files_dir()});
          const std::string planted = dest + "/" + kManifest + suffix;
          const std::string outside = home.file("outside");
          vtest::write_file(outside, "not the updater's");
          unlink(planted.c_str());
          if (fifo)
            ASSERT_EQ(mkfifo(planted.c_str(), 0600), 0);
          else
            ASSERT_EQ(symlink(outside.c_str(), planted.c_str()), 0);
          vtest::RunResult r = run_update(address, dest, connections, with_key ? key : "");
          EXPECT_FALSE(r.timed_out);
          EXPECT_NE(r.signal, SIGKILL);
          EXPECT_EQ(vtest::read_file(outside), "not the updater's");
          std::string said = r.out + r.err;
          if (fifo && std::find(reported.begin(), reported.end(), suffix) != reported.end()) {
            EXPECT_NE(said.find(std::string(kManifest) + suffix + "'"), std::string::npos) << said;
          }
          // The next run, with nothing planted, ends at the new release.
          struct stat st;
          if (lstat(planted.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) unlink(planted.c_str());
          r = run_update(address, dest, connections, with_key ? key : "");
          EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
          EXPECT_TRUE(vtest::read_file(dest + "/a") == vtest::pattern(3001, 5)) << r.out;
        }
      }
    }
  }
}

}  // namespace
