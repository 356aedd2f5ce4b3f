// The executable update run: fetch the remote list, select, download.
#include "update/update_run.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include "client/debug_log.h"
#include "core/buffer.h"
#include "core/pointer_array.h"
#include "os/file_ops.h"
#include "update/destination_dir.h"
#include "update/file_updater.h"
#include "update/manifest.h"
#include "update/remote_manifest.h"
#include "update/trusted_update.h"
#include "update/update_server.h"

// Brings the client executables up to date in one pass on the calling thread. The run parses the
// host setting, fetches the remote list, points the updater at its directory, temporary file and
// local manifest, then walks the list once and hands the chosen entries to the updater. The
// selection and the updater both refer to entries reached through the fetcher, so the fetcher has
// to outlive them. The overall progress callback gets the caller's hooks back through the
// updater's user data and uses the time of the last report to space out its percentage lines.
int downloader_verbose_level = 0;
int last_progress_report_time = 0;

namespace {

// One line of the run's own log: "%s\n" at level above 0, then a flush.
void run_log(const char* text) {
  if (zarn_client_debug_log_level > 0) {
    // The text goes in as an argument, not as the format, so a percent sign in a file name or path
    // is printed as it stands. fflush(nullptr) flushes every open output stream, whichever one the
    // log function writes to.
    zarn_client_debug_log_function("%s\n", text);
    fflush(nullptr);
  }
}

// Composes a message from up to three parts (a null part shows as "(null)").
void run_log3(const char* a, const char* b, const char* c) {
  Buffer message;
  message.append(a);
  message.append(b);
  message.append(c);
  run_log(message);
}

// The format must hold exactly one int conversion. Text beyond 199 characters is cut off by
// snprintf.
void run_log_count(const char* format, int n) {
  char text[200];
  snprintf(text, sizeof text, format, n);
  run_log(text);
}

// 1 when the file of entry below destination, opened without following a
// link, has the entry's SHA-256.
int matches_listed_hash(const char* destination, const quv_file_manifest_entry* entry) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name turns out to be a FIFO.
  int fd = zarn_open_below(destination, entry->name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  // 64 hex digits for the 32 bytes of a SHA-256, plus the terminator.
  char hex[65];
  int64_t size = 0;
  int ok = zarn_update_sha256_of_descriptor(fd, hex, &size);
  close(fd);
  // The order counts: hex and size are looked at only after hashing succeeded, and an entry
  // without a hash is a mismatch before strcasecmp could get a null pointer. Hex digits match in
  // either case.
  return ok && entry->hash && size == entry->size && strcasecmp(hex, entry->hash) == 0;
}

// The caller's beta-test setting; no hook means no beta test.
int beta_test_enabled(const executable_update_hooks* hooks) {
  return hooks && hooks->beta_test_enabled && hooks->beta_test_enabled(hooks->context);
}

}  // namespace

