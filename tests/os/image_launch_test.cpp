// Program image launch: replacing a process with an image, starting one in
// its own session, the plausibility test and the URL opener layer (with a
// stub opener on PATH). Everything that execs or forks runs in a child.
#include "os/image_launch.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/debug_log.h"
#include "tests/common/test_servers.h"

namespace {

// A shell image that records each argument as "[arg]" in args.txt next to
// itself, then its pid and session, and exits with status 7.
const char kRecorderImage[] =
    "#!/bin/sh\n"
    "d=\"$(dirname \"$0\")\"\n"
    ": > \"$d/args.part\"\n"
    "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$d/args.part\"; done\n"
    "read pid comm state ppid pgrp session rest < /proc/$$/stat\n"
    "if [ \"$session\" = \"$$\" ]; then echo leader >> \"$d/args.part\"; fi\n"
    "mv \"$d/args.part\" \"$d/args.txt\"\n"
    "exit 7\n";

// The recorder prints "$@", which leaves out the first entry, so three of the four strings are
// recorded. The last one holds a space, a semicolon and $(x) to show that no shell splits or
// expands it on the way. The closing nullptr ends the list, as exec needs.
const char* const kArgs[] = {"game", "-l", "1.096-mac-rc5", "two words; $(x)", nullptr};
const char kRecordedArgs[] = "[-l]\n[1.096-mac-rc5]\n[two words; $(x)]\n";

// Permission bits only. A failed stat gives 0, so a missing file cannot pass for one with mode
// 0700.
unsigned mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Reaps one child of the calling process within timeout_ms; returns its
// wait status, or -1.
int reap_any_child(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while children still run and -1 when there are none; both
    // lead to another try until the deadline.
    if (waitpid(-1, &status, WNOHANG) > 0) return status;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(BootExec, ReplacesTheProcessWithTheImage) {
  vtest::TempDir dir;
  std::string image = dir.file("game");
  ASSERT_TRUE(vtest::write_file(image, kRecorderImage, 0644));
  // The string the lambda returns arrives as child.failure. A successful exec never gets to the
  // return, so any text there means that the call came back.
  vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
    zarn_client_debug_log_level = 3;
    printf("buffered before exec;");  // must be flushed, not lost with the old image
    zarn_boot_exec(image.c_str(), kArgs);
    return "zarn_boot_exec returned";
  });
  EXPECT_TRUE(child.finished);
  // Exec keeps the process, so the recorder's own status 7 is what the parent of this child sees.
  EXPECT_EQ(7, child.exit_status);
  EXPECT_EQ("", child.failure);
  // The log lines come out ahead of text printed before the call, because the printf text waits in
  // the stdio buffer until it is flushed for the exec.
  EXPECT_EQ("zarn_client_try_open_debug_logfile() - using STDOUT.\n"
            "zarn_boot_exec() - trying to boot image '" + image + "'\nbuffered before exec;",
            child.out);
  // The exact match also rules out a "leader" line: unlike zarn_fork_exec, this call starts no new
  // session.
  EXPECT_EQ(std::string(kRecordedArgs), vtest::read_file(dir.file("args.txt")));
  // The file was written with mode 0644, so the launch itself made it executable, for the owner
  // alone.
  EXPECT_EQ(0700u, mode_of(image));
}

TEST(BootExec, ReportsFailuresAndReturns) {
  vtest::TempDir dir;
  std::string missing = dir.file("missing");
  std::string text = dir.file("notes.txt");
  ASSERT_TRUE(vtest::write_file(text, "not a program\n", 0644));
  vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
    zarn_boot_exec(missing.c_str(), kArgs);
    zarn_boot_exec(text.c_str(), kArgs);
    zarn_boot_exec(nullptr, kArgs);
    return "";
  });
  EXPECT_TRUE(child.finished);
  EXPECT_EQ(0, child.exit_status);
  EXPECT_EQ("", child.failure);
  // One line per call, in call order, with the errno: 2 is ENOENT for the missing file, 8 is
  // ENOEXEC for text without "#!", 14 is EFAULT for the null path. Only the text file gets past
  // the chmod.
  EXPECT_EQ("Error in zarn_boot_exec(), chmod failed.  Return code -1, error code 2. Filename: " + missing + "\n" +
                "Error in zarn_boot_exec(), exec failed.  Return code -1, error code 8. Filename: " + text + "\n" +
                "Error in zarn_boot_exec(), chmod failed.  Return code -1, error code 14. Filename: (null)\n",
            child.out);
  // The mode change comes before the exec and is not undone when the exec fails.
  EXPECT_EQ(0700u, mode_of(text));
}

