// Program image launch: exec, fork and exec, plausibility test, URL opener.
#include "os/image_launch.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client/debug_log.h"
#include "core/buffer.h"

namespace {

const int kModuleImage = 1;

// memfd_create's flag for an executable memory file (Linux 6.3), absent
// from older headers.
#ifdef MFD_EXEC
const unsigned memory_file_exec = MFD_EXEC;
#else
const unsigned memory_file_exec = 0x0010U;
#endif

// Images below this size cannot be real programs.
const long kSmallestPlausibleImage = 100;

// Reports prefix formatted with a return code and an errno, followed by
// " Filename: " and the path.
void report_call_failure(const char* prefix, int result, int error, const char* path) {
  char text[200];
  snprintf(text, sizeof text, "%s  Return code %d, error code %d.", prefix, result, error);
  Buffer message;
  message.append(text);
  message.append(" Filename: ");
  message.append(path);
  library_code_notify(message, ZARN_NOTIFY_FAILED, kModuleImage);
}

void report_with_path(const char* before, const char* path, const char* after, int flags) {
  Buffer message;
  message.append(before);
  message.append(path);
  message.append(after);
  library_code_notify(message, flags, kModuleImage);
}

// chmod(path, 0700); a null path fails like the system call would (EFAULT)
// rather than passing null to it.
int make_owner_executable(const char* path) {
  if (!path) {
    errno = EFAULT;
    return -1;
  }
  return chmod(path, 0700);
}

// execv's view of an argument vector. A null vector runs the image with its
// path as the only argument rather than handing null to execv.
char* const* exec_vector(const char* const argv[], const char* const* fallback) {
  return const_cast<char* const*>(argv ? argv : fallback);
}

// A URL the browser may be handed: http or https, nothing else.
bool is_web_url(const char* url) {
  return url && (strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0);
}

}  // namespace

void zarn_boot_exec(const char* path, const char* const argv[]) {
  int result = make_owner_executable(path);
  if (result != 0) {
    report_call_failure("Error in zarn_boot_exec(), chmod failed.", result, errno, path);
    return;
  }
  report_with_path("zarn_boot_exec() - trying to boot image '", path, "'", ZARN_NOTIFY_TRACE);
  fflush(nullptr);
  const char* const path_only[] = {path, nullptr};
  result = execv(path, exec_vector(argv, path_only));
  report_call_failure("Error in zarn_boot_exec(), exec failed.", result, errno, path);
  fflush(nullptr);
}

void zarn_boot_exec_descriptor(int fd, const char* path, const char* const argv[]) {
  int result = fchmod(fd, 0700);
  if (result != 0) {
    report_call_failure("Error in zarn_boot_exec_descriptor(), chmod failed.", result, errno, path);
    return;
  }
  report_with_path("zarn_boot_exec_descriptor() - trying to boot image '", path, "'",
                   ZARN_NOTIFY_TRACE);
  fflush(nullptr);
  const char* const path_only[] = {path, nullptr};
  result = fexecve(fd, exec_vector(argv, path_only), environ);
  report_call_failure("Error in zarn_boot_exec_descriptor(), exec failed.", result, errno, path);
  fflush(nullptr);
}

