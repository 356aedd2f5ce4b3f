// The debug log: lazy open on a named file, a "/tmp/" name or standard
// output; level, suppression and exclude mask of library_code_notify;
// hexdump; message length limit; string utilities. Every test that touches
// the process-wide log runs in a child process.
#include "client/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/common/test_servers.h"

namespace {

// Gives back an empty string on a match, so a child body can return the result directly as its
// failure text. The brackets make an empty string or a trailing newline visible in the report.
std::string expect_text(const std::string& what, const std::string& want, const std::string& got) {
  if (want == got) return "";
  return what + ": want [" + want + "] got [" + got + "]";
}

TEST(StringUtilities, DupAndFree) {
  EXPECT_EQ(nullptr, zarn_string_dup(nullptr));
  char* copy = zarn_string_dup("abc");
  ASSERT_NE(nullptr, copy);
  EXPECT_STREQ("abc", copy);
  // The free function takes the address of the variable and sets it to null, which is why freeing
  // the same variable twice is allowed.
  zarn_string_free(&copy);
  EXPECT_EQ(nullptr, copy);
  zarn_string_free(&copy);  // null pointer: nothing
  zarn_string_free(nullptr);
  char* other = zarn_string_dup("");
  // sfree is held to the same contract: it nulls the variable and accepts a null address.
  sfree(&other);
  EXPECT_EQ(nullptr, other);
  sfree(nullptr);
}

TEST(DebugLog, LazyOpenOnNamedFileAppends) {
  vtest::TempDir dir;
  std::string path = dir.file("log.txt");
  // Starting with existing content shows that the log appends: an open that truncated the file
  // would lose the "old" line expected below.
  ASSERT_TRUE(vtest::write_file(path, "old\n"));
  vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
    zarn_client_set_debug_logfile_name(path.c_str());
    // Setting a name must not open anything; the file is opened by the first message.
    if (zarn_client_is_debug_logfile_open()) return "open before the first message";
    if (zarn_client_get_debug_logfile_autoopen_name()) return "auto-open name set";
    zarn_client_debug_log_function("hello %d %s\n", -5, "there");
    if (!zarn_client_is_debug_logfile_open()) return "not open after a message";
    if (path != zarn_client_get_debug_logfile_name()) return "wrong name";
    if (zarn_client_get_debug_logfile_open_failed() || zarn_client_try_debug_logfile_open()) return "failed flag";
    // Renaming while open is refused with a report into the open log.
    zarn_client_set_debug_logfile_name("/tmp/elsewhere.txt");
    zarn_client_set_autoopen_debug_logfile_name("elsewhere.txt");
    if (path != zarn_client_get_debug_logfile_name()) return "name changed while open";
    // The third misuse while the log is open. Each of the three calls must add exactly one report,
    // in call order, and leave the name alone.
    zarn_client_try_open_debug_logfile();
    // The file is read while the sink is still open, so each message must have reached it without
    // waiting for a close.
    std::string err = expect_text("log", "old\nhello -5 there\n"
                                  "Error in zarn_client_set_debug_logfile_name(), logfile already open.\n"
                                  "Error in zarn_client_set_autoopen_debug_logfile_name(), logfile already open.\n"
                                  "Error in zarn_client_try_open_debug_logfile(), logfile already open.\n",
                                  vtest::read_file(path));
    if (!err.empty()) return err;
    zarn_client_debug_logfile_close();
    if (zarn_client_is_debug_logfile_open()) return "open after close";
    if (zarn_client_get_debug_logfile_autoopen_name()) return "auto-open name kept after close";
    // Closed without a name: the next message (the close's own misuse
    // report) opens standard output.
    zarn_client_debug_logfile_close();
    if (!zarn_client_is_debug_logfile_open()) return "standard output not opened";
    // A null name together with an open log tells standard output apart from a named file.
    if (zarn_client_get_debug_logfile_name() != nullptr) return "name kept after close";
    return "";
  });
  EXPECT_TRUE(child.finished);
  EXPECT_EQ("", child.failure);
  // Only the second close may print here. The earlier messages went to the named file, and the
  // first close found an open log and had nothing to report.
  EXPECT_EQ("Error in zarn_client_debug_logfile_close(), no logfile open.\n", child.out);
}

