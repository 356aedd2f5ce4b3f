// Files over the connection pool (see pool_transfers.h).
#include "update/transfer/pool_transfers.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/debug_log.h"
#include "http/http_connection_pool.h"
#include "net/network_socket.h"
#include "os/thread_blocker.h"
#include "update/trusted_update.h"

namespace {

const int notify_code = 12;
// The longest Retry-After waited for; a longer one fails the file.
const int max_retry_after_seconds = 30;
// The wait before asking again after a 503 or 429 without Retry-After.
const int default_retry_after_ms = 1000;
// The most requests a connection grows to carry at once while every file
// is checked (2, 4, then 8 as its answers come back): at 40 ms a round
// trip, eight files of 64 KiB keep a connection busy.
const int kPipelineDepth = 8;
// Beyond two files per connection, more start only while the files in
// flight are smaller than this per connection: the round trip a deeper
// pipeline saves matters for small files, and large ones would only hold
// slots (and their kept parts) open longer.
const double kPipelinedBytesPerConnection = 1024.0 * 1024.0;

}  // namespace

// The state of one update over the pool.
struct zarn_pool_run {
  explicit zarn_pool_run(zarn_http_connection_pool& connections) : pool(connections) {}
  zarn_http_connection_pool& pool;
  const char* host = nullptr;
  std::vector<zarn_pool_transfer*> active;   // submitted or waiting to be asked again
  std::vector<zarn_pool_transfer*> complete; // whole, to be checked and placed by the loop
  double bytes_in_flight = 0;           // progress of the active transfers
  double size_in_flight = 0;            // their listed sizes
  long long next_start_ms = 0;          // no file starts before (delay_between_files)
  std::vector<int64_t> planned;         // bytes each entry is planned to move (its cheapest route)
};

// A request sent right behind a transfer's request in flight, for what
// the transfer will ask for next; its answer is the transfer's once taken.
struct zarn_pool_ahead {
  zarn_pool_transfers* transfers = nullptr;
  zarn_pool_transfer* t = nullptr;  // whose answer it may become; null once not
  std::string path;                 // what it asks for
  int taken = 0;                    // t asked for path: the answer is t's
};

std::string zarn_answer_version(const zarn_http_pool_response* response) {
  if (zarn_http_is_entity_tag(response->etag) && strncmp(response->etag, "W/", 2) != 0)
    return response->etag;
  return zarn_http_is_http_date(response->last_modified) ? response->last_modified : "";
}

int zarn_read_prefix(int fd, int64_t length,
                     const std::function<int(const unsigned char*, size_t)>& take) {
  unsigned char block[65536];
  for (int64_t at = 0; at < length;) {
    ssize_t n = pread(fd, block, static_cast<size_t>(std::min<int64_t>(length - at, sizeof block)), at);
    if (n <= 0 || !take(block, static_cast<size_t>(n))) return 0;
    at += n;
  }
  return 1;
}

namespace {

// A hash context's take for zarn_read_prefix.
std::function<int(const unsigned char*, size_t)> hash_into(void* hash) {
  return [hash](const unsigned char* data, size_t length) {
    return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(hash), data, length) == 1 ? 1 : 0;
  };
}

}  // namespace

zarn_pool_transfers::zarn_pool_transfers(const zarn_update_settings& settings,
                                         zarn_update_progress& progress, zarn_update_store& store,
                                         zarn_update_routes& routes)
    : settings_(settings), progress_(progress), store_(store), routes_(routes) {}

zarn_pool_transfers::~zarn_pool_transfers() {
  pool_.reset();  // first: the requests it still holds get no callback
}

// Makes the pool of this updater's runs (once) with the server's address.
// 1 usable; 0 after a report (the host does not resolve).
int zarn_pool_transfers::open(const char* host) {
  if (pool_) return pool_usable_;
  pool_.reset(new zarn_http_connection_pool);
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  pool_usable_ = host && (!settings_.server_use_tls || zarn_update_tls_ready()) &&
                zarn_dns_blocking_lookup(host, &address) &&
                pool_->set_server(&address, settings_.server_port, settings_.server_use_tls, host,
                                  settings_.connections);
  if (!pool_usable_) {
    Buffer text;
    text.append("Error in zarn_file_updater::update(), unable to reach update server '");
    text.append(host ? host : "(null)");
    text.append("'.");
    library_code_notify(text, ZARN_NOTIFY_FAILED, notify_code);
  }
  return pool_usable_;
}

