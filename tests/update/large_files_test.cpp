// A file of more than 4 GiB end to end: published, served by nginx, fetched
// by vandrel-update with one request per connection and over persistent
// connections, recorded in the local manifest and then found current.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "tests/common/large_files.h"
#include "tests/common/test_servers.h"
#include "tests/update/update_test_util.h"

namespace {

const char kAddress[] = "127.0.0.240";
const int64_t kBigSize = (int64_t{1} << 32) + 65537;  // past 2^32 by more than a chunk or a piece
const char kBigName[] = "packs/assets_big.pak";
const int kSlowMs = 600000;  // for programs that hash or move 4 GiB

TEST(LargeFiles, AFileAbove4GiBAtBothConnectionSettings) {
  std::string skip = vtest::large_file_skip_reason(kBigSize);
  if (!skip.empty()) GTEST_SKIP() << skip;

  utest::server_tree tree;
  tree.put("client_105", "client");
  ASSERT_EQ(mkdir((tree.files_dir() + "/packs").c_str(), 0755), 0);
  ASSERT_TRUE(vtest::write_sparse_file(tree.files_dir() + "/" + kBigName, kBigSize));
  vtest::RunResult r = vtest::run_program({utest::program_path("vandrel-publish"), tree.files_dir()}, {}, kSlowMs);
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  const std::string total = std::to_string(kBigSize + 6);
  EXPECT_NE(r.out.find("Published 2 files, " + total + " bytes"), std::string::npos) << r.out;
  vtest::NginxServer nginx(kAddress, 80, tree.root());
  ASSERT_TRUE(nginx.running()) << nginx.error_log();

  for (const char* connections : {"0", "2"}) {
    SCOPED_TRACE(std::string("--connections ") + connections);
    vtest::TempDir home("vandrel-large");
    const std::string dest = home.file("game");
    const std::vector<std::string> update = {utest::program_path("vandrel-update"), "--host", kAddress,
                                             "--dest", dest, "--connections", connections};
    r = vtest::run_program(update, {}, kSlowMs);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("2 of 2 files updated, " + total + " bytes"), std::string::npos) << r.out;
    EXPECT_EQ(vtest::check_sparse_copy(dest + "/" + kBigName, kBigSize), "");
    // The record holds the whole size, and the next run finds the file current.
    EXPECT_NE(vtest::read_file(dest + "/update_manifest.lst").find(" " + std::to_string(kBigSize) + " " + kBigName + "\n"),
              std::string::npos);
    r = vtest::run_program(update, {}, kSlowMs);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Everything appears to be up to date already.\n"), std::string::npos) << r.out;
  }
}

}  // namespace
