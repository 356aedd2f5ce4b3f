// The timer state machine and the boot sequence.
#include "launcher/boot.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "client/debug_log.h"
#include "core/buffer.h"
#include "core/pointer_array.h"
#include "launcher/launcher_config.h"
#include "launcher/launcher_state.h"
#include "os/image_launch.h"
#include "os/file_ops.h"
#include "update/remote_manifest.h"
#include "update/trusted_update.h"
#include "update/update_server.h"

launcher_timer_state launcher_timer_tick(launcher_timer_actions& actions, int* elapsed_ms,
                                         int keyboard_mode) {
  if (!mw_constructor_finished) {
    if (zarn_client_debug_log_level > 0) {
      zarn_client_debug_log_function("launcher_mw::OnTimer() - constructor not finished?\n");
    }
    return timer_not_ready;
  }
  *elapsed_ms += 20;
  actions.advance_animation(20);

  if (global_lock_fd.load() < 0) {
    int fd = actions.try_updater_lock();
    global_lock_fd.store(fd);
    if (fd >= 0) {
      if (zarn_client_debug_log_level > 1) {
        zarn_client_debug_log_function("OnTimer(), late start of updater thread.\n");
      }
      actions.start_updater();
      return timer_late_start;
    }
    if (*elapsed_ms < 3001) return timer_waiting_for_lock;
    std::string problem = actions.lock_file_problem();
    if (!problem.empty()) {
      // Nobody holds the lock: its file cannot be opened.
      if (zarn_client_debug_log_level > 0) zarn_client_debug_log_function("%s\n", problem.c_str());
      actions.give_up_on_lock(problem);
      return timer_lock_given_up;
    }
    if (zarn_client_debug_log_level > 0) zarn_client_debug_log_function("\n");
    if (zarn_client_debug_log_level > 0) {
      zarn_client_debug_log_function(
          "Sorry, it looks like there's another version of the launcher downloading\n");
    }
    if (zarn_client_debug_log_level > 0) {
      zarn_client_debug_log_function("updates right now.  Please try again when it's finished.\n");
    }
    if (zarn_client_debug_log_level > 0) zarn_client_debug_log_function("\n");
    actions.give_up_on_lock(problem);
    return timer_lock_given_up;
  }

  if (!downloader_finished.load(std::memory_order_acquire)) return timer_updating;
  if (*elapsed_ms < 1001 || keyboard_mode) return timer_held_back;
  actions.boot();
  return timer_booting;
}

int executable_filename_cmp(const void* first, const void* second) {
  return strcmp(static_cast<const char*>(second), static_cast<const char*>(first));
}

void generate_sorted_executable_list() {
  if (local_file_manifest_list.load_file(manifest_file_name) <= 0) return;
  if (local_file_manifest_list.remove_entries_for_deleted_files(executable_dest_dir) <= 0) return;
  SortedVoidHeap heap(executable_filename_cmp);
  int beta = config_get_beta_test_enable();
  for (const quv_file_manifest_entry* entry = local_file_manifest_list.head; entry;
       entry = entry->next) {
    if (!entry->name) continue;
    if (beta || !strstr(entry->name, "beta")) heap.store(entry->name);
  }
  while (heap.count() > 0) {
    executable_name_list.push(static_cast<const char*>(heap.get()));
  }
}

int boot_name_is_safe(const char* name) {
  if (!name || !name[0]) return 0;
  const char* p = name;
  while (*p) {
    const char* end = p;
    while (*end && *end != '/') end++;
    if (end - p == 2 && p[0] == '.' && p[1] == '.') return 0;
    p = *end ? end + 1 : end;
  }
  return 1;
}

