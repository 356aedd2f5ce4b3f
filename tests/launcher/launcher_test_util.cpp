// Helpers shared by the launcher's tests.
#include "tests/launcher/launcher_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace launcher_test {

const char* const unreachable_host = "127.0.0.99";

namespace {

// True when address:80 can be bound now (nobody serves there). As nginx
// binds it: with SO_REUSEADDR, so that the connections an earlier test's
// server closed (TIME_WAIT for a minute) do not count, a listener does.
bool port_80_free(const std::string& address) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(80);
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// The network namespace this process serves in, as a part of a file name
// ("4026531840"): test runs in other namespaces (private ones made with
// unshare -n) have addresses of their own, and so locks of their own.
std::string network_namespace() {
  char link[64] = {};
  ssize_t n = readlink("/proc/self/ns/net", link, sizeof link - 1);
  std::string text = n > 0 ? std::string(link, static_cast<size_t>(n)) : "";
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits += c;
  return digits.empty() ? "0" : digits;
}

}  // namespace

UpdateServer::UpdateServer(const std::string& root, const std::string& extra) {
  for (int n = 80; n <= 97 && !server_; n++) {
    std::string address = "127.0.0." + std::to_string(n);
    std::string lock_path = "/tmp/vandrel-launcher-tests-" + network_namespace() + "-" + address + ".lock";
    int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !port_80_free(address)) {
      close(fd);
      continue;
    }
    auto server = std::make_unique<vtest::NginxServer>(address, 80, root, extra);
    if (!server->running()) {
      close(fd);
      continue;
    }
    server_ = std::move(server);
    host_ = address;
    lock_fd_ = fd;
  }
}

UpdateServer::~UpdateServer() {
  // nginx stops before the lock is released, so the address is not offered while still served.
  server_.reset();
  if (lock_fd_ >= 0) close(lock_fd_);
}

vtest::RunResult run_publish(const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(VANDREL_BINARY_DIR) + "/vandrel-publish"};
  argv.insert(argv.end(), args.begin(), args.end());
  return vtest::run_program(argv, {}, 300000);  // hashing a file of GiBs takes a while
}

std::string publish(const std::string& dir) {
  vtest::RunResult r = run_publish({dir});
  // The prefix keeps a failure without output distinct from success.
  return r.exit_status == 0 ? "" : "vandrel-publish failed: " + r.out + r.err;
}

}  // namespace launcher_test
