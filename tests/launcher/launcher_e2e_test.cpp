// The real launcher program in a real window: build/vandrel-launcher runs
// under a private Xvfb server with HOME a fresh directory and the update
// host pointing at nginx on a loopback address, serving a tree published by
// build/vandrel-publish. The game images are small shell scripts that record
// how they were started, so a boot can be seen from here. Keys reach the
// splash window through xdotool; screenshots come from ImageMagick's import.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mount.h>

#include "tests/common/test_servers.h"
#include "tests/gfx/xvfb_display.h"
#include "tests/launcher/launcher_test_util.h"
#include "vandrel_settings.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string launcher_program = std::string(VANDREL_BINARY_DIR) + "/vandrel-launcher";
const std::string publish_program = std::string(VANDREL_BINARY_DIR) + "/vandrel-publish";
const char* const list_name = "manifest_macos_executables.txt.gz";
using launcher_test::unreachable_host;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Polls condition every 50 ms for at most timeout_ms.
bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    sleep_ms(50);
  }
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A screenshot of the whole X screen as 8-bit RGB.
struct Screenshot {
  int width = 0, height = 0;
  std::string rgb;
  bool ok() const { return width > 0 && rgb.size() == static_cast<size_t>(width * height * 3); }
  void pixel(int x, int y, int* r, int* g, int* b) const {
    size_t i = (static_cast<size_t>(y) * width + x) * 3;
    *r = static_cast<unsigned char>(rgb[i]);
    *g = static_cast<unsigned char>(rgb[i + 1]);
    *b = static_cast<unsigned char>(rgb[i + 2]);
  }
};

// Reads an image file (PNG or anything ImageMagick knows) as raw RGB.
Screenshot read_image(const std::string& path, int width, int height, const std::string& work) {
  Screenshot s;
  std::string raw = work + "/image.rgb";
  vtest::RunResult r = vtest::run_program({"convert", path, "-depth", "8", "rgb:" + raw}, {}, 30000);
  if (r.exit_status != 0) return s;
  s.width = width;
  s.height = height;
  s.rgb = vtest::read_file(raw);
  return s;
}

class LauncherEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vtest::file_exists(launcher_program)) << launcher_program;
    ASSERT_TRUE(vtest::file_exists(publish_program)) << publish_program;
    ASSERT_TRUE(xvfb_.start(80, 89)) << "no free X display in :80 .. :89";
    home_ = std::make_unique<vtest::TempDir>("vandrel-home");
    server_root_ = std::make_unique<vtest::TempDir>("vandrel-server");
  }

  void TearDown() override {
    for (int pid : running_) vtest::kill_program(pid);
    server_.reset();
  }

  std::string config_dir() const { return home_->path() + "/Library/Vandrel"; }
  std::string exe_dir() const { return config_dir() + "/executables"; }
  std::string files_dir() const { return server_root_->path() + "/downloads/ferrow_v3"; }
  // The debug log, followed by what the launcher wrote on its standard error.
  std::string debug_log() const { return vtest::read_file(config_dir() + "/ferrow_launcher_log.txt"); }
  std::string log_text() const {
    return debug_log() + "\n(stderr:)\n" +
           vtest::read_file(home_->file("stderr.txt"));
  }
  std::string booted_file() const { return home_->file("booted.txt"); }

  // A game image: a shell script that records $0, its arguments and the
  // time it started (nanoseconds) in $HOME/booted.txt. padding makes
  // images of the same name differ in size and hash.
  void add_image(const std::string& name, size_t padding = 0) {
    std::string script =
        "#!/bin/sh\n"
        "# Vandrel test image " + name + "\n"
        "printf '%s\\n' \"$0\" \"$@\" \"$(date +%s%N)\" > \"$HOME/booted.txt\"\n";
    script += "# " + std::string(padding, 'x') + "\n";
    ASSERT_TRUE(vtest::write_file(files_dir() + "/" + name, script, 0755));
  }
  // An image that cannot be executed: neither a program nor a script.
  void add_broken_image(const std::string& name) {
    ASSERT_TRUE(vtest::write_file(files_dir() + "/" + name, std::string(200, '\x01'), 0755));
  }
  void add_large_file(const std::string& name, size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i++) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    ASSERT_TRUE(vtest::write_file(files_dir() + "/" + name, data, 0644));
  }
  void publish() {
    ASSERT_EQ("", launcher_test::publish(files_dir()));
    ASSERT_TRUE(vtest::file_exists(files_dir() + "/" + list_name));
  }
  // The list only: files come whole, at the pace the server sets, also over
  // persistent connections (no compressed objects or patches).
  void publish_list_only() {
    vtest::RunResult r = launcher_test::run_publish({"--no-objects", files_dir()});
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
  }

  void start_server(const std::string& extra = "") {
    server_ = std::make_unique<launcher_test::UpdateServer>(server_root_->path(), extra);
    ASSERT_TRUE(server_->running()) << "no free address for nginx";
    host_ = server_->host();
  }
  // A large image served slowly (nearly three minutes): a launcher shows its
  // splash window downloading it to the end of the test.
  void serve_slow_download() {
    add_image("client_0001");
    add_large_file("client_0002", 16 * 1024 * 1024);
    publish_list_only();
    start_server("    limit_rate 100k;\n");
  }
  void stop_server() {
    server_.reset();
    host_ = unreachable_host;
  }

  // Starts the launcher with the given arguments; its standard output and
  // error go to files in HOME.
  int launch(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {program_};
    argv.insert(argv.end(), args.begin(), args.end());
    start_ns_ = now_ns();
    std::map<std::string, std::string> env = {
        {"HOME", home_->path()},
        {"DISPLAY", xvfb_.name()},
        {"VANDREL_UPDATE_HOST", host_},
        // The toolkit's own allocations outlive the process on purpose.
        {"ASAN_OPTIONS", "detect_leaks=0"},
        {"NO_AT_BRIDGE", "1"}};
    env.insert(extra_env_.begin(), extra_env_.end());
    int pid = vtest::spawn_program(argv, env, home_->file("stdout.txt"), home_->file("stderr.txt"));
    if (pid > 0) running_.push_back(pid);
    return pid;
  }
  // Waits for a launched process; its exit status, or -1 (killed, or still
  // running after timeout_ms).
  int wait_exit(int pid, int timeout_ms = 120000) {
    int status = 0;
    if (!vtest::wait_program(pid, timeout_ms, &status)) return -1;
    running_.erase(std::remove(running_.begin(), running_.end(), pid), running_.end());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool alive(int pid) {
    int status;
    return waitpid(pid, &status, WNOHANG) == 0;
  }

  // The ids of the launcher windows on the display.
  std::vector<std::string> windows() {
    vtest::RunResult r = vtest::run_program(
        {"xdotool", "search", "--onlyvisible", "--name", "^" + window_name_ + "$"},
        {{"DISPLAY", xvfb_.name()}}, 10000);
    std::vector<std::string> ids;
    for (const std::string& line : lines_of(r.out)) {
      if (!line.empty()) ids.push_back(line);
    }
    return ids;
  }
  std::string wait_window(int timeout_ms = 60000) {
    std::string id;
    wait_until(
        [&] {
          std::vector<std::string> w = windows();
          if (!w.empty()) id = w.back();
          return !id.empty();
        },
        timeout_ms);
    return id;
  }
  // Gives the window the keyboard focus and types one key.
  void press(const std::string& window, const std::string& key) {
    std::map<std::string, std::string> env = {{"DISPLAY", xvfb_.name()}};
    vtest::run_program({"xdotool", "windowfocus", "--sync", window}, env, 10000);
    vtest::RunResult r = vtest::run_program({"xdotool", "key", "--delay", "50", key}, env, 10000);
    EXPECT_EQ(0, r.exit_status) << r.err;
  }
  // Window position on the screen.
  bool window_origin(const std::string& window, int* x, int* y) {
    vtest::RunResult r = vtest::run_program({"xdotool", "getwindowgeometry", "--shell", window},
                                            {{"DISPLAY", xvfb_.name()}}, 10000);
    std::smatch m;
    std::regex rx("X=(-?[0-9]+)\\s+Y=(-?[0-9]+)");
    if (!std::regex_search(r.out, m, rx)) return false;
    *x = std::stoi(m[1]);
    *y = std::stoi(m[2]);
    return true;
  }
  Screenshot screenshot() {
    std::string shot = home_->file("shot.png");
    vtest::RunResult r = vtest::run_program({"import", "-window", "root", shot},
                                            {{"DISPLAY", xvfb_.name()}}, 30000);
    if (r.exit_status != 0) return Screenshot();
    return read_image(shot, 640, 480, home_->path());
  }

  // True once the updater lock is free: no update run is going on.
  bool updater_lock_free() {
    int fd = open((exe_dir() + "/lock.tmp").c_str(), O_RDWR);
    if (fd < 0) return false;
    bool free_now = lockf(fd, F_TEST, 0) == 0;
    close(fd);
    return free_now;
  }

  // What the booted image recorded: $0, arguments, start time.
  std::vector<std::string> booted() { return lines_of(vtest::read_file(booted_file())); }
  void expect_booted(const std::string& name) {
    std::vector<std::string> b = booted();
    ASSERT_EQ(4u, b.size()) << vtest::read_file(booted_file()) << "\nlog:\n" << log_text();
    EXPECT_EQ(exe_dir() + "/" + name, b[0]);
    EXPECT_EQ("-l", b[1]);
    EXPECT_EQ("1.096-mac-rc5", b[2]);
    // The boot comes no earlier than one second after the start.
    EXPECT_GE(std::stoll(b[3]) - start_ns_, 1000000000LL);
    EXPECT_EQ(name + "\n", vtest::read_file(config_dir() + "/bootname.txt"));
  }
  // One whole launcher run that ends by booting name.
  void run_and_boot(const std::string& name, const std::vector<std::string>& args = {}) {
    vtest::remove_tree(booted_file());
    int pid = launch(args);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(0, wait_exit(pid)) << log_text();
    expect_booted(name);
  }

  std::string config_file(int beta) {
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
           "<launcher_config>\n"
           "  <launcher_version>1.096-mac-rc5</launcher_version>\n"
           "  <beta_test_enable>" + std::to_string(beta) + "</beta_test_enable>\n"
           "</launcher_config>\n\n";
  }

  gfx_test::XvfbDisplay xvfb_;
  std::unique_ptr<vtest::TempDir> home_;
  std::unique_ptr<vtest::TempDir> server_root_;
  std::unique_ptr<launcher_test::UpdateServer> server_;
  std::string host_ = unreachable_host;
  std::string program_ = launcher_program;       // the launcher that launch() starts
  std::string window_name_ = "Vandrel Launcher";  // its window's title
  std::vector<int> running_;
  int64_t start_ns_ = 0;
  std::map<std::string, std::string> extra_env_;  // more environment for the launcher
};

