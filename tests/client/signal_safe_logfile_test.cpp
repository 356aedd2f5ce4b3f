// The log sink: decimal printing, append-only output, the once-per-run
// failure report and the recursion limiter.
#include "client/signal_safe_logfile.h"

#include <climits>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <cstring>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "client/debug_log.h"
#include "tests/common/test_servers.h"

namespace {

const char kWriteFailed[] = "Error in zarn_signal_safe_logfile::write(), write failed.\n";
const char kLimiter[] = "Error in zarn_signal_safe_logfile::write(), recursion limiter triggered.\n";

int count_of(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) n++;
  return n;
}

TEST(SignalSafeLogfile, PrintsDecimalIntegers) {
  struct Row {
    int value;
    const char* text;
  } rows[] = {
      {0, "0"},           {7, "7"},           {-7, "-7"},
      {9, "9"},           {-9, "-9"},         {10, "10"},
      {-10, "-10"},       {1000, "1000"},     {-1000, "-1000"},
      {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"}, {INT_MIN + 1, "-2147483647"},
  };
  for (const Row& row : rows) {
    char buffer[16];
    memset(buffer, 'Z', sizeof buffer);
    zarn_signal_safe_logfile::signal_safe_print_decimal_integer(buffer, row.value);
    EXPECT_STREQ(row.text, buffer) << row.value;
  }
  // The recursive routine continues at a given position and returns the next.
  char buffer[16] = "ab";
  EXPECT_EQ(5, zarn_signal_safe_logfile::recursive_print_decimal_integer(buffer, 2, -305));
  EXPECT_STREQ("ab305", buffer);
}

TEST(SignalSafeLogfile, AppendsToExistingFileAndWritesIntegers) {
  vtest::TempDir dir;
  std::string path = dir.file("log.txt");
  ASSERT_TRUE(vtest::write_file(path, "kept\n"));
  zarn_signal_safe_logfile sink;
  EXPECT_EQ(-1, sink.descriptor);
  ASSERT_EQ(1, sink.open(path.c_str()));
  EXPECT_EQ(1, sink.write("line "));
  EXPECT_EQ(1, sink.write(nullptr));
  EXPECT_EQ(1, sink.write(" "));
  EXPECT_EQ(1, sink.write_integer(INT_MIN));
  EXPECT_EQ(1, sink.write(""));
  sink.close();
  EXPECT_EQ(-1, sink.descriptor);
  EXPECT_EQ("kept\nline (null) -2147483648", vtest::read_file(path));

  // Reopening appends too; a new file is created 0644.
  ASSERT_EQ(1, sink.open(path.c_str()));
  EXPECT_EQ(1, sink.write("\nmore"));
  EXPECT_EQ("kept\nline (null) -2147483648\nmore", vtest::read_file(path));
  std::string fresh = dir.file("fresh.txt");
  ASSERT_EQ(1, sink.open(fresh.c_str()));  // closes the first descriptor
  struct stat st;
  ASSERT_EQ(0, stat(fresh.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);

  EXPECT_EQ(0, sink.open(dir.file("missing/dir/log.txt").c_str()));
  EXPECT_EQ(-1, sink.descriptor);
}

TEST(SignalSafeLogfile, StdoutDuplicateClosesOnlyItself) {
  zarn_signal_safe_logfile sink;
  ASSERT_EQ(1, sink.use_stdout_fd());
  EXPECT_GT(sink.descriptor, 2);
  sink.close();
  EXPECT_NE(-1, fcntl(1, F_GETFD));
  {
    zarn_signal_safe_logfile destroyed;
    ASSERT_EQ(1, destroyed.use_stdout_fd());
  }
  EXPECT_NE(-1, fcntl(1, F_GETFD));
}

// A sink on /dev/full fails every write: the first failure of a run is
// reported once, later ones are quiet, and a successful write re-arms the
// report. The debug log goes to a file of its own.
TEST(SignalSafeLogfile, WriteFailureIsReportedOncePerRun) {
  vtest::TempDir dir;
  std::string log = dir.file("debug.txt");
  std::string good = dir.file("good.txt");
  vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
    zarn_client_set_debug_logfile_name(log.c_str());
    zarn_signal_safe_logfile sink;
    if (!sink.open("/dev/full")) return "cannot open /dev/full";
    for (int i = 0; i < 3; i++)
      if (sink.write("lost") != 0) return "a write to /dev/full succeeded";
    if (sink.write_failure_reported != 1 || sink.recursion_depth != 0) return "bad counters after failures";
    if (count_of(vtest::read_file(log), kWriteFailed) != 1) return "not one report: " + vtest::read_file(log);
    // A closed sink fails with EBADF: still the same run, no new report.
    sink.close();
    if (sink.write("lost") != 0) return "a write on a closed sink succeeded";
    if (count_of(vtest::read_file(log), kWriteFailed) != 1) return "closed sink reported again";
    if (!sink.open(good.c_str()) || sink.write("ok") != 1) return "good write failed";
    if (sink.write_failure_reported != 0) return "success did not re-arm the report";
    if (!sink.open("/dev/full") || sink.write("lost") != 0 || sink.write("lost") != 0) return "second run";
    if (count_of(vtest::read_file(log), kWriteFailed) != 2) return "re-armed run not reported once";
    return "";
  });
  EXPECT_TRUE(child.finished);
  EXPECT_EQ("", child.failure);
  EXPECT_EQ("ok", vtest::read_file(good));
}

