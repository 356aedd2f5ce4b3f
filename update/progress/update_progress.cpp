// Progress and counters: the reports and callbacks of an update.
#include "update/progress/update_progress.h"

#include <cstdio>

// Turns the counters of an update into readable text and hands reports and byte counts to the
// caller's callbacks. The free functions fill a caller's buffer or return lines and change no
// counter; the class's methods keep the shared counters and report through say, file or
// overall_as_is. What failed notes during the run is what zarn_update_failure_lines words
// afterwards, so the summary is complete only once the run is over.
void zarn_update_human_bytes(int64_t bytes, char* out, size_t size) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) {
    snprintf(out, size, "%lld bytes", static_cast<long long>(bytes));
    return;
  }
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  // Stops at the last unit, so a huge value stays in TiB instead of indexing past units. 20971520
  // bytes start as 20480 KiB, and one division gives 20.0 MiB.
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    unit++;
  }
  snprintf(out, size, "%.1f %s", value, units[unit]);
}

void zarn_update_moved_line(const zarn_update_counters& counters, char* out, size_t size) {
  char human[32];
  zarn_update_human_bytes(counters.bytes_moved, human, sizeof human);
  snprintf(out, size, "%lld bytes moved in this run (%s, response bodies, headers apart).",
           static_cast<long long>(counters.bytes_moved), human);
}

const char* const zarn_update_remote_cure =
    "try again later; if it goes on, tell the server's operator what the lines above say.";

std::vector<std::string> zarn_update_failure_lines(const zarn_update_counters& counters) {
  std::vector<std::string> lines;
  for (const zarn_update_failure& f : counters.failures) {
    std::string line = "File '" + f.name + "' failed ";
    line += f.fault == zarn_update_fault_local
                ? "on this machine (its disk, files or permissions), not at the server: "
                : "at the server or on the network, not on this machine: ";
    line += f.cure;
    lines.push_back(line);
  }
  int total = counters.local_failures + counters.remote_failures;
  // The two counters take in each noted failure while the list stops at max_failures_kept: 23
  // failures leave 20 kept and more = 3.
  int more = total - static_cast<int>(counters.failures.size());
  if (more > 0) {
    char text[200];
    snprintf(text, sizeof text,
             "And %d more failed files; in all %d on this machine, %d at the server or on the network.",
             more, counters.local_failures, counters.remote_failures);
    lines.push_back(text);
  }
  return lines;
}

void zarn_update_progress::say(const char* text) {
  if (settings_.print_callback) settings_.print_callback(settings_.user_data, text);
}

void zarn_update_progress::file(int64_t received, int64_t total) {
  if (settings_.file_progress_callback) settings_.file_progress_callback(settings_.user_data, received, total);
}

void zarn_update_progress::overall() {
  // Recomputed from its two parts instead of added up, so repeated calls during one download do
  // not count its bytes twice.
  counters_.progress_bytes = counters_.bytes_processed + current_file_bytes_;
  overall_as_is();
}

void zarn_update_progress::overall_as_is() {
  if (settings_.overall_progress_callback)
    settings_.overall_progress_callback(settings_.user_data, counters_.progress_bytes, counters_.total_bytes);
}

// rest has to begin with the quote that closes the name, as in "' - download failed.".
void zarn_update_progress::update_failure(const quv_file_manifest_entry* entry, const char* rest) {
  Buffer message;
  message.append("Unable to update file '");
  message.append(entry->name);
  message.append(rest);
  say(message);
}

void zarn_update_progress::update_failure(const quv_file_manifest_entry* entry, const char* rest,
                                          zarn_update_fault fault, const std::string& cure) {
  update_failure(entry, rest);
  failed(entry, fault, cure);
}

void zarn_update_progress::failed(const quv_file_manifest_entry* entry, zarn_update_fault fault,
                                  const std::string& cure) {
  (fault == zarn_update_fault_local ? counters_.local_failures : counters_.remote_failures)++;
  // Past the limit only the counter above goes on, which bounds the list when very many files
  // fail.
  if (counters_.failures.size() < static_cast<size_t>(zarn_update_counters::max_failures_kept))
    counters_.failures.push_back({entry->name ? entry->name : "", fault, cure});
}

// Leaves whose fault it was to a separate call of failed: local_failures and remote_failures do
// not change here.
void zarn_update_progress::download_failure(const quv_file_manifest_entry* entry, int too_long,
                                            int64_t announced, int64_t received, int64_t tmp_size) {
  update_failure(entry, "' - download failed.");
  counters_.download_failures++;
  if (!settings_.verbose) return;
  char text[120];
  // An announced size explains an overlong answer best, but only if it is known (not negative) and
  // differs from the listed one. Otherwise the received count serves as a lower bound; with
  // tmp_size -1 and no overlong answer there is no size to tell.
  if (too_long && announced >= 0 && announced != entry->size)
    snprintf(text, sizeof text, "Listed size %lld bytes, server announced %lld bytes.", (long long)entry->size,
             (long long)announced);
  else if (too_long)
    snprintf(text, sizeof text, "Listed size %lld bytes, received %lld bytes or more.", (long long)entry->size,
             (long long)received);
  else if (tmp_size >= 0)
    snprintf(text, sizeof text, "Listed size %lld bytes, received %lld bytes.", (long long)entry->size,
             (long long)tmp_size);
  else
    return;
  say(text);
}

void zarn_update_progress::placed(const quv_file_manifest_entry* entry) {
  counters_.bytes_updated += entry->size;
  counters_.files_updated++;
}

void zarn_update_progress::replan(int64_t bytes, int64_t was) {
  if (was < 0 || bytes < 0) return;  // never counted (a negative size)
  // For a file counted at 1000 bytes that a 300-byte patch will bring, replan(300, 1000) takes 700
  // off the total.
  counters_.total_bytes += static_cast<double>(bytes - was);
}

// Appends to path without clearing it, so whatever it already holds stays in front. Root "files"
// and name "a#1" add "files/a%231".
void zarn_update_progress::start_file_path(const char* root, const char* name, Buffer* path) {
  path->append(root);
  if (!name || name[0] != '/') path->append("/");
  // A name is a file's, not a URL: the bytes a server would read as an
  // escape, a query or a fragment go escaped, so that "x%41" is not served
  // "xA" (the request escapes the others).
  for (const char* p = name ? name : "(null)"; *p; p++) {
    if (*p == '%')
      path->append("%25");
    else if (*p == '?')
      path->append("%3f");
    else if (*p == '#')
      path->append("%23");
    else
      path->append_char(*p);
  }
  if (settings_.verbose) {
    Buffer text;
    text.append("Starting download of file '");
    text.append(*path);
    text.append("'.");
    say(text);
  }
}
