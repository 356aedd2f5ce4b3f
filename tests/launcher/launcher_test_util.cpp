// Helpers shared by the launcher's tests.
#include "tests/launcher/launcher_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace launcher_test {

const char* const unreachable_host = "127.0.0.99";

namespace {

// True when address:80 can be bound now (nobody serves there).
bool port_80_free(const std::string& address) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(80);
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::unique_ptr<vtest::NginxServer> start_update_server(const std::string& root,
                                                        const std::string& extra,
                                                        std::string* host) {
  for (int n = 80; n <= 97; n++) {
    std::string address = "127.0.0." + std::to_string(n);
    if (!port_80_free(address)) continue;
    auto server = std::make_unique<vtest::NginxServer>(address, 80, root, extra);
    if (server->running()) {
      *host = address;
      return server;
    }
  }
  return nullptr;
}

std::string publish(const std::string& dir) {
  vtest::RunResult r =
      vtest::run_program({std::string(VANDREL_BINARY_DIR) + "/vandrel-publish", dir}, {}, 60000);
  return r.exit_status == 0 ? "" : "vandrel-publish failed: " + r.out + r.err;
}

}  // namespace launcher_test