TEST(DebugLog, AutoOpenNameGoesUnderTmp) {
  // The process id keeps concurrent runs apart. It is taken in the parent and captured by the
  // lambda, so both processes use the same name.
  std::string name = "vandrel-autoopen-" + std::to_string(getpid()) + ".txt";
  std::string path = "/tmp/" + name;
  // The log appends, so a leftover file of the same name would spoil the exact comparison at the
  // end.
  unlink(path.c_str());
  vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
    zarn_client_set_debug_logfile_name("/tmp/not-this-one.txt");
    zarn_client_set_autoopen_debug_logfile_name(name.c_str());  // clears the path
    if (name != zarn_client_get_debug_logfile_autoopen_name()) return "auto-open name not kept";
    zarn_client_debug_log_function("auto\n");
    const char* opened = zarn_client_get_debug_logfile_name();
    // The full path is built at open time: a name "vandrel-autoopen-1234.txt" must be opened as
    // "/tmp/vandrel-autoopen-1234.txt".
    if (!opened || path != opened) return "log path is not /tmp/ + name";
    return "";
  });
  EXPECT_TRUE(child.finished);
  EXPECT_EQ("", child.failure);
  EXPECT_EQ("auto\n", vtest::read_file(path));
  unlink(path.c_str());
}

// A link planted under the "/tmp/" name is not followed into its target.
TEST(DebugLog, AutoOpenRefusesALinkUnderTmp) {
  vtest::TempDir dir;
  std::string victim = dir.file("victim.txt");
  ASSERT_TRUE(vtest::write_file(victim, "precious\n"));
  std::string name = "vandrel-autoopen-link-" + std::to_string(getpid()) + ".txt";
  std::string path = "/tmp/" + name;
  unlink(path.c_str());
  ASSERT_EQ(0, symlink(victim.c_str(), path.c_str()));
  vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
    zarn_client_set_autoopen_debug_logfile_name(name.c_str());
    zarn_client_debug_log_function("must not land in the victim\n");
    // A refused link counts as a failed open: the log stays closed and the failed flag is set, so
    // the message is dropped.
    if (zarn_client_is_debug_logfile_open() || !zarn_client_get_debug_logfile_open_failed()) return "opened";
    // A link given as the log path by the program itself is followed.
    zarn_client_set_debug_logfile_name(path.c_str());
    // Setting a name cleared the failed flag, so this message makes a new attempt, this time
    // through the link.
    zarn_client_debug_log_function("named\n");
    return "";
  });
  unlink(path.c_str());
  EXPECT_TRUE(child.finished);
  EXPECT_EQ("", child.failure);
  // The text from the auto-open attempt must be missing, while "named" is appended after the old
  // content because the explicit path was followed.
  EXPECT_EQ("precious\nnamed\n", vtest::read_file(victim));
}

TEST(DebugLog, WithoutNameWritesToStandardOutput) {
  vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
    zarn_client_debug_log_level = 3;  // the open is reported as a trace
    zarn_client_debug_log_function("to stdout %s\n", "ok");
    zarn_client_debug_logfile_close();
    // Closing the log must leave descriptor 1 usable for the rest of the process.
    if (fcntl(1, F_GETFD) == -1) return "standard output closed with the sink";
    return "";
  });
  EXPECT_TRUE(child.finished);
  EXPECT_EQ("", child.failure);
  // The trace about the open comes first, because the log is opened while the first message is
  // being handled.
  EXPECT_EQ("zarn_client_try_open_debug_logfile() - using STDOUT.\nto stdout ok\n", child.out);
}

// A failed open drops messages without new attempts until a name is set again.
TEST(DebugLog, FailedOpenDropsMessagesUntilRenamed) {
  vtest::TempDir dir;
  // The directory "later" does not exist yet, so the first open has to fail.
  std::string path = dir.file("later/log.txt");
  vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
    zarn_client_set_debug_logfile_name(path.c_str());
    zarn_client_debug_log_function("dropped 1\n");
    if (zarn_client_is_debug_logfile_open()) return "open on a missing directory";
    if (!zarn_client_get_debug_logfile_open_failed()) return "failed flag not set";
    // From here on an open would succeed, so a file that is still missing proves that no attempt
    // was made.
    mkdir(dir.file("later").c_str(), 0700);
    zarn_client_debug_log_function("dropped 2\n");
    if (vtest::file_exists(path)) return "a new attempt was made while the flag was set";
    // Setting the very same name again is enough to clear the failed flag.
    zarn_client_set_debug_logfile_name(path.c_str());
    zarn_client_debug_log_function("kept\n");
    return "";
  });
  EXPECT_TRUE(child.finished);
  EXPECT_EQ("", child.failure);
  EXPECT_EQ("kept\n", vtest::read_file(path));
  // Dropped messages must not fall back to standard output either.
  EXPECT_EQ("", child.out);
}

TEST(DebugLog, LongMessageIsCut) {
  vtest::TempDir dir;
  std::string path = dir.file("log.txt");
  vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
    zarn_client_set_debug_logfile_name(path.c_str());
    // Well above the limit: only the first 10239 characters are kept, with no mark or newline at
    // the cut.
    std::string big(20000, 'x');
    zarn_client_debug_log_function("%s", big.c_str());
    // Exactly at the limit, so this message must pass whole. In the file its first character
    // directly follows the 10239th x.
    zarn_client_debug_log_function("%s", std::string(10239, 'y').c_str());
    return "";
  });
  EXPECT_EQ("", child.failure);
  EXPECT_EQ(std::string(10239, 'x') + std::string(10239, 'y'), vtest::read_file(path));
}

