// zarn_single_transfers: the update protocol with connections 0, one file
// at a time, each over a fresh connection with one GET ("Connection:
// close", http/http_downloader.h) into the store's first slot no waiting
// placement holds, ending in the shared check and conclusion
// (update/transfer/slot_download.h).
//
// Owns: the running download (its stream and hash). Uses the store for
// slots and placements and the progress part for every report. Promises:
// files are attempted in list order, delay_between_files apart (after
// each attempt that reached the download); nothing is resumed.
#ifndef VANDREL_UPDATE_TRANSFER_SINGLE_TRANSFERS_H
#define VANDREL_UPDATE_TRANSFER_SINGLE_TRANSFERS_H

#include <cstdint>

#include "core/pointer_array.h"
#include "update/manifest.h"
#include "update/progress/update_progress.h"
#include "update/store/update_store.h"
#include "update/transfer/slot_download.h"
#include "update/updater_settings.h"

class zarn_single_transfers {
 public:
  // All three must outlive this object.
  zarn_single_transfers(const zarn_update_settings& settings, zarn_update_progress& progress,
                        zarn_update_store& store)
      : settings_(settings), progress_(progress), store_(store) {}
  ~zarn_single_transfers() { zarn_slot_download_free(download_); }
  zarn_single_transfers(const zarn_single_transfers&) = delete;
  zarn_single_transfers& operator=(const zarn_single_transfers&) = delete;

  // zarn_file_updater::download_file: root + "/" + name into slot 0,
  // closed; 1 on success, 0 on failure (the slot's file is then removed).
  int download_file(const char* host, const char* root, const char* name);
  // Every entry in turn (the store's placements begun by the caller); the
  // store learns after each which is the next to place.
  void update(const char* host, const char* root,
              const PointerArray<quv_file_manifest_entry const>& entries);
  // The downloader's progress of the running download.
  void on_progress(int64_t received, int64_t total);

 private:
  zarn_download_outcome download_into_tmp(const char* host, const char* root, const char* name,
                                          int64_t expected_size, const char* expected_hash);
  int fetch_into_tmp_stream(const char* host, const char* root, const char* name);
  int update_entry_file(const char* host, const char* root, const quv_file_manifest_entry* entry);
  static int data_callback(void* self, const unsigned char* data, int length);
  static void progress_callback(void* self, int64_t received, int64_t total);

  const zarn_update_settings& settings_;
  zarn_update_progress& progress_;
  zarn_update_store& store_;
  zarn_slot_download download_;  // the running download
};

#endif