int run_executable_updater(const executable_update_hooks* hooks, const char* host, const char* root,
                           const char* list, const char* local_manifest,
                           const char* destination, const char* temporary) {
  int verbose = downloader_verbose_level;

  if (verbose > 0 && zarn_client_debug_log_level > 2) {
    zarn_client_debug_log_function("Filesystem updater -------\n");
    if (zarn_client_debug_log_level > 2) zarn_client_debug_log_function("Server name:       %s\n", host);
    if (zarn_client_debug_log_level > 2) zarn_client_debug_log_function("Root path:         %s\n", root);
    if (zarn_client_debug_log_level > 2) zarn_client_debug_log_function("Remote file list:  %s\n", list);
    if (zarn_client_debug_log_level > 2) zarn_client_debug_log_function("Local manifest:    %s\n", local_manifest);
    if (zarn_client_debug_log_level > 2) zarn_client_debug_log_function("Destination path:  %s\n", destination);
    if (zarn_client_debug_log_level > 2) zarn_client_debug_log_function("Temporary file:    %s\n", temporary);
  }

  // The remote list.
  http_fetch_remote_manifest_data fetcher;
  fetcher.progress_callback = remote_manifest_download_progress_callback;
  fetcher.progress_context = nullptr;
  Buffer url_path;
  url_path.append(root);
  url_path.append("/");
  url_path.append(list);
  zarn_update_endpoint server;
  if (!zarn_update_server_parse(host, &server)) {
    // The setting's fault (reported with what to write instead), not the server's.
    run_log3("Unable to use the update host setting '", host ? host : "(null)", "', nothing fetched, aborting update.");
    return 0;
  }
  const char* public_key = zarn_update_server_public_key();
  // The updater that downloads the selection; with persistent connections
  // the list goes over its pool too.
  zarn_file_updater updater;
  updater.server_port = server.port;
  updater.server_use_tls = server.use_tls;
  updater.connections = zarn_update_connections();
  int records = updater.fetch_remote_list(fetcher, server, url_path, public_key, local_manifest,
                                          static_cast<int64_t>(time(nullptr)));
  if (records == -1) {
    run_log3("Error fetching update file '", list, "' from remote server, aborting update.");
    std::string problem = fetcher.content_problem(url_path);
    if (!problem.empty()) run_log(problem.c_str());
    return 0;
  }
  if (verbose) run_log_count("Retrieved %d records from remote server.", records);
  updater.listed_entries = fetcher.entries();

  updater.verbose = verbose;
  updater.print_callback = print_callback;
  updater.user_data = const_cast<executable_update_hooks*>(hooks);
  updater.file_progress_callback = file_download_progress_callback;
  updater.overall_progress_callback = update_progress_callback;
  updater.delay_between_files = 0;
  updater.filter_callback = nullptr;
  updater.trusted_public_key = public_key;

  if (!updater.set_download_target_directory(destination)) {
    run_log3("Unable to set download target directory, to '", destination, "', aborting update.");
    std::string problem = zarn_update_destination_problem(destination);
    if (!problem.empty()) run_log(problem.c_str());
    return 0;
  }
  if (!updater.set_download_tmp_filename(temporary)) {
    int err = errno;
    run_log3("Unable to access temporary download file '", temporary, "', aborting update.");
    run_log(zarn_update_temporary_problem(temporary, err).c_str());
    return 0;
  }
  if (!updater.use_local_manifest(local_manifest)) {
    run_log3("Unable to load local manifest file '", local_manifest, "', creating new.");
  }

  // Selection: the first release entry and, in beta-test mode, the first
  // beta entry when they need an update, plus every entry whose local copy
  // has the wrong size.
  PointerArray<quv_file_manifest_entry const> selection;
  int selected = 0;
  int first_beta = 1;
  int first_release = 1;
  for (const quv_file_manifest_entry* entry = fetcher.entries(); entry; entry = entry->next) {
    if (!entry->name) {
      run_log("Error in run_executable_updater(), got null filename?");
      continue;
    }
    Buffer local_path;
    if (destination && destination[0]) {
      local_path.append(destination);
      local_path.append("/");
    }
    local_path.append(entry->name);

    int is_beta = strstr(entry->name, "beta") != nullptr;
    zarn_file_stat_info info;
    memset(&info, 0, sizeof info);
    int take = 0;
    int decided = 0;  // set when the size rule has already selected the entry
    if (!zarn_filename_get_file_info(local_path, &info) || !info.is_regular_file) {
      if (verbose) run_log3("No backing file for '", local_path, "'.");
    } else if (info.size != static_cast<int64_t>(entry->size)) {
      if (verbose) run_log3("File '", entry->name, "' had different expected size, forcing update.");
      take = 1;
      decided = 1;
    } else if (public_key && public_key[0] && (!is_beta || beta_test_enabled(hooks)) &&
               !matches_listed_hash(destination, entry)) {
      // A file the boot may start is taken as it is only with the bytes the
      // signed list gives, whatever the local manifest records.
      run_log3("File '", entry->name, "' does not match the signed list, forcing update.");
      take = 1;
      decided = 1;
    }
    if (!decided) {
      if (!updater.should_update(entry)) {
        if (verbose) run_log3("File '", entry->name, "' up to date.");
      } else if (is_beta) {
        if (first_beta && beta_test_enabled(hooks)) {
          if (verbose) run_log3("Found first beta file '", entry->name, "'.");
          take = 1;
        }
      } else if (first_release) {
        if (verbose) run_log3("Found first file '", entry->name, "'.");
        take = 1;
      }
    }
    if (take) {
      selection.push(entry);
      selected++;
    }
    if (is_beta) {
      first_beta = 0;
    } else {
      first_release = 0;
    }
  }

  if (selected == 1) {
    run_log("One file to update.");
  } else if (selected == 0) {
    run_log("Everything appears to be up to date already.");
  } else {
    run_log_count("%d files to update.", selected);
  }
  if (selected > 0) {
    last_progress_report_time = static_cast<int>(time(nullptr));
    updater.update(server.host, root, selection);
    char moved[160];
    zarn_update_moved_line(updater, moved, sizeof moved);
    run_log(moved);
    // What the compressed objects and patches saved: the bytes that moved
    // for the files they rebuilt against those files' listed sizes.
    if (updater.files_rebuilt > 0) {
      char text[200];
      snprintf(text, sizeof text,
               "Files rebuilt from compressed objects or patches: %d, %lld bytes moved for them "
               "(%lld bytes of files).",
               updater.files_rebuilt, static_cast<long long>(updater.route_bytes),
               static_cast<long long>(updater.rebuilt_file_bytes));
      run_log(text);
    }
    // Each failed file: whose fault and what to do.
    for (const std::string& line : zarn_update_failure_lines(updater)) run_log(line.c_str());
  } else {
    updater.drop_leftovers();
  }
  return 1;
}