void zarn_pool_transfers::prepare(const char* host, const char* root, int files) {
  if (files <= 0 || !pool_ || !pool_usable_) return;
  routes_.ask(*pool_, host, root);
  pool_->open_ahead(files < settings_.connections ? files : settings_.connections);
}

void zarn_pool_transfers::update(const char* host, const char* root,
                                 const PointerArray<quv_file_manifest_entry const>& entries) {
  int resolved = open(host);
  // Each connection carries further requests while the answer before them
  // still arrives (HTTP/1.1 pipelining, once the server has shown that it
  // keeps the connection; up to kPipelineDepth as its answers come back):
  // no round trip between files. Only when every file is checked against
  // its SHA-256: a proxy that swaps or repeats pipelined answers would
  // otherwise put one file's bytes under another's name unnoticed when
  // their sizes are equal. Otherwise one request at a time, each answer
  // the answer to it.
  int every_file_hashed = 1;
  for (int i = 0; i < entries.count() && every_file_hashed; i++) {
    const char* hash = settings_.listed_hash_to_check(entries.at(i));
    every_file_hashed = hash && hash[0];
  }
  int depth = every_file_hashed ? kPipelineDepth : 1;
  if (pool_) pool_->pipeline_depth = depth;
  zarn_pool_run run(*pool_);
  run.host = host;
  // The index only when there is something to fetch.
  if (resolved && entries.count() > 0) routes_.load(run.pool, host, root);
  routes_.plan(entries, &run.planned);
  store_.reset_slots();  // slot 0, the temporary file's own name, stays out of it
  store_.kept().load(entries, settings_.listed_entries, routes_.index());
  store_.remove_stray_slots();
  int n = entries.count();
  int next = 0;
  for (;;) {
    // One request waits ready beyond what each connection may carry, so
    // that a connection goes on to its next file while the loop places the
    // last one. With a delay between files, files start that far apart.
    long long now = zarn_http_connection_pool::clock_ms();
    for (;;) {
      int active = static_cast<int>(run.active.size());
      int room = active < 2 * settings_.connections ||
                 (active < (depth + 1) * settings_.connections &&
                  run.size_in_flight < kPipelinedBytesPerConnection * settings_.connections);
      if (!room || next >= n || now < run.next_start_ms) break;
      start_pool_transfer(run, root, entries.at(next), next, resolved);
      next++;
      if (settings_.delay_between_files > 0) run.next_start_ms = now + settings_.delay_between_files;
    }
    // The journal must still cover every file in flight.
    int next_to_place = next;
    for (const zarn_pool_transfer* t : run.active)
      if (t->index < next_to_place) next_to_place = t->index;
    store_.set_next_to_place(next_to_place);
    if (run.active.empty() && next >= n) break;
    long long wake = next < n && run.next_start_ms > now ? run.next_start_ms : 0;
    std::vector<zarn_pool_transfer*> due;
    for (zarn_pool_transfer* t : run.active) {
      if (t->refusal != zarn_pool_transfer::busy) continue;
      if (t->retry_at_ms <= now)
        due.push_back(t);
      else if (wake == 0 || t->retry_at_ms < wake)
        wake = t->retry_at_ms;
    }
    for (zarn_pool_transfer* t : due) {
      t->refusal = zarn_pool_transfer::none;
      submit_pool_transfer(run, t);
    }
    int timeout = wake > now ? static_cast<int>(wake - now) : -1;
    if (run.pool.outstanding() > 0)
      run.pool.run_once(timeout);
    else if (timeout > 0)
      zarn_sleep_ms(timeout);
    std::vector<zarn_pool_transfer*> complete;
    complete.swap(run.complete);
    for (zarn_pool_transfer* t : complete) end_pool_transfer(t, zarn_download_ok);
  }
  store_.set_next_to_place(n);
}

// Destination, slot and stream of one entry, then its request; an entry
// that cannot start is concluded at once (reported and counted).
void zarn_pool_transfers::start_pool_transfer(zarn_pool_run& run, const char* root,
                                              const quv_file_manifest_entry* entry, int index,
                                              int reachable) {
  int replacing = 0;
  int64_t planned = run.planned[static_cast<size_t>(index)];
  if (!store_.prepare_destination(entry, &replacing)) {
    progress_.replan(entry->size, planned);  // it moves nothing after all
    return;
  }
  zarn_pool_transfer* t = new zarn_pool_transfer;
  t->transfers = this;
  t->run = &run;
  t->entry = entry;
  t->index = index;
  t->replacing = replacing;
  t->expected_hash = settings_.listed_hash_to_check(entry);
  t->d.slot = store_.take_slot();
  progress_.start_file_path(root, entry->name, &t->path);
  run.active.push_back(t);
  t->moves = planned;
  run.size_in_flight += static_cast<double>(planned);
  if (!reachable || !resume_partial(t)) {
    end_pool_transfer(t, zarn_download_failed);
    return;
  }
  if (t->resume_from == 0 && !routes_.begin(*this, t, root)) {
    end_pool_transfer(t, zarn_download_failed);
    return;
  }
  if (!t->route) set_moves(t, entry->size);
  submit_pool_transfer(run, t);
}

