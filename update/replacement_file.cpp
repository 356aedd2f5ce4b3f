// Whole-or-nothing file replacement through a temporary file and rename.
#include "update/replacement_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {
// Forces the directory entry of a finished rename to disk.
void sync_directory_of(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}
}  // namespace

FILE* zarn_replacement_file::open(const char* target, link_rule links) {
  abandon();
  if (!target || !*target) return nullptr;
  target_ = target;
  // A followed symbolic link keeps pointing at the file it names, which is
  // the file that gets replaced.
  struct stat link_info;
  if (links == link_followed && ::lstat(target, &link_info) == 0 && S_ISLNK(link_info.st_mode)) {
    char* resolved = ::realpath(target, nullptr);
    if (!resolved) return nullptr;
    target_ = resolved;
    std::free(resolved);
  }
  temporary_ = target_ + ".tmp";
  // A temporary file left by an earlier crash (or anything else under that
  // name) is removed first, so that the new one is our own fresh file.
  if (::unlink(temporary_.c_str()) != 0 && errno != ENOENT) return nullptr;
  int fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  // The new file keeps the permissions the old one had (a replaced link
  // gives none: the file it names is not looked at).
  struct stat old_info;
  if (::lstat(target_.c_str(), &old_info) == 0 && S_ISREG(old_info.st_mode))
    ::fchmod(fd, old_info.st_mode & 07777);
  stream_ = ::fdopen(fd, "wb");
  if (!stream_) {
    ::close(fd);
    ::unlink(temporary_.c_str());
  }
  return stream_;
}

int zarn_replacement_file::commit() {
  if (!stream_) return 0;
  FILE* stream = stream_;
  stream_ = nullptr;
  bool ok = std::fflush(stream) == 0 && !std::ferror(stream);
  ok = ::fsync(fileno(stream)) == 0 && ok;
  ok = std::fclose(stream) == 0 && ok;
  if (ok) ok = ::rename(temporary_.c_str(), target_.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary_.c_str());
    return 0;
  }
  sync_directory_of(target_);
  return 1;
}

void zarn_replacement_file::abandon() {
  if (!stream_) return;
  std::fclose(stream_);
  stream_ = nullptr;
  ::unlink(temporary_.c_str());
}

int zarn_open_regular_file(const char* path) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::fcntl(fd, F_SETFL, 0) != 0) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

int zarn_read_regular_file(const char* path, int64_t limit, std::string* text) {
  text->clear();
  int fd = zarn_open_regular_file(path);
  if (fd < 0) return 0;
  char block[65536];
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || static_cast<int64_t>(text->size()) + n > limit) {
      int error = n < 0 ? errno : EFBIG;
      ::close(fd);
      if (n == 0) return 1;
      errno = error;
      return 0;
    }
    text->append(block, static_cast<size_t>(n));
  }
}

int zarn_replace_file_with(const char* path, const std::string& text) {
  zarn_replacement_file file;
  FILE* f = file.open(path, zarn_replacement_file::link_replaced);
  if (!f) return 0;
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), f) != text.size()) return 0;
  return file.commit();
}
