// vandrel-publish and vandrel-update as a user runs them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/common/test_servers.h"
#include "tests/update/update_test_util.h"
#include "update/remote_manifest.h"

namespace {

// The inflated list a publish wrote.
std::string inflate_file(const std::string& path) {
  vtest::RunResult r = vtest::run_program({"gzip", "-dc", path});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return r.out;
}

TEST(PublishTool, WritesTheCompressedListInDescendingNameOrder) {
  utest::server_tree tree;
  tree.put("client_104", "one hundred four");
  tree.put("client_105", "one hundred five");
  tree.put("client_beta_106", "beta");
  tree.put("bin/my tool", "tool");
  tree.put("empty", "");
  std::string out = tree.publish();
  EXPECT_NE(out.find("Published 5 files, 40 bytes"), std::string::npos) << out;
  // The first line states what the hashes are, for readers that check
  // content; the last comment line names the index of objects and patches.
  std::string index = vtest::read_file(tree.files_dir() + "/.vandrel/manifest_macos_executables.idx");
  std::string expected = "# vandrel-hashes: sha256\n# vandrel-index: " + utest::sha256_hex(index) +
                         " " + std::to_string(index.size()) + " .vandrel/manifest_macos_executables.idx\n";
  for (auto& f : std::vector<std::pair<std::string, std::string>>{{"empty", ""},
                                                                  {"client_beta_106", "beta"},
                                                                  {"client_105", "one hundred five"},
                                                                  {"client_104", "one hundred four"},
                                                                  {"bin/my tool", "tool"}})
    expected += utest::sha256_hex(f.second) + " " + std::to_string(f.second.size()) + " " + f.first + "\n";
  std::string list = tree.files_dir() + "/manifest_macos_executables.txt.gz";
  EXPECT_EQ(inflate_file(list), expected);
  // Publishing again does not list the list itself. The list's time moves
  // on by a second at least, even within the same second, so that a server
  // naming versions by time and size (ETag, Last-Modified) tells the two
  // lists apart.
  struct stat before, after;
  ASSERT_EQ(stat(list.c_str(), &before), 0);
  tree.publish();
  ASSERT_EQ(stat(list.c_str(), &after), 0);
  EXPECT_GT(after.st_mtime, before.st_mtime);
  EXPECT_EQ(inflate_file(list), expected);

  // --list and --output.
  vtest::TempDir elsewhere;
  vtest::RunResult r = vtest::run_program({utest::program_path("vandrel-publish"), "--output",
                                           elsewhere.file("l.gz"), tree.files_dir()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::string with_old_list = inflate_file(elsewhere.file("l.gz"));
  EXPECT_NE(with_old_list.find(" manifest_macos_executables.txt.gz\n"), std::string::npos);
  r = vtest::run_program({utest::program_path("vandrel-publish"), "--list", "other.gz", tree.files_dir()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(inflate_file(tree.files_dir() + "/other.gz").find(" other.gz\n"), std::string::npos);
}

TEST(PublishTool, RefusesNamesAndSizesTheUpdaterCannotTake) {
  struct refusal {
    const char* label;
    std::string name;
    const char* why;
  } refusals[] = {
      {"line feed", "bad\nname", "line feed"},
      {"carriage return", "bad\r", "carriage return"},
      {"leading space", " lead", "begins with a space"},
      {"too long",
       std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(200, 'c') + "/" +
           std::string(200, 'd') + "/" + std::string(200, 'e'),
       "too long"},
  };
  for (const refusal& c : refusals) {
    utest::server_tree tree;
    tree.put("good", "g");
    tree.put(c.name, "x");
    vtest::RunResult r = vtest::run_program({utest::program_path("vandrel-publish"), tree.files_dir()});
    EXPECT_EQ(r.exit_status, 1) << c.label;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << c.label << r.err;
    EXPECT_FALSE(vtest::file_exists(tree.files_dir() + "/manifest_macos_executables.txt.gz")) << c.label;
  }
  // The longest name a small file may have is too long for a file of 10 GB
  // (sparse): its size needs 11 digits of the local manifest's 1023-byte
  // line. Refused before anything is hashed.
  utest::server_tree tree;
  const std::string longest = std::string(200, 'a') + "/" + std::string(200, 'b') + "/" +
                              std::string(200, 'c') + "/" + std::string(200, 'd') + "/" +
                              std::string(143, 'e');
  tree.put(longest, "");
  ASSERT_EQ(truncate((tree.files_dir() + "/" + longest).c_str(), 10000000000LL), 0);
  vtest::RunResult r = vtest::run_program({utest::program_path("vandrel-publish"), tree.files_dir()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("too long for a file of 10000000000 bytes"), std::string::npos) << r.err;
  EXPECT_FALSE(vtest::file_exists(tree.files_dir() + "/manifest_macos_executables.txt.gz"));
  ASSERT_EQ(truncate((tree.files_dir() + "/" + longest).c_str(), 5), 0);
  r = vtest::run_program({utest::program_path("vandrel-publish"), tree.files_dir()});
  EXPECT_EQ(r.exit_status, 0) << r.err;

  r = vtest::run_program({utest::program_path("vandrel-publish")});
  EXPECT_EQ(r.exit_status, 64);
  r = vtest::run_program({utest::program_path("vandrel-publish"), "--help"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.out.find("Usage: vandrel-publish"), std::string::npos);
}

// Publish, serve with nginx, fill an empty directory, then find it current.
TEST(UpdateTool, FillsAnEmptyDirectoryThenFindsItUpToDate) {
  const std::string address = "127.0.0.98";
  utest::server_tree tree;
  vtest::TempDir home;
  tree.put("client_105", std::string(5000, 'x'));
  tree.put("lib/support.dat", "support");
  tree.publish();
  vtest::NginxServer nginx(address, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  std::string dest = home.file("game");
  // The host comes from the environment setting when --host is absent.
  vtest::RunResult r = vtest::run_program({utest::program_path("vandrel-update"), "--dest", dest},
                                          {{"VANDREL_UPDATE_HOST", address}});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("2 files to update.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 of 2 files updated, 5007 bytes"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");  // standard error is not a terminal: no progress bar
  EXPECT_EQ(vtest::read_file(dest + "/client_105"), std::string(5000, 'x'));
  EXPECT_EQ(vtest::read_file(dest + "/lib/support.dat"), "support");
  EXPECT_TRUE(vtest::file_exists(dest + "/update_manifest.lst"));

  r = vtest::run_program({utest::program_path("vandrel-update"), "--host", address, "--dest", dest});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Everything appears to be up to date already.\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("to update."), std::string::npos) << r.out;  // nothing downloaded

  // Verbose, with an exclude file and explicit manifest and temporary paths.
  tree.put("lib/support.dat", "support 2");
  tree.publish();
  vtest::write_file(home.file("exclude"), "lib/support.dat\n");
  r = vtest::run_program({utest::program_path("vandrel-update"), "--host", address, "--dest", dest,
                          "--exclude", home.file("exclude"), "--manifest",
                          dest + "/update_manifest.lst", "--tmp", home.file("tmp/dl"), "-v",
                          "--delay", "1"});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Skipping file 'lib/support.dat'.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Everything appears to be up to date already.\n"), std::string::npos);
  EXPECT_EQ(vtest::read_file(dest + "/lib/support.dat"), "support");

  // A list that is not there: status 4.
  r = vtest::run_program({utest::program_path("vandrel-update"), "--host", address, "--dest", dest,
                          "--list", "missing.gz"});
  EXPECT_EQ(r.exit_status, 4) << r.out;
  EXPECT_NE(r.out.find("Error fetching update file 'missing.gz' from remote server, aborting update."),
            std::string::npos)
      << r.out;
}

TEST(UpdateTool, CommandLineErrorsAndHelp) {
  vtest::RunResult r = vtest::run_program({utest::program_path("vandrel-update"), "--bogus"});
  EXPECT_EQ(r.exit_status, 64);
  r = vtest::run_program({utest::program_path("vandrel-update"), "--help"});
  EXPECT_EQ(r.exit_status, 0);
  for (const char* word : {"--host", "--dest", "--root", "--list", "--manifest", "--tmp", "--exclude",
                           "--delay", "-v", "Exit status", "progress bar"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  // No destination: the updater's own code.
  r = vtest::run_program({utest::program_path("vandrel-update"), "--host", "127.0.0.79"});
  EXPECT_EQ(r.exit_status, 3) << r.out;
  vtest::TempDir dir;
  r = vtest::run_program({utest::program_path("vandrel-update"), "--host", "127.0.0.79", "--manifest",
                          dir.file("x.lst"), "--tmp", dir.file("x.tmp")});
  EXPECT_EQ(r.exit_status, 2) << r.out;
  EXPECT_NE(r.out.find("No destination path set to store downloaded files."), std::string::npos);
}

}  // namespace
