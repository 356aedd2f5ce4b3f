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
// Several temporary files can be in use at once: slot 0 is the temporary
// file's own name, slot k > 0 that name + "." + k, all in its directory.
// A placement over a regular file exchanges the two (Linux renameat2
// RENAME_EXCHANGE): the name gets the new version in one step, as with a
// rename, and the slot keeps the old version's file. The next download
// into that slot writes over it in place when nothing else has it open
// (tested with a write lease) and it is still that very file with one
// link; otherwise the slot's file is created afresh. Freeing a replaced
// version's blocks costs the file system more than writing a new one, and
// that reuse avoids it. Such a file is written again only once the
// exchanges made so far are on disk (one sync of the file system, unless
// mark_synced said that one was made since): a power cut never leaves a
// name on its old file with another file's first bytes. remove_temporaries
// removes every slot's file.
//
// Nothing here reports: results and errno say what happened (ELOOP: a link
// is in the way; EPERM: the destination belongs to another user), and the
// caller words the message. One thread at a time.
#ifndef VANDREL_UPDATE_DESTINATION_DIR_H
#define VANDREL_UPDATE_DESTINATION_DIR_H

#include <cstdint>
#include <string>
#include <vector>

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

  // Creates slot's temporary file afresh (O_EXCL, never through a link;
  // permissions as a plain new file gets) and returns its descriptor for
  // reading and writing (a rebuild maps it; owned by the caller), or -1 with errno. The file's identity is
  // kept: the size check and the placement work only on that very file.
  int create_temporary(int slot = 0);
  // The same, except that the file a placement left in the slot is reused
  // when it may be (see above): its descriptor is then positioned at 0 with
  // the old bytes still there, so the caller truncates it to the length it
  // wrote (ftruncate) before it closes it.
  int open_temporary_for_writing(int slot);
  // The size of slot's file, when its name still holds the file created
  // (or reused) for it; else -1.
  int64_t temporary_size(int slot = 0);
  // Removes slot's file if it exists (a link there is removed, not
  // followed).
  void remove_temporary(int slot = 0);
  // Removes the files of every slot used since open_temporary.
  void remove_temporaries();
  // Removes the files of slots 1 to last that this run has not used (left
  // by a run that was killed).
  void remove_stray_slots(int last);

  // Files kept in the temporary file's directory beyond a run (the partial
  // downloads), by their name there (a single component).
  // The name of slot's file.
  std::string slot_name(int slot);
  // Moves slot's file to leaf, never over anything standing there
  // (EEXIST); the slot is then empty. 1, or 0 with errno (ESTALE: not the
  // slot's file).
  int keep_temporary(int slot, const char* leaf);
  // Moves the file kept at leaf into slot and opens it for writing: it must
  // be a regular file of this user with one link (a link at leaf is not
  // followed). Its descriptor (positioned at 0), or -1 with errno.
  int adopt_temporary(int slot, const char* leaf);
  // Renames a kept file, never over anything standing at to (EEXIST), or
  // removes one (no link followed). 1, or 0 with errno.
  int rename_kept(const char* from, const char* to);
  void remove_kept(const char* leaf);
  // Removes every name in the temporary file's directory that is prefix
  // followed by digits only, except those in keep.
  void remove_kept_except(const std::string& prefix, const std::vector<std::string>& keep);
  // Says that the file system was synced since the last placement (the
  // exchanges made so far are on disk).
  void mark_synced() { exchanges_unsynced_ = 0; }

  // Makes the directories on the way to name below the destination (0700)
  // and checks that no link or directory is there. 1, or 0 with errno
  // (ELOOP: a link; ENOTDIR: something not a directory on the way; EISDIR:
  // a directory at name). *exists (when given): 1 when something already
  // stands at name.
  int prepare(const char* name, int* exists = nullptr);
  // After prepare or place failed with ENOTDIR or EISDIR: the name below
  // the destination of what stands in the way (the first part of name that
  // is not a directory, or name itself where a directory stands), with
  // *directory 1 for a directory; "" when nothing stands in the way now.
  std::string in_the_way(const char* name, int* directory) const;
  // Opens name below the destination for reading, no link followed; the
  // descriptor (close-on-exec) or -1 with errno.
  int open_file(const char* name);
  // Renames slot's file to name below the destination, making the
  // directories on the way (0700); over a regular file the two are
  // exchanged (see above). 1 done; 0 with errno: ELOOP when a link is at
  // name or on the way, ENOTDIR or EISDIR as prepare's (nothing is
  // renamed), ESTALE when the slot's name no longer holds the file
  // created, else the failing call's.
  int place(const char* name, int slot = 0);

  int descriptor() const { return dir_fd_; }

 private:
  // The directory that holds name, opened below the destination without
  // following a link (made on the way with create); the descriptor of the
  // last directory asked for is kept, as files come in runs of one
  // directory. Borrowed: not to be closed. -1 with errno.
  int parent_of(const char* name, int create, const char** leaf);

  // One temporary file.
  struct slot_file {
    std::string leaf;                 // its name in the temporary directory
    uint64_t device = 0, inode = 0;   // the file created (or kept) there; 0: none
    int reusable = 0;                 // 1: it holds a replaced version (see above)
    void forget() { device = inode = 0, reusable = 0; }
  };
  slot_file* slot_at(int slot);  // made on first use; null for a negative slot
  // slot_at, forgotten, in a usable temporary directory; else null (EBADF).
  slot_file* fresh_slot(int slot);

  int dir_fd_ = -1;        // the destination directory
  int cached_parent_fd_ = -1;    // see parent_of
  std::string cached_directory_;  // the name's directory part it belongs to
  int tmp_dir_fd_ = -1;    // the directory of the temporary file
  std::string tmp_leaf_;   // the temporary file's name in that directory
  std::vector<slot_file> slots_;  // slot 0 first
  int exchanges_unsynced_ = 0;    // 1: an exchange may not be on disk yet
};

// The line that follows "Unable to set download target directory": why
// directory (or the first of its parents that exists) cannot be used, with
// the system's error text: another user's, read-only, not writable; that
// this machine is at fault; and what to do. "" when no reason shows.
std::string zarn_update_destination_problem(const char* directory);
// The line that follows "Unable to access temporary download file": why
// the file at path could not be made, err being the errno of the failed
// attempt (something not a file at path, or what
// zarn_update_destination_problem says of its directory, else the
// system's error text); that this machine is at fault; and what to do.
std::string zarn_update_temporary_problem(const char* path, int err);
// Why the updater lock file at path cannot be opened, err being the errno
// of the failed open: that this machine is at fault (not another updater
// holding the lock), the system's error text and what to do, as one line.
std::string zarn_update_lock_file_problem(const char* path, int err);

#endif