// What runs is the file the descriptor holds, even when its path names
// another file by then; arguments pass as given.
TEST(BootExec, DescriptorRunsTheOpenedFileNotWhatThePathNamesNow) {
  vtest::TempDir dir;
  std::string image = dir.file("game");
  std::string record = dir.file("ran.txt");
  // printf reuses its '%s' format for each argument, so the record is the tag and all arguments
  // run together without separators.
  auto script = [&](const std::string& which) {
    return "#!/bin/sh\nprintf '%s' '" + which + "' \"$@\" > '" + record + "'\nexit 7\n";
  };
  ASSERT_TRUE(vtest::write_file(image, script("checked"), 0644));
  vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
    int fd = open(image.c_str(), O_RDONLY);
    if (fd < 0) return "cannot open the image";
    // The path is swapped after the open (as an attacker would after a check).
    if (!vtest::write_file(dir.file("swapped"), script("swapped"), 0755) ||
        rename(dir.file("swapped").c_str(), image.c_str()) != 0)
      return "cannot swap the image";
    zarn_boot_exec_descriptor(fd, image.c_str(), kArgs);
    return "zarn_boot_exec_descriptor returned";
  });
  EXPECT_TRUE(child.finished);
  EXPECT_EQ(7, child.exit_status) << child.failure << child.out;
  EXPECT_EQ("checked-l1.096-mac-rc5two words; $(x)", vtest::read_file(record));

  // A descriptor that is no program reports and returns.
  child = vtest::run_in_child([&]() -> std::string {
    // The record starts with "checked-l", not with "#!", so the kernel refuses it with ENOEXEC,
    // error code 8.
    int fd = open(record.c_str(), O_RDONLY);
    zarn_boot_exec_descriptor(fd, record.c_str(), kArgs);
    return "";
  });
  EXPECT_EQ(0, child.exit_status);
  EXPECT_NE(std::string::npos,
            child.out.find("Error in zarn_boot_exec_descriptor(), exec failed.  Return code -1, error code 8. "
                           "Filename: " + record + "\n"))
      << child.out;
}

TEST(ForkExec, StartsTheImageInItsOwnSession) {
  vtest::TempDir dir;
  std::string image = dir.file("game");
  ASSERT_TRUE(vtest::write_file(image, kRecorderImage, 0644));
  vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
    if (zarn_fork_exec(image.c_str(), kArgs) != 1) return "fork exec failed";
    // zarn_fork_exec returns 1 and not a pid, so the wait is for any child; the image is the only
    // one this process has started.
    int status = reap_any_child(10000);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 7) return "image did not end with 7";
    return "";
  });
  EXPECT_TRUE(child.finished);
  EXPECT_EQ("", child.failure);
  // The recorder adds "leader" when its session id equals its pid, which shows that the new
  // process became a session leader before the exec.
  EXPECT_EQ(std::string(kRecordedArgs) + "leader\n", vtest::read_file(dir.file("args.txt")));
  EXPECT_EQ(0700u, mode_of(image));
}

TEST(ForkExec, ReportsFailures) {
  vtest::TempDir dir;
  std::string missing = dir.file("missing");
  std::string text = dir.file("notes.txt");
  ASSERT_TRUE(vtest::write_file(text, "not a program\n", 0644));
  vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
    // A failed chmod is known to the caller, hence 0. A failed exec happens after the fork and
    // shows only in the wait status.
    if (zarn_fork_exec(missing.c_str(), kArgs) != 0) return "missing image started";
    // The fork succeeds; the child's exec fails, is reported and exits 1.
    if (zarn_fork_exec(text.c_str(), kArgs) != 1) return "fork failed";
    int status = reap_any_child(10000);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 1) return "child did not end with 1";
    return "";
  });
  EXPECT_TRUE(child.finished);
  EXPECT_EQ("", child.failure);
  EXPECT_EQ("Error in zarn_fork_exec(), chmod failed.  Return code -1, error code 2. Filename: " + missing + "\n" +
                "Error in zarn_fork_exec(), exec failed.  Return code -1, error code 8. Filename: " + text + "\n",
            child.out);
}

