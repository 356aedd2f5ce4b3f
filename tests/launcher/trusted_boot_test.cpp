// The update run and the boot together, with and without a trusted update
// key, against nginx serving a signed tree: an image changed on disk is
// neither taken as up to date nor started; a name the signed list dropped is
// not started; links planted beside the manifest or at an image change
// nothing outside and start nothing; an image shorter than its record is
// skipped (without a key: with one the hash check covers it); a list that trickles in ends at the deadline and
// the launcher boots what it has. The boot's process replacement is a
// stand-in that reads what the descriptor it was handed holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/boot.h"
#include "launcher/launcher_config.h"
#include "launcher/launcher_state.h"
#include "os/file_ops.h"
#include "os/image_launch.h"
#include "tests/common/log_capture.h"
#include "tests/common/test_servers.h"
#include "tests/launcher/launcher_test_util.h"
#include "update/update_run.h"
#include "update/update_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// The address of the trickling list server (port 80).
const char kSlowHost[] = "127.0.0.142";

bool has(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// What the stand-in for the process replacement saw: the name started and
// the bytes behind the descriptor it was handed (or the path without one).
struct Booted {
  std::string name;
  std::string bytes;
};

void fake_exec(const char* path, int descriptor, const char* const argv[]) {
  Booted booted{argv[0], ""};
  if (descriptor < 0) {
    booted.bytes = "(path) " + vtest::read_file(path);
  } else {
    char block[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(descriptor, block, sizeof block, at)) > 0; at += n)
      booted.bytes.append(block, static_cast<size_t>(n));
  }
  throw booted;
}

// A write to the image's file between the check and the start, then the
// stand-in above; what the descriptor holds must still be what was checked.
// Notes what is wrong with the descriptor: writable, not sealed, or the
// image's path not named in VANDREL_IMAGE_PATH.
void tampering_exec(const char* path, int descriptor, const char* const argv[]) {
  std::string note;
  int file = open(path, O_WRONLY);
  if (file < 0 || pwrite(file, "forged!", 7, 0) != 7) note += " (the file was not written)";
  if (file >= 0) close(file);
  if (write(descriptor, "x", 1) >= 0 || ftruncate(descriptor, 1) == 0)
    note += " (the descriptor can be changed)";
  if (fcntl(descriptor, F_GET_SEALS) != (F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL))
    note += " (not sealed)";
  const char* named = getenv("VANDREL_IMAGE_PATH");
  if (!named || std::string(named) != path) note += " (VANDREL_IMAGE_PATH is not the path)";
  try {
    fake_exec(path, descriptor, argv);
  } catch (Booted& b) {
    b.bytes += note;
    throw;
  }
}

