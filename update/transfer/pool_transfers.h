// zarn_pool_transfers: files over the connection pool (connections > 0):
// up to `connections` files at once over persistent connections
// (http/http_connection_pool.h), each into its own slot of the store, each
// ending in the same check and conclusion as a download one at a time
// (update/transfer/slot_download.h). A transfer cut or stalled is asked for
// again once, from where it stopped when the server named the version it
// sent (Range with If-Range); a 503 or 429 is asked for again once after
// its Retry-After (at most 30 s). A large file's bytes are kept for a later
// run as a kept part (update/store/kept_parts.h): taken up when its
// transfer starts, synced and recorded as they come, kept when it breaks
// off. A file the index of objects and patches offers a route to is handed
// to the routes (update/routes/update_routes.h), which hand it back through
// zarn_route_host. A request the routes want next (a chain's second
// patch) goes right behind the one in flight, on the same connection, and
// its answer becomes the transfer's when the transfer asks for it.
//
// Owns: the pool of this updater's runs (made by the first request, list
// or file, and kept for the runs after it), and the transfers of the
// running update. Uses the store for slots, kept parts and placements, the
// routes for objects and patches, the progress part for every report.
// Promises: files start in list order; the store always knows the first
// entry not yet placed (its journal covers every file in flight); requests
// are pipelined only while every file is checked against its SHA-256.
#ifndef VANDREL_UPDATE_TRANSFER_POOL_TRANSFERS_H
#define VANDREL_UPDATE_TRANSFER_POOL_TRANSFERS_H

#include <cstdint>

#include <memory>
#include <vector>

#include "core/pointer_array.h"
#include "update/manifest.h"
#include "update/progress/update_progress.h"
#include "update/routes/update_routes.h"
#include "update/store/update_store.h"
#include "update/transfer/pool_transfer.h"
#include "update/updater_settings.h"

class zarn_http_connection_pool;

class zarn_pool_transfers : private zarn_route_host {
 public:
  // All four must outlive this object.
  zarn_pool_transfers(const zarn_update_settings& settings, zarn_update_progress& progress,
                      zarn_update_store& store, zarn_update_routes& routes);
  ~zarn_pool_transfers();
  zarn_pool_transfers(const zarn_pool_transfers&) = delete;
  zarn_pool_transfers& operator=(const zarn_pool_transfers&) = delete;

  // Makes the pool (once) with the server's address. 1 usable; 0 after a
  // report (the host does not resolve).
  int open(const char* host);
  // The pool made by open, or null.
  zarn_http_connection_pool* pool() { return pool_.get(); }
  // A run that will fetch `files` files over the pool: the index the list
  // names is asked for now, and connections for the files (up to the
  // setting) are opened while it arrives. Nothing when the pool cannot be
  // made (update() reports it).
  void prepare(const char* host, const char* root, int files);
  // Every entry over the pool (the store's placements begun by the
  // caller, who flushes them afterwards): the index loaded, the moves
  // planned, the kept parts taken up, the strays removed, then the files.
  void update(const char* host, const char* root,
              const PointerArray<quv_file_manifest_entry const>& entries);

 private:
  // zarn_route_host.
  void resubmit(zarn_pool_transfer* t) override;
  int restart(zarn_pool_transfer* t) override;
  void fail(zarn_pool_transfer* t) override;
  void complete(zarn_pool_transfer* t) override;
  void set_moves(zarn_pool_transfer* t, int64_t bytes) override;

  void start_pool_transfer(zarn_pool_run& run, const char* root, const quv_file_manifest_entry* entry,
                           int index, int reachable);
  void submit_pool_transfer(zarn_pool_run& run, zarn_pool_transfer* t);
  void end_pool_transfer(zarn_pool_transfer* t, zarn_download_outcome outcome);
  int resume_partial(zarn_pool_transfer* t);
  void note_partial(zarn_pool_transfer* t);
  void sync_partial(zarn_pool_transfer* t, int always);
  static int pool_on_response(void* context, const zarn_http_pool_response* response);
  static int pool_on_data(void* context, const unsigned char* data, int length);
  static void pool_on_progress(void* context, int64_t received, int64_t total);
  static void pool_on_done(void* context, int result, const char* reason);
  void submit_ahead(zarn_pool_run& run, zarn_pool_transfer* t);
  void detach_ahead(zarn_pool_transfer* t);
  static int ahead_on_response(void* context, const zarn_http_pool_response* response);
  static int ahead_on_data(void* context, const unsigned char* data, int length);
  static void ahead_on_progress(void* context, int64_t received, int64_t total);
  static void ahead_on_done(void* context, int result, const char* reason);

  const zarn_update_settings& settings_;
  zarn_update_progress& progress_;
  zarn_update_store& store_;
  zarn_update_routes& routes_;
  // Requests sent ahead, until their on_done (those the pool still holds
  // when it goes get no callback: it is destroyed first).
  std::vector<std::unique_ptr<zarn_pool_ahead>> aheads_;
  std::unique_ptr<zarn_http_connection_pool> pool_;
  int pool_usable_ = 0;
};

#endif
