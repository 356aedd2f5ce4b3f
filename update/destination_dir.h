// zarn_update_destination: the updater's hold on its destination directory
// and its temporary file, so that no symbolic link is ever followed below
// the destination or at the temporary file.
//
// The destination is opened once; every later step works relative to that
// descriptor (openat, mkdirat, renameat, unlinkat, fstatat with O_NOFOLLOW /
// AT_SYMLINK_NOFOLLOW), so a link planted at any component of a name (a
// directory "sub" -> elsewhere, or the file itself) is refused rather than
// followed. The destination must belong to the user; one writable by its
// group or others is made private (0700). The temporary file's directory is
// opened once too; the file itself is always created new and exclusively
// (whatever was at its name, a link included, is removed first, never
// followed), written, hashed and synced through its own descriptor and
// renamed into place by renameat.
//
// Nothing here reports: results and errno say what happened (ELOOP: a link
// is in the way; EPERM: the destination belongs to another user), and the
// caller words the message. One thread at a time.
#ifndef VANDREL_UPDATE_DESTINATION_DIR_H
#define VANDREL_UPDATE_DESTINATION_DIR_H

#include <cstdint>
#include <string>

class zarn_update_destination {
 public:
  zarn_update_destination() = default;
  // Closes the descriptors (the temporary file is not removed).
  ~zarn_update_destination();
  zarn_update_destination(const zarn_update_destination&) = delete;
  zarn_update_destination& operator=(const zarn_update_destination&) = delete;

  // Opens the destination directory (created with its parents, 0700, when
  // missing; the path itself may be a link: it is the caller's chosen
  // place). 1 when usable; 0 with errno (EPERM: another user's). Sets
  // *made_private when its group or others could write it and it was made
  // 0700.
  int open(const char* directory, int* made_private);
  // Opens the directory of the temporary file path (created when missing)
  // and keeps its last component. 1, or 0 with errno.
  int open_temporary(const char* path);

  // Creates the temporary file afresh (O_EXCL, never through a link;
  // permissions as a plain new file gets) and returns its descriptor for
  // writing (owned by the caller), or -1 with errno. The file's identity is
  // kept: the size check and the placement work only on that very file.
  int create_temporary();
  // The size of the file created by create_temporary, when its name still
  // holds it; else -1.
  int64_t temporary_size();
  // Removes the temporary file if it exists (a link there is removed, not
  // followed).
  void remove_temporary();

  // Makes the directories on the way to name below the destination (0700)
  // and checks that no link is there. 1, or 0 with errno (ELOOP: a link).
  // *exists (when given): 1 when something already stands at name.
  int prepare(const char* name, int* exists = nullptr);
  // Opens name below the destination for reading, no link followed; the
  // descriptor (close-on-exec) or -1 with errno.
  int open_file(const char* name);
  // Renames the temporary file to name below the destination, making the
  // directories on the way (0700). 1 done; 0 with errno: ELOOP when a link
  // is at name or on the way (nothing is renamed), ESTALE when the
  // temporary file's name no longer holds the file created, else the
  // failing call's.
  int place(const char* name);

  int descriptor() const { return dir_fd_; }

 private:
  // The directory that holds name, opened below the destination without
  // following a link (made on the way with create); the descriptor of the
  // last directory asked for is kept, as files come in runs of one
  // directory. Borrowed: not to be closed. -1 with errno.
  int parent_of(const char* name, int create, const char** leaf);

  int dir_fd_ = -1;        // the destination directory
  int cached_parent_fd_ = -1;    // see parent_of
  std::string cached_directory_;  // the name's directory part it belongs to
  int tmp_dir_fd_ = -1;    // the directory of the temporary file
  std::string tmp_leaf_;   // the temporary file's name in that directory
  uint64_t tmp_device_ = 0, tmp_inode_ = 0;  // the created temporary file
};

#endif