// The real start of the descriptor, in a child: "exit N" of the image.
void forking_exec(const char* path, int descriptor, const char* const argv[]) {
  pid_t pid = fork();
  if (pid == 0) {
    zarn_boot_exec_descriptor(descriptor, path, argv);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  throw Booted{argv[0], "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1)};
}

// One step of a session: an optional update run, then the boot.
struct Step {
  std::string key;     // VANDREL_UPDATE_PUBKEY ("" for none)
  std::string host;    // the update host; "" skips the update run
  std::string booted;  // "NAME: BYTES" expected of the boot ("(path) BYTES" without a
                       // key), or "" when nothing may start
  std::vector<std::string> log_has;  // messages the run or the boot must log
  std::string deadline = "";         // VANDREL_UPDATE_DEADLINE, "" for the default
  double longest_run_s = 0;          // > 0: the run must end within this time
  launcher_exec_function exec = fake_exec;  // the stand-in for the process replacement
};

class TrustedBoot : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = server_root_.path() + "/downloads/ferrow_v3";
    ASSERT_EQ(launcher_test::run_publish({"--generate-key", keys_.file("good")}).exit_status, 0);
    key_ = vtest::read_file(keys_.file("good.pub"));
    while (!key_.empty() && key_.back() == '\n') key_.pop_back();
    server_ = std::make_unique<launcher_test::UpdateServer>(server_root_.path(), "");
    ASSERT_TRUE(server_->running());
    host_ = server_->host();
  }

  // Publishes client_104 and (when given) client_105, signed unless asked.
  void release(const std::string& v104, const std::string& v105, bool sign = true) {
    vtest::remove_tree(files_);
    ASSERT_TRUE(vtest::write_file(files_ + "/client_104", v104));
    if (!v105.empty()) {
      ASSERT_TRUE(vtest::write_file(files_ + "/client_105", v105));
    }
    std::vector<std::string> args{files_};
    if (sign) args = {"--sign", keys_.file("good.key"), "--serial", std::to_string(++serial_), files_};
    vtest::RunResult r = launcher_test::run_publish(args);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  }

  std::string exe() const { return home_.file("executables"); }
  std::string manifest() const { return exe() + "/update_manifest.lst"; }
  // A stale client_104 of the wrong size, so that the next run fetches and
  // records it too (the run takes older images only by the size rule).
  void seed_older_image() { ASSERT_TRUE(vtest::write_file(exe() + "/client_104", "stale")); }

  // Runs a step in a child process (the boot's lists are process-wide);
  // returns what went wrong, or "".
  std::string step(const Step& s) {
    // Each boot of a step is a fresh start: no earlier start is taken as
    // failed.
    unlink(home_.file("bootname.txt").c_str());
    vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
      if (s.key.empty())
        unsetenv("VANDREL_UPDATE_PUBKEY");
      else
        setenv("VANDREL_UPDATE_PUBKEY", s.key.c_str(), 1);
      if (s.deadline.empty())
        unsetenv("VANDREL_UPDATE_DEADLINE");
      else
        setenv("VANDREL_UPDATE_DEADLINE", s.deadline.c_str(), 1);
      vtest::LogCapture log;
      std::string problems;
      if (!s.host.empty()) {
        auto start = Clock::now();
        run_executable_updater(nullptr, s.host.c_str(), zarn_update_server_root_path,
                               zarn_update_server_list_name, manifest().c_str(), exe().c_str(),
                               (exe() + "/download.tmp").c_str());
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (s.longest_run_s > 0 && seconds > s.longest_run_s)
          problems += "the run took " + std::to_string(seconds) + " s; ";
      }
      manifest_file_name.append(manifest().c_str());
      executable_dest_dir.append(exe().c_str());
      global_lock_filename.append(home_.file("lock.tmp").c_str());
      crash_detect_filename.append(home_.file("bootname.txt").c_str());
      config_set_beta_test_enable(0);
      std::string outcome;
      try {
        launcher_boot(s.exec);
      } catch (const Booted& b) {
        outcome = b.name + ": " + b.bytes;
      }
      if (outcome != s.booted) problems += "booted '" + outcome + "'; ";
      for (const std::string& line : s.log_has)
        if (!has(log.text(), line)) problems += "missing '" + line + "'; ";
      if (!problems.empty()) problems += "log: " + log.text();
      return problems;
    }, 60000);
    if (!child.finished) return "the step did not finish";
    return child.failure;
  }

  vtest::TempDir keys_{"vandrel-keys"};
  vtest::TempDir home_{"vandrel-home"};
  vtest::TempDir server_root_{"vandrel-server"};
  std::string files_, key_, host_;
  std::unique_ptr<launcher_test::UpdateServer> server_;
  int serial_ = 1000;
};

const std::string v104 = "genuine release 104";
const std::string v105 = "genuine release 105";
const std::string forged = "forged! release 105";  // the same size as v105

TEST_F(TrustedBoot, AnImageChangedOnDiskIsNeitherUpToDateNorStarted) {
  release(v104, v105);
  seed_older_image();
  EXPECT_EQ("", step({key_, host_, "client_105: " + v105, {"2 files to update.\n"}}));

  // Changed on disk, same size, the manifest unchanged; the server reachable.
  ASSERT_TRUE(vtest::write_file(exe() + "/client_105", forged));
  EXPECT_EQ("", step({key_, host_, "client_105: " + v105,
                      {"File 'client_105' does not match the signed list, forcing update.\n"}}));
  EXPECT_EQ(vtest::read_file(exe() + "/client_105"), v105);

  // Changed again, and no server: not started, its record dropped, the
  // older image starts.
  ASSERT_TRUE(vtest::write_file(exe() + "/client_105", forged));
  EXPECT_EQ("", step({key_, launcher_test::unreachable_host, "client_104: " + v104,
                      {"Refusing to start image 'client_105': its SHA-256 does not match the signed "
                       "list; its record is dropped so that the next update fetches it again.\n",
                       "Trying next in line.\n"}}));
  EXPECT_FALSE(has(vtest::read_file(manifest()), "client_105"));
  EXPECT_EQ("", step({key_, host_, "client_105: " + v105, {}}));

  // The same while another launcher holds the updater lock: the manifest is
  // its to write, so the record stays (the next update run hashes the image).
  ASSERT_TRUE(vtest::write_file(exe() + "/client_105", forged));
  int lock = zarn_try_get_file_lock(home_.file("lock.tmp").c_str());
  ASSERT_GE(lock, 0);
  EXPECT_EQ("", step({key_, launcher_test::unreachable_host, "client_104: " + v104,
                      {"The record of image 'client_105' is kept: the manifest is in use by "
                       "another launcher.\n"}}));
  zarn_release_file_lock(lock);
  EXPECT_TRUE(has(vtest::read_file(manifest()), "client_105"));
  EXPECT_EQ("", step({key_, host_, "client_105: " + v105, {}}));

  // Without a key the image on disk is run by its path, as before.
  ASSERT_TRUE(vtest::write_file(exe() + "/client_105", forged));
  EXPECT_EQ("", step({"", "", "client_105: (path) " + forged, {}}));
}

