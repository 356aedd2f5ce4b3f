// The real launcher killed with SIGKILL in the middle of its update, under a
// private Xvfb: after every kill the local manifest loads and records only
// whole files, nothing outside the configuration directory changed, and a
// last launcher run finishes the update and boots the new image.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "tests/common/test_servers.h"
#include "tests/gfx/xvfb_display.h"
#include "tests/robustness/robustness_util.h"
#include "tests/update/update_test_util.h"

namespace {

const std::string launcher_address = "127.0.0.104";

// A game image: a shell script that records its start in $HOME/booted.txt,
// padded with a comment to `size` bytes.
std::string image(const std::string& tag, size_t size) {
  std::string s = "#!/bin/sh\necho " + tag + " >> \"$HOME/booted.txt\"\nexit 0\n#";
  if (s.size() < size) s += std::string(size - s.size() - 1, 'p');
  return s + "\n";
}

bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(LauncherKilledMidUpdate, ManifestStaysWholeAndTheNextLauncherFinishes) {
  gfx_test::XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.start(110, 119)) << "no free X display in :110 .. :119";
  utest::server_tree tree;
  vtest::TempDir home("vandrel-launcher-kill");
  vtest::write_file(home.file("documents/notes.txt"), "the player's own");
  const std::string exe_dir = home.path() + "/Library/Vandrel/executables";
  const std::string manifest = exe_dir + "/update_manifest.lst";
  vtest::NginxServer nginx(launcher_address, 80, tree.root(), "limit_rate 300k;");
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  const std::map<std::string, std::string> env = {{"HOME", home.path()},
                                                  {"DISPLAY", xvfb.name()},
                                                  {"VANDREL_UPDATE_HOST", launcher_address},
                                                  {"ASAN_OPTIONS", "detect_leaks=0"},
                                                  {"NO_AT_BRIDGE", "1"}};
  const std::string program = utest::program_path("vandrel-launcher");
  std::mt19937 gen(4);
  int kills = 0;
  for (int round = 0; round < 3; ++round) {
    std::string name = "client_" + std::to_string(1000 + round);
    std::string data = image(name, 1500000 + 1000 * round);
    tree.put(name, data);
    tree.publish();
    auto outside = rtest::snapshot(home.path(), {"Library", "booted.txt"});
    for (int k = 0; k < 2; ++k) {
      int pid = vtest::spawn_program({program}, env);
      ASSERT_GT(pid, 0);
      std::string tmp = exe_dir + "/download.tmp";
      // Kill once the download is under way, at a random point of it.
      wait_until([&] { return vtest::file_exists(tmp); }, 20000);
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2000)(gen)));
      ::kill(pid, SIGKILL);
      int status = 0;
      ASSERT_TRUE(vtest::wait_program(pid, 10000, &status));
      if (WIFSIGNALED(status)) ++kills;
      EXPECT_EQ(rtest::check_manifest(manifest, exe_dir, true), "") << "round " << round;
      EXPECT_EQ(rtest::snapshot_difference(outside, rtest::snapshot(home.path(), {"Library", "booted.txt"})), "");
    }
    // A launcher left alone finishes the update and boots the new image.
    int pid = vtest::spawn_program({program}, env);
    ASSERT_GT(pid, 0);
    int status = 0;
    if (!vtest::wait_program(pid, 60000, &status)) {
      vtest::kill_program(pid);
      FAIL() << "the launcher did not finish in 60 s";
    }
    EXPECT_TRUE(vtest::read_file(exe_dir + "/" + name) == data) << name;
    EXPECT_EQ(rtest::check_manifest(manifest, exe_dir, true), "");
    EXPECT_NE(vtest::read_file(home.file("booted.txt")).find(name), std::string::npos);
    EXPECT_EQ(rtest::snapshot_difference(outside, rtest::snapshot(home.path(), {"Library", "booted.txt"})), "");
  }
  EXPECT_GE(kills, 5);
  RecordProperty("launcher_kills", kills);
}

}  // namespace
