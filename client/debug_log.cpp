// The debug log, the notification channel of library code and the string
// utilities.
#include "client/debug_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/buffer.h"

namespace {

// Sends formatted text to one process-wide sink that the first message opens. Library
// notifications pass a filter of suppression, category mask and level, then join the same path.
// The sink's target is the explicit log path, else the auto-open name under "/tmp/", else a
// duplicate of standard output. A failed open is remembered, so later messages are dropped without
// another attempt. The names can change only while the sink is closed, and reports made here come
// back through the log function, so state must be settled before reporting.
const int kModuleDebugLog = 70;

// Longest formatted message plus its NUL.
const int kMessageBufferSize = 10240;

zarn_signal_safe_logfile zarn_client_debug_logfile;
char* zarn_client_debug_logfile_name = nullptr;           // path of the log file to open
char* zarn_client_debug_logfile_autoopen_name = nullptr;  // bare name to open under "/tmp/"
unsigned char zarn_client_debug_logfile_open_failed = 0;  // last open attempt failed
// The log path was made from the auto-open name, in the shared "/tmp/": a
// symbolic link planted there by another user is not followed.
unsigned char logfile_in_shared_tmp = 0;
unsigned char notify_suppressed = 0;                      // library_code_notify reports nothing
int notify_warning_exclude_mask = 0;                      // categories library_code_notify ignores

// Names and flags are reset together: a leftover shared-directory flag would refuse links on an
// explicit path set later, and a leftover failure flag would block the next lazy open.
void forget_logfile_names() {
  zarn_string_free(&zarn_client_debug_logfile_name);
  zarn_string_free(&zarn_client_debug_logfile_autoopen_name);
  zarn_client_debug_logfile_open_failed = 0;
  logfile_in_shared_tmp = 0;
}

}  // namespace

int zarn_client_debug_log_level = 1;

char* zarn_string_dup(const char* s) { return s ? strdup(s) : nullptr; }

void zarn_string_free(char** s) {
  if (s && *s) {
    free(*s);
    *s = nullptr;
  }
}

void sfree(char** s) { zarn_string_free(s); }

void library_code_notify(const char* message, int flags, int code) {
  if (notify_suppressed) return;
  int effective = flags & ~notify_warning_exclude_mask;
  if (!effective) return;
  // One trace bit raises the bar for the whole message: flags 0x104 need level 3, but with 0x100
  // masked out the remaining 0x4 needs only level 1. Flags of 0 were already rejected above.
  int threshold = (effective & ZARN_NOTIFY_TRACE) ? 2 : 0;
  if (zarn_client_debug_log_level <= threshold) return;
  // Passed as an argument, not as the format, so a "%" in a reported path is printed literally.
  zarn_client_debug_log_function("%s\n", message ? message : "(null)");
}

void enable_library_code_notify() { notify_suppressed = 0; }

// A flag, not a counter: one enable call undoes any number of disable calls.
void disable_library_code_notify() { notify_suppressed = 1; }

// Replaces the previous mask rather than adding to it; 0 lets every category through again.
void set_library_code_notify_exclude_mask(int mask) { notify_warning_exclude_mask = mask; }

void hexdump_data(const void* data, int length) {
  // Signed on purpose: bytes 128 to 255 become -128 to -1, so the test for values below 32 turns
  // them into "." as well.
  const signed char* bytes = static_cast<const signed char*>(data);
  for (int i = 0; bytes && i < length; i++) {
    signed char c = bytes[i];
    if (zarn_client_debug_log_level > 1) {
      if (c == '\n')
        zarn_client_debug_log_function("%c", '\n');
      else if (c < 32 || c == 127)
        zarn_client_debug_log_function("%c", '.');
      else
        zarn_client_debug_log_function("%c", c);
    }
  }
  fflush(nullptr);
}

void post_file_load_anomaly() {}

void zarn_client_debug_log_function(const char* format, ...) {
  if (zarn_client_debug_logfile.descriptor < 0) {
    if (zarn_client_debug_logfile_open_failed) return;
    zarn_client_check_debug_logfile_open();
    if (zarn_client_debug_logfile_open_failed || zarn_client_debug_logfile.descriptor < 0) return;
  }
  char message[kMessageBufferSize];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format ? format : "(null)", args);
  va_end(args);
  zarn_client_make_printable(message);
  zarn_client_debug_logfile.write(message);
}

void zarn_client_make_printable(char* text) {
  for (unsigned char* p = reinterpret_cast<unsigned char*>(text); p && *p; p++) {
    if ((*p < 32 && *p != '\n' && *p != '\t') || *p == 127) {
      *p = '.';
    } else if (*p == 0xc2 && p[1] >= 0x80 && p[1] <= 0x9f) {
      p[0] = p[1] = '.';
      p++;
    }
  }
}

