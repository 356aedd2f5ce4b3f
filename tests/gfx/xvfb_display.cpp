// A private Xvfb server for the GUI tests.
#include "tests/gfx/xvfb_display.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace gfx_test {

namespace {

// Waits for pid at most timeout_ms; true when it ended (and was reaped).
bool reap_within(int pid, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    int r = waitpid(pid, &status, WNOHANG);
    if (r == pid || r < 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(10000);
  }
}

// Starts Xvfb on :number with -displayfd; returns its pid once it reports
// that it is ready, or -1 when it exits (display taken) or stays silent.
int start_one(int number, int timeout_ms) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  std::string display = ":" + std::to_string(number);
  int pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    // The server goes with the test process, even when that one crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(fds[0]);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    std::string fd_text = std::to_string(fds[1]);
    // -noreset: by default the server resets whenever its last client
    // leaves, and a client that connects during that reset is refused. The
    // tests watch the window with short-lived xdotool clients while the
    // program under test connects, so without it the program now and then
    // failed to open the display.
    execlp("Xvfb", "Xvfb", display.c_str(), "-noreset", "-nolisten", "tcp", "-screen", "0",
           "640x480x24", "-displayfd", fd_text.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string reported;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool ready = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    pollfd p = {fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;  // the server exited without reporting
    reported.append(buf, static_cast<size_t>(n));
    if (reported.find('\n') != std::string::npos) {
      ready = true;
      break;
    }
  }
  close(fds[0]);
  if (ready) return pid;
  kill(pid, SIGKILL);
  reap_within(pid, 5000);
  return -1;
}

}  // namespace

bool XvfbDisplay::start(int first, int last, int timeout_ms) {
  stop();
  for (int n = first; n <= last; n++) {
    int pid = start_one(n, timeout_ms);
    if (pid < 0) continue;
    pid_ = pid;
    name_ = ":" + std::to_string(n);
    const char* old = getenv("DISPLAY");
    had_display_ = old != nullptr;
    saved_display_ = old ? old : "";
    setenv("DISPLAY", name_.c_str(), 1);
    return true;
  }
  return false;
}

void XvfbDisplay::stop() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  if (!reap_within(pid_, 5000)) {
    kill(pid_, SIGKILL);
    reap_within(pid_, 5000);
  }
  pid_ = -1;
  name_.clear();
  if (had_display_)
    setenv("DISPLAY", saved_display_.c_str(), 1);
  else
    unsetenv("DISPLAY");
}

}  // namespace gfx_test
