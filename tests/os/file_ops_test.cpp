// Directory creation, the writable-directory probe, the file lock between
// processes, file attributes and detached threads.
#include "os/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/debug_log.h"
#include "core/buffer.h"
#include "tests/common/test_servers.h"

namespace {

// stat() follows links, so a link to a directory counts as one; a missing path gives false.
bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Rows run in order in one directory, so later rows see what earlier ones
// created. Paths are relative to the directory.
TEST(RecursiveMkdir, CreatesEveryPrefixBeforeASeparator) {
  vtest::TempDir dir;
  const std::string root = dir.path() + "/";
  ASSERT_TRUE(vtest::write_file(root + "a/file", "regular"));
  struct Row {
    const char* path;
    int result;
    const char* created;      // directories that must exist afterwards ("," separated)
    // The first row shows the rule: "a/b/c" makes "a" and "a/b", but "c" has no separator after it
    // and is taken as a file name. With "a/b/c/" it is made as well.
    const char* not_created;  // a path that must not exist afterwards, or ""
    const char* error;        // what the error Buffer gains, after the root
  } rows[] = {
      {"a/b/c", 1, "a,a/b", "a/b/c", nullptr},
      {"a/b/c/", 1, "a/b/c", "", nullptr},
      {"a/b/c/", 1, "a/b/c", "", nullptr},  // everything exists already
      {"/x//y/", 1, "x,x/y", "", nullptr},  // doubled separators, also after the root
      {"p\\q\\r", 1, "p,p/q", "p/q/r", nullptr},
      {"d/./e/../f/", 1, "d,d/e,d/f", "", nullptr},
      {"a/file/b/", 0, "", "a/file/b", "a/file/b"},
      {"a/file", 1, "", "", nullptr},  // a file name only: nothing to create
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    Buffer errors;
    // The text already in the Buffer must survive, so a failure appends to it. For "a/file/b/" the
    // result is "prior:" followed by the root and "a/file/b"; rows that succeed add nothing.
    errors.append("prior:");
    std::string path = root + row.path;
    EXPECT_EQ(row.result, zarn_recursive_mkdir(path.c_str(), 0700, &errors));
    EXPECT_EQ(std::string("prior:") + (row.error ? root + row.error : ""), errors.text());
    std::string created = row.created;
    // Splits the list at the commas: "a,a/b" gives "a", then start is 2 and the rest "a/b" is
    // taken, and start becomes 6, past the end. An empty list runs no rounds.
    for (size_t start = 0; start < created.size();) {
      size_t comma = created.find(',', start);
      if (comma == std::string::npos) comma = created.size();
      std::string one = created.substr(start, comma - start);
      EXPECT_TRUE(is_dir(root + one)) << one;
      start = comma + 1;
    }
    // An empty entry has to be skipped, because is_dir() on the bare root would be true.
    if (*row.not_created) {
      EXPECT_FALSE(is_dir(root + row.not_created)) << row.not_created;
    }
  }
  struct stat st;
  ASSERT_EQ(0, stat((root + "a/b/c").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  EXPECT_EQ(0, zarn_recursive_mkdir((root + "a/file/z/").c_str(), 0700, nullptr));  // no error Buffer
}

// Relative paths and the empty path work from the current directory; the
// null path is a reported misuse.
TEST(RecursiveMkdir, RelativePathsAndMisuse) {
  vtest::TempDir dir;
  // The current directory belongs to the whole process, so the changes are made in a child and
  // other tests keep theirs. The child returns the name of the step that failed, or an empty
  // string.
  vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
    if (chdir(dir.path().c_str()) != 0) return "chdir";
    if (zarn_recursive_mkdir("rel/one/", 0700, nullptr) != 1 || !is_dir("rel/one")) return "relative";
    if (zarn_create_and_check_writeable_directory("", 0700, nullptr) != 1) return "empty path (cwd)";
    if (access("xx-rw-test.qqq", F_OK) == 0) return "probe left in cwd";
    if (zarn_recursive_mkdir(nullptr, 0700, nullptr) != 0) return "null path";
    if (zarn_create_and_check_writeable_directory(nullptr, 0700, nullptr) != 0) return "null path";
    zarn_file_stat_info info;
    if (zarn_filename_get_file_info(".", nullptr) != 0) return "null dest";
    if (zarn_filename_get_file_info(".", &info) != 1 || !info.is_directory) return "cwd info";
    return "";
  });
  EXPECT_TRUE(child.finished);
  EXPECT_EQ("", child.failure);
  // The output is compared as a whole, so the three misuses must report in call order and the
  // other steps must print nothing.
  EXPECT_EQ("Error in zarn_recursive_mkdir(), NULL path.\n"
            "Error in zarn_create_and_check_writeable_directory(), NULL path.\n"
            "Error in zarn_filename_get_file_info(), NULL dest.\n",
            child.out);
}

TEST(WriteableDirectory, CreatesProbesAndCleansUp) {
  vtest::TempDir dir;
  const std::string root = dir.path() + "/";
  Buffer errors;
  std::string nested = root + "w/x";
  // There is no separator at the end, yet "x" is created too; zarn_recursive_mkdir() alone would
  // stop at "w" for this path.
  EXPECT_EQ(1, zarn_create_and_check_writeable_directory(nested.c_str(), 0700, &errors));
  EXPECT_TRUE(is_dir(nested));
  EXPECT_FALSE(vtest::file_exists(nested + "/xx-rw-test.qqq"));
  EXPECT_EQ(1, zarn_create_and_check_writeable_directory((nested + "/").c_str(), 0700, &errors));
  EXPECT_STREQ("", errors.text());

  // A leftover probe is replaced and removed; a planted link is not followed.
  ASSERT_TRUE(vtest::write_file(nested + "/xx-rw-test.qqq", "stale"));
  EXPECT_EQ(1, zarn_create_and_check_writeable_directory(nested.c_str(), 0700, nullptr));
  EXPECT_FALSE(vtest::file_exists(nested + "/xx-rw-test.qqq"));
  ASSERT_TRUE(vtest::write_file(root + "victim", "precious"));
  ASSERT_EQ(0, symlink((root + "victim").c_str(), (nested + "/xx-rw-test.qqq").c_str()));
  EXPECT_EQ(1, zarn_create_and_check_writeable_directory(nested.c_str(), 0700, nullptr));
  EXPECT_EQ("precious", vtest::read_file(root + "victim"));

  // Through a regular file: the directory below it cannot be made.
  ASSERT_TRUE(vtest::write_file(root + "a/file", "regular"));
  EXPECT_EQ(0, zarn_create_and_check_writeable_directory((root + "a/file/sub").c_str(), 0700, &errors));
  // The Buffer was still empty after the successful calls, so it now holds just the path that
  // could not be made.
  EXPECT_EQ(root + "a/file/sub", errors.text());
  // The path is itself a file: mkdir finds it, the probe cannot be made.
  errors.clear();
  EXPECT_EQ(0, zarn_create_and_check_writeable_directory((root + "a/file").c_str(), 0700, &errors));
  // Here the error names the probe file, not the directory, which tells this failure apart from
  // the one above.
  EXPECT_EQ(root + "a/file/xx-rw-test.qqq", errors.text());
  EXPECT_EQ("regular", vtest::read_file(root + "a/file"));
}

// A child that takes the lock, says so on a pipe and holds it until the
// parent closes its end of a second pipe.
struct LockHolder {
  int pid = -1;
  // The parent's write end of the second pipe. Closing it is the signal for the child to end.
  int release_fd = -1;
  // Stays false if a pipe cannot be made, the child is refused the lock, or no answer comes in
  // time.
  bool locked = false;