// Asks for t's file: from byte resume_from on, when bytes are kept and the
// version they belong to is known. A request already sent ahead for the
// same path from byte 0 is taken instead; any other sent ahead is
// withdrawn. What the routes want next goes right behind.
void zarn_pool_transfers::submit_pool_transfer(zarn_pool_run& run, zarn_pool_transfer* t) {
  if (zarn_pool_ahead* a = t->ahead) {
    if (!a->taken && t->resume_from == 0 && a->path == t->path.c_str()) {
      a->taken = 1;
      t->body_taken = 0;
      t->answer_version.clear();
      return;
    }
    detach_ahead(t);  // it would no longer come right behind what t asks for now
  }
  std::string fields;
  if (t->resume_from > 0) {
    fields = "Range: bytes=" + std::to_string(t->resume_from) + "-\r\n";
    fields += "If-Range: " + t->version + "\r\n";
  }
  t->body_taken = 0;
  t->answer_version.clear();
  zarn_http_pool_request request;
  memset(&request, 0, sizeof request);
  request.path = t->path;
  request.host = run.host;
  request.extra_fields = fields.empty() ? nullptr : fields.c_str();
  request.on_response = pool_on_response;
  request.on_data = pool_on_data;
  request.on_progress = pool_on_progress;
  request.on_done = pool_on_done;
  request.context = t;
  if (!run.pool.submit(request)) {
    end_pool_transfer(t, zarn_download_failed);
    return;
  }
  if (!t->ahead_path.empty() && !t->ahead) submit_ahead(run, t);
}

// Sends t->ahead_path right behind t's request just submitted (the pool's
// follow_previous), and only there (only_following: the pool lets it go
// unsent where that request's connection cannot take it, since on a
// connection of its own its answer would come too soon). Nothing once the
// pool no longer lets requests follow, nor when the pool refuses it: t
// asks later.
void zarn_pool_transfers::submit_ahead(zarn_pool_run& run, zarn_pool_transfer* t) {
  if (!run.pool.may_follow()) return;
  std::unique_ptr<zarn_pool_ahead> a(new zarn_pool_ahead);
  a->transfers = this;
  a->t = t;
  a->path = t->ahead_path;
  zarn_http_pool_request request;
  memset(&request, 0, sizeof request);
  request.path = a->path.c_str();
  request.host = run.host;
  request.on_response = ahead_on_response;
  request.on_data = ahead_on_data;
  request.on_progress = ahead_on_progress;
  request.on_done = ahead_on_done;
  request.context = a.get();
  request.follow_previous = 1;
  request.only_following = 1;
  if (!run.pool.submit(request)) return;
  t->ahead = a.get();
  aheads_.push_back(std::move(a));
}

// t no longer waits for its request sent ahead: withdrawn from the pool
// (not sent, or its answer refused without a report). Only one not taken
// is let go, so its answer has not begun.
void zarn_pool_transfers::detach_ahead(zarn_pool_transfer* t) {
  if (!t->ahead) return;
  t->run->pool.withdraw(t->ahead);
  t->ahead->t = nullptr;
  t->ahead = nullptr;
}

// The answer to a request sent ahead: t's when t asked for it; refused
// when t no longer wants it, or should it come before t asked (t then asks
// again later).
int zarn_pool_transfers::ahead_on_response(void* context, const zarn_http_pool_response* response) {
  zarn_pool_ahead* a = static_cast<zarn_pool_ahead*>(context);
  if (a->t && a->taken) return pool_on_response(a->t, response);
  if (a->t) a->t->ahead = nullptr;
  a->t = nullptr;
  return 0;
}

int zarn_pool_transfers::ahead_on_data(void* context, const unsigned char* data, int length) {
  zarn_pool_ahead* a = static_cast<zarn_pool_ahead*>(context);
  return a->t && a->taken ? pool_on_data(a->t, data, length) : 0;
}

