// The private X server of the GUI tests: short-lived clients that connect
// side by side, as the window tests' xdotool calls do while the program under
// test starts, are all accepted.
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test_servers.h"
#include "tests/gfx/xvfb_display.h"

namespace {

TEST(XvfbDisplay, ClientsComingAndGoingSideBySideAreAllAccepted) {
  gfx_test::XvfbDisplay display;
  ASSERT_TRUE(display.start(90, 99)) << "no free X display in :90 .. :99";
  vtest::TempDir dir("vandrel-xvfb");
  // Four loops of 50 clients each; every client prints the screen size.
  // A server that resets when its last client leaves refuses a client now
  // and then (about one in forty here).
  const int loops = 4;
  const char* script =
      "i=0; while [ $i -lt 50 ]; do xdotool getdisplaygeometry || echo refused; i=$((i+1)); done";
  std::vector<int> pids;
  for (int n = 0; n < loops; n++) {
    int pid = vtest::spawn_program({"sh", "-c", script}, {{"DISPLAY", display.name()}},
                                   dir.file("out" + std::to_string(n)),
                                   dir.file("err" + std::to_string(n)));
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  for (int pid : pids) {
    int status = 0;
    if (!vtest::wait_program(pid, 120000, &status)) vtest::kill_program(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int n = 0; n < loops; n++) {
    std::string out = vtest::read_file(dir.file("out" + std::to_string(n)));
    std::string expected;
    for (int i = 0; i < 50; i++) expected += "640 480\n";
    EXPECT_EQ(expected, out) << vtest::read_file(dir.file("err" + std::to_string(n)));
  }
}

}  // namespace