void zarn_client_set_debug_logfile_name(const char* path) {
  if (zarn_client_debug_logfile.descriptor >= 0) {
    library_code_notify("Error in zarn_client_set_debug_logfile_name(), logfile already open.",
                        ZARN_NOTIFY_MISUSE, kModuleDebugLog);
    return;
  }
  forget_logfile_names();
  zarn_client_debug_logfile_name = zarn_string_dup(path);
}

void zarn_client_set_autoopen_debug_logfile_name(const char* name) {
  if (zarn_client_debug_logfile.descriptor >= 0) {
    library_code_notify("Error in zarn_client_set_autoopen_debug_logfile_name(), logfile already open.",
                        ZARN_NOTIFY_MISUSE, kModuleDebugLog);
    return;
  }
  forget_logfile_names();
  zarn_client_debug_logfile_autoopen_name = zarn_string_dup(name);
}

// A named file that cannot be opened does not fall back to standard output; that is tried only
// when no path is set.
void zarn_client_try_open_debug_logfile() {
  if (zarn_client_debug_logfile.descriptor >= 0) {
    library_code_notify("Error in zarn_client_try_open_debug_logfile(), logfile already open.",
                        ZARN_NOTIFY_MISUSE, kModuleDebugLog);
    return;
  }
  Buffer report;
  if (zarn_client_debug_logfile_name) {
    if (zarn_client_debug_logfile.open(zarn_client_debug_logfile_name, logfile_in_shared_tmp)) {
      zarn_client_debug_logfile_open_failed = 0;
      report.append("zarn_client_try_open_debug_logfile() opened logfile '");
    } else {
      // Set before the report below, which re-enters the log function: with the sink closed and
      // this flag clear, it would start another open attempt, and so on without end.
      zarn_client_debug_logfile_open_failed = 1;
      // Dropped, as the sink is not open; kept for a sink opened later.
      report.append("zarn_client_try_open_debug_logfile() failed to open logfile '");
    }
    report.append(zarn_client_debug_logfile_name);
    report.append("'");
    library_code_notify(report, ZARN_NOTIFY_TRACE, kModuleDebugLog);
    return;
  }
  if (zarn_client_debug_logfile.use_stdout_fd()) {
    zarn_client_debug_logfile_open_failed = 0;
    library_code_notify("zarn_client_try_open_debug_logfile() - using STDOUT.", ZARN_NOTIFY_TRACE,
                        kModuleDebugLog);
  } else {
    zarn_client_debug_logfile_open_failed = 1;
    library_code_notify("zarn_client_try_open_debug_logfile() - unable to use STDOUT for log data.",
                        ZARN_NOTIFY_TRACE, kModuleDebugLog);
  }
}

void zarn_client_check_debug_logfile_open() {
  if (zarn_client_debug_logfile.descriptor >= 0 || zarn_client_debug_logfile_open_failed) return;
  if (!zarn_client_debug_logfile_name && zarn_client_debug_logfile_autoopen_name) {
    Buffer path;
    path.append("/tmp/");
    path.append(zarn_client_debug_logfile_autoopen_name);
    zarn_client_debug_logfile_name = zarn_string_dup(path);
    // Must precede the open below, which passes it on as the refusal to follow links.
    logfile_in_shared_tmp = 1;
  }
  zarn_client_try_open_debug_logfile();
}

// Null after a successful open means that the log goes to standard output.
const char* zarn_client_get_debug_logfile_name() {
  zarn_client_check_debug_logfile_open();
  return zarn_client_debug_logfile_name;
}

const char* zarn_client_get_debug_logfile_autoopen_name() {
  return zarn_client_debug_logfile_autoopen_name;
}

int zarn_client_is_debug_logfile_open() { return zarn_client_debug_logfile.descriptor >= 0 ? 1 : 0; }

zarn_signal_safe_logfile* zarn_client_get_debug_logfile_pointer() {
  zarn_client_check_debug_logfile_open();
  return &zarn_client_debug_logfile;
}

int zarn_client_get_debug_logfile_open_failed() {
  zarn_client_check_debug_logfile_open();
  return zarn_client_debug_logfile_open_failed;
}

// The result is the failure flag, so 0 means the log is open and 1 that it could not be opened.
int zarn_client_try_debug_logfile_open() {
  zarn_client_check_debug_logfile_open();
  return zarn_client_debug_logfile_open_failed;
}

void zarn_client_debug_logfile_close() {
  if (zarn_client_debug_logfile.descriptor < 0) {
    library_code_notify("Error in zarn_client_debug_logfile_close(), no logfile open.", ZARN_NOTIFY_MISUSE,
                        kModuleDebugLog);
    return;
  }
  zarn_client_debug_logfile.close();
  // With both names gone, the next message reopens the log on standard output unless a setter is
  // called first.
  forget_logfile_names();
}
