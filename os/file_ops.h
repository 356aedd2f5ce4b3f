// Thin wrappers over the POSIX calls for files, directories, advisory file
// locks and detached threads. Each hides one idiom the callers would
// otherwise repeat. Failures are reported through library_code_notify
// (module 1 for files, 7 for threads) and returned as 0 or -1; nothing here
// ends the process. No state of their own: callable from any thread.
//
// An error Buffer argument is an optional out-parameter: on failure the path
// that could not be created or written is appended to it; null means no
// error text is wanted.
#ifndef VANDREL_OS_FILE_OPS_H
#define VANDREL_OS_FILE_OPS_H

#include <cstdint>

class Buffer;

// The attributes of a file that the updater compares.
struct zarn_file_stat_info {
  int is_directory;           // 1 when the path is a directory, else 0
  int is_regular_file;        // 1 when the path is a regular file, else 0
  int64_t size;               // size in bytes
  int64_t modification_time;  // last modification, whole seconds since 1970-01-01 UTC
};

// getcwd(2): dest, or null on failure.
char* zarn_getcwd(char* dest, int size);
// chdir(2): 0 or -1 (errno set).
int zarn_chdir(const char* path);
// unlink(2): 0 or -1 (errno set).
int zarn_file_unlink(const char* path);

// Creates every directory named by a prefix of path that ends just before a
// separator ("/" or "\\"); the text after the last separator is a file name
// and is not created, so end the path with "/" to create it all. Doubled
// separators are ignored; an existing directory is no error. Returns 1 on
// success; 0 for a null path or when a mkdir fails (the prefix that failed
// is appended to errors).
int zarn_recursive_mkdir(const char* path, int mode, Buffer* errors);
// Creates path and its parents (always mode 0700) and proves that a file can
// be created in it with the probe file "xx-rw-test.qqq", which is removed
// again. An empty path tests the current directory. Returns 1 when the
// directory exists and is writable, else 0 (the path that failed is
// appended to errors).
int zarn_create_and_check_writeable_directory(const char* path, int mode, Buffer* errors);

// Opens path (created 0600 when missing) and takes an exclusive lockf(3)
// lock on the whole file without waiting. Returns the descriptor holding the
// lock, or -1 when the file cannot be opened or another process holds the
// lock. The lock excludes other processes, not other threads, and ends when
// the descriptor is closed or the process ends. The file is never deleted.
int zarn_try_get_file_lock(const char* path);
// Unlocks and closes fd. Returns 1 when the unlock succeeded, else 0; a
// negative fd gives 0 without any call.
int zarn_release_file_lock(int fd);

// stat(2) based tests (symbolic links are followed); 0 for a null path.
int zarn_filename_in_use(const char* path);
int zarn_filename_is_directory(const char* path);
int zarn_filename_is_regular_file(const char* path);
// Fills info from stat(2) and returns 1; 0 (record unchanged) when the path
// cannot be examined; a null info is reported as a misuse.
int zarn_filename_get_file_info(const char* path, zarn_file_stat_info* info);

// The directory that holds name below the directory dir_fd, opened without
// following a symbolic link at any component of name: "/" separates
// components, empty and "." components are skipped, a ".." component is
// refused (EINVAL). With create_mode non-zero, missing directories are made
// with that mode (mkdirat). *leaf is set to the last component (a pointer
// into name). Returns a new descriptor (close-on-exec), or -1 with errno
// (ELOOP when a link is in the way, ENOTDIR when a file is). Reports
// nothing.
int zarn_open_parent_below(int dir_fd, const char* name, int create_mode, const char** leaf);

// Opens the directory path for work relative to it; path itself may be a
// link (it is the caller's chosen place). A directory that belongs to
// another user is refused (-1, errno EPERM); one that belongs to this user
// but is writable by its group or others is made private (mode 0700) and
// *made_private (when given) set to 1. Returns the descriptor
// (close-on-exec) or -1 with errno. Reports nothing.
int zarn_open_private_directory(const char* path, int* made_private);

// Opens name below directory without following a symbolic link anywhere in
// name: each directory on the way is opened relative to the one before with
// O_DIRECTORY | O_NOFOLLOW, the last component with flags | O_NOFOLLOW (add
// O_CLOEXEC to flags as wanted), name's components as for
// zarn_open_parent_below. The directory itself is opened as given (null or
// "": the current directory). Returns the descriptor, or -1 with errno
// (ELOOP when a link is in the way). Reports nothing.
int zarn_open_below(const char* directory, const char* name, int flags);

// The function a created thread runs; its result is ignored.
typedef int (*zarn_thread_function)(void* argument);
// Starts a detached thread running function(argument). name documents the
// call site only. Returns 1 when the thread was started, else 0 (reported).
int zarn_thread_create(const char* name, zarn_thread_function function, void* argument);

#endif
