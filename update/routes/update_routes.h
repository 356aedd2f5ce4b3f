// zarn_update_routes: objects and patches over the pool. A file whose list
// names an index of compressed objects and patches comes by the cheapest
// route the index offers (update/patch_route.h): the route's bytes are
// rebuilt into the transfer's slot as they arrive (update/patch_apply.h),
// and only a result with the listed SHA-256 goes on to the usual check and
// placement. Any failure (an answer other than 200, more bytes than
// indexed, a refusal of the decoder, a base whose bytes no longer hash to
// the patch's base, another result) takes the next route; the raw file
// comes last, as the transfer it would have been without an index; past
// max_route_failures failed routes in a run, every file comes raw. A chain
// of two patches rebuilds its intermediate file into a slot of its own
// (never a listed name), checks its SHA-256, then patches the file from it
// into the transfer's slot; the intermediate goes when the chain ends, and
// a chain that fails at either step takes the next route like any other
// (its steps keep no bytes for a later run). The second patch is asked
// for with the first, right behind it on its connection (t->ahead_path),
// so that its answer follows the first's without a round trip; where that
// connection cannot take it, it is not sent and is asked for once the
// first step ends, and a chain that fails at its first step refuses it
// (the server has served a request for nothing). A route
// cut or stalled is asked for again once from where it stopped (Range with
// If-Range, as a raw file is): the decoder goes on with the rest. A large
// route's bytes (resume_min_bytes on) are also kept in a slot of their own
// as a kept part (update/store/kept_parts.h, the record naming the object
// or patch); after a kill, the next run taking that route feeds the kept
// bytes to the decoder again and asks for the rest. The progress counts
// the route's bytes, not the file's. A rebuild that fails on this machine
// (no room for it, a write error) fails its file at once, reported as this
// machine's fault: no other route needs less room, and it counts as no
// route failure.
//
// Owns: the index of the update (fetched once per updater, its size and
// SHA-256 the list's), the bases at hand (the local manifest's records by
// SHA-256), and each transfer's route state (its decoder, its base's
// descriptor, its kept slot). Uses the store for slots and kept parts, the
// progress part for reports and the route counters. Needs from its caller
// a zarn_route_host: the one that submits, restarts and ends transfers.
// Promises: a base is hashed again before use; a rebuilt file reaches the
// check only with the listed SHA-256; nothing is placed or synced here
// beyond a kept part's bytes (store step 3).
#ifndef VANDREL_UPDATE_ROUTES_UPDATE_ROUTES_H
#define VANDREL_UPDATE_ROUTES_UPDATE_ROUTES_H

#include <cstdint>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/pointer_array.h"
#include "update/manifest.h"
#include "update/patch_route.h"
#include "update/progress/update_progress.h"
#include "update/store/update_store.h"
#include "update/transfer/pool_transfer.h"
#include "update/updater_settings.h"

class zarn_http_connection_pool;
struct zarn_index_answer;

// What the routes need of whoever runs the transfers.
class zarn_route_host {
 public:
  // Asks for t->path again (from t->resume_from with t->version).
  virtual void resubmit(zarn_pool_transfer* t) = 0;
  // Positions t's slot at byte 0 again (its kept record goes); 0 when it
  // cannot be.
  virtual int restart(zarn_pool_transfer* t) = 0;
  // Ends t as a failed download.
  virtual void fail(zarn_pool_transfer* t) = 0;
  // t's slot holds the whole file: to be checked and placed.
  virtual void complete(zarn_pool_transfer* t) = 0;
  // The bytes t's transfer moves are now bytes (the progress totals follow).
  virtual void set_moves(zarn_pool_transfer* t, int64_t bytes) = 0;

 protected:
  ~zarn_route_host() = default;
};

class zarn_update_routes {
 public:
  // Failed objects and patches a run tries before every file still to come
  // takes the raw route (one warning then, instead of one per route).
  static const int max_route_failures = 8;

  // All three must outlive this object.
  zarn_update_routes(const zarn_update_settings& settings, zarn_update_progress& progress,
                     zarn_update_store& store);
  ~zarn_update_routes();
  zarn_update_routes(const zarn_update_routes&) = delete;
  zarn_update_routes& operator=(const zarn_update_routes&) = delete;

  // Asks for the index the list names (settings' patch_index_*) over pool
  // without waiting for it (once per updater; nothing when the list names
  // none or it is on its way already): a run that will fetch files asks as
  // soon as it knows it, and its answer arrives while the run prepares.
  void ask(zarn_http_connection_pool& pool, const char* host, const char* root);
  // Takes the index (asking for it now when ask() was not called) over
  // pool, once per updater; checks its size and SHA-256 against the list's
  // line and parses it. Without an index, or on any failure (reported),
  // files come raw.
  void load(zarn_http_connection_pool& pool, const char* host, const char* root);
  // The index, or null.
  const zarn_patch_routes* index() const { return patch_routes_.get(); }
  // The bytes each entry should move into *planned: the cheapest route's
  // (the bases at hand as the local manifest records them), the listed
  // size without an index. The overall total counts those from the start.
  void plan(const PointerArray<quv_file_manifest_entry const>& entries,
            std::vector<int64_t>* planned);

  // Gives t the routes the index offers for its file (none: t stays raw,
  // t->route null) and starts the first that can start. 0 when the room
  // for the rebuild cannot be reserved (t->d.local_error says why; the
  // caller ends t as failed), else 1.
  int begin(zarn_route_host& host, zarn_pool_transfer* t, const char* root);
  // The pool's callbacks for a transfer that takes a route (t->route set).
  int response(zarn_pool_transfer* t, const zarn_http_pool_response* response);
  int data(zarn_pool_transfer* t, const unsigned char* data, int length);
  // The end of a route's transfer: a whole route whose result has the
  // listed SHA-256 goes on to the check and placement; anything else takes
  // the next route, the raw file last. 1: handled here.
  int done(zarn_route_host& host, zarn_pool_transfer* t, int result);
  // Ends t's route (its kept bytes and those of other routes to its file
  // go) and frees its state.
  void drop(zarn_pool_transfer* t);

 private:
  int next_route(zarn_route_host& host, zarn_pool_transfer* t);
  int note_local_failure(zarn_pool_transfer* t);
  void say_route_resumed(zarn_pool_transfer* t);
  int begin_kept_route(zarn_pool_transfer* t);
  void note_kept_route(zarn_pool_transfer* t);
  void sync_kept_route(zarn_pool_transfer* t);
  void end_kept_route(zarn_pool_transfer* t);
  void free_kept_slot(zarn_route_state* r);
  void drop_kept_routes(const quv_file_manifest_entry* entry);
  int begin_chain(zarn_route_state* r);
  int second_step(zarn_pool_transfer* t);
  void end_chain(zarn_route_state* r);
  void say_chain_skipped(zarn_pool_transfer* t, const char* why);

  const zarn_update_settings& settings_;
  zarn_update_progress& progress_;
  zarn_update_store& store_;
  std::unique_ptr<zarn_patch_routes> patch_routes_;
  std::unique_ptr<zarn_index_answer> index_answer_;            // asked for, not yet taken
  std::unordered_map<std::string, std::string> patch_bases_;  // SHA-256 -> a recorded name
  int route_failures_ = 0;                                     // failed routes in this run
};

#endif
