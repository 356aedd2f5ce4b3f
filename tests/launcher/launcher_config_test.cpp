// The launcher configuration file launcher.cfg: loading, the rewrite rules,
// the exact layout, toggling beta-test mode and saves that cannot complete.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "client/debug_log.h"
#include "launcher/launcher_config.h"
#include "tests/common/log_capture.h"
#include "tests/common/small_tmpfs.h"
#include "tests/common/test_servers.h"

using ::testing::HasSubstr;

namespace {

// Checks how the launcher's settings file is read, when it is written again and what survives a
// save that fails. Each test of the fixture points HOME at a fresh directory, clears the settings
// held in memory, writes a file, loads it, and then compares the values, the file's exact bytes
// and the log. Loading rewrites a file whose version is not exactly the current one, and setting a
// different beta value saves at once. Since the settings are process-wide, they must be cleared
// before a load whose result should depend on the file alone. The expected file text is built here
// from a version and a beta value.
std::string config_text(const std::string& version, const std::string& beta) {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
         "<launcher_config>\n"
         "  <launcher_version>" + version + "</launcher_version>\n"
         "  <beta_test_enable>" + beta + "</beta_test_enable>\n"
         "</launcher_config>\n"
         "\n";
}

// Tells an untouched file from one replaced by a new file with the same bytes, which comparing the
// text cannot do. 0 stands for a path that cannot be examined.
ino_t inode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Runs before any test of this program resolves a configuration directory
// (ctest runs every test in a process of its own).
TEST(LauncherConfigNoDirectory, NothingIsReadOrWritten) {
  // Once a directory has been resolved in this process, the case without one can no longer be
  // tested.
  if (zarn_client_get_config_directory_path()) GTEST_SKIP() << "a directory is already resolved";
  vtest::LogCapture log;
  config_forget_loaded_settings();
  load_system_config();
  config_set_beta_test_enable(1);
  // The value changes in memory even though there is nowhere to save it.
  EXPECT_EQ(config_get_beta_test_enable(), 1);
  EXPECT_EQ(config_get_previous_launcher_version(), nullptr);
  // The whole log is compared, so any further message from the load or the change would fail here.
  EXPECT_EQ(log.text(),
            "Unable to load system config - no config file directory.\n"
            "Unable to save system config - no config file directory.\n");
}

// A fresh home with its configuration directory and cleared settings.
class LauncherConfig : public ::testing::Test {
 protected:
  void SetUp() override { use_home(home_.path()); }
  // Separate from SetUp so that a test can move to another home halfway, as the full-disk test
  // does. HOME must be set before the directory is set up, because the path is derived from it.
  void use_home(const std::string& home) {
    setenv("HOME", home.c_str(), 1);
    ASSERT_EQ(zarn_client_set_up_config_directory("Vandrel"), 1);
    path_ = home + "/Library/Vandrel/launcher.cfg";
    // Guards against a directory left over from an earlier home; the tests would otherwise look at
    // a file the launcher does not use.
    ASSERT_EQ(std::string(zarn_client_get_config_directory_path()) + "/launcher.cfg", path_);
    config_forget_loaded_settings();
    // Drops messages from the setup, since several tests compare the complete log.
    log_.clear();
  }