void zarn_pool_transfers::ahead_on_progress(void* context, int64_t received, int64_t total) {
  zarn_pool_ahead* a = static_cast<zarn_pool_ahead*>(context);
  if (a->t && a->taken) pool_on_progress(a->t, received, total);
}

void zarn_pool_transfers::ahead_on_done(void* context, int result, const char* reason) {
  zarn_pool_ahead* a = static_cast<zarn_pool_ahead*>(context);
  zarn_pool_transfers* self = a->transfers;
  zarn_pool_transfer* t = a->taken ? a->t : nullptr;
  if (a->t) a->t->ahead = nullptr;
  for (size_t i = 0; i < self->aheads_.size(); i++) {
    if (self->aheads_[i].get() == a) {
      self->aheads_.erase(self->aheads_.begin() + static_cast<long>(i));
      break;
    }
  }
  if (t) pool_on_done(t, result, reason);
}

// Positions t's stream at byte 0 again: the body starts over.
int zarn_pool_transfers::restart(zarn_pool_transfer* t) {
  zarn_kept_record* record = store_.kept().find(t->entry->name);
  if (record && record->durable > 0) {
    // The slot is written from byte 0 again: no record may name its bytes.
    record->durable = 0;
    store_.kept().save();
  }
  t->resume_from = 0;
  t->version.clear();
  t->restarted = 1;
  t->d.received = 0;
  t->d.too_long = 0;
  t->d.announced = -1;
  zarn_slot_restart_hash(t->d);
  return t->d.stream && fflush(t->d.stream) == 0 && fseeko(t->d.stream, 0, SEEK_SET) == 0;
}

int zarn_pool_transfers::pool_on_response(void* context, const zarn_http_pool_response* response) {
  zarn_pool_transfer* t = static_cast<zarn_pool_transfer*>(context);
  if (t->route) return t->transfers->routes_.response(t, response);
  t->answer_version = zarn_answer_version(response);
  if (response->status == 206 && t->resume_from > 0) {
    // Only the rest of the very file listed is taken.
    if (response->range_first != t->resume_from || response->range_total != t->entry->size ||
        (response->range_last >= 0 && response->range_last != t->entry->size - 1)) {
      t->refusal = zarn_pool_transfer::range_refused;
      return 0;
    }
    // Saturated: a length near 2^63 must not wrap into a plausible size.
    t->d.announced = response->content_length < 0 ? -1
                     : response->content_length > INT64_MAX - t->resume_from
                         ? INT64_MAX
                         : t->resume_from + response->content_length;
    t->body_taken = 1;
    t->transfers->note_partial(t);
    return 1;
  }
  if (response->status == 200) {
    // The whole file (a server that ignores Range, or whose version
    // changed): it starts over.
    if ((t->resume_from > 0 || t->d.received > 0) && !t->transfers->restart(t))
      return 0;
    t->d.announced = response->content_length;
    t->body_taken = 1;
    t->transfers->note_partial(t);
    return 1;
  }
  if ((response->status == 503 || response->status == 429) && t->retries_left > 0 &&
      response->retry_after <= max_retry_after_seconds) {
    t->refusal = zarn_pool_transfer::busy;
    t->retry_at_ms = zarn_http_connection_pool::clock_ms() +
                     (response->retry_after >= 0 ? 1000ll * response->retry_after
                                                 : default_retry_after_ms);
    return 0;
  }
  char text[200];
  snprintf(text, sizeof text, "Error in zarn_file_updater::update(), status %d for file '",
           response->status);
  Buffer message;
  message.append(text);
  message.append(t->entry->name);
  message.append("'.");
  library_code_notify(message, ZARN_NOTIFY_FAILED, notify_code);
  return 0;
}

int zarn_pool_transfers::pool_on_data(void* context, const unsigned char* data, int length) {
  zarn_pool_transfer* t = static_cast<zarn_pool_transfer*>(context);
  t->transfers->progress_.counters().bytes_moved += length;
  if (t->route) return t->transfers->routes_.data(t, data, length);
  if (!zarn_slot_take(t->d, data, length)) return 0;
  t->transfers->sync_partial(t, 0);
  return 1;
}