void remote_manifest_download_progress_callback(void* context, int64_t received, int64_t total) {
  if (zarn_client_debug_log_level > 0) {
    // One dot per call makes a growing row; the call where received equals total ends it with a
    // newline.
    zarn_client_debug_log_function(received == total ? ".\n" : ".");
  }
  fflush(nullptr);
}

void print_callback(void* context, const char* text) {
  if (zarn_client_debug_log_level > 0) zarn_client_debug_log_function("%s\n", text);
}

void file_download_progress_callback(void* context, int64_t received, int64_t total) {
  // Dots appear only in verbose mode and percentages only outside it, so the two kinds of progress
  // output do not mix in the log.
  if (downloader_verbose_level && zarn_client_debug_log_level > 0) {
    if (received == total) {
      zarn_client_debug_log_function(".\n");
    } else {
      zarn_client_debug_log_function(".");
      fflush(nullptr);
    }
  }
}

void update_progress_callback(void* context, double done, double total) {
  // A total of zero or less is replaced by 1 to avoid dividing by zero: 0 of 0 gives 0%, and 25 of
  // 200 gives 12.5%.
  double percent = done * 100.0 / (total > 0 ? total : 1.0);
  const executable_update_hooks* hooks = static_cast<const executable_update_hooks*>(context);
  // The hook gets each percentage, before the time test below thins out the log lines.
  if (hooks && hooks->progress) hooks->progress(hooks->context, percent);
  int now = static_cast<int>(time(nullptr));
  // Testing for a different second, not a later one, keeps the lines coming after the clock is set
  // back. With 100 stored and calls at seconds 100, 100 and 101, only the third prints.
  if (last_progress_report_time != now) {
    if (downloader_verbose_level == 0 && zarn_client_debug_log_level > 0) {
      zarn_client_debug_log_function("%5.1f%% complete.\n", percent);
    }
    last_progress_report_time = now;
  }
}
