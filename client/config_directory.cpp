// The per-user configuration directory: resolved once at start-up, kept
// until exit.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/debug_log.h"
#include "core/buffer.h"
#include "os/file_ops.h"

namespace {

const int kModuleConfigDirectory = 71;

char* zarn_client_config_directory_path = nullptr;  // the resolved directory, no trailing "/"

// Everything the launcher keeps, the images it boots among them, lives in
// this directory, so it must be this user's alone: owned by the effective
// user and not writable by group or others. A fallback such as "/tmp/" +
// base has a predictable name that another user could have created first.
// A directory of this user's that its group or others may write to (a
// umask of 002, a copy from elsewhere) is made private (mode 0700) rather
// than abandoned: the launcher.cfg and manifest in it stay in use.
int is_private_directory(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return 0;
  if (!(st.st_mode & (S_IWGRP | S_IWOTH))) return 1;
  if (chmod(path, 0700) != 0) return 0;
  Buffer report;
  report.append("Warning in zarn_client_verify_config_directory_path(), directory '");
  report.append(path);
  report.append("' was writable by its group or others; made private (mode 0700).");
  library_code_notify(report, ZARN_NOTIFY_UNUSABLE, kModuleConfigDirectory);
  return 1;
}

}  // namespace

int zarn_client_verify_config_directory_path(const char* path) {
  int ok = zarn_create_and_check_writeable_directory(path, 0700, nullptr);
  if (ok && !is_private_directory(path)) {
    Buffer complaint;
    complaint.append("Error in zarn_client_verify_config_directory_path(), directory '");
    complaint.append(path);
    complaint.append("' belongs to another user or is writable by others.");
    library_code_notify(complaint, ZARN_NOTIFY_UNUSABLE, kModuleConfigDirectory);
    ok = 0;
  }
  Buffer report;
  report.append("Checking config directory: ");
  report.append(path);
  if (!ok) report.append(" [FAIL]");
  library_code_notify(report, ZARN_NOTIFY_TRACE, kModuleConfigDirectory);
  return ok;
}

int zarn_client_set_up_config_directory(const char* base) {
  if (!base) return 0;
  if (zarn_client_config_directory_path) {
    library_code_notify(
        "Error in zarn_client_set_up_config_directory(), attempt to change config directory path after "
        "initial configuration.",
        ZARN_NOTIFY_MISUSE, kModuleConfigDirectory);
    Buffer detail;
    detail.append("Old path '");
    detail.append(zarn_client_config_directory_path);
    detail.append("', new base name '");
    detail.append(base);
    detail.append("'");
    library_code_notify(detail, ZARN_NOTIFY_TRACE, kModuleConfigDirectory);
  }
  const char* home = getenv("HOME");
  if (!home) {
    library_code_notify(
        "Error in zarn_client_set_up_config_directory(), unable to fetch home directory - please set HOME "
        "environment variable and restart.",
        ZARN_NOTIFY_MISUSE, kModuleConfigDirectory);
    return 0;
  }
  // Candidates in order of preference.
  const char* const prefixes[][2] = {{home, "/Library/"}, {"", "."}, {"", "/tmp/"}, {"", ""}};
  for (const auto& prefix : prefixes) {
    Buffer candidate;
    candidate.append(prefix[0]);
    candidate.append(prefix[1]);
    candidate.append(base);
    if (!zarn_client_verify_config_directory_path(candidate)) continue;
    zarn_string_free(&zarn_client_config_directory_path);
    zarn_client_config_directory_path = zarn_string_dup(candidate);
    Buffer report;
    report.append("zarn_client_set_up_config_directory() - got final config directory '");
    report.append(candidate);
    report.append("'");
    library_code_notify(report, ZARN_NOTIFY_TRACE, kModuleConfigDirectory);
    return 1;
  }
  library_code_notify("zarn_client_set_up_config_directory() - Giving up.  Cannot create config directory.",
                      ZARN_NOTIFY_UNUSABLE, kModuleConfigDirectory);
  return 0;
}

const char* zarn_client_get_config_directory_path() { return zarn_client_config_directory_path; }

int zarn_client_cd_to_config_directory() {
  if (!zarn_client_config_directory_path) return 0;
  if (zarn_chdir(zarn_client_config_directory_path) == 0) return 1;
  const char* complaint = nullptr;
  switch (errno) {
    case EACCES:
      complaint = "Error in zarn_client_cd_to_config_directory(), failed due to access permissions.";
      break;
    case ENOTDIR:
      complaint = "Error in zarn_client_cd_to_config_directory(), target path is not a directory.";
      break;
    case ENOENT:
      complaint = "Error in zarn_client_cd_to_config_directory(), target path does not exist.";
      break;
    default:
      break;
  }
  if (complaint) library_code_notify(complaint, ZARN_NOTIFY_MISUSE, kModuleConfigDirectory);
  return 0;
}