  explicit LockHolder(const std::string& path) {
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(ready[0]);
      // The child must drop its own copy of the write end. Otherwise the pipe would never reach
      // end of file and the read loop below would wait forever.
      close(hold[1]);
      char answer = zarn_try_get_file_lock(path.c_str()) >= 0 ? 'y' : 'n';
      if (write(ready[1], &answer, 1) != 1) _exit(2);
      char ignored;
      // The parent never writes to this pipe, so read() blocks until the parent's end is closed
      // and then returns 0.
      while (read(hold[0], &ignored, 1) > 0) {
      }
      // _exit() skips the exit handlers and stream flushing that the child inherited from the test
      // program.
      _exit(0);
    }
    // With the parent's copy closed, a child that dies without answering causes end of file at
    // once, so the constructor need not wait the full 10 s.
    close(ready[1]);
    close(hold[0]);
    release_fd = hold[1];
    pollfd p = {ready[0], POLLIN, 0};
    char answer = 0;
    if (poll(&p, 1, 10000) == 1 && read(ready[0], &answer, 1) == 1) locked = answer == 'y';
    close(ready[0]);
  }
  // Lets the child end; returns true when it exited normally.
  bool finish() {
    if (release_fd >= 0) close(release_fd);
    release_fd = -1;
    int status = 0;
    // A child that does not end within 10 s is killed, so a hanging holder makes the test fail but
    // does not block it.
    bool ended = vtest::wait_program(pid, 10000, &status);
    if (!ended) vtest::kill_program(pid);
    // Marks the child as dealt with, so the destructor does not wait for it a second time.
    pid = -1;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  // Covers a test that leaves early through a failed ASSERT before it calls finish().
  ~LockHolder() {
    if (pid > 0) finish();
  }
};

// Tries the lock from a separate process, since exclusion between processes is what is tested. The
// outcome, even "granted", travels in the child's failure text.
std::string lock_in_child(const std::string& path) {
  vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
    int fd = zarn_try_get_file_lock(path.c_str());
    if (fd < 0) return "refused";
    return zarn_release_file_lock(fd) == 1 ? "granted" : "release failed";
  });
  return child.finished ? child.failure : "child did not finish";
}