  vtest::TempDir home_;
  vtest::LogCapture log_;
  std::string path_;
};

TEST_F(LauncherConfig, FirstRunWritesTheFile) {
  // With no file to read, the load logs that, keeps the defaults and writes a file with the
  // current version and beta 0. The previous version stays null because none was read.
  load_system_config();
  EXPECT_EQ(vtest::read_file(path_), config_text("1.096-mac-rc5", "0"));
  EXPECT_EQ(config_get_beta_test_enable(), 0);
  EXPECT_EQ(config_get_previous_launcher_version(), nullptr);
  EXPECT_STREQ(config_get_launcher_version(), "1.096-mac-rc5");
  EXPECT_EQ(log_.text(), "Unable to load system config - cannot open config file '" + path_ + "'.\n");
  // The temporary file used for saving must not be left behind.
  EXPECT_FALSE(vtest::file_exists(path_ + ".tmp"));
}

TEST_F(LauncherConfig, SameVersionIsNotRewritten) {
  // Other spacing and order and an unknown child: read, nothing rewritten.
  std::string text =
      "<?xml  encoding=\"x\"  version=\"1.0\" ?>\n"
      "<launcher_config>\n"
      "<extra><deeper>1</deeper></extra>\n"
      "<beta_test_enable>1</beta_test_enable><launcher_version>1.096-mac-rc5</launcher_version>\n"
      "</launcher_config>\n";
  vtest::write_file(path_, text);
  ino_t inode = inode_of(path_);
  load_system_config();
  EXPECT_EQ(config_get_beta_test_enable(), 1);
  EXPECT_STREQ(config_get_previous_launcher_version(), "1.096-mac-rc5");
  EXPECT_EQ(vtest::read_file(path_), text);
  // The same inode shows that the file was not even replaced by an identical copy.
  EXPECT_EQ(inode_of(path_), inode);
  EXPECT_EQ(log_.text(), "");
}

// What decides a rewrite is the version text, compared with case: 1.096-MAC-RC5 is rewritten,
// while upper-case element names around the current version are accepted as they are. A rewrite
// keeps the beta value just read, even 7. A bad header stops the load before any value is taken,
// so a stored beta of 1 ends as 0. substr(44) cuts off the standard header line, which is 44 bytes
// with its line end.
TEST_F(LauncherConfig, RewriteRulesTable) {
  struct Row {
    const char* what;
    std::string file;
    int beta;              // after the load
    const char* previous;  // previous version after the load, or null
    std::string saved;     // the file afterwards
    std::string log;       // expected substring of the log ("" for none)
  } rows[] = {
      {"another version keeps the beta value", config_text("1.095", "1"), 1, "1.095",
       config_text("1.096-mac-rc5", "1"), ""},
      {"beta 7 survives a save", config_text("1.095", "7"), 7, "1.095",
       config_text("1.096-mac-rc5", "7"), ""},
      {"upper-case element names", 
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<LAUNCHER_CONFIG>\n"
       "  <LAUNCHER_VERSION>1.096-mac-rc5</LAUNCHER_VERSION>\n"
       "  <Beta_Test_Enable>1</Beta_Test_Enable>\n</LAUNCHER_CONFIG>\n\n",
       1, "1.096-mac-rc5",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<LAUNCHER_CONFIG>\n"
       "  <LAUNCHER_VERSION>1.096-mac-rc5</LAUNCHER_VERSION>\n"
       "  <Beta_Test_Enable>1</Beta_Test_Enable>\n</LAUNCHER_CONFIG>\n\n",
       ""},
      {"no version element",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<launcher_config>\n"
       "  <beta_test_enable>1</beta_test_enable>\n</launcher_config>\n",
       1, nullptr, config_text("1.096-mac-rc5", "1"), ""},
      {"a version that differs only in case", config_text("1.096-MAC-RC5", "0"), 0, "1.096-MAC-RC5",
       config_text("1.096-mac-rc5", "0"), ""},
      {"bad header", "<?xml version=\"1.0\"?>\n" + config_text("1.096-mac-rc5", "1").substr(44), 0,
       nullptr, config_text("1.096-mac-rc5", "0"),
       "Warning in load_system_config_file() - bad XML header, bailing.\n"},
      {"empty file", "", 0, nullptr, config_text("1.096-mac-rc5", "0"),
       "bad XML header, bailing.\n"},
      {"beta not a number", config_text("1.095", "yes"), 0, "1.095", config_text("1.096-mac-rc5", "0"),
       "got non-number'yes'."},
      {"unknown top-level element",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<other><launcher_version>x</launcher_version>"
       "</other>\n" + config_text("1.096-mac-rc5", "1").substr(44),
       1, "1.096-mac-rc5",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<other><launcher_version>x</launcher_version>"
       "</other>\n" + config_text("1.096-mac-rc5", "1").substr(44),
       "load_system_config_file() got unknown tag 'other'\n"},
  };
  for (const Row& row : rows) {
    // Without this a value from the row before could pass for one read from this row's file.
    config_forget_loaded_settings();
    log_.clear();
    vtest::write_file(path_, row.file);
    load_system_config();
    EXPECT_EQ(config_get_beta_test_enable(), row.beta) << row.what;
    // A null expectation needs its own check, because it means that no version was read at all.
    if (row.previous)
      EXPECT_STREQ(config_get_previous_launcher_version(), row.previous) << row.what;
    else
      EXPECT_EQ(config_get_previous_launcher_version(), nullptr) << row.what;
    EXPECT_EQ(vtest::read_file(path_), row.saved) << row.what;
    // "" demands an empty log; searching for an empty substring would succeed with any log.
    if (row.log.empty())
      EXPECT_EQ(log_.text(), "") << row.what;
    else
      EXPECT_THAT(log_.text(), HasSubstr(row.log)) << row.what;
  }
}

TEST_F(LauncherConfig, TogglingSavesEachTime) {
  // The file already holds the current version, so the load does not save and the later writes
  // come from the setter.
  vtest::write_file(path_, config_text("1.096-mac-rc5", "7"));
  load_system_config();
  ASSERT_EQ(config_get_beta_test_enable(), 7);
  // The B key: !7 is 0, then 1.
  config_set_beta_test_enable(!config_get_beta_test_enable());
  EXPECT_EQ(vtest::read_file(path_), config_text("1.096-mac-rc5", "0"));
  config_set_beta_test_enable(!config_get_beta_test_enable());
  EXPECT_EQ(vtest::read_file(path_), config_text("1.096-mac-rc5", "1"));
  // The same value again does not save.
  std::remove(path_.c_str());
  // The file was removed just before, so a save would show up as a new file.
  config_set_beta_test_enable(1);
  EXPECT_FALSE(vtest::file_exists(path_));
  // 1 and 2 count as different.
  config_set_beta_test_enable(2);
  EXPECT_EQ(vtest::read_file(path_), config_text("1.096-mac-rc5", "2"));
  // A save never changes the previous version.
  EXPECT_STREQ(config_get_previous_launcher_version(), "1.096-mac-rc5");
  EXPECT_EQ(log_.text(), "");
}

TEST_F(LauncherConfig, SaveThatCannotCreateItsFileKeepsTheOldOne) {
  std::string old_text = config_text("1.096-mac-rc5", "0");
  vtest::write_file(path_, old_text);
  load_system_config();
  // This makes a directory with the temporary file's name, so that the file cannot be opened for
  // writing there.
  vtest::write_file(path_ + ".tmp/keep", "x");  // the temporary name is taken
  config_set_beta_test_enable(1);
  EXPECT_EQ(config_get_beta_test_enable(), 1);  // the change lives in memory
  // The old file is intact because the new text goes to the temporary name first.
  EXPECT_EQ(vtest::read_file(path_), old_text);
  EXPECT_EQ(log_.text(), "Unable to save system config - cannot open config file '" + path_ + "'.\n");
}

TEST_F(LauncherConfig, SaveOnAFullDiskKeepsTheOldFile) {
  vtest::SmallTmpfs disk(64);
  // Mounting needs rights that the test's user may lack; that is a skip, not a failure.
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  use_home(disk.path());
  std::string old_text = config_text("1.096-mac-rc5", "0");
  vtest::write_file(path_, old_text);
  // The load comes before the disk is filled, and the version is current, so it has nothing to
  // save.
  load_system_config();
  ASSERT_TRUE(disk.fill());
  config_set_beta_test_enable(1);
  EXPECT_EQ(vtest::read_file(path_), old_text);
  // Here the temporary file could be opened but not completely written; it must be removed again,
  // and the old file stays in place.
  EXPECT_FALSE(vtest::file_exists(path_ + ".tmp"));
  EXPECT_EQ(log_.text(), "Error in save_system_config_file(), unable to write to system config file '" +
                             path_ + "'.\n");
  // Room again: the next change is saved.
  std::remove((disk.path() + "/filler").c_str());
  // Memory already holds 1 from the failed save, so setting 1 again would not write anything.
  // Going to 0 first makes both calls real changes.
  config_set_beta_test_enable(0);
  config_set_beta_test_enable(1);
  EXPECT_EQ(vtest::read_file(path_), config_text("1.096-mac-rc5", "1"));
  // The small disk belongs to this test alone, so HOME goes back to the fixture's own directory.
  setenv("HOME", home_.path().c_str(), 1);
}

}  // namespace
