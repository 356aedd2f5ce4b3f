// One file at a time over fresh connections (connections 0).
#include "update/transfer/single_transfers.h"

#include "core/buffer.h"
#include "http/http_downloader.h"
#include "os/thread_blocker.h"

int zarn_single_transfers::download_file(const char* host, const char* root, const char* name) {
  download_.slot = 0;
  if (download_into_tmp(host, root, name, -1, nullptr) == zarn_download_ok) return 1;
  store_.remove_slot(0);
  return 0;
}

void zarn_single_transfers::update(const char* host, const char* root,
                                   const PointerArray<quv_file_manifest_entry const>& entries) {
  int n = entries.count();
  for (int i = 0; i < n; i++) {
    int attempted = update_entry_file(host, root, entries.at(i));
    store_.set_next_to_place(i + 1);
    if (attempted && settings_.delay_between_files > 0) zarn_sleep_ms(settings_.delay_between_files);
  }
}

// Download, then write-out into the temporary file of download_.slot:
// ok when it holds the whole body and is closed.
zarn_download_outcome zarn_single_transfers::download_into_tmp(const char* host, const char* root,
                                                               const char* name, int64_t expected_size,
                                                               const char* expected_hash) {
  if (!zarn_slot_open(store_, download_, expected_size, expected_hash)) return zarn_download_failed;
  int received = fetch_into_tmp_stream(host, root, name);
  int written = zarn_slot_close(download_);
  if (!received) return zarn_download_failed;
  if (!written) {
    zarn_slot_report_write_failure(store_.tmp_file_name());
    return zarn_download_write_failed;
  }
  return zarn_download_ok;
}

// Sends the GET of root + "/" + name (no extra "/" before a name that
// begins with one) and hands the body to data_callback. 1 when the whole
// body arrived.
int zarn_single_transfers::fetch_into_tmp_stream(const char* host, const char* root,
                                                 const char* name) {
  Buffer path;
  progress_.start_file_path(root, name, &path);
  zarn_http_downloader downloader;
  downloader.progress_callback = progress_callback;
  downloader.data_callback = data_callback;
  downloader.user_data = this;
  downloader.set_connection(host, settings_.server_port, settings_.server_use_tls);
  return downloader.download(host, path);
}

// One entry: destination, download, check, place, record. Returns 0 when
// it ended before the download (no delay follows), else 1.
int zarn_single_transfers::update_entry_file(const char* host, const char* root,
                                             const quv_file_manifest_entry* entry) {
  int replacing = 0;
  if (!store_.prepare_destination(entry, &replacing)) return 0;
  const char* expected_hash = settings_.listed_hash_to_check(entry);
  download_.slot = store_.first_unwaited_slot();
  zarn_download_outcome outcome =
      download_into_tmp(host, root, entry->name, entry->size, expected_hash);
  zarn_slot_conclude(store_, progress_, download_, entry, expected_hash, replacing, outcome);
  return 1;
}

int zarn_single_transfers::data_callback(void* self, const unsigned char* data, int length) {
  zarn_single_transfers* transfers = static_cast<zarn_single_transfers*>(self);
  if (length > 0) transfers->progress_.counters().bytes_moved += length;
  return zarn_slot_take(transfers->download_, data, length);
}

void zarn_single_transfers::progress_callback(void* self, int64_t received, int64_t total) {
  static_cast<zarn_single_transfers*>(self)->on_progress(received, total);
}

void zarn_single_transfers::on_progress(int64_t received, int64_t total) {
  download_.announced = total;
  progress_.file(received, total);
  if (received == total) {
    progress_.set_in_flight(0);
    return;
  }
  progress_.set_in_flight(static_cast<double>(received));
  store_.try_save();
  progress_.overall();
}
