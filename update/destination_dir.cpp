// The destination directory and temporary file, worked relative to their
// descriptors.
#include "update/destination_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "os/file_ops.h"

namespace {

// New contents are written into numbered slots, files beside one temporary path, then moved by
// rename onto names below the destination directory. open and open_temporary come first, as the
// other members work from the descriptors they leave; a slot then goes from create_temporary or
// open_temporary_for_writing, through the caller's writing, to place or keep_temporary. A slot
// records its file's device and inode, and those two refuse with ESTALE once its name leads
// elsewhere. On Linux, place can exchange the two names, which leaves the replaced version in the
// slot to be written over next. The free functions at the end word failures for the user.
const int directory_mode = 0700;

// Leaves -1 behind, so closing the same member again, as the destructor may after a failed open,
// does nothing.
void close_descriptor(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Renames from to to in directory fd unless something stands at to
// (EEXIST). Where the file system has no such rename, a look first (the
// updater lock keeps others out of the directory).
int rename_without_replacing(int fd, const char* from, const char* to) {
#ifdef __linux__
  // The kernel looks and renames in one step here, so nothing can appear at to in between.
  if (renameat2(fd, from, fd, to, RENAME_NOREPLACE) == 0) return 1;
  // EINVAL (a file system without the flag) and ENOSYS (a kernel without the call) lead to the
  // fallback; any other error, EEXIST included, is the answer, with errno left for the caller.
  if (errno != EINVAL && errno != ENOSYS) return 0;
#endif
  struct stat st;
  // The look does not follow links, so even a dangling link counts as something standing at to.
  if (fstatat(fd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return 0;
  }
  return renameat(fd, from, fd, to) == 0;
}

}  // namespace

zarn_update_destination::~zarn_update_destination() {
  close_descriptor(&cached_parent_fd_);
  close_descriptor(&dir_fd_);
  close_descriptor(&tmp_dir_fd_);
}

int zarn_update_destination::open(const char* directory, int* made_private) {
  // The cached parent goes too: parent_of matches it by relative name alone, and would otherwise
  // put files below the directory opened before.
  close_descriptor(&cached_parent_fd_);
  close_descriptor(&dir_fd_);
  if (made_private) *made_private = 0;
  if (!directory) {
    errno = EINVAL;
    return 0;
  }
  std::string path = directory;
  // The added slash has the last component made as well; open_temporary passes its path without
  // one, since its last component is to be a file.
  if (!path.empty() && !zarn_recursive_mkdir((path + "/").c_str(), directory_mode, nullptr))
    return 0;
  dir_fd_ = zarn_open_private_directory(path.c_str(), made_private);
  return dir_fd_ >= 0;
}

int zarn_update_destination::open_temporary(const char* path) {
  close_descriptor(&tmp_dir_fd_);
  tmp_leaf_.clear();
  // Slots take their names from tmp_leaf_, so those of an earlier path are dropped; their files
  // are not removed here.
  slots_.clear();
  if (!path || !path[0]) {
    errno = EINVAL;
    return 0;
  }
  std::string full = path;
  std::string::size_type slash = full.rfind('/');
  // "/a/x.tmp" splits into "/a" and "x.tmp", "/x.tmp" into "/" and "x.tmp", and a bare "x.tmp"
  // lies in ".".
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

// Adds slots up to the one asked for: with the leaf "x.tmp", asking for slot 2 first makes
// "x.tmp", "x.tmp.1" and "x.tmp.2". Only the records are made, no files; a negative slot gives
// null.
zarn_update_destination::slot_file* zarn_update_destination::slot_at(int slot) {
  if (slot < 0) return nullptr;
  while (static_cast<int>(slots_.size()) <= slot) {
    slot_file file;
    file.leaf = tmp_leaf_;
    if (!slots_.empty()) file.leaf += "." + std::to_string(slots_.size());
    slots_.push_back(file);
  }
  return &slots_[slot];
}

zarn_update_destination::slot_file* zarn_update_destination::fresh_slot(int slot) {
  slot_file* file = slot_at(slot);
  if (tmp_dir_fd_ < 0 || !file) {
    errno = EBADF;
    return nullptr;
  }
  // Forgotten before the name is touched, so that a create or adopt that then fails does not leave
  // the slot claiming its former file.
  file->forget();
  return file;
}

int zarn_update_destination::create_temporary(int slot) {
  slot_file* file = fresh_slot(slot);
  if (!file) return -1;
  // A leftover is unlinked, not truncated: a link there is not followed, and a program that has
  // the old file open keeps its bytes. O_EXCL below then ensures the file is a new one.
  if (unlinkat(tmp_dir_fd_, file->leaf.c_str(), 0) != 0 && errno != ENOENT) return -1;
  int fd = openat(tmp_dir_fd_, file->leaf.c_str(),
                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  struct stat st;
  // The identity comes from the descriptor, not the name, so it is that of the very file created;
  // temporary_size later holds the name against it.
  if (fd >= 0 && fstat(fd, &st) == 0) {
    file->device = static_cast<uint64_t>(st.st_dev);
    file->inode = static_cast<uint64_t>(st.st_ino);
  }
  return fd;
}

// Writes over the replaced version that place left in the slot where that can be done, and
// otherwise creates the file. A reused file comes back with its old bytes and length, as nothing
// here truncates it; a created one is empty.
int zarn_update_destination::open_temporary_for_writing(int slot) {
  slot_file* file = slot_at(slot);
#ifdef __linux__
  // An exchange works only within one file system, so syncing the temporary directory's covers the
  // destination's names too, for the exchanges of all slots at once. When the sync fails only this
  // slot gives up its file, and the flag stays set for the next.
  if (tmp_dir_fd_ >= 0 && file && file->reusable && exchanges_unsynced_) {
    // The replaced version is written over only once the exchange that
    // took it out of its name is on disk: otherwise a power cut could
    // leave the name on that very file, its first bytes another file's.
    if (syncfs(tmp_dir_fd_) == 0)
      exchanges_unsynced_ = 0;
    else
      file->reusable = 0;
  }
  if (tmp_dir_fd_ >= 0 && file && file->reusable) {
    // A program still running the replaced version, or with it open or
    // mapped, must keep its bytes: the open fails (ETXTBSY) or the lease
    // is refused, and the slot is created afresh instead.
    int fd = openat(tmp_dir_fd_, file->leaf.c_str(),
                    O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    // The file must be the one recorded at the exchange and have no second name, through which its
    // bytes would change as well. The write lease is granted only while no one else has the file
    // open.
    int ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
             static_cast<uint64_t>(st.st_dev) == file->device &&
             static_cast<uint64_t>(st.st_ino) == file->inode &&
             fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
    // The lease serves only as a test and is given back at once; kept, it would have the kernel
    // signal this process when another opens the file.
    if (ok) fcntl(fd, F_SETLEASE, F_UNLCK);
    // The replaced version may have been a program: the new bytes start
    // with no execute, set-user-ID or set-group-ID bit, as a fresh file
    // does (only a list's executable mark gives them back).
    if (ok && (st.st_mode & 07111) != 0 && fchmod(fd, st.st_mode & 0666) != 0) ok = 0;
    // Clears O_NONBLOCK, which was wanted only so that the open could not wait.
    if (ok && fcntl(fd, F_SETFL, 0) == 0) return fd;
    if (fd >= 0) close(fd);
  }
#endif
  // Also the way out of every failed check above: the name is unlinked and made anew, while users
  // of the old file keep it.
  return create_temporary(slot);
}

// Gives -1 unless the slot's name still leads to the recorded regular file, so place and
// keep_temporary use it as their check; an empty file gives 0 and passes.
int64_t zarn_update_destination::temporary_size(int slot) {
  slot_file* file = slot_at(slot);
  struct stat st;
  if (tmp_dir_fd_ < 0 || !file || file->inode == 0 ||
      fstatat(tmp_dir_fd_, file->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_dev) != file->device ||
      static_cast<uint64_t>(st.st_ino) != file->inode)
    return -1;
  return static_cast<int64_t>(st.st_size);
}

void zarn_update_destination::remove_temporary(int slot) {
  slot_file* file = slot_at(slot);
  if (tmp_dir_fd_ < 0 || !file) return;
  unlinkat(tmp_dir_fd_, file->leaf.c_str(), 0);
  file->forget();
}

void zarn_update_destination::remove_temporaries() {
  for (size_t i = 0; i < slots_.size(); i++) remove_temporary(static_cast<int>(i));
}

// Removes numbered files that no slot holds, such as an earlier run's. With last 3 and only slot 1
// in use, ".2" and ".3" go; slot 0, whose name has no number, is never touched.
void zarn_update_destination::remove_stray_slots(int last) {
  for (int slot = 1; tmp_dir_fd_ >= 0 && slot <= last; slot++) {
    if (slot < static_cast<int>(slots_.size()) && slots_[slot].inode != 0) continue;
    // The name is built here and not through slot_at, which would add a record for each number
    // tried.
    std::string leaf = tmp_leaf_ + "." + std::to_string(slot);
    unlinkat(tmp_dir_fd_, leaf.c_str(), 0);
  }
}

std::string zarn_update_destination::slot_name(int slot) {
  slot_file* file = slot_at(slot);
  return file ? file->leaf : std::string();
}

// Moves the slot's file to another name in the temporary directory, failing with EEXIST if that is
// taken. The slot then forgets it, so remove_temporaries leaves it alone; after a failure the slot
// still holds it.
int zarn_update_destination::keep_temporary(int slot, const char* leaf) {
  if (temporary_size(slot) < 0) {
    errno = ESTALE;
    return 0;
  }
  slot_file* file = slot_at(slot);
  if (!rename_without_replacing(tmp_dir_fd_, file->leaf.c_str(), leaf)) return 0;
  file->forget();
  return 1;
}

// The reverse of keep_temporary: the kept file takes the slot's name, replacing whatever stood
// there, and is opened for reading and writing with its bytes intact.
int zarn_update_destination::adopt_temporary(int slot, const char* leaf) {
  slot_file* file = fresh_slot(slot);
  if (!file) return -1;
  if (renameat(tmp_dir_fd_, leaf, tmp_dir_fd_, file->leaf.c_str()) != 0) return -1;
  int fd = openat(tmp_dir_fd_, file->leaf.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  // Checked on the open descriptor, so the file judged is the file returned. A refused one stays
  // at the slot's name with no identity recorded, and the next create_temporary unlinks it.
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
                  st.st_uid != geteuid() || fcntl(fd, F_SETFL, 0) != 0)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  if (fd >= 0) {
    file->device = static_cast<uint64_t>(st.st_dev);
    file->inode = static_cast<uint64_t>(st.st_ino);
  }
  return fd;
}

int zarn_update_destination::rename_kept(const char* from, const char* to) {
  if (tmp_dir_fd_ < 0) {
    errno = EBADF;
    return 0;
  }
  return rename_without_replacing(tmp_dir_fd_, from, to);
}

void zarn_update_destination::remove_kept(const char* leaf) {
  if (tmp_dir_fd_ >= 0) unlinkat(tmp_dir_fd_, leaf, 0);
}

void zarn_update_destination::remove_kept_except(const std::string& prefix,
                                                 const std::vector<std::string>& keep) {
  if (tmp_dir_fd_ < 0) return;
  // closedir will close the descriptor it reads from, so the listing gets one of its own and
  // tmp_dir_fd_ stays open.
  int fd = openat(tmp_dir_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!dir) {
    if (fd >= 0) close(fd);
    return;
  }
  // Names are gathered first and unlinked after closedir, so the directory does not change while
  // it is read.
  std::vector<std::string> found;
  while (dirent* e = readdir(dir)) {
    // Only the prefix followed by digits alone matches: for "p-", "p-12" does, "p-" and "p-1a" do
    // not.
    const char* rest = e->d_name + prefix.size();
    if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0 && rest[0] &&
        strspn(rest, "0123456789") == strlen(rest))
      found.push_back(e->d_name);
  }
  closedir(dir);
  for (const std::string& leaf : found) {
    int kept = 0;
    for (const std::string& k : keep) kept |= k == leaf;
    if (!kept) unlinkat(tmp_dir_fd_, leaf.c_str(), 0);
  }
}

// Keeps the last parent opened, so that successive files of one directory need no new walk. For
// "a/b/c" the directory is "a/b" and leaf points at "c" inside name. The descriptor stays this
// object's: callers must not close it, and a call for another directory replaces it.
int zarn_update_destination::parent_of(const char* name, int create, const char** leaf) {
  const char* slash = name ? strrchr(name, '/') : nullptr;
  std::string directory = slash ? std::string(name, slash - name) : std::string();
  if (name && cached_parent_fd_ >= 0 && directory == cached_directory_) {
    *leaf = slash ? slash + 1 : name;
    // A cached parent skips zarn_open_parent_below, so a last component that would climb out is
    // refused here.
    if (strcmp(*leaf, "..") == 0) {
      errno = EINVAL;
      return -1;
    }
    return cached_parent_fd_;
  }
  int fd = zarn_open_parent_below(dir_fd_, name, create ? directory_mode : 0, leaf);
  if (fd < 0) return -1;
  // The old parent is closed only once the new one is open; a failed walk leaves the cache as it
  // was.
  close_descriptor(&cached_parent_fd_);
  cached_parent_fd_ = fd;
  cached_directory_ = directory;
  return fd;
}

// Makes the missing parent directories and refuses a link or directory at the name itself. exists
// is set before those refusals, so it tells of them too.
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
  if (found && S_ISDIR(st.st_mode)) {
    // A file cannot be renamed over it; found before anything is fetched.
    errno = EISDIR;
    return 0;
  }
  return 1;
}

// For "a/b/c" looks at "a", then "a/b", and returns the first that is not a directory; a link
// counts as such, even one to a directory. A missing part ends the search with an empty string, as
// nothing can stand below it. Last, the whole name is returned, with directory set to 1, if it is
// a directory.
std::string zarn_update_destination::in_the_way(const char* name, int* directory) const {
  *directory = 0;
  if (!name || dir_fd_ < 0) return std::string();
  struct stat st;
  for (const char* slash = strchr(name, '/'); slash; slash = strchr(slash + 1, '/')) {
    std::string part(name, slash - name);
    if (fstatat(dir_fd_, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::string();
    if (!S_ISDIR(st.st_mode)) return part;
  }
  if (fstatat(dir_fd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return std::string();
  *directory = 1;
  return name;
}

int zarn_update_destination::open_file(const char* name) {
  const char* leaf = nullptr;
  int parent = parent_of(name, 0, &leaf);
  if (parent < 0) return -1;
  // O_NONBLOCK keeps the open from waiting on a FIFO; what kind of file was opened is left to the
  // caller to check.
  return openat(parent, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

int zarn_update_destination::place(const char* name, int slot) {
  if (temporary_size(slot) < 0) {
    errno = ESTALE;
    return 0;
  }
  slot_file* file = slot_at(slot);
  if (!prepare(name)) return 0;
  const char* leaf = nullptr;
  // Usually answered from the cache that prepare has just filled.
  int parent = parent_of(name, 1, &leaf);
  if (parent < 0) return 0;
#ifdef __linux__
  struct stat st;
  // An exchange needs something at both names, so a new file goes to the plain rename below, as
  // does any exchange that fails.
  if (fstatat(parent, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      renameat2(tmp_dir_fd_, file->leaf.c_str(), parent, leaf, RENAME_EXCHANGE) == 0) {
    // The slot now holds the replaced version (whatever was at name an
    // instant before: only that very file is ever reused).
    struct stat old;
    int kept = fstatat(tmp_dir_fd_, file->leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISREG(old.st_mode);
    // The slot's record changes over to the replaced version; an inode of 0 marks the slot as
    // holding nothing.
    file->device = kept ? static_cast<uint64_t>(old.st_dev) : 0;
    file->inode = kept ? static_cast<uint64_t>(old.st_ino) : 0;
    file->reusable = kept;
    // Makes the next reuse of a slot sync first.
    exchanges_unsynced_ = 1;
    return 1;
  }
#endif
  // A link planted after prepare's look is replaced by the rename, not
  // followed.
  if (renameat(tmp_dir_fd_, file->leaf.c_str(), parent, leaf) != 0) return 0;
  // After a plain rename the slot's name is free and the replaced version is gone, so there is
  // nothing to reuse.
  file->forget();
  return 1;
}

// Returns an empty string when it finds no fault. With only "/a" there, "/a/b/c" is cut to "/a/b"
// and then "/a", which is judged; a relative "x" falls back to ".".
std::string zarn_update_destination_problem(const char* directory) {
  if (!directory || !directory[0]) return "";
  std::string path = directory;
  struct stat st;
  // The directory is made when missing: its first existing parent decides.
  while (stat(path.c_str(), &st) != 0) {
    // Any other error, such as a file in the middle of the path, ends the climb, and the stat
    // below reports it.
    if (errno != ENOENT) break;
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
      path = ".";
    } else {
      path.erase(slash == 0 ? 1 : slash);
    }
  }
  std::string what, cure;
  if (stat(path.c_str(), &st) != 0) {
    what = strerror(errno);
    cure = "check the path, or update into another directory";
  } else if (st.st_uid != geteuid()) {
    what = "it belongs to another user (uid " + std::to_string(st.st_uid) + "): " + strerror(EPERM);
    cure = "update into a directory of your own, or have its owner hand it to you (chown)";
  } else if (access(path.c_str(), W_OK | X_OK) != 0) {
    // Saved at once, since strerror and the string work may change errno before it is compared.
    int err = errno;
    what = strerror(err);
    cure = err == EROFS ? "update into a directory on a writable disk, or mount that one read-write"
                        : "give yourself write permission (chmod u+w), or update into another directory";
  } else {
    return "";
  }
  return "This machine's fault, not the server's: '" + path + "': " + what + "; " + cure + ".";
}

std::string zarn_update_temporary_problem(const char* path, int err) {
  std::string file = path ? path : "";
  struct stat st;
  // What stands at the name comes first, then the state of its directory, and only then err, so
  // the most specific cause is the one told.
  if (!file.empty() && lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return "This machine's fault, not the server's: '" + file + "' is " +
           (S_ISDIR(st.st_mode) ? "a directory" : S_ISLNK(st.st_mode) ? "a link" : "not a regular file") +
           ", where the temporary download file goes; move it out of the way, then update again.";
  size_t slash = file.rfind('/');
  std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  std::string problem = zarn_update_destination_problem(directory.c_str());
  if (!problem.empty()) return problem;
  return "This machine's fault, not the server's: '" + file + "': " + strerror(err) +
         "; check that its directory is yours and writable (or use another), then update again.";
}

// The cure follows from err alone; a cause not listed, such as EACCES, gets the advice on
// ownership and permissions.
std::string zarn_update_lock_file_problem(const char* path, int err) {
  const char* cure = err == EISDIR   ? "move the directory of that name out of the way"
                     : err == ELOOP  ? "remove the link of that name"
                     : err == EROFS  ? "mount its disk read-write"
                     : err == ENOSPC ? "free space on its disk"
                                     : "check that it and its directory are yours and writable (chown, chmod u+w)";
  return std::string("This machine's fault, not another updater's: the lock file '") + (path ? path : "") +
         "' cannot be opened: " + strerror(err) + "; " + cure + ", then try again.";
}