// With a key the image runs from a sealed copy in memory that was hashed
// there: a write to the image's file between the check and the start
// changes nothing that runs, and the copy itself cannot be written. The
// image gets the launcher's arguments and its file's path.
TEST_F(TrustedBoot, TheBytesCheckedAreTheBytesStarted) {
  release(v104, v105);
  seed_older_image();
  Step tampered{key_, host_, "client_105: " + v105, {}};
  tampered.exec = tampering_exec;
  EXPECT_EQ("", step(tampered));
  EXPECT_EQ(vtest::read_file(exe() + "/client_105"), forged);  // the write did happen
  // The next boot finds the file changed and does not start it.
  EXPECT_EQ("", step({key_, "", "client_104: " + v104, {}}));

  // A real start: a script image tells its arguments and VANDREL_IMAGE_PATH.
  const std::string told = home_.file("told");
  const std::string script = "#!/bin/sh\nprintf '%s|%s|%s' \"$1\" \"$2\" \"$VANDREL_IMAGE_PATH\" > '" +
                             told + "'\n";
  release(v104, script);
  Step real{key_, host_, "client_105: exit 0", {}};
  real.exec = forking_exec;
  EXPECT_EQ("", step(real));
  EXPECT_EQ(vtest::read_file(told), "-l|1.096-mac-rc5|" + exe() + "/client_105");
  EXPECT_EQ(vtest::read_file(home_.file("bootname.txt")), "client_105\n");
}

TEST_F(TrustedBoot, OnlyNamesOfTheKeptSignedListAreStarted) {
  // Installed by an unsigned run: once a key is set, nothing of it starts
  // until a signed list has been accepted.
  release(v104, v105, false);
  seed_older_image();
  EXPECT_EQ("", step({"", host_, "client_105: (path) " + v105, {}}));
  EXPECT_EQ("", step({key_, launcher_test::unreachable_host, "",
                      {"The kept signed list '" + manifest() + ".signed' does not exist",
                       "Refusing to start any image: a trusted update key is set and no valid "
                       "signed list is kept.\n"}}));
  release(v104, v105);
  EXPECT_EQ("", step({key_, host_, "client_105: " + v105, {}}));

  // The publisher withdraws client_105: it stays on disk, but never starts.
  release(v104, "");
  EXPECT_EQ("", step({key_, host_, "client_104: " + v104,
                      {"Refusing to start image 'client_105': the signed list does not name it.\n"}}));
  // A kept list changed on disk does not verify: nothing starts.
  std::string kept = vtest::read_file(manifest() + ".signed");
  kept[kept.size() - 5] ^= 1;
  ASSERT_TRUE(vtest::write_file(manifest() + ".signed", kept));
  EXPECT_EQ("", step({key_, "", "",
                      {"The kept signed list '" + manifest() + ".signed' does not verify with the "
                       "trusted update key."}}));
}

