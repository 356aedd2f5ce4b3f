// The destination directory and temporary file, worked relative to their
// descriptors.
#include "update/destination_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/file_ops.h"

namespace {

const int directory_mode = 0700;

void close_descriptor(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace

zarn_update_destination::~zarn_update_destination() {
  close_descriptor(&cached_parent_fd_);
  close_descriptor(&dir_fd_);
  close_descriptor(&tmp_dir_fd_);
}

int zarn_update_destination::open(const char* directory, int* made_private) {
  close_descriptor(&cached_parent_fd_);
  close_descriptor(&dir_fd_);
  if (made_private) *made_private = 0;
  if (!directory) {
    errno = EINVAL;
    return 0;
  }
  std::string path = directory;
  if (!path.empty() && !zarn_recursive_mkdir((path + "/").c_str(), directory_mode, nullptr))
    return 0;
  dir_fd_ = zarn_open_private_directory(path.c_str(), made_private);
  return dir_fd_ >= 0;
}

int zarn_update_destination::open_temporary(const char* path) {
  close_descriptor(&tmp_dir_fd_);
  tmp_leaf_.clear();
  if (!path || !path[0]) {
    errno = EINVAL;
    return 0;
  }
  std::string full = path;
  std::string::size_type slash = full.rfind('/');
  std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : full.substr(0, slash);
  tmp_leaf_ = slash == std::string::npos ? full : full.substr(slash + 1);
  if (tmp_leaf_.empty() || tmp_leaf_ == "." || tmp_leaf_ == "..") {
    errno = EINVAL;
    return 0;
  }
  if (!zarn_recursive_mkdir(path, directory_mode, nullptr)) return 0;
  tmp_dir_fd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return tmp_dir_fd_ >= 0;
}

int zarn_update_destination::create_temporary() {
  if (tmp_dir_fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  tmp_device_ = tmp_inode_ = 0;
  if (unlinkat(tmp_dir_fd_, tmp_leaf_.c_str(), 0) != 0 && errno != ENOENT) return -1;
  int fd = openat(tmp_dir_fd_, tmp_leaf_.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0) {
    tmp_device_ = static_cast<uint64_t>(st.st_dev);
    tmp_inode_ = static_cast<uint64_t>(st.st_ino);
  }
  return fd;
}

int64_t zarn_update_destination::temporary_size() {
  struct stat st;
  if (tmp_dir_fd_ < 0 || fstatat(tmp_dir_fd_, tmp_leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_dev) != tmp_device_ ||
      static_cast<uint64_t>(st.st_ino) != tmp_inode_)
    return -1;
  return static_cast<int64_t>(st.st_size);
}

void zarn_update_destination::remove_temporary() {
  if (tmp_dir_fd_ >= 0) unlinkat(tmp_dir_fd_, tmp_leaf_.c_str(), 0);
}

int zarn_update_destination::parent_of(const char* name, int create, const char** leaf) {
  const char* slash = name ? strrchr(name, '/') : nullptr;
  std::string directory = slash ? std::string(name, slash - name) : std::string();
  if (name && cached_parent_fd_ >= 0 && directory == cached_directory_) {
    *leaf = slash ? slash + 1 : name;
    if (strcmp(*leaf, "..") == 0) {
      errno = EINVAL;
      return -1;
    }
    return cached_parent_fd_;
  }
  int fd = zarn_open_parent_below(dir_fd_, name, create ? directory_mode : 0, leaf);
  if (fd < 0) return -1;
  close_descriptor(&cached_parent_fd_);
  cached_parent_fd_ = fd;
  cached_directory_ = directory;
  return fd;
}

int zarn_update_destination::prepare(const char* name, int* exists) {
  const char* leaf = nullptr;
  int parent = parent_of(name, 1, &leaf);
  if (parent < 0) return 0;
  struct stat st;
  int found = fstatat(parent, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists) *exists = found;
  if (found && S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return 0;
  }
  return 1;
}

int zarn_update_destination::open_file(const char* name) {
  const char* leaf = nullptr;
  int parent = parent_of(name, 0, &leaf);
  if (parent < 0) return -1;
  return openat(parent, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

int zarn_update_destination::place(const char* name) {
  if (temporary_size() < 0) {
    errno = ESTALE;
    return 0;
  }
  if (!prepare(name)) return 0;
  const char* leaf = nullptr;
  int parent = parent_of(name, 1, &leaf);
  // A link planted after prepare's look is replaced by the rename, not
  // followed.
  return parent >= 0 && renameat(tmp_dir_fd_, tmp_leaf_.c_str(), parent, leaf) == 0;
}