TEST(FileLock, ExcludesOtherProcessesUntilReleased) {
  vtest::TempDir dir;
  std::string path = dir.file("lock.tmp");
  int fd = zarn_try_get_file_lock(path.c_str());
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // The parent still holds the lock, so the second process must be turned away at once and not
  // wait.
  EXPECT_EQ("refused", lock_in_child(path));
  EXPECT_EQ(1, zarn_release_file_lock(fd));
  EXPECT_EQ("granted", lock_in_child(path));
  EXPECT_TRUE(vtest::file_exists(path));  // the lock file stays
  EXPECT_EQ(0, zarn_release_file_lock(-1));
  // The lock file is created when needed, but a missing directory above it is not.
  EXPECT_EQ(-1, zarn_try_get_file_lock(dir.file("missing/lock.tmp").c_str()));
}

TEST(FileLock, GrantedAfterTheHolderEnds) {
  vtest::TempDir dir;
  std::string path = dir.file("lock.tmp");
  LockHolder holder(path);
  ASSERT_TRUE(holder.locked);
  // The holder has already answered that it has the lock, so this attempt cannot run ahead of it.
  EXPECT_EQ(-1, zarn_try_get_file_lock(path.c_str()));
  // The child exits with the lock still held, and the system drops the lock with the process. A
  // holder that ends unexpectedly therefore does not block later ones.
  ASSERT_TRUE(holder.finish());  // ends without releasing
  int fd = zarn_try_get_file_lock(path.c_str());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(1, zarn_release_file_lock(fd));
}

TEST(FileInfo, ReportsTypeSizeAndTime) {
  vtest::TempDir dir;
  std::string file = dir.file("image");
  ASSERT_TRUE(vtest::write_file(file, std::string(123, 'x')));
  // The access time comes first in utimbuf and the modification time second. They differ, so
  // reporting the wrong one would be noticed.
  struct utimbuf times = {1000000000, 1234567890};
  ASSERT_EQ(0, utime(file.c_str(), &times));
  std::string link = dir.file("link");
  ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));

  // The link must give the same answers as the file it points to, including the size of 123, so
  // the lookup follows links.
  for (const std::string& path : {file, link}) {
    // The fields start as 7, a value that none of the checks expects, so each one must really be
    // written.
    zarn_file_stat_info info = {7, 7, 7, 7};
    ASSERT_EQ(1, zarn_filename_get_file_info(path.c_str(), &info)) << path;
    EXPECT_EQ(0, info.is_directory);
    EXPECT_EQ(1, info.is_regular_file);
    EXPECT_EQ(123, info.size);
    EXPECT_EQ(1234567890, info.modification_time);
  }
  zarn_file_stat_info info = {7, 7, 7, 7};
  ASSERT_EQ(1, zarn_filename_get_file_info(dir.path().c_str(), &info));
  EXPECT_EQ(1, info.is_directory);
  EXPECT_EQ(0, info.is_regular_file);

  // When the lookup fails, the caller's structure must keep its old contents; all four fields are
  // checked for the 7.
  zarn_file_stat_info untouched = {7, 7, 7, 7};
  EXPECT_EQ(0, zarn_filename_get_file_info(dir.file("missing").c_str(), &untouched));
  EXPECT_EQ(0, zarn_filename_get_file_info(nullptr, &untouched));
  EXPECT_EQ(7, untouched.is_directory);
  EXPECT_EQ(7, untouched.is_regular_file);
  EXPECT_EQ(7, untouched.size);
  EXPECT_EQ(7, untouched.modification_time);

  struct Row {
    std::string path;
    // Being in use only means that the path exists: "/dev/null" is in use, yet it is neither a
    // directory nor a regular file.
    int in_use, directory, regular;
  } rows[] = {
      {file, 1, 0, 1}, {link, 1, 0, 1}, {dir.path(), 1, 1, 0}, {dir.file("missing"), 0, 0, 0}, {"/dev/null", 1, 0, 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.in_use, zarn_filename_in_use(row.path.c_str())) << row.path;
    EXPECT_EQ(row.directory, zarn_filename_is_directory(row.path.c_str())) << row.path;
    EXPECT_EQ(row.regular, zarn_filename_is_regular_file(row.path.c_str())) << row.path;
  }
  EXPECT_EQ(0, zarn_filename_in_use(nullptr));
}