// The same runs with the update protocol (VANDREL_UPDATE_CONNECTIONS not
// set) and over four persistent connections.
class LauncherEndToEndConnections : public LauncherEndToEnd, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    LauncherEndToEnd::SetUp();
    if (GetParam() > 0) extra_env_["VANDREL_UPDATE_CONNECTIONS"] = std::to_string(GetParam());
  }
  // The temporary file the first download writes: the updater's own, or
  // over the pool the first slot next to it.
  std::string first_temporary() const {
    return exe_dir() + (GetParam() > 0 ? "/download.tmp.1" : "/download.tmp");
  }
};

// How many pixels of the progress bar's middle row (window at wx, wy) are
// filled (grey 128).
int bar_filled(const Screenshot& shot, int wx, int wy) {
  int filled = 0;
  for (int x = 10; x < 470; x++) {
    int r, g, b;
    shot.pixel(wx + x, wy + 285, &r, &g, &b);
    if (r == 128) filled++;
  }
  return filled;
}

TEST_P(LauncherEndToEndConnections, FirstRunInstallsAndBootsTheNewestRelease) {
  add_image("client_0001");
  add_image("client_0002", 10);
  add_image("client_beta_0003");
  publish();
  start_server();

  run_and_boot("client_0002");
  // Only the first release entry of the list is fetched.
  EXPECT_TRUE(vtest::file_exists(exe_dir() + "/client_0002"));
  EXPECT_FALSE(vtest::file_exists(exe_dir() + "/client_0001"));
  EXPECT_FALSE(vtest::file_exists(exe_dir() + "/client_beta_0003"));
  EXPECT_EQ(vtest::read_file(files_dir() + "/client_0002"), vtest::read_file(exe_dir() + "/client_0002"));

  std::string manifest = vtest::read_file(exe_dir() + "/update_manifest.lst");
  std::string header =
      "# This is an automatically generated file - do not modify\n"
      "# It contains a list of the files currently managed by the\n"
      "# updater.  Changing or deleting it may cause your next\n"
      "# update to download far more things than it needs.\n\n";
  ASSERT_EQ(header, manifest.substr(0, header.size()));
  char size_field[20];
  snprintf(size_field, sizeof size_field, "%10lld",
           static_cast<long long>(file_size(files_dir() + "/client_0002")));
  EXPECT_TRUE(std::regex_match(manifest.substr(header.size()),
                               std::regex("[0-9a-f]{64} " + std::string(size_field) + " client_0002\n")))
      << manifest;
  EXPECT_EQ(config_file(0), vtest::read_file(config_dir() + "/launcher.cfg"));
  std::string log = log_text();
  EXPECT_NE(std::string::npos, log.find("Executable name '")) << log;
  EXPECT_NE(std::string::npos, log.find("One file to update.\n")) << log;

  // A second run finds everything up to date; the only image is retried
  // although the crash-detect file names it.
  run_and_boot("client_0002");
  log = log_text();
  EXPECT_NE(std::string::npos, log.find("Everything appears to be up to date already.\n")) << log;
  EXPECT_NE(std::string::npos, log.find("No other images, retrying.\n")) << log;

  // No server reachable: the run gives up and the launcher boots what it has.
  stop_server();
  run_and_boot("client_0002");
  EXPECT_NE(std::string::npos,
            log_text().find("Error fetching update file 'manifest_macos_executables.txt.gz' from "
                            "remote server, aborting update.\n"));
}

