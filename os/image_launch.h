// Turning a downloaded file into a running program: replace this process
// with an image, start an image as a separate detached process, test an
// image file for plausibility, and hand a web URL to the desktop's browser.
// Every report goes through library_code_notify with module code 1; paths
// in messages read "(null)" when null.
#ifndef VANDREL_OS_IMAGE_LAUNCH_H
#define VANDREL_OS_IMAGE_LAUNCH_H

// Makes path executable for its owner only (chmod 0700), flushes all
// standard output streams and replaces the process with execv(path, argv).
// argv is null-terminated, element 0 the program name; the environment and
// every descriptor not marked close-on-exec pass to the image. Returns only
// on failure (reported), leaving the caller fully running.
void zarn_boot_exec(const char* path, const char* const argv[]);

// The same for an image already open as descriptor fd (path names it in
// messages only): fchmod 0700 and fexecve(fd, argv), so that exactly the
// file behind fd runs, whatever the path names by now. fd should not be
// close-on-exec: a script's interpreter reads the script through it (the
// image inherits that one read-only descriptor). Returns only on failure
// (reported); fd stays open.
void zarn_boot_exec_descriptor(int fd, const char* path, const char* const argv[]);

// A sealed in-memory copy of the file open as fd, so that the bytes checked
// are the bytes started: a memory file (memfd_create, close-on-exec) named
// after name's last component, filled with fd's bytes (read from offset 0
// with pread; fd's position is not moved) and sealed against writing,
// growing, shrinking and further sealing. Returns the new descriptor (the
// caller owns and closes it), or -1 with errno set when fd holds more than
// max_bytes (EFBIG), when memory files or seals are not available, or when
// a read or write fails; nothing is reported, the caller decides.
int zarn_sealed_copy(int fd, const char* name, long long max_bytes);

// chmod 0700, then forks; the child starts a new session (setsid) and runs
// execv(path, argv), ending with exit status 1 when that fails. The parent
// does not wait. Returns 1 when the child was created, 0 on failure.
int zarn_fork_exec(const char* path, const char* const argv[]);

// 1 when path cannot be opened or holds fewer than 100 bytes, else 0.
int zarn_is_boot_file_bad(const char* path);

// The desktop's URL opener run by this layer: "xdg-open" on Linux, "open"
// on macOS, looked up on PATH.
const char* zarn_url_opener_program();

// Runs the URL opener with url as its only argument (fork and exec with an
// argument vector; no shell ever sees the URL) and waits for it. Only
// "http://" and "https://" URLs are handed over; anything else is refused,
// so that the opener can never be made to run a local file or read the URL
// as an option. Returns 1 when the opener ended normally (whatever its exit
// status) or was already reaped elsewhere, 0 when refused, when a signal
// ended it, or on a failure (reported).
int zarn_http_fork(const char* url);

#endif
