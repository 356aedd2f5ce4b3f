// The client environment: the per-user configuration directory, the debug
// log with its verbosity level, the notification channel of library code,
// and the small string utilities shared by all code.
//
// Process-wide state, one instance per process. The setters are for
// start-up; the log function and library_code_notify may be called from any
// thread once the first message has settled the sink (the lazy open is not
// guarded).
//
// Level convention: callers test zarn_client_debug_log_level before they log:
// above 0 for errors and user-facing notices, above 1 for diagnostics, above
// 2 for verbose tracing. The level starts at 1.
#ifndef VANDREL_CLIENT_DEBUG_LOG_H
#define VANDREL_CLIENT_DEBUG_LOG_H

#include "client/signal_safe_logfile.h"

// ---- string utilities -------------------------------------------------

// A heap copy of s (strdup), or null for null. Free with zarn_string_free.
char* zarn_string_dup(const char* s);
// Frees *s when it is not null and sets *s to null; a null address does
// nothing.
void zarn_string_free(char** s);
// The same as zarn_string_free.
void sfree(char** s);

// ---- notification channel of library code ------------------------------

// Category bits of library_code_notify's flags.
enum {
  ZARN_NOTIFY_RESOURCE = 0x1,      // a resource or system call failed
  ZARN_NOTIFY_FAILED = 0x2,        // an operation failed at run time
  ZARN_NOTIFY_MISUSE = 0x4,        // a caller passed a bad argument
  ZARN_NOTIFY_UNUSABLE = 0x10,     // a file or directory cannot be used
  ZARN_NOTIFY_MALFORMED = 0x40,    // malformed input
  ZARN_NOTIFY_PROTOCOL = 0x80,     // a protocol or connection problem
  ZARN_NOTIFY_TRACE = 0x100        // verbose trace (written only above level 2)
};

// Logs message + "\n" unless notifications are suppressed, every category
// bit of flags is excluded by the mask, or the level is too low (flags with
// 0x100 need a level above 2, all others above 0). code names the reporting
// module and is not used for filtering. A null message logs "(null)".
void library_code_notify(const char* message, int flags, int code);
// Clears the suppression flag.
void enable_library_code_notify();
// Sets the suppression flag: library_code_notify then reports nothing.
void disable_library_code_notify();
// Category bits that library_code_notify ignores from now on.
void set_library_code_notify_exclude_mask(int mask);
// Logs each of the length bytes as one character when the level is above 1
// (newline as newline, control bytes, 127 and bytes of 128 and above as
// "."), then flushes all standard output streams.
void hexdump_data(const void* data, int length);
// Does nothing; record-file loading calls it after an invalid record tag.
void post_file_load_anomaly();

// ---- configuration directory ----------------------------------------------

// Resolves and creates the configuration directory for base (normally
// "Vandrel"): HOME + "/Library/" + base, else "." + base, else "/tmp/" +
// base, else base, the first that passes
// zarn_client_verify_config_directory_path. Returns 1 when
// a directory was resolved, 0 for a null base, an unset HOME or when every
// candidate fails.
int zarn_client_set_up_config_directory(const char* base);
// Creates path (mode 0700, with parents) and proves a file can be created
// in it; the directory must also be the user's own (owned by the effective
// user, not writable by group or others), since the images that are booted
// live in it. Returns 1 on success.
int zarn_client_verify_config_directory_path(const char* path);
// The resolved directory without a trailing "/", or null before a
// successful set-up. Owned by this module.
const char* zarn_client_get_config_directory_path();
// chdir to the resolved directory; 1 on success, 0 without a directory or
// on failure.
int zarn_client_cd_to_config_directory();

// ---- debug log ------------------------------------------------------------

// The verbosity level; starts at 1.
extern int zarn_client_debug_log_level;

// printf-style log. Opens the sink lazily on the first message (named file,
// "/tmp/" + auto-open name, or standard output); drops the message when the
// open failed. The text is cut at 10239 characters and made printable
// (zarn_client_make_printable); no newline is added.
void zarn_client_debug_log_function(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
// Replaces in place, with '.', every control character of text but line
// feed and tab (bytes below 32, 127, and the two bytes of a UTF-8 encoded
// C1 control): names and texts from a server reach a log or a terminal
// that way, and none of them can move its cursor, clear it or retitle it.
void zarn_client_make_printable(char* text);

// Sets the log path (null for none) and clears the auto-open name and the
// open-failed flag. Refused with a report while the sink is open.
void zarn_client_set_debug_logfile_name(const char* path);
// Sets the bare auto-open name (opened under "/tmp/") and clears the log
// path and the open-failed flag. Refused with a report while the sink is
// open.
void zarn_client_set_autoopen_debug_logfile_name(const char* name);

// The getters below marked "lazy" first run the lazy open.
// Lazy: the log path, or null. Owned by this module.
const char* zarn_client_get_debug_logfile_name();
// The auto-open name, or null. Owned by this module.
const char* zarn_client_get_debug_logfile_autoopen_name();
// 1 while the sink's descriptor is valid.
int zarn_client_is_debug_logfile_open();
// Lazy: the sink object (owned by this module).
zarn_signal_safe_logfile* zarn_client_get_debug_logfile_pointer();
// Lazy: the open-failed flag (1 when the last open attempt failed).
int zarn_client_get_debug_logfile_open_failed();
// Lazy: the open-failed flag.
int zarn_client_try_debug_logfile_open();
// Closes the sink, forgets the log path and the auto-open name and clears
// the open-failed flag. Reports a misuse when no sink is open.
void zarn_client_debug_logfile_close();

// The lazy open itself: nothing when the sink is open or the last attempt
// failed; otherwise open the log path (or "/tmp/" + the auto-open name) or,
// without either, a duplicate of standard output.
void zarn_client_check_debug_logfile_open();
// One open attempt as above, without the checks of the lazy open; reports a
// misuse when the sink is already open.
void zarn_client_try_open_debug_logfile();

#endif
