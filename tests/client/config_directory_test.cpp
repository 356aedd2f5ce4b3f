// The configuration directory: resolution under HOME, the fallbacks in
// their order, HOME unset, a second set-up, and changing into it. Every test
// changes HOME, the current directory or the log, so each runs in a child.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "client/debug_log.h"
#include "os/file_ops.h"
#include "tests/common/test_servers.h"

namespace {

// The process id keeps the shared /tmp candidate of test processes running side by side apart.
// Call it in the parent and capture the result: inside the child getpid() gives another number,
// and so another name.
std::string base_name() { return "VandrelTest" + std::to_string(getpid()); }

std::string checking(const std::string& path, bool ok) {
  return "Checking config directory: " + path + (ok ? "" : " [FAIL]") + "\n";
}

// Expected only where a test raises the log level to 3; at the level the child starts with, no
// such line appears.
const char kUsingStdout[] = "zarn_client_try_open_debug_logfile() - using STDOUT.\n";

// Each row blocks some candidates with a regular file where the directory
// would go (root ignores permission bits) and names the winner.
TEST(ConfigDirectory, FallsBackInOrder) {
  const std::string base = base_name();
  const std::string tmp_candidate = "/tmp/" + base;
  // Each row blocks one candidate more than the row before, in search order, so every candidate
  // wins once and the last row leaves none.
  struct Row {
    bool block_home, block_dot, block_tmp, block_plain;
    int winner;  // 0 home, 1 dot, 2 tmp, 3 plain, -1 none
  } rows[] = {
      {false, false, false, false, 0}, {true, false, false, false, 1}, {true, true, false, false, 2},
      {true, true, true, false, 3},    {true, true, true, true, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("winner " + std::to_string(row.winner));
    vtest::TempDir dir;
    std::string work = dir.file("work");
    ASSERT_EQ(0, mkdir(work.c_str(), 0700));
    // Blocking makes HOME itself a regular file, so no Library directory can be made beneath it.
    // Unblocked, the path does not exist yet and the set-up has to create it along with everything
    // below.
    std::string home = dir.file(row.block_home ? "homefile" : "home");
    if (row.block_home) {
      ASSERT_TRUE(vtest::write_file(home, "x"));
    }
    if (row.block_dot) {
      ASSERT_TRUE(vtest::write_file(work + "/." + base, "x"));
    }
    if (row.block_plain) {
      ASSERT_TRUE(vtest::write_file(work + "/" + base, "x"));
    }
    if (row.block_tmp) {
      ASSERT_TRUE(vtest::write_file(tmp_candidate, "x"));
    }
    // Indexed by Row::winner, so the order must stay that of the search. The second and fourth are
    // relative and resolve against work once the child has changed into it; the blocking files
    // above were therefore written under work.
    const std::string candidates[] = {home + "/Library/" + base, "." + base, tmp_candidate, base};

    // The child returns an empty string for success, otherwise a text naming the step that went
    // wrong, which the parent compares as child.failure.
    vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
      if (chdir(work.c_str()) != 0) return "chdir";
      setenv("HOME", home.c_str(), 1);
      zarn_client_debug_log_level = 3;
      int ok = zarn_client_set_up_config_directory(base.c_str());
      if (ok != (row.winner >= 0 ? 1 : 0)) return "result " + std::to_string(ok);
      const char* got = zarn_client_get_config_directory_path();
      if (row.winner < 0) return got ? "a path after failure" : "";
      if (!got || candidates[row.winner] != got) return std::string("path ") + (got ? got : "(null)");
      struct stat st;
      if (stat(got, &st) != 0 || !S_ISDIR(st.st_mode)) return "not a directory";
      // An exact match: extra bits for group or others fail the test as surely as missing owner
      // bits.
      if ((st.st_mode & 0777) != 0700) return "mode not 0700";
      if (access((std::string(got) + "/xx-rw-test.qqq").c_str(), F_OK) == 0) return "probe file left behind";
      return "";
    });
    EXPECT_TRUE(child.finished);
    EXPECT_EQ("", child.failure);
    std::string expected = kUsingStdout;
    // The search stops at the winner, so later candidates must not be logged. Winner 2 gives two
    // [FAIL] lines and one good one; winner -1 runs to index 3, and since no i equals -1 all four
    // lines carry [FAIL].
    int last = row.winner >= 0 ? row.winner : 3;
    for (int i = 0; i <= last; i++) expected += checking(candidates[i], i == row.winner);
    if (row.winner >= 0)
      expected += "zarn_client_set_up_config_directory() - got final config directory '" + candidates[row.winner] + "'\n";
    else
      expected += "zarn_client_set_up_config_directory() - Giving up.  Cannot create config directory.\n";
    EXPECT_EQ(expected, child.out);
    // This path lies outside dir and every row uses the same name. Left in place, the directory
    // made by the winner 2 row would stop the next row from writing its blocking file there.
    vtest::remove_tree(tmp_candidate);
  }
}