// The file progress: the bytes of every file in flight against their
// sizes; the overall progress: the bytes processed plus those.
void zarn_pool_transfers::pool_on_progress(void* context, int64_t received, int64_t) {
  zarn_pool_transfer* t = static_cast<zarn_pool_transfer*>(context);
  zarn_pool_transfers* self = t->transfers;
  zarn_pool_run* run = t->run;
  int64_t now_in_hand = (t->body_taken ? t->resume_from : 0) + received;
  run->bytes_in_flight += static_cast<double>(now_in_hand - t->progress);
  t->progress = now_in_hand;
  double total = run->size_in_flight;
  double done = run->bytes_in_flight > total ? total : run->bytes_in_flight;
  self->progress_.file(static_cast<int64_t>(done), static_cast<int64_t>(total));
  self->progress_.set_in_flight(run->bytes_in_flight);
  self->store_.try_save();
  self->progress_.overall();
}

void zarn_pool_transfers::pool_on_done(void* context, int result, const char*) {
  zarn_pool_transfer* t = static_cast<zarn_pool_transfer*>(context);
  zarn_pool_transfers* self = t->transfers;
  if (t->route && self->routes_.done(*self, t, result)) return;
  if (result == zarn_http_pool_complete && t->body_taken) {
    t->run->complete.push_back(t);
    return;
  }
  if (t->refusal == zarn_pool_transfer::busy) {
    t->retries_left--;
    return;  // asked for again by the loop once retry_at_ms has come
  }
  if (t->refusal == zarn_pool_transfer::range_refused) {
    // Not the rest of this file: the whole file instead, once.
    t->refusal = zarn_pool_transfer::none;
    if (!t->restarted && self->restart(t)) {
      self->submit_pool_transfer(*t->run, t);
      return;
    }
  }
  int broken = result == zarn_http_pool_cut || result == zarn_http_pool_stalled;
  t->keepable = t->body_taken && (broken || result == zarn_http_pool_deadline);
  if (broken && t->retries_left > 0 && !t->d.too_long && t->d.stream &&
      fflush(t->d.stream) == 0) {
    t->retries_left--;
    if (t->body_taken && !t->answer_version.empty() && t->d.received > 0) {
      t->resume_from = t->d.received;
      t->version = t->answer_version;
    } else if (!self->restart(t)) {
      self->end_pool_transfer(t, zarn_download_failed);
      return;
    }
    self->submit_pool_transfer(*t->run, t);
    return;
  }
  self->end_pool_transfer(t, zarn_download_failed);
}

// Closes t's stream, concludes its download as the one-at-a-time update
// does, and forgets it.
void zarn_pool_transfers::end_pool_transfer(zarn_pool_transfer* t, zarn_download_outcome outcome) {
  zarn_pool_run* run = t->run;
  detach_ahead(t);
  routes_.drop(t);
  if (t->d.stream) {
    if (outcome == zarn_download_failed && t->keepable) sync_partial(t, 1);
    int written = zarn_slot_close(t->d);
    store_.kept().end_transfer(t->entry->name, t->d.slot,
                               outcome == zarn_download_failed && t->keepable && written,
                               t->answer_version);
    if (outcome == zarn_download_ok && !written) {
      zarn_slot_report_write_failure(store_.tmp_file_name());
      outcome = zarn_download_write_failed;
    }
  }
  for (size_t i = 0; i < run->active.size(); i++) {
    if (run->active[i] == t) {
      run->active.erase(run->active.begin() + static_cast<long>(i));
      break;
    }
  }
  run->bytes_in_flight -= static_cast<double>(t->progress);
  run->size_in_flight -= t->moves;
  progress_.set_in_flight(run->bytes_in_flight);
  // The progress counts the bytes that moved: the conclusion adds the
  // listed size.
  progress_.counters().bytes_processed += static_cast<double>(t->moves - t->entry->size);
  if (!zarn_slot_conclude(store_, progress_, t->d, t->entry, t->expected_hash, t->replacing, outcome))
    store_.free_slot(t->d.slot);
  // An answer that is not the file asked for: pipelined answers may be
  // going to the wrong requests.
  if (pool_ && (t->d.check_failed || t->d.too_long))
    pool_->demote_pipelining(t->d.too_long ? "an answer was longer than its listed file"
                                           : "an answer failed its file's SHA-256 or size");
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(t->d.hash));
  delete t;
}