TEST(FileOps, CwdChdirAndUnlink) {
  vtest::TempDir dir;
  vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
    if (zarn_chdir(dir.path().c_str()) != 0) return "chdir";
    char cwd[4096];
    // Success returns the caller's own buffer. The path is compared as text, so this relies on the
    // temporary directory's path containing no links, which getcwd() would resolve.
    if (zarn_getcwd(cwd, sizeof cwd) != cwd || dir.path() != cwd) return "getcwd";
    // Two bytes cannot hold the path and its terminator, so the call must fail and not cut the
    // path short.
    if (zarn_getcwd(cwd, 2) != nullptr) return "getcwd into a small buffer";
    // A failed change leaves the current directory as it was, and the relative names below depend
    // on that.
    if (zarn_chdir("missing") != -1) return "chdir into a missing directory";
    if (!vtest::write_file("gone", "x") || zarn_file_unlink("gone") != 0 || vtest::file_exists("gone"))
      return "unlink";
    if (zarn_file_unlink("gone") != -1) return "unlink of a missing file";
    return "";
  });
  EXPECT_TRUE(child.finished);
  EXPECT_EQ("", child.failure);
}

// The new thread writes these fields while the test thread polls them, so both are atomic.
struct ThreadProbe {
  std::atomic<int> runs{0};
  std::atomic<long> thread_id{0};
};

int probe_thread(void* argument) {
  ThreadProbe* probe = static_cast<ThreadProbe*>(argument);
  probe->thread_id = static_cast<long>(std::hash<std::thread::id>()(std::this_thread::get_id()));
  // Counted after the id is stored, so a reader that sees a non-zero count also finds the id in
  // place.
  probe->runs++;
  return 5;
}

// Linux lists one entry per thread of the process in this directory; "." and ".." are skipped by
// their leading dot. If it cannot be opened the count is 0.
int task_count() {
  int n = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.') n++;
    closedir(tasks);
  }
  return n;
}

TEST(ThreadCreate, RunsTheFunctionOnADetachedThread) {
  // The thread gets a pointer to this local object, so the test must not return while the thread
  // may still use it. The wait below covers that for up to 10 s.
  ThreadProbe probe;
  int tasks_before = task_count();
  ASSERT_EQ(1, zarn_thread_create("test thread", probe_thread, &probe));
  // The thread ends by itself (nobody joins it): wait until it is gone, so
  // that its linkage record has been freed too.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Both conditions are needed: at first the count of tasks may not show the new thread yet, and a
  // finished run does not mean that the thread is gone.
  while ((probe.runs.load() == 0 || task_count() > tasks_before) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(1, probe.runs.load());
  EXPECT_EQ(tasks_before, task_count());
  // A different id shows that the function was not simply called on the test's own thread.
  EXPECT_NE(static_cast<long>(std::hash<std::thread::id>()(std::this_thread::get_id())), probe.thread_id.load());
}

}  // namespace

