// One whole launcher run under valgrind's memcheck, under a private Xvfb and
// against nginx: the window opens, the update fetches a new image, records
// it and the launcher replaces itself with it. The log must show no invalid
// access, no use of uninitialised memory and no bad free up to that exec.
// Skipped in the sanitizer build (valgrind cannot run instrumented programs)
// and where valgrind is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>

#include "tests/common/test_servers.h"
#include "tests/gfx/xvfb_display.h"
#include "tests/update/update_test_util.h"

namespace {

const std::string valgrind_address = "127.0.0.107";

// The error kinds of memcheck that mean a fault in the program (leaks are
// not among them: the launcher ends by exec, not by exit).
const char* const error_kinds =
    "Invalid (read|write|free)|uninitialised|Mismatched free|overlap|"
    "Argument '[^']*' of function [a-z]+ has a fishy|Jump to the invalid address";

bool valgrind_available() { return access("/usr/bin/valgrind", X_OK) == 0; }

TEST(LauncherUnderValgrind, AWholeRunShowsNoInvalidAccess) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "sanitizer build: valgrind cannot run it";
#endif
  if (!valgrind_available()) GTEST_SKIP() << "valgrind is not installed";
  gfx_test::XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.start(110, 119)) << "no free X display in :110 .. :119";
  utest::server_tree tree;
  vtest::TempDir home("vandrel-valgrind");
  vtest::TempDir logs("vandrel-valgrind-logs");
  const std::string name = "client_2001";
  tree.put(name, "#!/bin/sh\necho " + name + " >> \"$HOME/booted.txt\"\nexit 0\n");
  tree.publish();
  vtest::NginxServer nginx(valgrind_address, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();

  const std::string log = logs.file("memcheck.txt");
  int pid = vtest::spawn_program(
      {"/usr/bin/valgrind", "--tool=memcheck", "--error-limit=no", "--trace-children=no",
       "--suppressions=" + std::string(VANDREL_SOURCE_DIR) + "/tests/robustness/valgrind.supp",
       "--log-file=" + log, utest::program_path("vandrel-launcher")},
      {{"HOME", home.path()},
       {"DISPLAY", xvfb.name()},
       {"VANDREL_UPDATE_HOST", valgrind_address},
       {"NO_AT_BRIDGE", "1"}},
      logs.file("out.txt"), logs.file("err.txt"));
  ASSERT_GT(pid, 0);
  int status = 0;
  // GTK start-up under memcheck is slow; bounded all the same.
  if (!vtest::wait_program(pid, 300000, &status)) {
    vtest::kill_program(pid);
    FAIL() << "the launcher under valgrind did not finish in 300 s\n" << vtest::read_file(log);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // It really ran: the image was fetched, and the launcher became it.
  EXPECT_NE(vtest::read_file(home.file("booted.txt")).find(name), std::string::npos)
      << vtest::read_file(logs.file("err.txt"));

  std::string text = vtest::read_file(log);
  ASSERT_NE(text.find("Memcheck"), std::string::npos) << "no memcheck log:\n" << text;
  std::istringstream lines(text);
  std::string line, errors;
  const std::regex fault(error_kinds);
  int shown = 0;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, fault) && shown++ < 20) errors += line + "\n";
  }
  EXPECT_EQ(errors, "") << text;
}

}  // namespace