// A candidate another user owns is passed over for the next one; one of
// ours that group or others may write to is made private (0700) and kept.
TEST(ConfigDirectory, PassesOverForeignDirectoriesAndMakesOursPrivate) {
  vtest::TempDir dir;
  const std::string base = base_name();
  std::string home = dir.file("home");
  std::string foreign = home + "/Library/" + base;
  std::string work = dir.file("work");
  std::string group_writable = work + "/." + base;
  // The closing "/" matters: zarn_recursive_mkdir does not create the text after the last
  // separator. The similar call below also creates work, as a parent of group_writable.
  ASSERT_EQ(1, zarn_recursive_mkdir((foreign + "/").c_str(), 0700, nullptr));
  // Giving a directory to another user needs root privilege; without it this assertion ends the
  // test here.
  ASSERT_EQ(0, chown(foreign.c_str(), 65534, 65534));
  ASSERT_EQ(1, zarn_recursive_mkdir((group_writable + "/").c_str(), 0700, nullptr));
  // Set with chmod because the umask does not apply to it, so the group write bit is certain to be
  // there.
  ASSERT_EQ(0, chmod(group_writable.c_str(), 0775));
  // The content checked at the end shows that the directory was kept and not replaced by a new
  // one.
  ASSERT_TRUE(vtest::write_file(group_writable + "/launcher.cfg", "kept"));
  vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
    if (chdir(work.c_str()) != 0) return "chdir";
    setenv("HOME", home.c_str(), 1);
    if (!zarn_client_set_up_config_directory(base.c_str())) return "set-up failed";
    // Success returns the chosen path instead of an empty string, so child.failure is compared
    // with the expected winner below.
    return zarn_client_get_config_directory_path();
  });
  EXPECT_TRUE(child.finished);
  EXPECT_EQ("." + base, child.failure);
  EXPECT_EQ("Error in zarn_client_verify_config_directory_path(), directory '" + foreign +
                "' belongs to another user or is writable by others.\n"
                "Warning in zarn_client_verify_config_directory_path(), directory '." + base +
                "' was writable by its group or others; made private (mode 0700).\n",
            child.out);
  struct stat st;
  ASSERT_EQ(0, stat(group_writable.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777u);
  EXPECT_EQ("kept", vtest::read_file(group_writable + "/launcher.cfg"));
  // The search ended at the second candidate, so the third, in /tmp, must never have been created.
  EXPECT_FALSE(vtest::file_exists("/tmp/" + base));
}

TEST(ConfigDirectory, HomeUnsetOrNullBaseFails) {
  vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
    if (zarn_client_set_up_config_directory(nullptr) != 0) return "null base accepted";
    unsetenv("HOME");
    if (zarn_client_set_up_config_directory("Vandrel") != 0) return "set-up without HOME";
    if (zarn_client_get_config_directory_path()) return "a path without HOME";
    if (zarn_client_cd_to_config_directory() != 0) return "cd without a path";
    return "";
  });
  EXPECT_TRUE(child.finished);
  EXPECT_EQ("", child.failure);
  // Only the missing HOME is reported at this log level: the null base name and the change of
  // directory without a path both fail without output.
  EXPECT_EQ("Error in zarn_client_set_up_config_directory(), unable to fetch home directory - please set HOME "
            "environment variable and restart.\n",
            child.out);
}

TEST(ConfigDirectory, SecondSetUpReplacesThePath) {
  vtest::TempDir dir;
  vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
    setenv("HOME", dir.path().c_str(), 1);
    if (!zarn_client_set_up_config_directory("One")) return "first set-up";
    // Raised only after the first set-up, so that its trace lines stay out of the expected output
    // and the log's opening line comes with the second.
    zarn_client_debug_log_level = 3;
    if (!zarn_client_set_up_config_directory("Two")) return "second set-up";
    std::string got = zarn_client_get_config_directory_path();
    // The second call reports an error, yet succeeds and its path takes over.
    if (got != dir.path() + "/Library/Two") return "path " + got;
    return "";
  });
  EXPECT_TRUE(child.finished);
  EXPECT_EQ("", child.failure);
  std::string two = dir.path() + "/Library/Two";
  EXPECT_EQ(std::string(kUsingStdout) +
                "Error in zarn_client_set_up_config_directory(), attempt to change config directory path after "
                "initial configuration.\n"
            "Old path '" + dir.path() + "/Library/One', new base name 'Two'\n" +
                checking(two, true) + "zarn_client_set_up_config_directory() - got final config directory '" + two +
                "'\n",
            child.out);
}

TEST(ConfigDirectory, ChangesIntoItAndReportsWhyNot) {
  vtest::TempDir dir;
  vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
    setenv("HOME", dir.path().c_str(), 1);
    if (!zarn_client_set_up_config_directory("Vandrel")) return "set-up";
    std::string path = zarn_client_get_config_directory_path();
    if (zarn_client_cd_to_config_directory() != 1) return "cd failed";
    char cwd[4096];
    // getcwd gives the path with symbolic links resolved, so this comparison relies on the
    // temporary directory's path containing none.
    if (!getcwd(cwd, sizeof cwd) || path != cwd) return "wrong cwd";
    // rmdir accepts only an empty directory, so this step also shows that the set-up left nothing
    // behind in it.
    if (chdir("/") != 0 || rmdir(path.c_str()) != 0) return "rmdir";
    if (zarn_client_cd_to_config_directory() != 0) return "cd into a missing directory";
    // A regular file now takes the directory's name, which leads to the second message instead of
    // the first.
    if (!vtest::write_file(path, "file")) return "write";
    if (zarn_client_cd_to_config_directory() != 0) return "cd into a file";
    return "";
  });
  EXPECT_TRUE(child.finished);
  EXPECT_EQ("", child.failure);
  // One line for each failed change, in order; the successful one logs nothing at this level.
  EXPECT_EQ("Error in zarn_client_cd_to_config_directory(), target path does not exist.\n"
            "Error in zarn_client_cd_to_config_directory(), target path is not a directory.\n",
            child.out);
}

}  // namespace
