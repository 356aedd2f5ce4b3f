// The launcher's timer state machine and its boot: the choice of image, the
// crash-detect file and the fallback to older images, with a recording
// stand-in for the process replacement.
#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/boot.h"
#include "launcher/launcher_config.h"
#include "launcher/launcher_state.h"
#include "tests/common/log_capture.h"
#include "tests/common/test_servers.h"

namespace {

// ---------------------------------------------------------------- timer

class FakeTimerActions : public launcher_timer_actions {
 public:
  // The sum records the milliseconds the tick passes on, so a test can tell one 20 ms step from
  // none.
  void advance_animation(int ms) override { animated_ms += ms; }
  // The returned number is what the tick keeps in global_lock_fd: 9 in the late start row ends up
  // there as 9, while a negative result leaves the lock not held.
  int try_updater_lock() override {
    lock_tries++;
    return lock_result;
  }
  void start_updater() override { starts++; }
  // Empty by default, and then the give-up logs the general message about another launcher
  // downloading; a non-empty text is logged instead of it.
  std::string lock_file_problem() override { return problem; }
  void give_up_on_lock(const std::string& said) override {
    give_ups++;
    given_up_with = said;
  }
  // Returns to the tick, which can then still report timer_booting to the test.
  void boot() override { boots++; }