// Control characters never reach the log as they are (a name from a
// server could clear a terminal that shows it, or move its cursor); text,
// line feeds, tabs and UTF-8 letters do.
TEST(DebugLog, ControlCharactersAreWrittenAsDots) {
  const struct {
    const char* text;
    const char* shown;
  } rows[] = {
      {"plain text\n", "plain text\n"},
      {"tab\tand line\n", "tab\tand line\n"},
      {"esc\x1b[2Jname", "esc.[2Jname"},
      {"cr\rbell\x07" "del\x7f", "cr.bell.del."},
      {"c1 csi \xc2\x9b" "2J, nbsp \xc2\xa0, \xc3\xbc", "c1 csi ..2J, nbsp \xc2\xa0, \xc3\xbc"},
      {"cut \xc2", "cut \xc2"},
  };
  std::string expected;
  for (const auto& row : rows) {
    std::string text = row.text;
    zarn_client_make_printable(&text[0]);
    EXPECT_EQ(text, row.shown) << row.text;
    expected += row.shown;
  }
  vtest::TempDir dir;
  std::string path = dir.file("log.txt");
  vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
    zarn_client_set_debug_logfile_name(path.c_str());
    for (const auto& row : rows) zarn_client_debug_log_function("%s", row.text);
    return "";
  });
  EXPECT_EQ("", child.failure);
  EXPECT_EQ(expected, vtest::read_file(path));
}

// library_code_notify's filters and hexdump_data, replayed as a table of
// settings, one call and the text it must add to the log.
TEST(DebugLog, NotifyFiltersAndHexdump) {
  vtest::TempDir dir;
  std::string path = dir.file("log.txt");
  vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
    zarn_client_set_debug_logfile_name(path.c_str());
    struct Row {
      const char* name;
      int level;
      int mask;
      bool suppressed;
      int flags;  // -1: hexdump "A", 10, 200, 127, 31 instead of a notify
      const char* written;
    } rows[] = {
        {"error at level 1", 1, 0, false, 4, "m\n"},
        {"trace at level 1", 1, 0, false, 0x100, ""},
        {"trace at level 2", 2, 0, false, 0x100, ""},
        {"trace at level 3", 3, 0, false, 0x100, "m\n"},
        {"error at level 0", 0, 0, false, 2, ""},
        {"excluded warning", 1, 0x40, false, 0x40, ""},
        {"error beside the mask", 1, 0x40, false, 4, "m\n"},
        {"mixed flags keep what is left", 1, 0x40, false, 0x41, "m\n"},
        {"trace bit excluded leaves an error", 1, 0x100, false, 0x102, "m\n"},
        {"no flags at all", 1, 0, false, 0, ""},
        {"suppressed", 3, 0, true, 4, ""},
        {"hexdump at level 2", 2, 0, false, -1, "A\n..."},
        {"hexdump at level 1", 1, 0, false, -1, ""},
    };
    // The log only grows, so each row compares the whole file with everything expected so far. A
    // row that must write nothing leaves this string unchanged.
    std::string expected;
    for (const Row& row : rows) {
      // Level, mask and suppression are all set anew for each row, so no row depends on the one
      // before it.
      zarn_client_debug_log_level = row.level;
      set_library_code_notify_exclude_mask(row.mask);
      if (row.suppressed)
        disable_library_code_notify();
      else
        enable_library_code_notify();
      if (row.flags >= 0) {
        // Excluded bits are taken out before the message is judged: 0x41 with mask 0x40 leaves
        // 0x01, which is written at level 1, and 0x102 with mask 0x100 leaves 2, an error.
        library_code_notify("m", row.flags, 1);
      } else {
        // The letter and the newline are printed as they are, while 200, 127 and 31 each become a
        // dot, giving "A", a newline and "...".
        const unsigned char bytes[] = {'A', 10, 200, 127, 31};
        hexdump_data(bytes, sizeof bytes);
        // A zero or negative size must print nothing; the row's expected text covers the first
        // dump alone.
        hexdump_data(bytes, 0);
        hexdump_data(bytes, -3);
      }
      expected += row.written;
      std::string err = expect_text(row.name, expected, vtest::read_file(path));
      if (!err.empty()) return err;
    }
    // Direct calls of the log function ignore the suppression flag.
    disable_library_code_notify();
    zarn_client_debug_log_function("direct\n");
    expected += "direct\n";
    return expect_text("direct while suppressed", expected, vtest::read_file(path));
  });
  EXPECT_TRUE(child.finished);
  EXPECT_EQ("", child.failure);
}

}  // namespace