TEST(BootFile, TooSmallOrMissingIsBad) {
  vtest::TempDir dir;
  struct Row {
    const char* name;
    int size;  // -1: no file
    // Expected result, which also decides whether a log line is expected. The rows 99 and 100 pin
    // the limit: 100 bytes is the smallest size accepted.
    int bad;
  } rows[] = {{"missing", -1, 1}, {"empty", 0, 1}, {"small", 99, 1}, {"exact", 100, 0}, {"large", 5000, 0}};
  // Built in row order and later searched for as one block, so the messages must follow each other
  // directly and the good rows must log nothing in between.
  std::string expected_log;
  for (const Row& row : rows) {
    std::string path = dir.file(row.name);
    if (row.size >= 0) {
      ASSERT_TRUE(vtest::write_file(path, std::string(row.size, 'x')));
    }
    if (row.bad) {
      expected_log += row.size < 0 ? "zarn_is_boot_file_bad() - cannot open image file '" + path + "'.\n"
                                   : "zarn_is_boot_file_bad() - image '" + path + "' is too small to be valid.\n";
    }
  }
  vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
    zarn_client_debug_log_level = 3;
    zarn_client_set_debug_logfile_name(dir.file("log.txt").c_str());
    for (const Row& row : rows)
      if (zarn_is_boot_file_bad(dir.file(row.name).c_str()) != row.bad) return std::string("wrong for ") + row.name;
    // Comes after the loop so that whatever it logs cannot split the expected block.
    if (zarn_is_boot_file_bad(nullptr) != 1) return "null path";
    return "";
  });
  EXPECT_TRUE(child.finished);
  EXPECT_EQ("", child.failure);
  std::string log = vtest::read_file(dir.file("log.txt"));
  EXPECT_NE(std::string::npos, log.find(expected_log)) << log;
}

// Stub openers: one records its arguments, one is killed by a signal.
class UrlOpener : public ::testing::Test {
 protected:
  // Both stubs carry the name the launcher looks for, each in its own directory, so the directory
  // put on PATH picks the behaviour.
  void SetUp() override {
    std::string opener = zarn_url_opener_program();
    ASSERT_TRUE(vtest::write_file(dir_.file("recording/" + opener),
                                  "#!/bin/sh\n"
                                  "printf '%s\\n' \"$#\" > " + recorded() + "\n"
                                  "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> " + recorded() + "; done\n"
                                  "exit 3\n",
                                  0755));
    ASSERT_TRUE(vtest::write_file(dir_.file("killed/" + opener), "#!/bin/sh\nkill -KILL $$\n", 0755));
    ASSERT_EQ(0, mkdir(dir_.file("empty").c_str(), 0700));
    ASSERT_EQ(0, mkdir(dir_.file("cwd").c_str(), 0700));
  }
  std::string recorded() const { return dir_.file("opener.txt"); }
  // Runs zarn_http_fork(url) in a child whose PATH starts with stub_dir and
  // whose current directory is cwd/; returns its result or -1.
  int open_url(const char* url, const std::string& stub_dir, std::string* out = nullptr) {
    vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
      // For "empty" the system directories are left out, or an opener installed on the machine
      // could be found and started.
      std::string path = stub_dir == "empty" ? dir_.file("empty") : dir_.file(stub_dir) + ":/usr/bin:/bin";
      setenv("PATH", path.c_str(), 1);
      if (chdir(dir_.file("cwd").c_str()) != 0) return "chdir";
      return std::to_string(zarn_http_fork(url));
    });
    if (out) *out = child.out;
    // Here child.failure carries the result: "1" becomes 1, while a longer text such as "chdir" or
    // an unfinished child gives -1.
    return child.finished && !child.failure.empty() && child.failure.size() == 1 ? child.failure[0] - '0' : -1;
  }
  vtest::TempDir dir_;
};

TEST_F(UrlOpener, HandsTheUrlOverAsOneArgumentWithoutAShell) {
  // Each touch sits behind a different piece of shell syntax and would leave its file in cwd/ if a
  // shell ever parsed the URL.
  const char* url = "http://example.com/a b?x=\"q\"&y='z';touch pwned1;$(touch pwned2)`touch pwned3`|touch pwned4";
  EXPECT_EQ(1, open_url(url, "recording"));  // the opener's exit status 3 does not matter
  EXPECT_EQ("1\n[" + std::string(url) + "]\n", vtest::read_file(recorded()));
  for (const char* name : {"pwned1", "pwned2", "pwned3", "pwned4"}) {
    EXPECT_FALSE(vtest::file_exists(dir_.file("cwd/") + name)) << name;
  }
  // Without this, the record of the first URL could stand in for a second one that never arrived.
  // The next URL shows that the scheme matches in any case and is passed on unchanged.
  unlink(recorded().c_str());
  EXPECT_EQ(1, open_url("HTTPS://Example.COM/", "recording"));
  EXPECT_EQ("1\n[HTTPS://Example.COM/]\n", vtest::read_file(recorded()));
}