namespace {

// The first line of the crash-detect file (at most 1023 characters), or an
// empty name when the file is missing or empty.
void read_crash_detect_file(char* name, int size) {
  name[0] = '\0';
  FILE* file = fopen(crash_detect_filename, "rb");
  if (!file) return;
  int n = 0;
  for (;;) {
    int c = fgetc(file);
    if (c == EOF || c == '\n' || c == '\r' || c == '\0') break;
    if (n < size - 1) name[n++] = static_cast<char>(c);
    else break;
  }
  name[n] = '\0';
  fclose(file);
}

void write_crash_detect_file(const char* name) {
  FILE* file = fopen(crash_detect_filename, "wb");
  if (!file) {
    if (zarn_client_debug_log_level > 0) {
      zarn_client_debug_log_function(
          "write_crash_detect_file(), unable to open file '%s' for writing.\n",
          crash_detect_filename.text());
    }
    return;
  }
  fprintf(file, "%s\n", name);
  fclose(file);
}

void log_line(const char* text) {
  if (zarn_client_debug_log_level > 0) zarn_client_debug_log_function("%s", text);
}

void log_image(const char* format, const char* name) {
  if (zarn_client_debug_log_level > 0) zarn_client_debug_log_function(format, name);
}

// The local manifest's record of name, or null.
const quv_file_manifest_entry* record_of(const char* name) {
  for (const quv_file_manifest_entry* e = local_file_manifest_list.head; e; e = e->next)
    if (e->name && strcmp(e->name, name) == 0) return e;
  return nullptr;
}

// A record whose hash and size are known; one left unknown by an
// interrupted replacement (its name in the manifest's journal) says nothing
// about the file, which was renamed into place whole.
bool journal_unreadable = false;
bool record_is_known(const quv_file_manifest_entry* record) {
  return record && !journal_unreadable && !local_file_manifest_list.is_unknown(record);
}

// Takes name's records out of the manifest file, so that the next update
// run fetches the file again. The boot's own copy of the manifest (which
// owns the candidate names) is left as it is.
void drop_record(const char* name) {
  // The manifest belongs to whoever holds the updater lock: another
  // launcher may be updating by now. Without the lock the record stays;
  // the next update run hashes every image it may boot anyway.
  int lock = zarn_try_get_file_lock(global_lock_filename);
  if (lock < 0) {
    log_image("The record of image '%s' is kept: the manifest is in use by another launcher.\n",
              name);
    return;
  }
  quv_file_manifest manifest;
  if (manifest.load_file(manifest_file_name) >= 0 && manifest.remove_entries(name) > 0)
    manifest.save_file(manifest_file_name);
  zarn_release_file_lock(lock);
}

// Images up to this size are started from a sealed copy in memory: copied
// there, hashed there and started from there, so that a write to the
// image's file between the check and the start changes nothing that runs.
// Larger images (or a system without sealed memory files) are hashed
// through their descriptor and that descriptor is started: code running as
// the player could still write the file in between. The limit keeps the
// copy's memory use bounded; a game image is far below it.
const long long sealed_copy_max_bytes = 256ll << 20;

// The environment variable that tells an image started by descriptor (with
// a trusted key) where its file lies: from a sealed copy its
// /proc/self/exe names the memory file, not the file.
const char image_path_variable[] = "VANDREL_IMAGE_PATH";

// With a trusted update key: the image `name` opened without following a
// link, when the kept signed list names it and its bytes have the listed
// SHA-256; else -1 after a message (a mismatch also drops its record).
// *sealed is 1 when the descriptor is a sealed copy in memory.
int open_checked_image(const http_fetch_remote_manifest_data& signed_list, const char* name,
                       int* sealed) {
  *sealed = 0;
  const quv_file_manifest_entry* listed = nullptr;
  for (const quv_file_manifest_entry* e = signed_list.entries(); e; e = e->next)
    if (e->name && strcmp(e->name, name) == 0) listed = e;
  if (!listed) {
    log_image("Refusing to start image '%s': the signed list does not name it.\n", name);
    return -1;
  }
  // Not close-on-exec: this descriptor is what runs (see zarn_boot_exec_descriptor).
  int fd = zarn_open_below(executable_dest_dir, name, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    log_image(errno == ELOOP
                  ? "Refusing to start image '%s': a link is in the way.\n"
                  : "Refusing to start image '%s': it cannot be opened.\n",
              name);
    return -1;
  }
  int copy = zarn_sealed_copy(fd, name, sealed_copy_max_bytes);
  if (copy >= 0) {
    close(fd);
    fd = copy;
    *sealed = 1;
    // Inherited like the file's own descriptor would be: a script's
    // interpreter reads the script through it. Sealed, it cannot be written.
    fcntl(fd, F_SETFD, 0);
  } else if (zarn_client_debug_log_level > 1) {
    zarn_client_debug_log_function(
        "Image '%s' is started from its file, not from a sealed copy in memory (%s).\n", name,
        errno == EFBIG ? "larger than the copy's limit" : strerror(errno));
  }
  char hex[65];
  int64_t size = 0;
  if (zarn_update_sha256_of_descriptor(fd, hex, &size) && listed->hash &&
      size == listed->size && strcasecmp(hex, listed->hash) == 0)
    return fd;
  close(fd);
  log_image("Refusing to start image '%s': its SHA-256 does not match the signed list; its record "
            "is dropped so that the next update fetches it again.\n",
            name);
  drop_record(name);
  return -1;
}

// Every mode: a file whose size differs from its known record is skipped
// (a power cut can leave a new file short). 1 when the image may go on.
int size_matches_record(const char* name, const char* path) {
  const quv_file_manifest_entry* record = record_of(name);
  if (!record_is_known(record)) return 1;
  zarn_file_stat_info info;
  memset(&info, 0, sizeof info);
  if (!zarn_filename_get_file_info(path, &info) || info.size == record->size) return 1;
  if (zarn_client_debug_log_level > 0) {
    zarn_client_debug_log_function(
        "Skipping image '%s': its size (%lld bytes) differs from its record (%lld bytes); it may "
        "have been cut short.\n",
        name, static_cast<long long>(info.size), static_cast<long long>(record->size));
  }
  return 0;
}

}  // namespace