  int lock_result = -1;
  std::string problem, given_up_with;
  int animated_ms = 0, lock_tries = 0, starts = 0, give_ups = 0, boots = 0;
};

// One tick as a table row: the fields before `expected` set up the globals and arguments, those
// from `expected` on are what must hold afterwards.
struct TickRow {
  const char* name;
  int constructed, lock_fd, lock_result, elapsed, finished, keyboard;
  launcher_timer_state expected;
  int elapsed_after, lock_fd_after, starts, give_ups, boots;
};

TEST(LauncherTimer, OneTickPerState) {
  // A tick adds 20 ms before it compares, and both limits are exclusive. A finished download at
  // 980 becomes 1000 and is held back, at 1000 becomes 1020 and boots; a busy lock at 2980 becomes
  // 3000 and still waits, at 3000 becomes 3020 and gives up. Getting the lock wins over the time
  // limit, as the row starting at 5000 shows.
  const TickRow rows[] = {
      {"constructor not finished", 0, 5, -1, 0, 1, 0, timer_not_ready, 0, 5, 0, 0, 0},
      {"update running", 1, 5, -1, 2000, 0, 0, timer_updating, 2020, 5, 0, 0, 0},
      {"finished, 1000 ms is not enough", 1, 5, -1, 980, 1, 0, timer_held_back, 1000, 5, 0, 0, 0},
      {"finished, 1020 ms boots", 1, 5, -1, 1000, 1, 0, timer_booting, 1020, 5, 0, 0, 1},
      {"options display holds the boot", 1, 5, -1, 90000, 1, 1, timer_held_back, 90020, 5, 0, 0, 0},
      {"lock free at last: late start", 1, -1, 9, 100, 0, 0, timer_late_start, 120, 9, 1, 0, 0},
      {"late start even after 3 s", 1, -1, 9, 5000, 1, 0, timer_late_start, 5020, 9, 1, 0, 0},
      {"lock busy, keep waiting", 1, -1, -1, 2960, 0, 0, timer_waiting_for_lock, 2980, -1, 0, 0, 0},
      {"lock busy at 3000 ms", 1, -1, -1, 2980, 0, 0, timer_waiting_for_lock, 3000, -1, 0, 0, 0},
      {"lock busy at 3020 ms: give up", 1, -1, -1, 3000, 0, 0, timer_lock_given_up, 3020, -1, 0, 1, 0},
  };
  // Captures across the whole table, because the two messages checked after the loop come from
  // different rows, the first and the last.
  vtest::LogCapture log;
  for (const TickRow& row : rows) {
    SCOPED_TRACE(row.name);
    mw_constructor_finished = row.constructed;
    global_lock_fd.store(row.lock_fd);
    downloader_finished.store(row.finished);
    // A new object for each row, so the counters start from zero and the expected counts are those
    // of a single tick.
    FakeTimerActions actions;
    actions.lock_result = row.lock_result;
    int elapsed = row.elapsed;
    EXPECT_EQ(row.expected, launcher_timer_tick(actions, &elapsed, row.keyboard));
    EXPECT_EQ(row.elapsed_after, elapsed);
    // Before the constructor has finished the tick must touch nothing: no animation, no elapsed
    // time, no lock attempt.
    EXPECT_EQ(row.constructed ? 20 : 0, actions.animated_ms);
    EXPECT_EQ(row.lock_fd_after, global_lock_fd.load());
    // The lock is tried once per tick, and only while none is held; a row with lock_fd 5 must not
    // try again.
    EXPECT_EQ(row.lock_fd < 0 && row.constructed ? 1 : 0, actions.lock_tries);
    EXPECT_EQ(row.starts, actions.starts);
    EXPECT_EQ(row.give_ups, actions.give_ups);
    EXPECT_EQ(row.boots, actions.boots);
  }
  std::string text = log.text();
  EXPECT_NE(std::string::npos, text.find("launcher_mw::OnTimer() - constructor not finished?\n"));
  EXPECT_NE(std::string::npos,
            text.find("\nSorry, it looks like there's another version of the launcher downloading\n"
                      "updates right now.  Please try again when it's finished.\n\n"));
  // These globals outlive the test, so they are put back to idle for whatever runs next in this
  // process.
  mw_constructor_finished = 0;
  global_lock_fd.store(-1);
  downloader_finished.store(0);
}

// A lock nobody holds but whose file cannot be opened: after the same three
// seconds the give-up says why and what to do, not that another launcher
// is downloading.
TEST(LauncherTimer, ALockFileThatCannotBeOpenedIsSaidSoWhenTheLauncherGivesUp) {
  mw_constructor_finished = 1;
  global_lock_fd.store(-1);
  downloader_finished.store(0);
  vtest::LogCapture log;
  FakeTimerActions actions;
  actions.problem = "This machine's fault, not another updater's: the lock file 'L' cannot be opened: Is a directory";
  // 2990 plus the tick's 20 is 3010, just past the 3000 ms limit, so one tick is enough to give
  // up.
  int elapsed = 2990;
  EXPECT_EQ(timer_lock_given_up, launcher_timer_tick(actions, &elapsed, 0));
  EXPECT_EQ(1, actions.give_ups);
  EXPECT_EQ(actions.problem, actions.given_up_with);
  // Compares the whole log, not a part of it, which also rules out the message about another
  // launcher.
  EXPECT_EQ(log.text(), actions.problem + "\n");
  mw_constructor_finished = 0;
}

TEST(LauncherTimer, BootComesAtTheFiftyFirstTickAndWaitsForTheOptionsDisplay) {
  mw_constructor_finished = 1;
  // Any descriptor of 0 or more counts as a held lock, so the ticks go straight to the download
  // and boot checks.
  global_lock_fd.store(3);
  downloader_finished.store(1);
  FakeTimerActions actions;
  int elapsed = 0;
  int ticks = 0;
  // The cap ends the loop if the boot never comes; the tick count checked afterwards then fails
  // instead of the test hanging.
  while (actions.boots == 0 && ticks < 1000) {
    ticks++;
    // The options display is on for ticks 41 to 299. It is already on at tick 51, when the boot
    // would otherwise come, and tick 300 is the first one without it.
    launcher_timer_tick(actions, &elapsed, ticks > 40 && ticks < 300 ? 1 : 0);
    if (ticks == 60) {
      EXPECT_EQ(0, actions.boots) << "the options display was on";
    }
  }
  EXPECT_EQ(300, ticks);  // the first tick after the options display was left
  // Clears the boot count from the first half, without which the second loop would not run at all.
  actions = FakeTimerActions();
  elapsed = 0;
  ticks = 0;
  while (actions.boots == 0 && ticks < 1000) {
    ticks++;
    launcher_timer_tick(actions, &elapsed, 0);
  }
  // 50 ticks make exactly 1000 ms, which is not enough; the 51st makes 1020.
  EXPECT_EQ(51, ticks);
  EXPECT_EQ(1020, elapsed);
  mw_constructor_finished = 0;
  global_lock_fd.store(-1);
  downloader_finished.store(0);
}

// ----------------------------------------------------------------- boot

// What the stand-in for the process replacement saw.
std::vector<std::string> exec_paths;
// Runs parallel to exec_paths: entry i of both belongs to the same start attempt.
std::vector<std::vector<std::string>> exec_argvs;
std::string image_that_starts;  // the file name whose start "succeeds"

// Thrown to imitate a process replacement that succeeds. The real one does not return, so control
// must leave launcher_boot without running the code that handles a failed start.
struct Booted {
  std::string path;
};

// Returning normally means the start failed, and the boot moves on to its next candidate.
void fake_exec(const char* path, int descriptor, const char* const argv[]) {
  exec_paths.push_back(path);
  std::vector<std::string> args;
  // The argument list ends with a null pointer, as for the exec family. The strings are copied
  // because they are examined after launcher_boot has been left.
  for (int i = 0; argv[i]; i++) args.push_back(argv[i]);
  exec_argvs.push_back(args);
  // Matches on the first argument, the bare image name, not on the path. With image_that_starts
  // empty every start fails.
  if (!image_that_starts.empty() && args[0] == image_that_starts) throw Booted{path};
}

struct BootCase {
  const char* name;
  std::vector<std::string> manifest;  // names in the local manifest
  std::vector<std::string> on_disk;   // names present in the executables directory
  int beta;
  // Null and "" differ: null creates no file, "" creates an empty one.
  const char* crash_detect;           // content of bootname.txt, or null for none
  const char* starts;                 // the image whose start succeeds, or ""
  std::vector<std::string> tried;     // names handed to exec, in order
  const char* crash_after;            // bootname.txt afterwards
  const char* log_has;                // a message the boot must log, or null
};

// Runs one boot in a child process (the boot's lists are process-wide) with
// a fresh configuration directory; returns what went wrong, or "".
std::string run_boot_case(const BootCase& c) {
  vtest::TempDir dir("vandrel-boot");
  std::string exe = dir.file("executables");
  std::string manifest =
      "# This is an automatically generated file - do not modify\n"
      "# It contains a list of the files currently managed by the\n"
      "# updater.  Changing or deleting it may cause your next\n"
      "# update to download far more things than it needs.\n\n";
  for (const std::string& n : c.manifest) {
    // The fixed columns, spaces and newline take 33 characters, so a name may have up to 266
    // before snprintf cuts the line and loses its newline.
    char line[300];
    // The size column, 5, agrees with the five bytes of "image" written for each file below.
    snprintf(line, sizeof line, "%s %10d %s\n", "0123456789abcdef0123", 5, n.c_str());
    manifest += line;
  }
  vtest::write_file(exe + "/update_manifest.lst", manifest);
  // The owner's execute bit is set, as a real image would have it. A name may contain a path:
  // "../evil" lands beside the executables directory.
  for (const std::string& n : c.on_disk) vtest::write_file(exe + "/" + n, "image", 0700);
  if (c.crash_detect) vtest::write_file(dir.file("bootname.txt"), c.crash_detect);

  // The paths below are appended to process-wide strings, so a second boot in the same process
  // would get two paths run together. The child also starts with empty exec lists, as the parent
  // never calls fake_exec.
  vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
    vtest::LogCapture log;
    manifest_file_name.append((exe + "/update_manifest.lst").c_str());
    executable_dest_dir.append(exe.c_str());
    crash_detect_filename.append(dir.file("bootname.txt").c_str());
    config_set_beta_test_enable(c.beta);
    image_that_starts = c.starts;
    std::string outcome;
    // The boot ends in one of three ways: it returns for want of executables, it returns after its
    // candidates failed, or Booted passes through it.
    try {
      launcher_boot_result r = launcher_boot(fake_exec);
      outcome = r == boot_no_executables ? "no executables" : "all failed";
    } catch (const Booted& b) {
      outcome = "booted " + b.path;
    }
    // Problems are gathered as text, since a failed expectation inside the child would not reach
    // the parent's test result.
    std::string problems;
    std::vector<std::string> tried;
    for (size_t i = 0; i < exec_paths.size(); i++) {
      tried.push_back(exec_argvs[i][0]);
      if (exec_paths[i] != exe + "/" + exec_argvs[i][0]) problems += "bad path " + exec_paths[i] + "; ";
      // The size is tested first, so the arguments at 1 and 2 are read only when they exist.
      if (exec_argvs[i].size() != 3 || exec_argvs[i][1] != "-l" || exec_argvs[i][2] != "1.096-mac-rc5") {
        problems += "bad arguments for " + exec_argvs[i][0] + "; ";
      }
    }
    // Compares order as well as content, so an extra, missing or swapped attempt is reported.
    if (tried != c.tried) {
      problems += "tried:";
      for (const std::string& t : tried) problems += " " + t;
      problems += "; ";
    }
    // With no image set to start, the outcome depends on whether either list is empty, not on
    // whether they share a name. A new case needs at least one common name to expect "all failed".
    std::string expected_outcome =
        c.starts[0] ? "booted " + exe + "/" + c.starts
                    : (c.manifest.empty() || c.on_disk.empty() ? "no executables" : "all failed");
    if (outcome != expected_outcome) problems += "outcome " + outcome + "; ";
    // The file must name the last image handed to exec, even when that start succeeded: a replaced
    // process cannot write it later, so the next boot relies on it being written beforehand.
    std::string crash = vtest::read_file(dir.file("bootname.txt"));
    if (c.crash_after && crash != c.crash_after) problems += "bootname.txt '" + crash + "'; ";
    if (c.log_has && log.text().find(c.log_has) == std::string::npos) {
      problems += "log lacks '" + std::string(c.log_has) + "': " + log.text();
    }
    return problems;
  });
  if (!child.finished) return "child did not finish";
  return child.failure;
}

