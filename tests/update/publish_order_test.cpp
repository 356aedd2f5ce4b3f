// vandrel-publish --upload-order and the tools' --version.
#include <gtest/gtest.h>

#include <string>

#include "tests/common/test_servers.h"
#include "tests/update/update_test_util.h"
#include "vandrel_settings.h"

namespace {

// The order of an upload: every file (in the list's order), the objects and
// patches worth fetching (none for files this small), the index, the
// signature when the list is signed, the list last; the summary moves to standard
// error so that standard output is only names.
TEST(PublishTool, UploadOrderPutsFilesFirstThenSignatureThenList) {
  utest::server_tree tree;
  tree.put("client_104", "104");
  tree.put("client_105", "105");
  tree.put("data/level one.txt", "level");
  std::string publish = utest::program_path("vandrel-publish");

  vtest::RunResult r = vtest::run_program({publish, "--upload-order", tree.files_dir()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out,
            "data/level one.txt\nclient_105\nclient_104\n.vandrel/manifest_macos_executables.idx\n"
            "manifest_macos_executables.txt.gz\n");
  EXPECT_NE(r.err.find("Published 3 files"), std::string::npos) << r.err;

  vtest::TempDir keys;
  r = vtest::run_program({publish, "--generate-key", keys.file("k")});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  r = vtest::run_program({publish, "--sign", keys.file("k.key"), "--upload-order", tree.files_dir()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out,
            "data/level one.txt\nclient_105\nclient_104\n.vandrel/manifest_macos_executables.idx\n"
            "manifest_macos_executables.txt.gz.sig\nmanifest_macos_executables.txt.gz\n");
  EXPECT_NE(r.err.find("Signed it (serial"), std::string::npos) << r.err;

  // A list written outside the directory is named by the path given.
  vtest::TempDir elsewhere;
  r = vtest::run_program({publish, "--sign", keys.file("k.key"), "--upload-order", "--output",
                          elsewhere.file("list.gz"), tree.files_dir()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out,
            "manifest_macos_executables.txt.gz.sig\nmanifest_macos_executables.txt.gz\n"
            "data/level one.txt\nclient_105\nclient_104\n.vandrel/manifest_macos_executables.idx\n" +
                elsewhere.file("list.gz.sig") + "\n" + elsewhere.file("list.gz") + "\n");

  // Without the option the summary stays on standard output.
  r = vtest::run_program({publish, tree.files_dir()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out.find("Published "), 0u) << r.out;
}

TEST(Tools, VersionIsTheProjectVersion) {
  for (const char* tool : {"vandrel-publish", "vandrel-update"}) {
    vtest::RunResult r = vtest::run_program({utest::program_path(tool), "--version"});
    EXPECT_EQ(r.exit_status, 0) << tool;
    EXPECT_EQ(r.out, std::string(tool) + " " + VANDREL_VERSION + "\n");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
