// File, directory, lock and thread wrappers.
#include "os/file_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "client/debug_log.h"
#include "core/buffer.h"

namespace {

// Thin layers over POSIX calls for the working directory, directory creation, file locks, file
// queries, opening names below a given directory, and detached threads. The code keeps no state of
// its own between calls; results live in the file system, in errno and in the descriptors
// returned, which the caller must close. The writable-directory check builds on the recursive
// mkdir, and zarn_open_below() on zarn_open_parent_below(), which walks a path one component at a
// time so that symbolic links are not followed. Where a descriptor must be closed on a failure
// path of these opens, errno is saved first and restored afterwards.
const int kModuleFiles = 1;
const int kModuleThreads = 7;

// Name of the file that proves a directory writable.
const char kProbeFileName[] = "xx-rw-test.qqq";

// Backslashes count as well, so zarn_recursive_mkdir() turns "a\b\" into "a" and "a/b". The walk
// in zarn_open_parent_below() splits at "/" only.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// What a created thread needs; freed by the thread once the function returns.
struct thread_linkage {
  zarn_thread_function function;
  void* argument;
};

// Frees the record but not the argument, which stays the business of the thread function and
// whoever passed it.
void* thread_linkage_main(void* record) {
  thread_linkage* linkage = static_cast<thread_linkage*>(record);
  linkage->function(linkage->argument);
  delete linkage;
  return nullptr;
}

}  // namespace

// A path that does not fit in size bytes, terminator included, gives null with errno ERANGE;
// nothing is truncated.
char* zarn_getcwd(char* dest, int size) {
  if (!dest || size <= 0) return nullptr;
  return getcwd(dest, static_cast<size_t>(size));
}

// The working directory belongs to the whole process, so a change affects relative paths used by
// other threads too.
int zarn_chdir(const char* path) {
  if (!path) {
    errno = EFAULT;
    return -1;
  }
  return chdir(path);
}

int zarn_file_unlink(const char* path) {
  if (!path) {
    errno = EFAULT;
    return -1;
  }
  return unlink(path);
}