TEST(LauncherBoot, ChoosesNewestWorkingImage) {
  // Candidates are listed names that exist on disk, tried in descending byte order: "client_9"
  // precedes "client_10" because '9' is above '1'. Only the first line of the crash-detect file
  // counts, so "client_0001\r\nrest" names client_0001. In the last case "sub/keep" makes the
  // directory sub exist, so "sub/../../evil" leads to a real file and is refused for its name, not
  // for being absent.
  const BootCase cases[] = {
      {"newest name first, byte order",
       {"client_0002", "client_0010"}, {"client_0002", "client_0010"}, 0, nullptr, "client_0010",
       {"client_0010"}, "client_0010\n", nullptr},
      {"byte order, not numeric order",
       {"client_10", "client_9"}, {"client_10", "client_9"}, 0, nullptr, "client_9",
       {"client_9"}, "client_9\n", nullptr},
      {"beta hidden without beta mode; the filter is case-sensitive",
       {"client_0010", "client_beta_0011", "client_BETA_0011"},
       {"client_0010", "client_beta_0011", "client_BETA_0011"}, 0, nullptr, "",
       {"client_BETA_0011", "client_0010"}, "client_0010\n", "Sorry, no valid executables found"},
      {"beta listed in beta mode",
       {"client_0010", "client_beta_0011"}, {"client_0010", "client_beta_0011"}, 1, nullptr,
       "client_beta_0011", {"client_beta_0011"}, "client_beta_0011\n", nullptr},
      {"crash-detect names the newest of three: the second newest starts",
       {"client_0001", "client_0002", "client_0003"}, {"client_0001", "client_0002", "client_0003"},
       0, "client_0003\n", "client_0002", {"client_0002"}, "client_0002\n",
       "Previous boot of image 'client_0003' failed.\nSkipping, will try older images.\n"},
      {"crash-detect names the only image: retried",
       {"client_0001"}, {"client_0001"}, 0, "client_0001\r\nrest", "client_0001", {"client_0001"},
       "client_0001\n", "No other images, retrying.\n"},
      {"crash-detect names an image no longer listed",
       {"client_0001", "client_0002"}, {"client_0001", "client_0002"}, 0, "client_0009\n",
       "client_0002", {"client_0002"}, "client_0002\n", nullptr},
      {"a start that fails falls back in the same boot",
       {"client_0001", "client_0002", "client_0003"}, {"client_0001", "client_0002", "client_0003"},
       0, "", "client_0001", {"client_0003", "client_0002", "client_0001"}, "client_0001\n",
       "Boot exec for filename '"},
      {"files gone from disk are not candidates",
       {"client_0001", "client_0002"}, {"client_0001"}, 0, nullptr, "client_0001",
       {"client_0001"}, "client_0001\n", nullptr},
      {"nothing on disk",
       {"client_0001"}, {}, 0, nullptr, "", {}, "",
       "\nSorry, no executables found - cannot start game.\n"
       "This launcher will attempt to download one if you restart it.\n"
       "If this message continues to occur, please notify the game admin.\n\n"},
      {"names that leave the executables directory are never started",
       {"sub/../../evil", "client_0001"}, {"client_0001", "sub/keep", "../evil"}, 0, nullptr,
       "client_0001", {"client_0001"}, "client_0001\n",
       "Refusing to start image 'sub/../../evil': its name leaves the executables directory.\n"
       "Trying next in line.\n"},
  };
  for (const BootCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing with "" makes the collected problems appear in the failure message.
    EXPECT_EQ("", run_boot_case(c));
  }
}

