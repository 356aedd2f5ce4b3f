// Progress and counters of an update: the numbers a caller reads after an
// update (zarn_update_counters, public members of zarn_file_updater) and
// zarn_update_progress, the one place that words the updater's reports and
// calls the caller's print and progress callbacks.
//
// Owns: the counters (by reference: they are the coordinator's public
// members) and the bytes of the downloads in flight. Promises: it prints
// only through print_callback and reports progress only through the two
// progress callbacks, on the calling thread; it writes nothing to disk and
// reads no other part's state. Every other part reports through it.
#ifndef VANDREL_UPDATE_PROGRESS_UPDATE_PROGRESS_H
#define VANDREL_UPDATE_PROGRESS_UPDATE_PROGRESS_H

#include <cstdint>

#include <string>
#include <vector>

#include "core/buffer.h"
#include "update/manifest.h"
#include "update/updater_settings.h"

// Whose fault a failed file was: this machine's (its disk, its
// permissions, what stands in the destination) or the server's or the
// network's (the answer, the list, the connection).
enum zarn_update_fault { zarn_update_fault_remote, zarn_update_fault_local };

// A file that failed in a run, for the summary: its name, whose fault it
// was and what to do (one sentence).
struct zarn_update_failure {
  std::string name;
  zarn_update_fault fault = zarn_update_fault_remote;
  std::string cure;
};

// What to do about a file that failed at the server or on the network.
extern const char* const zarn_update_remote_cure;

// The counters, read after an update.
struct zarn_update_counters {
  int entries_loaded = 0;       // entries read from the manifest file
  int entries_remaining = 0;    // entries left after dropping deleted files
  int remote_records = 0;       // entries of the fetched remote list
  int skipped = 0;              // remote entries on the exclude list
  int files_to_update = 0;      // size of the download selection
  int files_updated = 0;        // files downloaded and moved into place
  int download_failures = 0;    // downloads that failed (also wrong sizes)
  int other_failures = 0;       // unsafe names, directory and rename failures
  double total_bytes = 0;       // sum of the sizes of the selected entries
  double bytes_processed = 0;   // sum of the sizes of the entries attempted
  double progress_bytes = 0;    // bytes processed plus current file bytes
  double bytes_updated = 0;     // sum of the sizes of the entries placed
  // The bytes that moved in this run: the bodies of every file, object,
  // patch and index answer received (headers apart; bytes a killed run kept
  // and this one took up from disk are not; nor is the remote list).
  int64_t bytes_moved = 0;
  // Bytes the objects and patches moved in this run, the files they rebuilt
  // and those files' listed sizes together.
  int64_t route_bytes = 0;
  int files_rebuilt = 0;
  int64_t rebuilt_file_bytes = 0;
  // The failed files by whose fault, and the first max_failures_kept of
  // them with what to do (in the order they failed).
  static const int max_failures_kept = 20;
  int local_failures = 0;
  int remote_failures = 0;
  std::vector<zarn_update_failure> failures;
};

// bytes in human units into out: "512 bytes", "1.5 KiB", "20.0 MiB", "3.2 GiB".
void zarn_update_human_bytes(int64_t bytes, char* out, size_t size);
// The summary line of the bytes that moved (a line of its own after the
// files' size): "N bytes moved in this run (X MiB, response bodies,
// headers apart)." into out.
void zarn_update_moved_line(const zarn_update_counters& counters, char* out, size_t size);

// The summary's lines of the failed files, after the counts' line: one
// per kept failure ("File 'NAME' failed on this machine ...: what to do" or
// "... at the server or on the network ..."), then one for those beyond the
// kept ones with both counts. None when no file failed.
std::vector<std::string> zarn_update_failure_lines(const zarn_update_counters& counters);

class zarn_update_progress {
 public:
  // Both must outlive this object.
  zarn_update_progress(const zarn_update_settings& settings, zarn_update_counters& counters)
      : settings_(settings), counters_(counters) {}
  zarn_update_progress(const zarn_update_progress&) = delete;
  zarn_update_progress& operator=(const zarn_update_progress&) = delete;

  zarn_update_counters& counters() { return counters_; }
  int verbose() const { return settings_.verbose; }

  // Passes text to the print callback when one is set.
  void say(const char* text);
  // The file progress callback, when set.
  void file(int64_t received, int64_t total);
  // The bytes of the download(s) in flight, counted in the overall progress.
  void set_in_flight(double bytes) { current_file_bytes_ = bytes; }
  // progress_bytes becomes the bytes processed plus those in flight; then
  // the overall progress callback.
  void overall();
  // The overall progress callback with progress_bytes as it stands.
  void overall_as_is();

  // "Unable to update file '", the name and rest (nothing counted).
  void update_failure(const quv_file_manifest_entry* entry, const char* rest);
  // The same, and the failure noted for the summary (see failed).
  void update_failure(const quv_file_manifest_entry* entry, const char* rest, zarn_update_fault fault,
                      const std::string& cure);
  // Notes entry's failure for the summary: whose fault and what to do.
  void failed(const quv_file_manifest_entry* entry, zarn_update_fault fault, const std::string& cure);
  // A failed download (transfer, size or hash): reported and counted; in
  // verbose mode with the sizes that tell why (too_long, announced and
  // received of the transfer; tmp_size: the size found, or -1).
  void download_failure(const quv_file_manifest_entry* entry, int too_long, int64_t announced,
                        int64_t received, int64_t tmp_size);
  // A file placed: counted (files and bytes updated).
  void placed(const quv_file_manifest_entry* entry);
  // The overall total counts bytes where it counted was (never a negative).
  void replan(int64_t bytes, int64_t was);
  // root + "/" + name (no extra "/" before a name that begins with one)
  // into *path, said in verbose mode as the download's start; "%", "?"
  // and "#" of the name as "%25", "%3f" and "%23".
  void start_file_path(const char* root, const char* name, Buffer* path);

 private:
  const zarn_update_settings& settings_;
  zarn_update_counters& counters_;
  double current_file_bytes_ = 0;  // bytes of the running download(s)
};

#endif
