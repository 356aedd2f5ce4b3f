// The launcher's update run with a trusted update key: a signed release is
// taken; a list signed by another key is refused with its own message, and
// the image already on disk stays for the boot; without a key the run says
// that updates are not verified.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/log_capture.h"
#include "tests/common/test_servers.h"
#include "tests/launcher/launcher_test_util.h"
#include "update/update_run.h"
#include "update/update_server.h"

namespace {

// nginx on port 80 of an address of each test's own (tests run in parallel).
std::string address_of_test() {
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  return name == "WithoutAKeyTheRunSaysUpdatesAreNotVerified" ? "127.0.0.130" : "127.0.0.123";
}

bool has(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

class TrustedUpdateRun : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = server_root_.path() + "/downloads/ferrow_v3";
    ASSERT_EQ(launcher_test::run_publish({"--generate-key", keys_.file("good")}).exit_status, 0);
    ASSERT_EQ(launcher_test::run_publish({"--generate-key", keys_.file("other")}).exit_status, 0);
    public_key_ = vtest::read_file(keys_.file("good.pub"));
    while (!public_key_.empty() && public_key_.back() == '\n') public_key_.pop_back();
    address_ = address_of_test();
    server_ = std::make_unique<vtest::NginxServer>(address_, 80, server_root_.path());
    ASSERT_TRUE(server_->running()) << server_->error_log();
  }

  void release(const std::string& content, const std::string& key) {
    ASSERT_TRUE(vtest::write_file(files_ + "/client_105", content));
    vtest::RunResult r = launcher_test::run_publish({"--sign", keys_.file(key + ".key"), files_});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  }

  // One run in a child process with key as VANDREL_UPDATE_PUBKEY ("" for
  // none); returns what went wrong, or "".
  std::string run(const std::string& key, int expected_result,
                  const std::vector<std::string>& expected_log) {
    vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
      if (key.empty())
        unsetenv("VANDREL_UPDATE_PUBKEY");
      else
        setenv("VANDREL_UPDATE_PUBKEY", key.c_str(), 1);
      vtest::LogCapture log;
      std::string exe = home_.file("executables");
      int result = run_executable_updater(nullptr, address_.c_str(), zarn_update_server_root_path,
                                          zarn_update_server_list_name,
                                          (exe + "/update_manifest.lst").c_str(), exe.c_str(),
                                          (exe + "/download.tmp").c_str());
      std::string text = log.text();
      if (result != expected_result) return "result " + std::to_string(result) + ", log: " + text;
      for (const std::string& line : expected_log)
        if (!has(text, line)) return "missing '" + line + "' in log: " + text;
      return "";
    }, 60000);
    if (!child.finished) return "the run did not finish";
    return child.failure;
  }

  std::string image() const { return vtest::read_file(home_.file("executables/client_105")); }

  vtest::TempDir keys_{"vandrel-keys"};
  vtest::TempDir home_{"vandrel-run"};
  vtest::TempDir server_root_{"vandrel-server"};
  std::string files_, public_key_, address_;
  std::unique_ptr<vtest::NginxServer> server_;
};

TEST_F(TrustedUpdateRun, TakesSignedReleasesAndKeepsTheImageOnRefusal) {
  release("release one", "good");
  EXPECT_EQ("", run(public_key_, 1, {"One file to update.\n"}));
  EXPECT_EQ(image(), "release one");

  // A list signed by another key: refused, nothing fetched, the image stays.
  release("release two", "other");
  EXPECT_EQ("", run(public_key_, 0,
                    {"Update refused: the list's signature does not verify with the trusted update key",
                     "Error fetching update file 'manifest_macos_executables.txt.gz' from remote "
                     "server, aborting update.\n"}));
  EXPECT_EQ(image(), "release one");

  // A signed release whose file is swapped after signing: discarded.
  release("release two", "good");
  ASSERT_TRUE(vtest::write_file(files_ + "/client_105", "release 2!!"));
  EXPECT_EQ("", run(public_key_, 1,
                    {"Update refused: the SHA-256 of downloaded file 'client_105' does not match the "
                     "signed list; the download was discarded.\n",
                     "Unable to update file 'client_105' - download failed.\n"}));
  EXPECT_EQ(image(), "release one");
}

TEST_F(TrustedUpdateRun, WithoutAKeyTheRunSaysUpdatesAreNotVerified) {
  release("release one", "good");
  EXPECT_EQ("", run("", 1,
                    {"Updates are not verified: no trusted update key is set (VANDREL_UPDATE_PUBKEY).\n",
                     "One file to update.\n"}));
  EXPECT_EQ(image(), "release one");
}

}  // namespace