TEST_F(LauncherEndToEnd, CrashDetectFileAndUnexecutableImages) {
  start_server();
  // Each run installs the newest release; the images do not clear the
  // crash-detect file, so it names the image last started.
  add_image("client_0001");
  publish();
  run_and_boot("client_0001");
  add_image("client_0002");
  publish();
  run_and_boot("client_0002");
  add_image("client_0003");
  publish();
  run_and_boot("client_0003");
  // The crash-detect file names the newest of three: the second newest starts.
  run_and_boot("client_0002");
  EXPECT_NE(std::string::npos, log_text().find("Previous boot of image 'client_0003' failed.\n"
                                               "Skipping, will try older images.\n"));
  // An image that cannot be executed: the next older one starts in the same
  // boot, and the crash-detect file names it.
  add_broken_image("client_0004");
  publish();
  run_and_boot("client_0003");
  EXPECT_NE(std::string::npos,
            log_text().find("Boot exec for filename '" + exe_dir() + "/client_0004' failed.\n"
                            "Trying next in line.\n"));
}

TEST_F(LauncherEndToEnd, BetaModeFromTheCommandLine) {
  add_image("client_0002");
  add_image("client_beta_0003");
  publish();
  start_server();
  run_and_boot("client_beta_0003", {"-b"});
  EXPECT_EQ(config_file(1), vtest::read_file(config_dir() + "/launcher.cfg"));
  EXPECT_TRUE(vtest::file_exists(exe_dir() + "/client_0002"));
  EXPECT_NE(std::string::npos, log_text().find("Forcing beta test mode.\n"));
  // Out of beta mode the beta image is no longer listed.
  run_and_boot("client_0002", {"--UNBETA"});
  EXPECT_EQ(config_file(0), vtest::read_file(config_dir() + "/launcher.cfg"));
}

TEST_F(LauncherEndToEnd, EscapeHoldsTheBootAndBStartsASecondRun) {
  add_image("client_0002");
  add_image("client_beta_0003");
  publish();
  start_server();
  int pid = launch();
  ASSERT_GT(pid, 0);
  std::string window = wait_window();
  ASSERT_FALSE(window.empty()) << log_text();
  press(window, "Escape");
  // The first run ends (the lock is released); the options display holds
  // the boot well past the first second.
  ASSERT_TRUE(wait_until([&] { return updater_lock_free() && vtest::file_exists(exe_dir() + "/client_0002"); },
                         90000))
      << log_text();
  sleep_ms(2500);
  ASSERT_TRUE(alive(pid)) << log_text();
  EXPECT_FALSE(vtest::file_exists(booted_file()));
  EXPECT_FALSE(vtest::file_exists(exe_dir() + "/client_beta_0003"));

  // B after the finished run: beta mode is saved and a second run fetches
  // the beta image.
  press(window, "b");
  ASSERT_TRUE(wait_until([&] { return vtest::read_file(config_dir() + "/launcher.cfg") == config_file(1); },
                         60000))
      << log_text();
  ASSERT_TRUE(wait_until([&] { return vtest::file_exists(exe_dir() + "/client_beta_0003") && updater_lock_free(); },
                         90000))
      << log_text();
  EXPECT_TRUE(alive(pid));
  EXPECT_FALSE(vtest::file_exists(booted_file()));

  // Escape again: the boot follows at once.
  press(window, "Escape");
  ASSERT_EQ(0, wait_exit(pid, 90000)) << log_text();
  expect_booted("client_beta_0003");
}