// When the failing sink is the debug log's own, the report comes back into
// the sink one level deeper, fails too and stays quiet: one failure, exactly
// one attempt to report it. Write attempts are counted with a file size
// limit of 0, under which every write to the log file fails with EFBIG and
// raises SIGXFSZ.
volatile sig_atomic_t failed_write_attempts = 0;
void count_failed_write(int) { failed_write_attempts = failed_write_attempts + 1; }

TEST(SignalSafeLogfile, DebugLogReportsItsOwnFailureOnce) {
  vtest::TempDir dir;
  std::string log = dir.file("debug.txt");
  vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
    signal(SIGXFSZ, count_failed_write);
    struct rlimit none = {0, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &none) != 0) return "setrlimit";
    zarn_client_set_debug_logfile_name(log.c_str());
    zarn_client_debug_log_function("first %d\n", 1);
    zarn_signal_safe_logfile* sink = zarn_client_get_debug_logfile_pointer();
    if (!zarn_client_is_debug_logfile_open()) return "sink not open";
    if (failed_write_attempts != 2) return "attempts for the first message: " + std::to_string(failed_write_attempts);
    if (sink->write_failure_reported != 1) return "failure not recorded";
    if (sink->recursion_depth != 0) return "depth not restored: " + std::to_string(sink->recursion_depth);
    zarn_client_debug_log_function("second\n");
    if (failed_write_attempts != 3) return "attempts after the second: " + std::to_string(failed_write_attempts);
    if (sink->recursion_depth != 0) return "depth not restored after second";
    return "";
  });
  EXPECT_TRUE(child.finished);
  EXPECT_EQ("", child.failure);
  EXPECT_EQ("", vtest::read_file(log));
}

TEST(SignalSafeLogfile, RecursionLimiterRefusesDeepWrites) {
  vtest::TempDir dir;
  std::string log = dir.file("debug.txt");
  std::string out = dir.file("sink.txt");
  vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
    zarn_client_set_debug_logfile_name(log.c_str());
    zarn_signal_safe_logfile sink;
    if (!sink.open(out.c_str())) return "cannot open sink";
    sink.recursion_depth = 25;
    if (sink.write("refused") != 0) return "write at depth 25 accepted";
    if (sink.recursion_depth != 25) return "depth changed at 25";
    sink.recursion_depth = 26;
    if (sink.write("refused") != 0) return "write at depth 26 accepted";
    if (sink.recursion_depth != 26) return "depth changed at 26";
    if (count_of(vtest::read_file(log), kLimiter) != 1) return "limiter not reported once: " + vtest::read_file(log);
    sink.recursion_depth = 24;
    if (sink.write("taken") != 1 || sink.recursion_depth != 24) return "write at depth 24 refused";

    // On the debug log's own sink the limiter's report is itself refused.
    zarn_signal_safe_logfile* own = zarn_client_get_debug_logfile_pointer();
    own->recursion_depth = 25;
    zarn_client_debug_log_function("refused too\n");
    if (own->recursion_depth != 25) return "own depth changed";
    own->recursion_depth = 0;
    return "";
  });
  EXPECT_TRUE(child.finished);
  EXPECT_EQ("", child.failure);
  EXPECT_EQ("taken", vtest::read_file(out));
  EXPECT_EQ(kLimiter, vtest::read_file(log));
}

}  // namespace
