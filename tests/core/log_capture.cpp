// Sends the debug log of the core tests to a file of their own.
#include "tests/core/log_capture.h"

#include <gtest/gtest.h>

#include "client/debug_log.h"
#include "tests/common/test_servers.h"

namespace core_test {
namespace {
// The log's directory. A plain global: a death-test child that exits
// without its test's end must neither remove it nor leak it.
vtest::TempDir* log_dir = nullptr;

class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    log_dir = new vtest::TempDir("vandrel-core-log");
    path_ = log_dir->file("debug_log.txt");
    zarn_client_set_debug_logfile_name(path_.c_str());
    // Opened now, so that tests see only their own messages.
    zarn_client_try_debug_logfile_open();
    take();
  }
  void TearDown() override {
    if (zarn_client_is_debug_logfile_open()) zarn_client_debug_logfile_close();
    delete log_dir;
    log_dir = nullptr;
  }
  std::string take() {
    std::string all = vtest::read_file(path_);
    std::string fresh = all.size() > taken_ ? all.substr(taken_) : std::string();
    taken_ = all.size();
    return fresh;
  }

 private:
  std::string path_;
  size_t taken_ = 0;
};

LogEnvironment* environment =
    static_cast<LogEnvironment*>(::testing::AddGlobalTestEnvironment(new LogEnvironment));
}  // namespace

std::string take_log() { return environment->take(); }

LogLevel::LogLevel(int level) : saved_(zarn_client_debug_log_level) {
  zarn_client_debug_log_level = level;
}
LogLevel::~LogLevel() { zarn_client_debug_log_level = saved_; }

}  // namespace core_test