TEST_F(LauncherEndToEnd, HelpAndUnknownOptions) {
  int pid = launch({"-h"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(0, wait_exit(pid));
  EXPECT_NE(std::string::npos,
            log_text().find("Syntax:\n" + launcher_program + " [-h] [-b] [-u] [-v]\n\nOptions are:\n"
                            "  -h   - this help screen\n"
                            "  -b   - switch to beta test mode\n"
                            "  -u   - switch out of beta test mode\n"
                            "  -v   - more verbose debug printing\n\n"))
      << log_text();
  // Arguments act left to right: -b is saved before the unknown option ends
  // the launcher with status 1.
  pid = launch({"-b", "-x"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(1, wait_exit(pid));
  EXPECT_NE(std::string::npos,
            log_text().find("Sorry, unknown command line option '-x'.  Use '-h' for a list.\n"));
  EXPECT_EQ(config_file(1), vtest::read_file(config_dir() + "/launcher.cfg"));
  EXPECT_FALSE(vtest::file_exists(booted_file()));

  // GTK takes its own options out of the toolkit's command line; the
  // launcher still sees them and refuses them as unknown.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--name", "other"}, std::vector<std::string>{"--class=Other"}}) {
    pid = launch(args);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(1, wait_exit(pid)) << args[0];
    EXPECT_NE(std::string::npos, log_text().find("Sorry, unknown command line option '" + args[0] +
                                                 "'.  Use '-h' for a list.\n"))
        << log_text();
  }
  EXPECT_FALSE(vtest::file_exists(booted_file()));
}

// A first install while the server cannot be reached: the splash says so
// on its status lines, in white text reaching far to the right (the usual
// "Checking for updates..." stays in the left half), for some seconds
// after the log has it, then the launcher ends with status 0.
TEST_F(LauncherEndToEnd, AFirstInstallWithoutTheServerSaysWhyBeforeItEnds) {
  int pid = launch();
  ASSERT_GT(pid, 0);
  std::string window = wait_window();
  ASSERT_FALSE(window.empty()) << log_text();
  ASSERT_TRUE(wait_until([&] { return log_text().find("Sorry, no executables found") != std::string::npos; },
                         60000))
      << log_text();
  int64_t logged = now_ns();
  sleep_ms(1500);
  ASSERT_TRUE(alive(pid)) << log_text();
  int wx = 0, wy = 0;
  ASSERT_TRUE(window_origin(window, &wx, &wy));
  Screenshot shot = screenshot();
  ASSERT_TRUE(shot.ok());
  int white_right = 0, r, g, b;
  for (int y = 245; y < 275; y++)
    for (int x = 330; x < 470; x++) {
      shot.pixel(wx + x, wy + y, &r, &g, &b);
      if (r >= 250 && g >= 250 && b >= 250) white_right++;
    }
  EXPECT_GT(white_right, 20) << "no long status text";
  EXPECT_EQ(0, wait_exit(pid, 30000));
  EXPECT_GE(now_ns() - logged, 3000000000LL);
  EXPECT_FALSE(vtest::file_exists(booted_file()));
}

// A lock file that cannot be opened (a directory stands at its name): the
// launcher gives up as it does when another launcher holds the lock, but
// its log and splash say what is in the way and what to do.
TEST_F(LauncherEndToEnd, ALockFileThatCannotBeOpenedIsNamedWhenTheLauncherGivesUp) {
  ASSERT_TRUE(vtest::write_file(exe_dir() + "/lock.tmp/kept", "x"));
  int pid = launch();
  ASSERT_GT(pid, 0);
  ASSERT_FALSE(wait_window().empty()) << log_text();
  EXPECT_EQ(0, wait_exit(pid, 60000)) << log_text();
  std::string log = debug_log();
  EXPECT_NE(std::string::npos,
            log.find("This machine's fault, not another updater's: the lock file '" + exe_dir() +
                     "/lock.tmp' cannot be opened: Is a directory; move the directory of that name out of the way, "
                     "then try again.\n"))
      << log;
  EXPECT_EQ(std::string::npos, log.find("another version of the launcher")) << log;
  EXPECT_FALSE(vtest::file_exists(booted_file()));
}

// HOME on a file system mounted noexec: the image arrives but cannot
// start; the log says why, as this machine's fault, and what to do.
TEST_F(LauncherEndToEnd, AHomeWhereProgramsMayNotRunIsNamedAsTheCause) {
  if (mount("tmpfs", home_->path().c_str(), "tmpfs", MS_NOEXEC, "size=16m") != 0)
    GTEST_SKIP() << "needs the right to mount a tmpfs";
  struct unmount_at_end {
    std::string path;
    ~unmount_at_end() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{home_->path()};
  add_image("client_0001");
  publish();
  start_server();
  int pid = launch();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(0, wait_exit(pid, 60000)) << log_text();
  std::string log = debug_log();
  EXPECT_NE(std::string::npos, log.find("Boot exec for filename '" + exe_dir() + "/client_0001' failed.\nThis "
                                        "machine's fault, not the game's: the file system that holds '" + exe_dir() +
                                        "/client_0001' does not let programs run (it is mounted noexec)."))
      << log;
  EXPECT_TRUE(vtest::file_exists(exe_dir() + "/client_0001"));
  EXPECT_FALSE(vtest::file_exists(booted_file()));
}

// --help and --version need no display: both print to standard output and
// exit 0 with DISPLAY unset; the help still goes to the debug log, and
// arguments before it still act ("-b" saves beta mode).
TEST(LauncherWithoutDisplay, HelpAndVersionPrintToStandardOutput) {
  vtest::TempDir home;
  std::map<std::string, std::string> env = {{"HOME", home.path()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
  vtest::RunResult r = vtest::run_program({launcher_program, "--version"}, env, 20000);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, std::string("vandrel-launcher ") + VANDREL_VERSION + "\n");

  r = vtest::run_program({launcher_program, "-b", "--help"}, env, 20000);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("Syntax:\n" + launcher_program + " [-h] [-b] [-u] [-v] [--version]\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  --version - show the version\n"), std::string::npos) << r.out;
  const std::string dir = home.path() + "/Library/Vandrel";
  EXPECT_NE(vtest::read_file(dir + "/ferrow_launcher_log.txt").find("Forcing beta test mode.\nSyntax:\n"),
            std::string::npos);
  EXPECT_NE(vtest::read_file(dir + "/launcher.cfg").find("<beta_test_enable>1</beta_test_enable>"),
            std::string::npos);
}

TEST_P(LauncherEndToEndConnections, SplashDuringADownloadAndASecondLauncher) {
  // The first launcher keeps downloading, and holding the updater lock, to
  // the end of the test.
  serve_slow_download();
  int first = launch();
  ASSERT_GT(first, 0);
  std::string window = wait_window();
  ASSERT_FALSE(window.empty()) << log_text();
  std::string temporary = first_temporary();
  ASSERT_TRUE(wait_until([&] { return file_size(temporary) > 300 * 1024; }, 90000)) << log_text();
  sleep_ms(300);  // a progress event or two reach the window

  // The window is centred on the 640 by 480 screen.
  int wx = 0, wy = 0;
  ASSERT_TRUE(window_origin(window, &wx, &wy));
  EXPECT_EQ(80, wx);
  EXPECT_EQ(90, wy);
  Screenshot shot = screenshot();
  ASSERT_TRUE(shot.ok());
  Screenshot art = read_image(std::string(VANDREL_SOURCE_DIR) + "/resources/splash.png", 480, 300,
                              home_->path());
  ASSERT_TRUE(art.ok());
  int r, g, b;
  // The artwork, composited over black (each channel * 255 >> 8), where no
  // status line or bar covers it.
  const int samples[][2] = {{0, 0}, {5, 5}, {240, 60}, {390, 55}, {100, 150}, {470, 200}, {479, 299}};
  for (const auto& s : samples) {
    int ar, ag, ab;
    art.pixel(s[0], s[1], &ar, &ag, &ab);
    shot.pixel(wx + s[0], wy + s[1], &r, &g, &b);
    EXPECT_EQ(ar * 255 >> 8, r) << "artwork at " << s[0] << "," << s[1];
    EXPECT_EQ(ag * 255 >> 8, g) << "artwork at " << s[0] << "," << s[1];
    EXPECT_EQ(ab * 255 >> 8, b) << "artwork at " << s[0] << "," << s[1];
  }
  // The progress bar at (10, 280), 460 by 10: the filled part grey 128 from
  // its left end, the rest dark grey 32 to its right end; artwork around it.
  for (int y = 280; y < 290; y++) {
    shot.pixel(wx + 10, wy + y, &r, &g, &b);
    EXPECT_TRUE(r == 128 && g == 128 && b == 128) << "bar start row " << y << ": " << r << "," << g << "," << b;
    shot.pixel(wx + 469, wy + y, &r, &g, &b);
    EXPECT_TRUE(r == 32 && g == 32 && b == 32) << "bar end row " << y << ": " << r << "," << g << "," << b;
  }
  int filled = bar_filled(shot, wx, wy);
  EXPECT_GT(filled, 0);
  EXPECT_LT(filled, 460);
  for (int y : {279, 290}) {
    shot.pixel(wx + 200, wy + y, &r, &g, &b);
    int ar, ag, ab;
    art.pixel(200, y, &ar, &ag, &ab);
    EXPECT_EQ(ar * 255 >> 8, r) << "outside the bar, row " << y;
  }
  // White status text on the dark band (rows 245 .. 274: the info line and
  // the status line with the download percentage).
  int white = 0;
  for (int y = 245; y < 275; y++) {
    for (int x = 10; x < 470; x++) {
      shot.pixel(wx + x, wy + y, &r, &g, &b);
      if (r >= 250 && g >= 250 && b >= 250) white++;
    }
  }
  EXPECT_GT(white, 40) << "no white status text";
  // The bar moves on as the download goes on.
  int later = filled;
  EXPECT_TRUE(wait_until(
      [&] {
        Screenshot next = screenshot();
        if (next.ok()) later = bar_filled(next, wx, wy);
        return later > filled;
      },
      30000))
      << "the bar stayed at " << filled << " pixels";

  // A second launcher while the first holds the updater lock: it shows its
  // window and gives up after about three seconds with status 0.
  std::string first_log = debug_log();
  int64_t second_start = now_ns();
  int second = launch();
  ASSERT_GT(second, 0);
  EXPECT_TRUE(wait_until([&] { return windows().size() >= 2 || !alive(second); }, 60000));
  EXPECT_EQ(2u, windows().size());
  // Its splash stays a while after the log says why, saying it too.
  ASSERT_TRUE(wait_until([&] { return debug_log().find("Please try again", first_log.size()) != std::string::npos; },
                         60000));
  sleep_ms(1000);
  EXPECT_TRUE(alive(second)) << "the splash did not stay to say why";
  ASSERT_EQ(0, wait_exit(second, 90000)) << log_text();
  EXPECT_GE(now_ns() - second_start, 3000000000LL);
  std::string second_log = debug_log().substr(first_log.size());
  EXPECT_NE(std::string::npos,
            second_log.find("\nSorry, it looks like there's another version of the launcher downloading\n"
                            "updates right now.  Please try again when it's finished.\n\n"))
      << second_log;
  EXPECT_TRUE(alive(first));
  EXPECT_FALSE(vtest::file_exists(booted_file()));

  // Q ends the first launcher at once, in the middle of its download.
  ASSERT_TRUE(wait_until([&] { return windows().size() == 1; }, 30000));
  press(window, "q");
  EXPECT_EQ(0, wait_exit(first, 60000));
  EXPECT_FALSE(vtest::file_exists(booted_file()));
}

// With a trusted key the real launcher runs the image it checked through
// its descriptor (a script sees itself as /dev/fd/N), and an image changed
// on disk is not started.
TEST_F(LauncherEndToEnd, WithATrustedKeyTheCheckedDescriptorBoots) {
  vtest::TempDir keys("vandrel-keys");
  ASSERT_EQ(0, launcher_test::run_publish({"--generate-key", keys.file("k")}).exit_status);
  std::string key = vtest::read_file(keys.file("k.pub"));
  while (!key.empty() && key.back() == '\n') key.pop_back();
  extra_env_["VANDREL_UPDATE_PUBKEY"] = key;
  add_image("client_0001");
  vtest::RunResult r = launcher_test::run_publish({"--sign", keys.file("k.key"), files_dir()});
  ASSERT_EQ(0, r.exit_status) << r.err;
  start_server();

  int pid = launch();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(0, wait_exit(pid)) << log_text();
  std::vector<std::string> b = booted();
  ASSERT_EQ(4u, b.size()) << log_text();
  EXPECT_EQ(0u, b[0].rfind("/dev/fd/", 0)) << b[0];
  EXPECT_EQ("-l", b[1]);
  EXPECT_EQ("1.096-mac-rc5", b[2]);

  // The same size, other bytes, and no server: nothing starts.
  std::string image = vtest::read_file(exe_dir() + "/client_0001");
  image[image.size() - 2] = 'y';
  ASSERT_TRUE(vtest::write_file(exe_dir() + "/client_0001", image, 0700));
  stop_server();
  vtest::remove_tree(booted_file());
  vtest::remove_tree(config_dir() + "/bootname.txt");
  pid = launch();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(0, wait_exit(pid)) << log_text();
  EXPECT_FALSE(vtest::file_exists(booted_file()));
  EXPECT_NE(std::string::npos, debug_log().find("Refusing to start image 'client_0001': its SHA-256 does "
                                                 "not match the signed list"))
      << log_text();
}

// A studio's own launcher: built alone, outside this build, with other
// artwork (a palette PNG without alpha, four colour fields) and another
// name. Its window has that title and draws that artwork; artwork of
// another size stops the configure with a message naming the setting.
// The build directory stays in this build's tree between runs, so a second
// run only rebuilds the artwork (ccache serves a wiped one).
TEST_F(LauncherEndToEnd, StudioBuildDrawsItsArtworkUnderItsName) {
  const std::string studio = std::string(VANDREL_BINARY_DIR) + "/studio-launcher";
  const std::string art = studio + "-art.png", bad_art = home_->file("small.png");
  ASSERT_EQ(0, vtest::run_program({"convert", "-size", "480x300", "xc:rgb(200,40,30)",
                                   "-fill", "rgb(20,160,60)", "-draw", "rectangle 240,0 479,149",
                                   "-fill", "rgb(30,60,220)", "-draw", "rectangle 0,150 239,299",
                                   "-fill", "rgb(230,200,20)", "-draw", "rectangle 240,150 479,299",
                                   "+set", "date:create", "+set", "date:modify", "-define",
                                   "png:exclude-chunks=date,time", art}, {}, 30000).exit_status);
  ASSERT_EQ(0, vtest::run_program({"convert", "-size", "300x200", "xc:red", bad_art}, {}, 30000).exit_status);
  std::vector<std::string> configure = {
      "cmake", "-S", VANDREL_SOURCE_DIR, "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DVANDREL_BUILD_TESTS=OFF",
      "-DVANDREL_FOLDERS=core;client;os;xml;net;http;update;gfx;resources;launcher",
      "-DVANDREL_DISPLAY_NAME=Ferrow Quest"};
  if (vtest::run_program({"sh", "-c", "command -v ccache"}, {}, 10000).exit_status == 0) {
    configure.push_back("-DCMAKE_CXX_COMPILER_LAUNCHER=ccache");
    configure.push_back("-DCMAKE_C_COMPILER_LAUNCHER=ccache");
  }

  // Settings that stop the configure, each with the message that names it
  // (every case in a build directory of its own, since a cache keeps what
  // it was given; the good artwork comes first, the bad -D last and wins).
  const struct { std::string setting, message; } refused[] = {
      {"-DVANDREL_SPLASH_PNG=" + bad_art, "VANDREL_SPLASH_PNG: '" + bad_art + "' is 300x200 pixels"},
      {"-DVANDREL_SPLASH_PNG=" + std::string(VANDREL_SOURCE_DIR) + "/README.md", "' is not a PNG file"},
      {"-DVANDREL_SPLASH_PNG=" + home_->file("missing.png"), "' is not a file"},
      {"-DVANDREL_DISPLAY_NAME=Ferrow \"Quest\"", "VANDREL_DISPLAY_NAME: 'Ferrow \"Quest\"' is not a usable name"},
      {"-DVANDREL_PACKAGE_NAME=Ferrow_Launcher", "VANDREL_PACKAGE_NAME: 'Ferrow_Launcher' is not a Debian package name"},
      {"-DVANDREL_PACKAGE_VERSION=v2", "VANDREL_PACKAGE_VERSION: 'v2' is not a Debian version"},
      {"-DVANDREL_PACKAGE_MAINTAINER=ferrow@localhost", "VANDREL_PACKAGE_MAINTAINER: 'ferrow@localhost' is not 'NAME <ADDRESS>'"},
  };
  vtest::RunResult r;
  int case_number = 0;
  for (const auto& c : refused) {
    std::vector<std::string> args = configure;
    std::string dir = home_->file("refused-build-" + std::to_string(++case_number));
    args.insert(args.end(), {"-B", dir, "-DVANDREL_SPLASH_PNG=" + art, c.setting});
    r = vtest::run_program(args, {}, 120000);
    EXPECT_NE(0, r.exit_status) << c.setting;
    // (CMake wraps the message's lines)
    std::string message = std::regex_replace(r.err, std::regex("\\s+"), " ");
    EXPECT_NE(std::string::npos, message.find(c.message)) << c.setting << "\n" << r.err;
  }

  configure.insert(configure.end(), {"-B", studio, "-DVANDREL_SPLASH_PNG=" + art});
  r = vtest::run_program(configure, {}, 120000);
  ASSERT_EQ(0, r.exit_status) << r.out << r.err;
  r = vtest::run_program({"cmake", "--build", studio, "-j2", "--target", "vandrel-launcher"}, {}, 540000);
  ASSERT_EQ(0, r.exit_status) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0) << r.err;

  program_ = studio + "/vandrel-launcher";
  window_name_ = "Ferrow Quest";
  serve_slow_download();
  int pid = launch();
  ASSERT_GT(pid, 0);
  std::string window = wait_window();
  ASSERT_FALSE(window.empty()) << "no window titled 'Ferrow Quest'\n" << log_text();
  sleep_ms(300);
  int wx = 0, wy = 0;
  ASSERT_TRUE(window_origin(window, &wx, &wy));
  Screenshot shot = screenshot();
  ASSERT_TRUE(shot.ok());
  // The four fields, opaque, where no status line or bar covers them.
  const struct { int x, y, r, g, b; } samples[] = {
      {5, 5, 200, 40, 30},      {230, 140, 200, 40, 30},  {250, 5, 20, 160, 60}, {474, 140, 20, 160, 60},
      {5, 160, 30, 60, 220},    {2, 295, 30, 60, 220},    {250, 160, 230, 200, 20},
      {477, 295, 230, 200, 20}};
  for (const auto& s : samples) {
    int r8, g8, b8;
    shot.pixel(wx + s.x, wy + s.y, &r8, &g8, &b8);
    EXPECT_EQ(s.r * 255 >> 8, r8) << "artwork at " << s.x << "," << s.y;
    EXPECT_EQ(s.g * 255 >> 8, g8) << "artwork at " << s.x << "," << s.y;
    EXPECT_EQ(s.b * 255 >> 8, b8) << "artwork at " << s.x << "," << s.y;
  }
  window_name_ = "Vandrel Launcher";
  EXPECT_TRUE(windows().empty()) << "the studio's launcher still shows the default name";
}

INSTANTIATE_TEST_SUITE_P(Connections, LauncherEndToEndConnections, ::testing::Values(0, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "connections" + std::to_string(info.param);
                         });

}  // namespace
