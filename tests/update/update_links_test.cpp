// The file updater against nginx where an attacker got at the destination:
// links planted at a directory, at a file, at the temporary file and at the
// manifest change nothing outside; a negative listed size is refused; a
// failed download leaves no temporary file; another user's destination is
// refused and an open one made private; the first run after a key is set
// checks the recorded files against the signed list.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/log_capture.h"
#include "tests/common/test_servers.h"
#include "tests/update/update_test_util.h"
#include "update/file_updater.h"
#include "update/update_server.h"

namespace {

const char kList[] = "manifest_macos_executables.txt.gz";

bool has(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

void collect(void* user, const char* text) { *static_cast<std::string*>(user) += std::string(text) + "\n"; }

// Each test serves on its own address, so that they can run in parallel.
std::string address_of_test() {
  static const std::map<std::string, std::string> addresses = {
      {"LinksPlantedInTheDestinationChangeNothingOutside", "127.0.0.143"},
      {"NegativeSizesAndFailedDownloads", "127.0.0.144"},
      {"TheFirstRunWithAKeyChecksTheRecordedFiles", "127.0.0.145"},
  };
  auto it = addresses.find(::testing::UnitTest::GetInstance()->current_test_info()->name());
  return it == addresses.end() ? "127.0.0.146" : it->second;
}

class UpdateLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = address_of_test();
    server_ = std::make_unique<vtest::NginxServer>(address_, 80, tree_.root());
    ASSERT_TRUE(server_->running()) << server_->error_log();
  }

  std::string manifest() const { return dest_.file("update_manifest.lst"); }
  std::string tmp() const { return dest_.file("download.tmp"); }

  // One list-driven update of dest_; the text it printed goes to log_ (the
  // debug log's reports included).
  int update(const char* key = nullptr) {
    vtest::LogCapture capture;
    zarn_file_updater u;
    std::string printed;
    u.print_callback = collect;
    u.user_data = &printed;
    u.verbose = 1;
    u.trusted_public_key = key;
    int dest_ok = u.set_download_target_directory(dest_.path().c_str());
    int tmp_ok = u.set_download_tmp_filename(tmp().c_str());
    u.use_local_manifest(manifest().c_str());
    int result = dest_ok && tmp_ok ? u.update(address_.c_str(), zarn_update_server_root_path, kList)
                                   : -1;
    files_updated_ = u.files_updated;
    download_failures_ = u.download_failures;
    other_failures_ = u.other_failures;
    log_ = printed + capture.text();
    return result;
  }

  utest::server_tree tree_;
  vtest::TempDir dest_{"vandrel-dest"};
  vtest::TempDir outside_{"vandrel-outside"};
  std::string address_, log_;
  std::unique_ptr<vtest::NginxServer> server_;
  int files_updated_ = 0, download_failures_ = 0, other_failures_ = 0;
};

