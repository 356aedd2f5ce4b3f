// zarn_signal_safe_logfile: the sink under the debug log, an append-only
// text output on a raw file descriptor.
//
// It formats nothing with the C library's stream functions and allocates no
// memory: text leaves in a single write(2) call, integers are converted by a
// small recursive routine, and opening uses open(2) or dup(2). All of that
// is safe to call from a signal handler.
//
// The object owns its descriptor: open(), use_stdout_fd(), close() and the
// destructor close a descriptor that is open. It guards against its own
// failure reports: a failing write is reported once (through
// library_code_notify) until a write succeeds again, and nested writes are
// limited to a depth of 25.
//
// No lock: concurrent writers each get one write(2) call, so messages do not
// mix on an append-mode descriptor; the counters may miscount by one.
#ifndef VANDREL_CLIENT_SIGNAL_SAFE_LOGFILE_H
#define VANDREL_CLIENT_SIGNAL_SAFE_LOGFILE_H

class zarn_signal_safe_logfile {
 public:
  // Nested writes above this depth are refused (see write()).
  enum { max_recursion_depth = 25 };

  zarn_signal_safe_logfile();
  // close().
  ~zarn_signal_safe_logfile();
  zarn_signal_safe_logfile(const zarn_signal_safe_logfile&) = delete;
  zarn_signal_safe_logfile& operator=(const zarn_signal_safe_logfile&) = delete;

  // Closes the current descriptor, then opens path write-only in append
  // mode, created 0644 when missing. With refuse_links a final symbolic link
  // is not followed (the open fails), for names in a shared directory such
  // as "/tmp/". Returns 1 when opened, else 0 (the sink is then closed).
  // Failures are not reported here.
  int open(const char* path, int refuse_links = 0);
  // Closes the current descriptor, then writes to a duplicate of standard
  // output. Returns 1 when the duplicate is valid. close() later closes only
  // the duplicate.
  int use_stdout_fd();
  // Closes the descriptor when it is valid; the sink is then closed (-1).
  void close();

  // Writes text (a null text writes "(null)") in one write(2) call; a short
  // write counts as success. Returns 1 on success, 0 on failure or refusal.
  // On a closed sink the write fails with EBADF like any other failure.
  int write(const char* text);
  // write() of the decimal form of value.
  int write_integer(int value);

  // Stores the decimal form of value and a NUL at buffer (at most 12 bytes
  // are used). INT_MIN prints correctly.
  static void signal_safe_print_decimal_integer(char* buffer, int value);
  // Stores the digits of value (no sign) from buffer[position], followed by
  // a NUL; returns the position after the last digit.
  static int recursive_print_decimal_integer(char* buffer, int position, int value);

  int descriptor;              // the output descriptor; -1 when closed
  int recursion_depth;         // write() calls currently in progress on this object
  int write_failure_reported;  // 1 after a failed write was reported, until a write succeeds
};

#endif