launcher_boot_result launcher_boot(launcher_exec_function exec) {
  generate_sorted_executable_list();
  Buffer journal;
  journal.append(manifest_file_name);
  journal.append(quv_manifest_journal_suffix);
  journal_unreadable = local_file_manifest_list.load_journal(journal) < 0;

  // With a trusted key only what the kept signed list names, with its
  // SHA-256, is ever started.
  const char* keys = zarn_update_server_public_key();
  int trusted = keys && keys[0];
  http_fetch_remote_manifest_data signed_list;
  int signed_list_ok = 0;
  if (trusted && executable_name_list.count() > 0) {
    Buffer kept, serial;
    kept.append(manifest_file_name);
    kept.append(zarn_update_kept_list_suffix);
    serial.append(manifest_file_name);
    serial.append(zarn_update_serial_suffix);
    signed_list_ok = zarn_update_load_kept_list(signed_list, kept, keys, serial) >= 0;
    if (!signed_list_ok) {
      log_line("Refusing to start any image: a trusted update key is set and no valid signed "
               "list is kept.\n");
    }
  }

  char previous[1024];
  read_crash_detect_file(previous, sizeof previous);

  int n = executable_name_list.count();
  if (n == 0) {
    log_line("\n");
    log_line("Sorry, no executables found - cannot start game.\n");
    log_line("This launcher will attempt to download one if you restart it.\n");
    log_line("If this message continues to occur, please notify the game admin.\n");
    log_line("\n");
    return boot_no_executables;
  }
  if (zarn_client_debug_log_level > 2) {
    zarn_client_debug_log_function("Loaded %d entries from current manifest file '%s'.\n", n,
                                   manifest_file_name.text());
  }
  for (int i = 0; i < n; i++) {
    if (zarn_client_debug_log_level > 1) {
      zarn_client_debug_log_function("Got executable filename '%s'.\n", executable_name_list.at(i));
    }
  }

  for (int i = 0; i < n; i++) {
    const char* name = executable_name_list.at(i);
    if (strcmp(name, previous) == 0) {
      if (zarn_client_debug_log_level > 0) {
        zarn_client_debug_log_function("Previous boot of image '%s' failed.\n", name);
      }
      if (n != 1) {
        log_line("Skipping, will try older images.\n");
        continue;
      }
      log_line("No other images, retrying.\n");
    }
    if (!boot_name_is_safe(name)) {
      // A name that would leave the executables directory is never started.
      if (zarn_client_debug_log_level > 0) {
        zarn_client_debug_log_function(
            "Refusing to start image '%s': its name leaves the executables directory.\n", name);
      }
      log_line("Trying next in line.\n");
      continue;
    }
    Buffer path;
    path.append(executable_dest_dir);
    path.append("/");
    path.append(name);
    int fd = -1;
    int sealed = 0;
    if (trusted &&
        (!signed_list_ok || (fd = open_checked_image(signed_list, name, &sealed)) < 0)) {
      log_line("Trying next in line.\n");
      continue;
    }
    if (!size_matches_record(name, path)) {
      if (fd >= 0) close(fd);
      log_line("Trying next in line.\n");
      continue;
    }
    write_crash_detect_file(name);

    if (zarn_client_debug_log_level > 2) {
      zarn_client_debug_log_function("Trying executable '%s'.\n", path.text());
    }
    const char* argv[4] = {name, "-l", config_get_launcher_version(), nullptr};
    // Started by descriptor, the image learns its file's path here.
    if (fd >= 0) setenv(image_path_variable, path, 1);
    exec(path, fd, argv);
    if (fd >= 0) close(fd);
    if (zarn_client_debug_log_level > 0) {
      zarn_client_debug_log_function("Boot exec for filename '%s' failed.\n", path.text());
      struct statvfs disk;
      if (statvfs(path.text(), &disk) == 0 && (disk.f_flag & ST_NOEXEC))
        zarn_client_debug_log_function(
            "This machine's fault, not the game's: the file system that holds '%s' does not let programs "
            "run (it is mounted noexec). Have it mounted with exec, or start the launcher with HOME on one "
            "that does (its files live in HOME/Library/Vandrel).\n",
            path.text());
    }
    log_line("Trying next in line.\n");
  }
  log_line("Sorry, no valid executables found - cannot start game.\n");
  log_line("If this message continues to occur, please notify the game admin.\n");
  return boot_all_failed;
}