TEST_F(TrustedBoot, LinksBesideTheManifestAndAtImagesAreNotFollowed) {
  vtest::TempDir outside("vandrel-outside");
  ASSERT_TRUE(vtest::write_file(outside.file("kept"), "outside kept\n"));
  ASSERT_TRUE(vtest::write_file(outside.file("image"), v105, 0755));
  ASSERT_EQ(0, mkdir(exe().c_str(), 0700));
  ASSERT_EQ(0, symlink(outside.file("kept").c_str(), (manifest() + ".signed").c_str()));
  seed_older_image();
  release(v104, v105);
  EXPECT_EQ("", step({key_, host_, "client_105: " + v105, {}}));
  EXPECT_EQ(vtest::read_file(outside.file("kept")), "outside kept\n");
  struct stat st;
  ASSERT_EQ(0, lstat((manifest() + ".signed").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // An image replaced by a link to a file with the right bytes: not started.
  ASSERT_EQ(0, unlink((exe() + "/client_105").c_str()));
  ASSERT_EQ(0, symlink(outside.file("image").c_str(), (exe() + "/client_105").c_str()));
  EXPECT_EQ("", step({key_, "", "client_104: " + v104,
                      {"Refusing to start image 'client_105': a link is in the way.\n"}}));
}

TEST_F(TrustedBoot, AnImageShorterThanItsRecordIsSkipped) {
  release(v104, v105, false);
  seed_older_image();
  EXPECT_EQ("", step({"", host_, "client_105: (path) " + v105, {}}));
  // A power cut left the newest image short; its record says otherwise.
  ASSERT_TRUE(vtest::write_file(exe() + "/client_105", v105.substr(0, 7)));
  const std::string message =
      "Skipping image 'client_105': its size (7 bytes) differs from its record (19 bytes); it may "
      "have been cut short.\n";
  EXPECT_EQ("", step({"", "", "client_104: (path) " + v104, {message, "Trying next in line.\n"}}));
  // A record the journal names is unknown: no size can mismatch it.
  ASSERT_TRUE(vtest::write_file(manifest() + ".pending", "client_105\n"));
  EXPECT_EQ("", step({"", "", "client_105: (path) " + v105.substr(0, 7), {}}));
}

// A server that sends the list's answer head, then every 200 ms another
// piece of a gzip stream of comment lines, for a 64 MiB body: every piece
// is good list text and the transfer keeps within every rule of the
// downloader, but it would take weeks.
std::vector<vtest::ScriptStep> trickling_list() {
  std::vector<vtest::ScriptStep> script{
      vtest::ScriptStep::read_request(),
      vtest::ScriptStep::send("HTTP/1.1 200 OK\r\nContent-Length: 67108864\r\n\r\n")};
  z_stream z = {};
  EXPECT_EQ(Z_OK, deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY));
  std::string text;
  for (int i = 0; i < 20; i++) text += "# a comment line of the list, " + std::to_string(i) + "\n";
  for (int i = 0; i < 150; i++) {
    unsigned char out[4096];
    z.next_in = reinterpret_cast<Bytef*>(&text[0]);
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = out;
    z.avail_out = sizeof out;
    EXPECT_EQ(Z_OK, deflate(&z, Z_SYNC_FLUSH));
    script.push_back(vtest::ScriptStep::send(
        std::string(reinterpret_cast<char*>(out), sizeof out - z.avail_out)));
    script.push_back(vtest::ScriptStep::delay(200));
  }
  deflateEnd(&z);
  return script;
}

TEST_F(TrustedBoot, ASlowListEndsAtTheDeadlineAndTheLauncherBootsWhatItHas) {
  struct mode {
    const char* label;
    bool keyed;
  } modes[] = {{"without a key", false}, {"with a key (the signature trickles)", true}};
  for (const mode& m : modes) {
    SCOPED_TRACE(m.label);
    vtest::remove_tree(exe());
    seed_older_image();
    release(v104, v105, m.keyed);
    std::string key = m.keyed ? key_ : "";
    std::string started = m.keyed ? "client_105: " + v105 : "client_105: (path) " + v105;
    ASSERT_EQ("", step({key, host_, started, {}}));
    vtest::ScriptedServer slow(kSlowHost, 80, trickling_list());
    ASSERT_TRUE(slow.running());
    Step s{key, kSlowHost, started,
           {"Update stopped: the list '/downloads/ferrow_v3/manifest_macos_executables.txt.gz' "
            "was not fetched within 2 seconds (VANDREL_UPDATE_DEADLINE); the files already here "
            "are kept.",
            "Error fetching update file 'manifest_macos_executables.txt.gz' from remote server, "
            "aborting update.\n"}};
    s.deadline = "2";
    s.longest_run_s = 10;  // the server would take 30 s
    EXPECT_EQ("", step(s));
    slow.stop();
  }
}

}  // namespace