// Creates a directory each time a separator ends a component, so the text after the last separator
// is not created: "a/b/c" makes "a" and "a/b", while "a/b/c/" makes "c" as well. An empty path
// succeeds without doing anything. On failure errors receives the prefix that could not be made,
// and directories created before it remain.
int zarn_recursive_mkdir(const char* path, int mode, Buffer* errors) {
  if (!path) {
    library_code_notify("Error in zarn_recursive_mkdir(), NULL path.", ZARN_NOTIFY_MISUSE, kModuleFiles);
    return 0;
  }
  Buffer built;      // the directories created or found so far, "/"-separated
  Buffer component;  // the component being collected
  const char* p = path;
  if (is_separator(*p)) {
    built.append("/");
    p++;
  }
  for (;; p++) {
    char c = *p;
    if (c == '\0') return 1;  // the last component names a file
    if (!is_separator(c)) {
      component.append_char(c);
      continue;
    }
    if (component.length() == 0) continue;  // doubled separator
    built.append(component);
    component.clear();
    // An existing name is accepted without checking its kind. If it is a regular file, the mkdir
    // of the next component below it fails instead.
    if (mkdir(built, static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      if (errors) errors->append(built);
      return 0;
    }
    built.append("/");
  }
}

int zarn_create_and_check_writeable_directory(const char* path, int mode, Buffer* errors) {
  if (!path) {
    library_code_notify("Error in zarn_create_and_check_writeable_directory(), NULL path.",
                        ZARN_NOTIFY_MISUSE, kModuleFiles);
    return 0;
  }
  Buffer probe;
  if (*path) {
    probe.append(path);
    // The added separator makes zarn_recursive_mkdir() treat the last component as a directory to
    // create. An empty path skips this and probes the current directory.
    probe.append("/");
    if (!zarn_recursive_mkdir(probe, 0700, errors)) return 0;
  }
  probe.append(kProbeFileName);
  // The directory may be shared (the "/tmp/" fallback): remove a leftover
  // probe first and create it exclusively, so that a planted symbolic link
  // is never followed into someone else's file.
  unlink(probe);
  int fd = open(probe, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Also taken when a leftover probe could not be removed, because the exclusive create then finds
  // the name in use.
  if (fd < 0) {
    if (errors) errors->append(probe);
    return 0;
  }
  close(fd);
  unlink(probe);
  return 1;
}

// The returned descriptor is the lock: keep it open and end with zarn_release_file_lock(). It does
// not wait if another process holds the lock. These locks belong to the process, so a second
// attempt within the same process succeeds, and closing any other descriptor of the same file
// drops the lock.
int zarn_try_get_file_lock(const char* path) {
  if (!path) return -1;
  int fd = open(path, O_RDWR | O_CREAT, 0600);
  if (fd < 0) return -1;
  // Length 0 locks from the current offset, here the start of the file, to its end however far it
  // grows, so an empty file can be locked too.
  if (lockf(fd, F_TLOCK, 0) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int zarn_release_file_lock(int fd) {
  if (fd < 0) return 0;
  // Unlocking also starts at the current offset, so the explicit unlock covers everything only if
  // the offset was not moved. The close that follows releases the rest in any case.
  int unlocked = lockf(fd, F_ULOCK, 0) == 0;
  close(fd);
  return unlocked ? 1 : 0;
}

// stat() follows symbolic links, so a link whose target is gone counts as not in use. So does a
// path that cannot be examined, for instance for lack of search permission.
int zarn_filename_in_use(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0 ? 1 : 0;
}

int zarn_filename_is_directory(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int zarn_filename_is_regular_file(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int zarn_filename_get_file_info(const char* path, zarn_file_stat_info* info) {
  if (!info) {
    library_code_notify("Error in zarn_filename_get_file_info(), NULL dest.", ZARN_NOTIFY_MISUSE,
                        kModuleFiles);
    return 0;
  }
  struct stat st;
  // On failure info keeps its previous contents, so callers must check the result before using it.
  if (!path || stat(path, &st) != 0) return 0;
  info->size = static_cast<int64_t>(st.st_size);
  info->modification_time = static_cast<int64_t>(st.st_mtime);
  info->is_regular_file = S_ISREG(st.st_mode) ? 1 : 0;
  info->is_directory = S_ISDIR(st.st_mode) ? 1 : 0;
  return 1;
}

namespace {

// errno after a failed open of component below dir_fd: ELOOP when a
// symbolic link is there, else the open's own.
int link_aware_error(int dir_fd, const char* component, int error) {
  // Opening a link with both O_NOFOLLOW and O_DIRECTORY can fail with ENOTDIR, which hides the
  // cause; looking at the entry itself restores it. The original error comes in as a parameter
  // because fstatat() may overwrite errno.
  struct stat st;
  if (fstatat(dir_fd, component, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return error;
}

}  // namespace

// Returns a descriptor of the directory that holds the last component and points leaf at that
// component inside name, so leaf lives only as long as name. For "a/./b//c.txt" it opens "a", then
// "b" below it, and leaves "c.txt". Empty components are skipped, so a leading "/" still starts at
// dir_fd, and "a/" gives an empty leaf. A non-zero create_mode creates missing directories.
int zarn_open_parent_below(int dir_fd, const char* name, int create_mode, const char** leaf) {
  if (!name || !leaf) {
    errno = EINVAL;
    return -1;
  }
  // Works on a duplicate so that the loop can close each directory it leaves while the caller's
  // dir_fd stays open.
  int at = dup(dir_fd);
  if (at < 0) return -1;
  const char* p = name;
  for (;;) {
    const char* end = strchr(p, '/');
    std::string component = end ? std::string(p, end - p) : std::string(p);
    // Refused at any position, the last included, because it would climb out of the starting
    // directory. Names that merely contain two dots, such as "a..b", pass.
    if (component == "..") {
      close(at);
      errno = EINVAL;
      return -1;
    }
    if (!end) {
      *leaf = p;
      return at;
    }
    if (!component.empty() && component != ".") {
      const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
      int next = openat(at, component.c_str(), flags);
      if (next < 0 && errno == ENOENT && create_mode) {
        // EEXIST means that someone else created the name in between. It is opened with the same
        // flags either way, so a link that appeared there is still refused.
        if (mkdirat(at, component.c_str(), create_mode) == 0 || errno == EEXIST)
          next = openat(at, component.c_str(), flags);
      }
      if (next < 0) {
        int error = link_aware_error(at, component.c_str(), errno);
        close(at);
        errno = error;
        return -1;
      }
      close(at);
      at = next;
    }
    p = end + 1;
  }
}

// flags must not include O_CREAT, since no mode is passed to openat(). A symbolic link is followed
// in directory itself but not in any component of name.
int zarn_open_below(const char* directory, const char* name, int flags) {
  int dir_fd = open(directory && directory[0] ? directory : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return -1;
  const char* leaf = nullptr;
  int parent = zarn_open_parent_below(dir_fd, name, 0, &leaf);
  // Saved before the close, which may change errno; it matters only when the walk failed.
  int error = errno;
  close(dir_fd);
  if (parent < 0) {
    errno = error;
    return -1;
  }
  // An empty leaf, from a name ending in "/" or an empty name, opens the parent directory itself.
  int fd = openat(parent, leaf[0] ? leaf : ".", flags | O_NOFOLLOW);
  if (fd < 0) error = link_aware_error(parent, leaf, errno);
  close(parent);
  if (fd < 0) errno = error;
  return fd;
}

// Owner and mode are checked and changed through the open descriptor, not the path, so they apply
// to the very directory returned even if the path is renamed meanwhile.
int zarn_open_private_directory(const char* path, int* made_private) {
  if (made_private) *made_private = 0;
  int fd = open(path && path[0] ? path : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  if (st.st_uid != geteuid()) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  // Mode 0775 has group write set, so it becomes 0700 and made_private is 1; 0755 is left alone,
  // because others may read but not write.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    if (fchmod(fd, 0700) != 0) {
      int error = errno;
      close(fd);
      errno = error;
      return -1;
    }
    if (made_private) *made_private = 1;
  }
  return fd;
}

int zarn_thread_create(const char* name, zarn_thread_function function, void* argument) {
  (void)name;
  // Allocated on the heap because the new thread may read it after this call has returned. The
  // thread frees it; if no thread starts, the failure branch below does.
  thread_linkage* linkage = new thread_linkage{function, argument};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // A detached thread cannot be joined and no handle is returned, so code that must know when it
  // ends needs a signal through the argument.
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int result = pthread_create(&thread, &attributes, thread_linkage_main, linkage);
  pthread_attr_destroy(&attributes);
  if (result != 0) {
    delete linkage;
    library_code_notify("Error in zarn_thread_create(), thread create failed?", ZARN_NOTIFY_RESOURCE,
                        kModuleThreads);
    return 0;
  }
  return 1;
}