TEST_F(UpdateLinks, LinksPlantedInTheDestinationChangeNothingOutside) {
  tree_.put("sub/x", "new x");
  tree_.put("image", "new image");
  tree_.put("plain", "new plain");
  tree_.publish();
  ASSERT_TRUE(vtest::write_file(outside_.file("victim"), "outside"));
  ASSERT_TRUE(vtest::write_file(outside_.file("saved"), "outside manifest"));
  ASSERT_EQ(0, symlink(outside_.path().c_str(), dest_.file("sub").c_str()));
  ASSERT_EQ(0, symlink(outside_.file("victim").c_str(), dest_.file("image").c_str()));
  ASSERT_EQ(0, symlink(outside_.file("victim").c_str(), tmp().c_str()));
  ASSERT_EQ(0, symlink(outside_.file("saved").c_str(), manifest().c_str()));

  EXPECT_EQ(zarn_update_finished, update()) << log_;
  EXPECT_TRUE(has(log_, "Unable to update file 'sub/x' - a link is in the way.\n")) << log_;
  EXPECT_TRUE(has(log_, "Unable to update file 'image' - a link is in the way.\n")) << log_;
  EXPECT_EQ(1, files_updated_) << log_;
  EXPECT_EQ(2, other_failures_) << log_;
  EXPECT_EQ("new plain", vtest::read_file(dest_.file("plain")));
  // Outside: not a byte changed, nothing added.
  EXPECT_EQ("outside", vtest::read_file(outside_.file("victim")));
  EXPECT_EQ("outside manifest", vtest::read_file(outside_.file("saved")));
  EXPECT_FALSE(vtest::file_exists(outside_.file("x")));
  // The manifest link was replaced by the manifest itself.
  struct stat st;
  ASSERT_EQ(0, lstat(manifest().c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_TRUE(has(vtest::read_file(manifest()), " plain\n"));
  EXPECT_FALSE(vtest::file_exists(tmp()));
}

TEST_F(UpdateLinks, NegativeSizesAndFailedDownloads) {
  tree_.put("endless", std::string(5000, 'e'));
  tree_.put("short", "five!");
  tree_.put("good", "good");
  std::string text = utest::sha256_hex("x") + " -1 endless\n" +      // no size cap
                     utest::sha256_hex("five!") + " 9 short\n" +      // the wrong size
                     utest::sha256_hex("gone") + " 4 gone\n" +        // 404
                     utest::sha256_hex("good") + " 4 good\n";
  tree_.put_list(utest::gzip(text));
  EXPECT_EQ(zarn_update_finished, update()) << log_;
  EXPECT_TRUE(has(log_, "Unable to update file 'endless' - negative size in the list.\n")) << log_;
  EXPECT_FALSE(has(server_->access_log(), "/endless")) << server_->access_log();
  EXPECT_FALSE(vtest::file_exists(dest_.file("endless")));
  EXPECT_EQ(1, other_failures_);
  EXPECT_EQ(2, download_failures_);
  EXPECT_EQ(1, files_updated_);
  EXPECT_EQ("good", vtest::read_file(dest_.file("good")));
  // The last download failed: its temporary file went with it.
  text = utest::sha256_hex("five!") + " 9 short\n";
  tree_.put_list(utest::gzip(text));
  EXPECT_EQ(zarn_update_finished, update()) << log_;
  EXPECT_EQ(1, download_failures_);
  EXPECT_FALSE(vtest::file_exists(tmp()));
}

TEST_F(UpdateLinks, AnotherUsersDestinationIsRefusedAnOpenOneMadePrivate) {
  tree_.put("good", "good");
  tree_.publish();
  ASSERT_EQ(0, chmod(dest_.path().c_str(), 0777));
  EXPECT_EQ(zarn_update_finished, update()) << log_;
  EXPECT_TRUE(has(log_, "Download target directory '" + dest_.path() +
                            "' was writable by its group or others; it is now private (mode 0700).\n"))
      << log_;
  struct stat st;
  ASSERT_EQ(0, stat(dest_.path().c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  EXPECT_EQ("good", vtest::read_file(dest_.file("good")));
  if (geteuid() != 0) return;  // only root can give a directory away
  ASSERT_EQ(0, chown(dest_.path().c_str(), 12345, 12345));
  tree_.put("good", "better");
  tree_.publish();
  EXPECT_EQ(-1, update()) << log_;
  EXPECT_TRUE(has(log_, "Unable to use download target directory '" + dest_.path() +
                            "' - it belongs to another user.\n"))
      << log_;
  EXPECT_EQ("good", vtest::read_file(dest_.file("good")));
  ASSERT_EQ(0, chown(dest_.path().c_str(), 0, 0));
}

TEST_F(UpdateLinks, TheFirstRunWithAKeyChecksTheRecordedFiles) {
  vtest::TempDir keys("vandrel-keys");
  vtest::RunResult r = vtest::run_program({utest::program_path("vandrel-publish"), "--generate-key",
                                           keys.file("k")});
  ASSERT_EQ(0, r.exit_status) << r.err;
  std::string key = vtest::read_file(keys.file("k.pub"));
  while (!key.empty() && key.back() == '\n') key.pop_back();
  tree_.put("data.bin", "genuine data");
  r = vtest::run_program({utest::program_path("vandrel-publish"), "--sign", keys.file("k.key"),
                          tree_.files_dir()});
  ASSERT_EQ(0, r.exit_status) << r.err;

  // Installed without a key; then changed on disk, its record unchanged.
  EXPECT_EQ(zarn_update_finished, update()) << log_;
  ASSERT_TRUE(vtest::write_file(dest_.file("data.bin"), "forged! data"));
  EXPECT_EQ(zarn_update_finished, update()) << log_;
  EXPECT_EQ(0, files_updated_) << "without a key the record is trusted";

  // The first run with the key hashes it and tries to fetch it again; the
  // server has lost the file, so the forged bytes stay, and so does the
  // marker that asks the next run to check again.
  const std::string served = tree_.files_dir() + "/data.bin";
  ASSERT_EQ(0, rename(served.c_str(), (served + ".away").c_str()));
  EXPECT_EQ(zarn_update_finished, update(key.c_str())) << log_;
  EXPECT_TRUE(has(log_, "File 'data.bin' does not match the signed list, fetching it again.\n")) << log_;
  EXPECT_EQ(0, files_updated_);
  EXPECT_EQ("forged! data", vtest::read_file(dest_.file("data.bin")));
  EXPECT_TRUE(vtest::file_exists(manifest() + ".signed"));
  EXPECT_TRUE(vtest::file_exists(manifest() + ".signed-check"));

  // The next run checks again and fetches the genuine file; after it the
  // check is done.
  ASSERT_EQ(0, rename((served + ".away").c_str(), served.c_str()));
  EXPECT_EQ(zarn_update_finished, update(key.c_str())) << log_;
  EXPECT_TRUE(has(log_, "File 'data.bin' does not match the signed list, fetching it again.\n")) << log_;
  EXPECT_EQ(1, files_updated_);
  EXPECT_EQ("genuine data", vtest::read_file(dest_.file("data.bin")));
  EXPECT_FALSE(vtest::file_exists(manifest() + ".signed-check"));
}

}  // namespace