TEST_F(UrlOpener, RefusesWhatIsNotAWebUrl) {
  // Near misses are included: a leading space, and "httpx", which begins like a web scheme.
  const char* refused[] = {"file:///etc/passwd", "/usr/bin/xterm", "-a Calculator", "--help",
                           "javascript:alert(1)", " http://x/", "httpx://x/", "", nullptr};
  for (const char* url : refused) {
    std::string out;
    EXPECT_EQ(0, open_url(url, "recording", &out)) << (url ? url : "(null)");
    EXPECT_NE(std::string::npos, out.find("Error in zarn_http_fork(), refusing to open '")) << out;
  }
  // One check after the loop is enough, since a record left by any of the calls would still be
  // there.
  EXPECT_FALSE(vtest::file_exists(recorded()));
}

TEST_F(UrlOpener, SignalOrMissingOpenerIsFailure) {
  // Death by signal counts as failure, whereas the recording stub's nonzero exit status counts as
  // success.
  EXPECT_EQ(0, open_url("http://example.com/", "killed"));
  std::string out;
  EXPECT_EQ(0, open_url("http://example.com/", "empty", &out));
  // Errno 2 is ENOENT: the failed exec is reported with its cause, and nothing else is printed.
  EXPECT_EQ("zarn_http_fork() failed with errno 2.\n", out);
}

}  // namespace

// The sealed copy holds the file's bytes as they were, in a memory file
// named after the image that nothing can write, grow, shrink or unseal; a
// file above the limit, or no regular file, gives none.
TEST(SealedCopy, HoldsTheBytesSealedUpToTheLimit) {
  vtest::TempDir dir;
  std::string image = dir.file("game");
  ASSERT_TRUE(vtest::write_file(image, "0123456789", 0644));
  int fd = open(image.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The limit equals the file's ten bytes, so it is inclusive. The directory part of the name must
  // be dropped, as the link check below shows.
  int copy = zarn_sealed_copy(fd, "sub/game", 10);
  ASSERT_GE(copy, 0) << strerror(errno);
  ASSERT_TRUE(vtest::write_file(image, "abcdefghij", 0644));  // the file changes afterwards
  char bytes[16] = {0};
  // Sixteen bytes are asked for and ten come back, so the copy has exactly the file's length; the
  // zeroed rest of the buffer ends the string.
  EXPECT_EQ(pread(copy, bytes, sizeof bytes, 0), 10);
  EXPECT_STREQ(bytes, "0123456789");
  EXPECT_EQ(pwrite(copy, "x", 1, 0), -1);
  EXPECT_EQ(errno, EPERM);
  // Five bytes would shrink the copy and twenty would grow it, so each call meets a different
  // seal.
  EXPECT_EQ(ftruncate(copy, 5), -1);
  EXPECT_EQ(ftruncate(copy, 20), -1);
  // Even an empty set of seals is refused once F_SEAL_SEAL is on.
  EXPECT_EQ(fcntl(copy, F_ADD_SEALS, 0), -1);
  EXPECT_EQ(fcntl(copy, F_GET_SEALS), F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
  EXPECT_EQ(fcntl(copy, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  char link[256] = {0};
  // readlink adds no terminator; the zeroed buffer and the spared last byte provide it. Only the
  // start is compared, because the kernel appends text to the link of a memory file.
  ASSERT_GT(readlink(("/proc/self/fd/" + std::to_string(copy)).c_str(), link, sizeof link - 1), 0);
  EXPECT_EQ(std::string(link).rfind("/memfd:game", 0), 0u) << link;
  close(copy);

  // Ten bytes against a limit of nine: the file is refused as a whole, not cut short.
  EXPECT_EQ(zarn_sealed_copy(fd, "game", 9), -1);
  EXPECT_EQ(errno, EFBIG);
  close(fd);
  // A directory can be opened for reading, so the refusal comes from zarn_sealed_copy and not from
  // open.
  int directory = open(dir.path().c_str(), O_RDONLY);
  EXPECT_EQ(zarn_sealed_copy(directory, "game", 10), -1);
  EXPECT_EQ(errno, EINVAL);
  close(directory);
}