namespace {

// Opening below a directory never follows a link: a table of names over one
// tree with a link at a directory, a link at a file and a file where a
// directory would be.
TEST(OpenBelow, NeverFollowsALink) {
  vtest::TempDir dir;
  // The links point into this second tree, whose file has other contents, so following one would
  // show up in the text read.
  vtest::TempDir outside;
  ASSERT_TRUE(vtest::write_file(dir.file("sub/file"), "inside"));
  ASSERT_TRUE(vtest::write_file(outside.file("file"), "outside"));
  ASSERT_EQ(0, symlink(outside.path().c_str(), dir.file("linkdir").c_str()));
  ASSERT_EQ(0, symlink(outside.file("file").c_str(), dir.file("sub/linkfile").c_str()));
  // Empty and "." components are accepted, while ".." is refused with EINVAL even where, as in
  // "sub/../sub/file", it would lead back inside. A link gives ELOOP both in the middle of a name
  // and at its end.
  struct row {
    const char* name;
    int error;  // 0: opens
  } rows[] = {
      {"sub/file", 0},         {"sub//./file", 0},     {"linkdir/file", ELOOP},
      {"sub/linkfile", ELOOP}, {"sub/file/x", ENOTDIR}, {"sub/../sub/file", EINVAL},
      {"missing/file", ENOENT},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Cleared so that an error left by an earlier row cannot satisfy the check.
    errno = 0;
    int fd = zarn_open_below(dir.path().c_str(), r.name, O_RDONLY | O_CLOEXEC);
    if (r.error == 0) {
      ASSERT_GE(fd, 0) << strerror(errno);
      char text[16] = {};
      // "inside" has 6 bytes and "outside" has 7, so the length alone tells the two files apart.
      // The zeroed array supplies the terminator.
      EXPECT_EQ(6, read(fd, text, sizeof text - 1));
      EXPECT_STREQ("inside", text);
      close(fd);
    } else {
      EXPECT_EQ(-1, fd);
      EXPECT_EQ(r.error, errno) << strerror(errno);
    }
  }

  // The parent of a name, its missing directories made on the way; never
  // through a link.
  int root = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(root, 0);
  const char* leaf = nullptr;
  // For "new/deeper/image" the two directories are made, the descriptor of "deeper" is returned
  // for the caller to close, and `leaf` is set to the last component.
  int parent = zarn_open_parent_below(root, "new/deeper/image", 0700, &leaf);
  ASSERT_GE(parent, 0);
  EXPECT_STREQ("image", leaf);
  close(parent);
  struct stat st;
  ASSERT_EQ(0, stat(dir.file("new/deeper").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  EXPECT_EQ(-1, zarn_open_parent_below(root, "linkdir/made/x", 0700, &leaf));
  EXPECT_EQ(ELOOP, errno);
  // The refusal must come before anything is created: no "made" may appear behind the link.
  EXPECT_FALSE(vtest::file_exists(outside.file("made")));
  close(root);
}

// A destination of another user is refused; one open to its group or others
// is made private.
TEST(OpenBelow, PrivateDirectory) {
  vtest::TempDir dir;
  ASSERT_EQ(0, mkdir(dir.file("open").c_str(), 0777));
  // The umask reduces the mode given to mkdir(), so chmod() is needed to get the full 0777.
  ASSERT_EQ(0, chmod(dir.file("open").c_str(), 0777));
  int made_private = 0;
  int fd = zarn_open_private_directory(dir.file("open").c_str(), &made_private);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(1, made_private);
  struct stat st;
  ASSERT_EQ(0, stat(dir.file("open").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  // The second call finds the directory private already and must write 0 over the 1 left from the
  // first call.
  fd = zarn_open_private_directory(dir.file("open").c_str(), &made_private);
  EXPECT_EQ(0, made_private);
  close(fd);
  // Giving a directory to another user normally takes root, so the ownership check runs only then.
  if (geteuid() == 0) {
    ASSERT_EQ(0, mkdir(dir.file("theirs").c_str(), 0700));
    ASSERT_EQ(0, chown(dir.file("theirs").c_str(), 12345, 12345));
    EXPECT_EQ(-1, zarn_open_private_directory(dir.file("theirs").c_str(), &made_private));
    EXPECT_EQ(EPERM, errno);
  }
  EXPECT_EQ(-1, zarn_open_private_directory(dir.file("missing").c_str(), &made_private));
}

}  // namespace