int zarn_sealed_copy(int fd, const char* name, long long max_bytes) {
  struct stat info;
  if (fstat(fd, &info) != 0) return -1;
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  if (info.st_size > max_bytes) {
    errno = EFBIG;
    return -1;
  }
#ifndef MFD_ALLOW_SEALING
  (void)name;
  errno = ENOSYS;
  return -1;
#else
  const char* leaf = name ? strrchr(name, '/') : nullptr;
  leaf = leaf ? leaf + 1 : (name ? name : "image");
  char memory_name[200];
  snprintf(memory_name, sizeof memory_name, "%s", leaf);
  // Executable on purpose (MFD_EXEC): where the system makes memory files
  // unexecutable by default, an older kernel refuses the flag (EINVAL) and
  // the copy is made without it.
  int copy = memfd_create(memory_name, MFD_ALLOW_SEALING | MFD_CLOEXEC | memory_file_exec);
  if (copy < 0 && errno == EINVAL) copy = memfd_create(memory_name, MFD_ALLOW_SEALING | MFD_CLOEXEC);
  if (copy < 0) return -1;
  // The copy ends where the file ends when read, not where fstat said: a
  // file growing meanwhile is cut at max_bytes.
  char block[65536];
  long long at = 0;
  int ok = 1;
  for (;;) {
    ssize_t n = pread(fd, block, sizeof block, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = 0;
    if (n <= 0) break;
    if (at + n > max_bytes) {
      errno = EFBIG;
      ok = 0;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = write(copy, block + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = 0;
      else done += w;
    }
    if (!ok) break;
    at += n;
  }
  if (ok && fcntl(copy, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
    ok = 0;
  if (!ok) {
    int error = errno;
    close(copy);
    errno = error;
    return -1;
  }
  return copy;
#endif
}

int zarn_fork_exec(const char* path, const char* const argv[]) {
  int result = make_owner_executable(path);
  if (result != 0) {
    report_call_failure("Error in zarn_fork_exec(), chmod failed.", result, errno, path);
    return 0;
  }
  report_with_path("zarn_fork_exec() - trying to run image '", path, "'", ZARN_NOTIFY_TRACE);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    report_call_failure("Error in zarn_fork_exec(), fork failed.", static_cast<int>(pid), errno, path);
    fflush(nullptr);
    return 0;
  }
  if (pid > 0) return 1;
  // The child: its own session, then the image.
  setsid();
  const char* const path_only[] = {path, nullptr};
  result = execv(path, exec_vector(argv, path_only));
  report_call_failure("Error in zarn_fork_exec(), exec failed.", result, errno, path);
  fflush(nullptr);
  // _exit: the parent's exit handlers and static destructors are not ours
  // to run a second time.
  _exit(1);
}

int zarn_is_boot_file_bad(const char* path) {
  FILE* file = path ? fopen(path, "rb") : nullptr;
  if (!file) {
    report_with_path("zarn_is_boot_file_bad() - cannot open image file '", path, "'.", ZARN_NOTIFY_TRACE);
    return 1;
  }
  long size = -1;
  if (fseek(file, 0, SEEK_END) == 0) size = ftell(file);
  fclose(file);
  if (size >= kSmallestPlausibleImage) return 0;
  report_with_path("zarn_is_boot_file_bad() - image '", path, "' is too small to be valid.", ZARN_NOTIFY_FAILED);
  return 1;
}

const char* zarn_url_opener_program() {
#ifdef __APPLE__
  return "open";
#else
  return "xdg-open";
#endif
}

int zarn_http_fork(const char* url) {
  if (!is_web_url(url)) {
    report_with_path("Error in zarn_http_fork(), refusing to open '", url, "', not an http or https URL.",
                     ZARN_NOTIFY_MISUSE);
    return 0;
  }
  const char* opener = zarn_url_opener_program();
  const char* argv[] = {opener, url, nullptr};
  // A close-on-exec pipe carries the child's errno back when the opener
  // cannot be started at all; a successful exec closes it unwritten.
  int exec_error_pipe[2];
  if (pipe2(exec_error_pipe, O_CLOEXEC) != 0) exec_error_pipe[0] = exec_error_pipe[1] = -1;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execvp(opener, exec_vector(argv, argv));
    int child_error = errno;
    if (exec_error_pipe[1] >= 0) (void)!write(exec_error_pipe[1], &child_error, sizeof child_error);
    _exit(127);
  }
  int error = errno;
  if (exec_error_pipe[1] >= 0) close(exec_error_pipe[1]);
  if (pid > 0) {
    int exec_error = 0;
    if (exec_error_pipe[0] >= 0) {
      ssize_t got;
      do {
        got = read(exec_error_pipe[0], &exec_error, sizeof exec_error);
      } while (got < 0 && errno == EINTR);
      if (got != static_cast<ssize_t>(sizeof exec_error)) exec_error = 0;
    }
    int status = 0;
    pid_t waited;
    do {
      waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    error = errno;
    if (exec_error_pipe[0] >= 0) close(exec_error_pipe[0]);
    if (exec_error != 0) {
      error = exec_error;
    } else if (waited == pid) {
      return WIFSIGNALED(status) ? 0 : 1;
    } else if (error == ECHILD) {
      return 1;
    }
  } else if (exec_error_pipe[0] >= 0) {
    close(exec_error_pipe[0]);
  }
  char text[80];
  snprintf(text, sizeof text, "zarn_http_fork() failed with errno %d.", error);
  library_code_notify(text, ZARN_NOTIFY_FAILED, kModuleImage);
  return 0;
}