// What is rejected is ".." as a whole path component, at the start, middle or end. Dots within a
// longer component pass, as in "a..b" and "..a/b". An empty name and null are rejected too.
TEST(LauncherBoot, NameSafety) {
  struct {
    const char* name;
    int safe;
  } rows[] = {{"client_0001", 1}, {"bin/client image", 1}, {"a..b", 1}, {"..a/b", 1},
              {"", 0},            {"..", 0},                {"../x", 0},  {"a/../b", 0},
              {"a/..", 0},        {"/x/../y", 0}};
  for (const auto& r : rows) EXPECT_EQ(r.safe, boot_name_is_safe(r.name)) << r.name;
  EXPECT_EQ(0, boot_name_is_safe(nullptr));
}

// A positive result puts the first name after the second, so an ordinary ascending sort with this
// comparison yields the newest name first. "client_0002" and "client_0010" differ first at the
// third digit, where '0' is below '1', so 0002 goes later.
TEST(LauncherBoot, FilenameOrderIsReverseByteOrder) {
  EXPECT_GT(executable_filename_cmp("client_0002", "client_0010"), 0);
  EXPECT_LT(executable_filename_cmp("client_9", "client_10"), 0);
  EXPECT_EQ(0, executable_filename_cmp("a", "a"));
}

}  // namespace
