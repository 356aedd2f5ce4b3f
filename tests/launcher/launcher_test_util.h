// Helpers shared by the launcher's tests: an update server (nginx on the
// first free loopback address of 127.0.0.80 .. 127.0.0.97, port 80) and
// publishing a directory with build/vandrel-publish.
#ifndef VANDREL_TESTS_LAUNCHER_LAUNCHER_TEST_UTIL_H
#define VANDREL_TESTS_LAUNCHER_LAUNCHER_TEST_UTIL_H

#include <memory>
#include <string>
#include <vector>

#include "tests/common/test_servers.h"

namespace launcher_test {

// An address of the launcher tests' range on which nothing ever listens.
extern const char* const unreachable_host;

// nginx serving root on port 80 of a loopback address of the range that
// no other test of this machine uses while the server lives: the address is
// reserved through an exclusive lock on a file under /tmp.
class UpdateServer {
 public:
  // extra goes into nginx's server block. Check running().
  UpdateServer(const std::string& root, const std::string& extra);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;
  bool running() const { return server_ != nullptr; }
  const std::string& host() const { return host_; }

 private:
  std::unique_ptr<vtest::NginxServer> server_;
  std::string host_;
  int lock_fd_ = -1;
};

// Runs vandrel-publish on dir; "" on success, else its output.
std::string publish(const std::string& dir);
// Runs vandrel-publish with args.
vtest::RunResult run_publish(const std::vector<std::string>& args);

}  // namespace launcher_test

#endif
