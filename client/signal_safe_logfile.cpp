// The debug log's sink: raw descriptor output without stdio or allocation.
#include "client/signal_safe_logfile.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "client/debug_log.h"

namespace {
const int kModuleLogSink = 10;
}

zarn_signal_safe_logfile::zarn_signal_safe_logfile()
    : descriptor(-1), recursion_depth(0), write_failure_reported(0) {}

zarn_signal_safe_logfile::~zarn_signal_safe_logfile() { close(); }

int zarn_signal_safe_logfile::open(const char* path, int refuse_links) {
  close();
  if (!path) return 0;
  descriptor = ::open(path, O_WRONLY | O_APPEND | O_CREAT | (refuse_links ? O_NOFOLLOW : 0), 0644);
  return descriptor >= 0 ? 1 : 0;
}

int zarn_signal_safe_logfile::use_stdout_fd() {
  close();
  descriptor = ::dup(1);
  return descriptor >= 0 ? 1 : 0;
}

void zarn_signal_safe_logfile::close() {
  if (descriptor >= 0) {
    ::close(descriptor);
    descriptor = -1;
  }
}

int zarn_signal_safe_logfile::write(const char* text) {
  if (recursion_depth > max_recursion_depth) return 0;
  if (recursion_depth == max_recursion_depth) {
    // The report is itself a nested write: anything it writes back into this
    // object is refused silently by the test above.
    recursion_depth++;
    library_code_notify("Error in zarn_signal_safe_logfile::write(), recursion limiter triggered.",
                        ZARN_NOTIFY_FAILED, kModuleLogSink);
    recursion_depth--;
    return 0;
  }
  recursion_depth++;
  if (!text) text = "(null)";
  ssize_t written = ::write(descriptor, text, strlen(text));
  if (written < 0) {
    if (!write_failure_reported) {
      // Set before reporting, so that the report's own write into this sink
      // (when it is the debug log's sink) finds it set and stays quiet.
      write_failure_reported = 1;
      library_code_notify("Error in zarn_signal_safe_logfile::write(), write failed.",
                          ZARN_NOTIFY_FAILED, kModuleLogSink);
    }
    recursion_depth--;
    return 0;
  }
  write_failure_reported = 0;
  recursion_depth--;
  return 1;
}

int zarn_signal_safe_logfile::write_integer(int value) {
  char digits[16];
  signal_safe_print_decimal_integer(digits, value);
  return write(digits);
}

void zarn_signal_safe_logfile::signal_safe_print_decimal_integer(char* buffer, int value) {
  if (value < 0) {
    buffer[0] = '-';
    recursive_print_decimal_integer(buffer, 1, value);
  } else {
    recursive_print_decimal_integer(buffer, 0, value);
  }
}

int zarn_signal_safe_logfile::recursive_print_decimal_integer(char* buffer, int position, int value) {
  if (value < -9 || value > 9) position = recursive_print_decimal_integer(buffer, position, value / 10);
  // The remainder's magnitude, never the value's, so INT_MIN needs no negation.
  int digit = value % 10;
  if (digit < 0) digit = -digit;
  buffer[position] = static_cast<char>('0' + digit);
  buffer[position + 1] = '\0';
  return position + 1;
}