// Opens t's slot: with the partial file an earlier run kept for its name
// moved into it, cut to its kept bytes and positioned after them (hashed
// again when a hash is checked), else empty. 0 when the slot cannot be
// opened (reported).
int zarn_pool_transfers::resume_partial(zarn_pool_transfer* t) {
  zarn_kept_record* record = store_.kept().find(t->entry->name);
  int fd = -1;
  int64_t kept = 0;
  if (record) {
    fd = store_.adopt_kept(t->d.slot, record->leaf.c_str());
    record->leaf = store_.slot_name(t->d.slot);
    struct stat st;
    kept = record->durable;
    // Only the bytes synced before the record was written are this file's.
    if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_size < kept || ftruncate(fd, kept) != 0))
      kept = 0;
    if (fd < 0 || kept <= 0) {
      // Nothing kept to resume from (the file is gone or holds too little).
      store_.kept().erase(record);
      record = nullptr;
      kept = 0;
      if (fd >= 0 && ftruncate(fd, 0) != 0) {
        close(fd);
        fd = -1;
      }
    }
    store_.kept().save();
  }
  if (!zarn_slot_open(store_, t->d, t->entry->size, t->expected_hash, fd)) return 0;
  if (!record || kept <= 0 || kept >= t->entry->size || record->version.empty() ||
      (!zarn_http_is_entity_tag(record->version.c_str()) &&
       !zarn_http_is_http_date(record->version.c_str())))
    return 1;
  // The kept bytes count as received: the hash takes them first, so a first
  // part changed on disk fails the check of the whole file.
  if (t->d.hash && !zarn_read_prefix(fileno(t->d.stream), kept, hash_into(t->d.hash)))
    return restart(t);
  if (fseeko(t->d.stream, kept, SEEK_SET) != 0) return restart(t);
  t->d.received = kept;
  t->resume_from = kept;
  t->version = record->version;
  record->synced_ms = zarn_http_connection_pool::clock_ms();
  if (settings_.verbose) {
    char text[120];
    snprintf(text, sizeof text, "Resuming at byte %lld of %lld: file '", (long long)kept,
             (long long)t->entry->size);
    Buffer message;
    message.append(text);
    message.append(t->entry->name);
    message.append("'.");
    progress_.say(message);
  }
  return 1;
}

// Notes t's file as one a later run may resume, once a versioned answer
// is being written into its slot (a large file only). Its record reaches
// the disk with the first bytes synced (sync_partial). Bytes kept for
// another version no longer count.
void zarn_pool_transfers::note_partial(zarn_pool_transfer* t) {
  if (t->entry->size < settings_.resume_min_bytes || t->answer_version.empty() || !t->entry->hash ||
      t->answer_version.find_first_of("\t\r\n") != std::string::npos ||
      strpbrk(t->entry->name, "\t\r\n"))
    return;
  zarn_kept_record* record = store_.kept().find(t->entry->name);
  std::string leaf = store_.slot_name(t->d.slot);
  if (record && record->leaf == leaf && record->version == t->answer_version &&
      t->resume_from > 0)
    return;
  if (!record) {
    record = store_.kept().add();
  }
  int named_bytes = record->durable > 0;
  record->leaf = leaf;
  record->size = t->entry->size;
  record->hash = t->entry->hash;
  record->version = t->answer_version;
  record->name = t->entry->name;
  record->durable = 0;
  record->synced_ms = zarn_http_connection_pool::clock_ms();
  // The slot is written from byte 0 again: its record goes first.
  if (named_bytes) store_.kept().save();
}

// Forces t's bytes so far to disk and records how many there are, when
// new ones came and half a second has passed since the last count (or the
// answer's start), or settings_.resume_min_bytes came (at most ten counts a second);
// with always, whenever new ones came.
void zarn_pool_transfers::sync_partial(zarn_pool_transfer* t, int always) {
  zarn_kept_record* record = store_.kept().find(t->entry->name);
  if (!record || !t->d.stream || !t->body_taken || record->version != t->answer_version ||
      t->d.received <= record->durable || t->d.received >= t->entry->size)
    return;
  store_.kept().sync(record, t->d.stream, t->d.received, always);
}

// ---- what the routes ask of the transfers ---------------------------------------

void zarn_pool_transfers::resubmit(zarn_pool_transfer* t) { submit_pool_transfer(*t->run, t); }

void zarn_pool_transfers::fail(zarn_pool_transfer* t) { end_pool_transfer(t, zarn_download_failed); }

void zarn_pool_transfers::complete(zarn_pool_transfer* t) { t->run->complete.push_back(t); }

// The totals of the progress follow.
void zarn_pool_transfers::set_moves(zarn_pool_transfer* t, int64_t bytes) {
  int64_t change = bytes - t->moves;
  progress_.counters().total_bytes += static_cast<double>(change);
  t->run->size_in_flight += static_cast<double>(change);
  t->moves = bytes;
}
