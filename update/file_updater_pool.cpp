// File updater over the connection pool: up to `connections` files at once
// over persistent connections, each into its own temporary file slot, each
// ending in the same check, placement and record as a download of the
// one-at-a-time update. A transfer cut or stalled is asked for again once,
// from where it stopped when the server named the version it sent (Range
// with If-Range); a 503 or 429 is asked for again once after its
// Retry-After (at most 30 s).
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
#include <strings.h>
#include <string>
#include <vector>

#include "client/debug_log.h"
#include "http/http_connection_pool.h"
#include "net/network_socket.h"
#include "os/thread_blocker.h"
#include "update/file_updater.h"
#include "update/replacement_file.h"
#include "update/patch_apply.h"
#include "update/patch_index.h"
#include "update/trusted_update.h"

namespace {

const int notify_code = 12;
// The longest Retry-After waited for; a longer one fails the file.
const int max_retry_after_seconds = 30;
// The wait before asking again after a 503 or 429 without Retry-After.
const int default_retry_after_ms = 1000;

}  // namespace

// One file's transfer over the pool: the download state, where it resumes
// and what the server said of the version it sends.
struct zarn_file_updater::pool_transfer {
  zarn_file_updater* updater = nullptr;
  pool_run* run = nullptr;
  const quv_file_manifest_entry* entry = nullptr;
  int index = 0;                 // the entry's place in the update's array
  int replacing = 0;             // a file already stands at its name
  const char* expected_hash = nullptr;
  tmp_download d;
  Buffer path;                   // what is asked for
  int64_t resume_from = 0;       // bytes kept from before; asked for with Range
  std::string version;           // ETag, else Last-Modified, of the bytes kept
  int retries_left = 1;          // for a cut, a stall, a 503 or a 429
  int restarted = 0;             // 1 once it started again from byte 0
  int body_taken = 0;            // on_response took the body
  // Why the answer was refused, when it may be asked for again.
  enum { none, range_refused, busy } refusal = none;
  long long retry_at_ms = 0;     // busy: when to ask again
  std::string answer_version;    // ETag, else Last-Modified, of this answer
  int64_t progress = 0;          // body bytes of this file in hand (resumed ones included)
  int64_t moves = 0;             // bytes its transfer moves: the listed size, or its route's
  int keepable = 0;              // it broke off: its bytes may serve a later run
  route_state* route = nullptr;  // objects and patches to try (owned), or null
};

// The state of one update over the pool.
struct zarn_file_updater::pool_run {
  explicit pool_run(zarn_http_connection_pool& connections) : pool(connections) {}
  zarn_http_connection_pool& pool;
  const char* host = nullptr;
  std::vector<pool_transfer*> active;   // submitted or waiting to be asked again
  std::vector<pool_transfer*> complete; // whole, to be checked and placed by the loop
  double bytes_in_flight = 0;           // progress of the active transfers
  double size_in_flight = 0;            // their listed sizes
  long long next_start_ms = 0;          // no file starts before (delay_between_files)
  std::vector<int64_t> planned;         // bytes each entry is planned to move (its cheapest route)
};

namespace {

// The value If-Range takes: the ETag when it is strong (a weak one cannot
// be used with a range), else Last-Modified; "" when neither.
std::string version_of(const zarn_http_pool_response* response) {
  if (zarn_http_is_entity_tag(response->etag) && strncmp(response->etag, "W/", 2) != 0)
    return response->etag;
  return zarn_http_is_http_date(response->last_modified) ? response->last_modified : "";
}

// Reads the first length bytes of fd (pread, 64 KiB at a time) and gives
// them to take in order. 1 when all were read and taken.
int read_prefix(int fd, int64_t length, const std::function<int(const unsigned char*, size_t)>& take) {
  unsigned char block[65536];
  for (int64_t at = 0; at < length;) {
    ssize_t n = pread(fd, block, static_cast<size_t>(std::min<int64_t>(length - at, sizeof block)), at);
    if (n <= 0 || !take(block, static_cast<size_t>(n))) return 0;
    at += n;
  }
  return 1;
}

// A hash context's take for read_prefix.
std::function<int(const unsigned char*, size_t)> hash_into(void* hash) {
  return [hash](const unsigned char* data, size_t length) {
    return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(hash), data, length) == 1 ? 1 : 0;
  };
}

}  // namespace

// Makes the pool of this updater's runs (once) with the server's address.
// 1 usable; 0 after a report (the host does not resolve).
int zarn_file_updater::open_pool(const char* host) {
  if (pool) return pool_usable;
  pool.reset(new zarn_http_connection_pool);
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  pool_usable = host && (!server_use_tls || zarn_update_tls_ready()) &&
                zarn_dns_blocking_lookup(host, &address) &&
                pool->set_server(&address, server_port, server_use_tls, host, connections);
  if (!pool_usable) {
    Buffer text;
    text.append("Error in zarn_file_updater::update(), unable to reach update server '");
    text.append(host ? host : "(null)");
    text.append("'.");
    library_code_notify(text, ZARN_NOTIFY_FAILED, notify_code);
  }
  return pool_usable;
}

void zarn_file_updater::update_over_pool(const char* host, const char* root,
                                         const PointerArray<quv_file_manifest_entry const>& entries) {
  int resolved = open_pool(host);
  // Each connection carries the next request while the answer before it
  // still arrives (HTTP/1.1 pipelining, once the server has shown that it
  // keeps the connection): no round trip between files. Only when every
  // file is checked against its SHA-256: a proxy that swaps or repeats
  // pipelined answers would otherwise put one file's bytes under another's
  // name unnoticed when their sizes are equal. Otherwise one request at a
  // time, each answer the answer to it.
  int every_file_hashed = 1;
  for (int i = 0; i < entries.count() && every_file_hashed; i++) {
    const char* hash = listed_hash_to_check(entries.at(i));
    every_file_hashed = hash && hash[0];
  }
  if (pool) pool->pipeline_depth = every_file_hashed ? 2 : 1;
  pool_run run(*pool);
  run.host = host;
  // The index only when there is something to fetch.
  if (resolved && entries.count() > 0) load_patch_routes(run, root);
  plan_moves(run, entries);
  slot_busy.assign(1, 1);  // slot 0, the temporary file's own name, stays out of it
  load_partials(entries);
  destination_handle.remove_stray_slots(stray_slots_checked);
  int n = entries.count();
  int next = 0;
  for (;;) {
    // One request waits ready behind each connection, so that a connection
    // goes on to its next file while the loop places the last one. With a
    // delay between files, files start that far apart.
    long long now = zarn_http_connection_pool::clock_ms();
    while (static_cast<int>(run.active.size()) < 2 * connections && next < n &&
           now >= run.next_start_ms) {
      start_pool_transfer(run, root, entries.at(next), next, resolved);
      next++;
      if (delay_between_files > 0) run.next_start_ms = now + delay_between_files;
    }
    // The journal must still cover every file in flight.
    next_to_place = next;
    for (const pool_transfer* t : run.active)
      if (t->index < next_to_place) next_to_place = t->index;
    if (run.active.empty() && next >= n) break;
    long long wake = next < n && run.next_start_ms > now ? run.next_start_ms : 0;
    std::vector<pool_transfer*> due;
    for (pool_transfer* t : run.active) {
      if (t->refusal != pool_transfer::busy) continue;
      if (t->retry_at_ms <= now)
        due.push_back(t);
      else if (wake == 0 || t->retry_at_ms < wake)
        wake = t->retry_at_ms;
    }
    for (pool_transfer* t : due) {
      t->refusal = pool_transfer::none;
      submit_pool_transfer(run, t);
    }
    int timeout = wake > now ? static_cast<int>(wake - now) : -1;
    if (run.pool.outstanding() > 0)
      run.pool.run_once(timeout);
    else if (timeout > 0)
      zarn_sleep_ms(timeout);
    std::vector<pool_transfer*> complete;
    complete.swap(run.complete);
    for (pool_transfer* t : complete) end_pool_transfer(t, download_ok);
  }
  next_to_place = n;
}

// Destination, slot and stream of one entry, then its request; an entry
// that cannot start is concluded at once (reported and counted).
void zarn_file_updater::start_pool_transfer(pool_run& run, const char* root,
                                            const quv_file_manifest_entry* entry, int index,
                                            int reachable) {
  int replacing = 0;
  int64_t planned = run.planned[static_cast<size_t>(index)];
  if (!prepare_destination(entry, &replacing)) {
    set_planned_total(entry->size, planned);  // it moves nothing after all
    return;
  }
  pool_transfer* t = new pool_transfer;
  t->updater = this;
  t->run = &run;
  t->entry = entry;
  t->index = index;
  t->replacing = replacing;
  t->expected_hash = listed_hash_to_check(entry);
  t->d.slot = take_pool_slot();
  start_file_path(root, entry->name, &t->path);
  run.active.push_back(t);
  t->moves = planned;
  run.size_in_flight += static_cast<double>(planned);
  if (!reachable || !resume_partial(t)) {
    end_pool_transfer(t, download_failed);
    return;
  }
  if (t->resume_from == 0) begin_route(t, root);
  if (!t->route) set_moves(t, entry->size);
  submit_pool_transfer(run, t);
}

// The first slot no transfer and no waiting placement holds.
int zarn_file_updater::take_pool_slot() {
  for (size_t i = 1; i < slot_busy.size(); i++) {
    if (!slot_busy[i]) {
      slot_busy[i] = 1;
      return static_cast<int>(i);
    }
  }
  slot_busy.push_back(1);
  return static_cast<int>(slot_busy.size() - 1);
}

// Asks for t's file: from byte resume_from on, when bytes are kept and the
// version they belong to is known.
void zarn_file_updater::submit_pool_transfer(pool_run& run, pool_transfer* t) {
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
  if (!run.pool.submit(request)) end_pool_transfer(t, download_failed);
}

// Positions t's stream at byte 0 again: the body starts over.
int zarn_file_updater::restart_pool_transfer(pool_transfer* t) {
  partial_record* record = t->updater->partial_of(t->entry->name);
  if (record && record->durable > 0) {
    // The slot is written from byte 0 again: no record may name its bytes.
    record->durable = 0;
    t->updater->save_partials();
  }
  t->resume_from = 0;
  t->version.clear();
  t->restarted = 1;
  t->d.received = 0;
  t->d.too_long = 0;
  t->d.announced = -1;
  if (t->d.hash) {
    EVP_MD_CTX* hash = static_cast<EVP_MD_CTX*>(t->d.hash);
    if (EVP_DigestInit_ex(hash, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(hash);
      t->d.hash = nullptr;  // check_download fails the download
    }
  }
  return t->d.stream && fflush(t->d.stream) == 0 && fseeko(t->d.stream, 0, SEEK_SET) == 0;
}

int zarn_file_updater::pool_on_response(void* context, const zarn_http_pool_response* response) {
  pool_transfer* t = static_cast<pool_transfer*>(context);
  if (t->route) return t->updater->route_response(t, response);
  t->answer_version = version_of(response);
  if (response->status == 206 && t->resume_from > 0) {
    // Only the rest of the very file listed is taken.
    if (response->range_first != t->resume_from || response->range_total != t->entry->size ||
        (response->range_last >= 0 && response->range_last != t->entry->size - 1)) {
      t->refusal = pool_transfer::range_refused;
      return 0;
    }
    // Saturated: a length near 2^63 must not wrap into a plausible size.
    t->d.announced = response->content_length < 0 ? -1
                     : response->content_length > INT64_MAX - t->resume_from
                         ? INT64_MAX
                         : t->resume_from + response->content_length;
    t->body_taken = 1;
    t->updater->note_partial(t);
    return 1;
  }
  if (response->status == 200) {
    // The whole file (a server that ignores Range, or whose version
    // changed): it starts over.
    if ((t->resume_from > 0 || t->d.received > 0) && !t->updater->restart_pool_transfer(t))
      return 0;
    t->d.announced = response->content_length;
    t->body_taken = 1;
    t->updater->note_partial(t);
    return 1;
  }
  if ((response->status == 503 || response->status == 429) && t->retries_left > 0 &&
      response->retry_after <= max_retry_after_seconds) {
    t->refusal = pool_transfer::busy;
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

int zarn_file_updater::pool_on_data(void* context, const unsigned char* data, int length) {
  pool_transfer* t = static_cast<pool_transfer*>(context);
  if (t->route) return t->updater->route_data(t, data, length);
  if (!t->updater->take_body_bytes(t->d, data, length)) return 0;
  t->updater->sync_partial(t, 0);
  return 1;
}

// The file progress: the bytes of every file in flight against their
// sizes; the overall progress: the bytes processed plus those.
void zarn_file_updater::pool_on_progress(void* context, int64_t received, int64_t) {
  pool_transfer* t = static_cast<pool_transfer*>(context);
  zarn_file_updater* self = t->updater;
  pool_run* run = t->run;
  int64_t now_in_hand = (t->body_taken ? t->resume_from : 0) + received;
  run->bytes_in_flight += static_cast<double>(now_in_hand - t->progress);
  t->progress = now_in_hand;
  if (self->file_progress_callback) {
    double total = run->size_in_flight;
    double done = run->bytes_in_flight > total ? total : run->bytes_in_flight;
    self->file_progress_callback(self->user_data, static_cast<int64_t>(done), static_cast<int64_t>(total));
  }
  self->current_file_bytes = run->bytes_in_flight;
  self->try_file_save();
  self->progress_bytes = self->bytes_processed + self->current_file_bytes;
  if (self->overall_progress_callback)
    self->overall_progress_callback(self->user_data, self->progress_bytes, self->total_bytes);
}

void zarn_file_updater::pool_on_done(void* context, int result, const char*) {
  pool_transfer* t = static_cast<pool_transfer*>(context);
  zarn_file_updater* self = t->updater;
  if (t->route && self->route_done(t, result)) return;
  if (result == zarn_http_pool_complete && t->body_taken) {
    t->run->complete.push_back(t);
    return;
  }
  if (t->refusal == pool_transfer::busy) {
    t->retries_left--;
    return;  // asked for again by the loop once retry_at_ms has come
  }
  if (t->refusal == pool_transfer::range_refused) {
    // Not the rest of this file: the whole file instead, once.
    t->refusal = pool_transfer::none;
    if (!t->restarted && self->restart_pool_transfer(t)) {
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
    } else if (!self->restart_pool_transfer(t)) {
      self->end_pool_transfer(t, download_failed);
      return;
    }
    self->submit_pool_transfer(*t->run, t);
    return;
  }
  self->end_pool_transfer(t, download_failed);
}

// Closes t's stream, concludes its download as the one-at-a-time update
// does, and forgets it.
void zarn_file_updater::end_pool_transfer(pool_transfer* t, download_outcome outcome) {
  pool_run* run = t->run;
  drop_route(t);
  if (t->d.stream) {
    if (outcome == download_failed && t->keepable) sync_partial(t, 1);
    int written = close_tmp_stream(t->d);
    end_partial(t, outcome == download_failed && t->keepable && written);
    if (outcome == download_ok && !written) {
      Buffer text;
      text.append("Error in zarn_file_updater::download_file(), unable to write temporary file '");
      text.append(tmp_file_name);
      text.append("'.");
      library_code_notify(text, ZARN_NOTIFY_FAILED, notify_code);
      outcome = download_write_failed;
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
  current_file_bytes = run->bytes_in_flight;
  // The progress counts the bytes that moved: conclude_download adds the
  // listed size.
  bytes_processed += static_cast<double>(t->moves - t->entry->size);
  if (!conclude_download(t->d, t->entry, t->expected_hash, t->replacing, outcome) &&
      t->d.slot < static_cast<int>(slot_busy.size()))
    slot_busy[t->d.slot] = 0;
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(t->d.hash));
  delete t;
}

// ---- partial downloads kept for a later run ------------------------------------

// The start of the names kept partial files have ("download.tmp.partial."),
// and whether leaf is one of them (not a slot's file).
std::string zarn_file_updater::kept_prefix() { return destination_handle.slot_name(0) + ".partial."; }

int zarn_file_updater::is_kept_leaf(const std::string& leaf) {
  std::string prefix = kept_prefix();
  return leaf.compare(0, prefix.size(), prefix) == 0;
}

std::string zarn_file_updater::partials_file() const {
  return std::string(manifest_file_name ? manifest_file_name : "") + ".partial";
}

zarn_file_updater::partial_record* zarn_file_updater::partial_of(const char* name) {
  for (partial_record& record : partials)
    if (record.name == name) return &record;
  return nullptr;
}

// 1 when leaf is a name this updater gives a partial file in the temporary
// file's directory: a slot's ("download.tmp.N") or a kept one's
// ("download.tmp.partial.N"). A record naming anything else (a placed file
// in the same directory, say) is passed over: nothing else is ever moved.
int zarn_file_updater::is_own_partial_name(const std::string& leaf) {
  std::string base = destination_handle.slot_name(0) + ".";
  if (leaf.compare(0, base.size(), base) != 0) return 0;
  std::string rest = leaf.substr(base.size());
  if (rest.compare(0, 8, "partial.") == 0) rest = rest.substr(8);
  return !rest.empty() && rest.size() < 10 &&
         rest.find_first_not_of("0123456789") == std::string::npos;
}

// Reads the records of "<manifest>.partial" (a link or anything but a
// regular file there is not read) whose partial file has a name of this
// updater's; a record of the older format (without its kept bytes, which
// may not be this file's) has its file removed.
std::vector<zarn_file_updater::partial_record> zarn_file_updater::read_partials() {
  std::vector<partial_record> found;
  std::string text;
  std::string path = partials_file();
  if (!zarn_read_regular_file(path.c_str(), 1 << 20, &text)) {
    if (errno != ENOENT) {
      Buffer message;
      message.append("Unable to read the partial downloads' records '");
      message.append(path.c_str());
      message.append(errno == ELOOP ? "' (a link; it is not followed); they are dropped."
                                    : "' (not a regular file, or too large); they are dropped.");
      user_print_status(message);
    }
    return found;
  }
  for (std::string::size_type at = 0; at < text.size();) {
    std::string::size_type end = text.find('\n', at);
    if (end == std::string::npos) break;  // cut short: not a whole record
    std::string line = text.substr(at, end - at);
    at = end + 1;
    std::vector<std::string> fields;
    for (std::string::size_type from = 0;;) {
      std::string::size_type tab = line.find('\t', from);
      fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    if (fields.size() < 5 || !is_own_partial_name(fields[0])) continue;
    partial_record record;
    record.leaf = fields[0];
    record.size = strtoll(fields[1].c_str(), nullptr, 10);
    record.hash = fields[2];
    record.version = fields[3];
    record.name = fields[4];
    char* rest = nullptr;
    record.durable = fields.size() == 6 ? strtoll(fields[5].c_str(), &rest, 10) : -1;
    if (fields.size() != 6 || !rest || *rest || fields[5].empty() || record.durable <= 0 ||
        record.durable >= record.size)
      record.durable = -1;  // its file goes
    found.push_back(record);
  }
  return found;
}

// Takes up the partial downloads kept by earlier runs: those whose name the
// update's entries list with the same size and hash stay, their files moved
// out of the slots' way (never over another file); the others, and every
// file of a kept name no record names, go.
void zarn_file_updater::load_partials(const PointerArray<quv_file_manifest_entry const>& entries) {
  partials.clear();
  if (!manifest_file_name) return;
  std::vector<partial_record> found = read_partials();
  std::string base = kept_prefix();
  auto same_file = [](const partial_record& record, const quv_file_manifest_entry* e) {
    return e->name && record.name == e->name && e->size == record.size && e->hash &&
           record.hash == e->hash;
  };
  auto leaf_taken = [this](const std::string& leaf) {
    for (const partial_record& other : partials)
      if (other.leaf == leaf) return true;
    return false;
  };
  int next_leaf = 1;
  for (partial_record& record : found) {
    const quv_file_manifest_entry* listed = nullptr;
    for (const quv_file_manifest_entry* e = listed_entries; e && !listed; e = e->next)
      if (same_file(record, e)) listed = e;
    for (int i = 0; !listed_entries && i < entries.count() && !listed; i++)
      if (same_file(record, entries.at(i))) listed = entries.at(i);
    // The first bytes of an object or patch the index still names, of a
    // file this run fetches.
    bool indexed = false;
    std::string target = patch_routes ? patch_routes->target_of(record.name, record.size, record.hash) : "";
    for (int i = 0; !target.empty() && !indexed && i < entries.count(); i++)
      indexed = entries.at(i)->hash && target == entries.at(i)->hash;
    if (leaf_taken(record.leaf)) continue;  // another record's file
    if ((!listed && !indexed) || record.durable <= 0 || partial_of(record.name.c_str())) {
      destination_handle.remove_kept(record.leaf.c_str());
      continue;
    }
    if (record.leaf.compare(0, base.size(), base) != 0) {
      // A slot's file (a killed run): to a kept name of its own.
      int moved = 0;
      for (; !moved && next_leaf < 1000000; next_leaf++) {
        std::string leaf = base + std::to_string(next_leaf);
        if (leaf_taken(leaf)) continue;
        if (destination_handle.rename_kept(record.leaf.c_str(), leaf.c_str())) {
          record.leaf = leaf;
          moved = 1;
        } else if (errno != EEXIST) {
          break;
        }
      }
      if (!moved) continue;
    }
    partials.push_back(record);
  }
  std::vector<std::string> kept;
  for (const partial_record& record : partials) kept.push_back(record.leaf);
  destination_handle.remove_kept_except(base, kept);
  save_partials();
}

// With connections 0 nothing is resumed: the records and every kept file
// go. (A record file that is not there costs only a look.)
void zarn_file_updater::drop_partials() {
  if (!manifest_file_name) return;
  std::string path = partials_file();
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 && lstat((path + ".tmp").c_str(), &st) != 0) return;
  for (const partial_record& record : read_partials())
    destination_handle.remove_kept(record.leaf.c_str());
  destination_handle.remove_kept_except(kept_prefix(), {});
  partials.clear();
  unlink(path.c_str());
  unlink((path + ".tmp").c_str());
}

// Writes the records whole (none: the file goes), those with kept bytes
// only: a record never names bytes not yet on disk. Written through a
// temporary file and a rename that replace whatever stands at the names
// (a link is never followed). A record that cannot be written only costs
// a later run the whole file.
void zarn_file_updater::save_partials() {
  if (!manifest_file_name) return;
  std::string path = partials_file();
  std::string text;
  for (const partial_record& record : partials)
    if (record.durable > 0)
      text += record.leaf + "\t" + std::to_string(record.size) + "\t" + record.hash + "\t" +
              record.version + "\t" + record.name + "\t" + std::to_string(record.durable) + "\n";
  if (!text.empty() && zarn_replace_file_with(path.c_str(), text)) return;
  // None, or not written: no record may name bytes that were not synced.
  // (The temporary file of a writer that was killed goes too.)
  unlink((path + ".tmp").c_str());
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    Buffer message;
    message.append("Unable to remove the partial downloads' records '");
    message.append(path.c_str());
    message.append("'.");
    user_print_status(message);
  }
}

// Opens t's slot: with the partial file an earlier run kept for its name
// moved into it, cut to its kept bytes and positioned after them (hashed
// again when a hash is checked), else empty. 0 when the slot cannot be
// opened (reported).
int zarn_file_updater::resume_partial(pool_transfer* t) {
  partial_record* record = partial_of(t->entry->name);
  int fd = -1;
  int64_t kept = 0;
  if (record) {
    fd = destination_handle.adopt_temporary(t->d.slot, record->leaf.c_str());
    record->leaf = destination_handle.slot_name(t->d.slot);
    struct stat st;
    kept = record->durable;
    // Only the bytes synced before the record was written are this file's.
    if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_size < kept || ftruncate(fd, kept) != 0))
      kept = 0;
    if (fd < 0 || kept <= 0) {
      // Nothing kept to resume from (the file is gone or holds too little).
      partials.erase(partials.begin() + (record - partials.data()));
      record = nullptr;
      kept = 0;
      if (fd >= 0 && ftruncate(fd, 0) != 0) {
        close(fd);
        fd = -1;
      }
    }
    save_partials();
  }
  if (!open_tmp_stream(t->d, t->entry->size, t->expected_hash, fd)) return 0;
  if (!record || kept <= 0 || kept >= t->entry->size || record->version.empty() ||
      (!zarn_http_is_entity_tag(record->version.c_str()) &&
       !zarn_http_is_http_date(record->version.c_str())))
    return 1;
  // The kept bytes count as received: the hash takes them first, so a first
  // part changed on disk fails the check of the whole file.
  if (t->d.hash && !read_prefix(fileno(t->d.stream), kept, hash_into(t->d.hash)))
    return restart_pool_transfer(t);
  if (fseeko(t->d.stream, kept, SEEK_SET) != 0) return restart_pool_transfer(t);
  t->d.received = kept;
  t->resume_from = kept;
  t->version = record->version;
  record->synced_ms = zarn_http_connection_pool::clock_ms();
  if (verbose) {
    char text[120];
    snprintf(text, sizeof text, "Resuming at byte %lld of %lld: file '", (long long)kept,
             (long long)t->entry->size);
    Buffer message;
    message.append(text);
    message.append(t->entry->name);
    message.append("'.");
    user_print_status(message);
  }
  return 1;
}

// Notes t's file as one a later run may resume, once a versioned answer
// is being written into its slot (a large file only). Its record reaches
// the disk with the first bytes synced (sync_partial). Bytes kept for
// another version no longer count.
void zarn_file_updater::note_partial(pool_transfer* t) {
  if (t->entry->size < resume_min_bytes || t->answer_version.empty() || !t->entry->hash ||
      t->answer_version.find_first_of("\t\r\n") != std::string::npos ||
      strpbrk(t->entry->name, "\t\r\n"))
    return;
  partial_record* record = partial_of(t->entry->name);
  std::string leaf = destination_handle.slot_name(t->d.slot);
  if (record && record->leaf == leaf && record->version == t->answer_version &&
      t->resume_from > 0)
    return;
  if (!record) {
    partials.push_back(partial_record());
    record = &partials.back();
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
  if (named_bytes) save_partials();
}

// Forces t's bytes so far to disk and records how many there are, when
// new ones came and half a second has passed since the last count (or the
// answer's start), or resume_min_bytes came (at most ten counts a second);
// with always, whenever new ones came.
void zarn_file_updater::sync_partial(pool_transfer* t, int always) {
  partial_record* record = partial_of(t->entry->name);
  if (!record || !t->d.stream || !t->body_taken || record->version != t->answer_version ||
      t->d.received <= record->durable || t->d.received >= t->entry->size)
    return;
  sync_kept_bytes(record, t->d.stream, t->d.received, always);
}

// The common step of sync_partial and sync_kept_route: when due, forces
// stream's first `received` bytes to disk, then records them in record.
void zarn_file_updater::sync_kept_bytes(partial_record* record, FILE* stream, int64_t received,
                                        int always) {
  long long now_ms = zarn_http_connection_pool::clock_ms();
  long long elapsed = now_ms - record->synced_ms;
  int64_t fresh = received - record->durable;
  if (!always && elapsed < 500 &&
      (fresh < resume_min_bytes || (record->durable > 0 && elapsed < 100)))
    return;
  if (fflush(stream) != 0 || fdatasync(fileno(stream)) != 0) return;
  record->durable = received;
  record->synced_ms = now_ms;
  save_partials();
}

// At the end of t's transfer: with keep, its slot's file moves to a name of
// its own for a later run (never over another); otherwise its record, if
// any, goes.
void zarn_file_updater::end_partial(pool_transfer* t, int keep) {
  partial_record* record = partial_of(t->entry->name);
  if (!record) return;
  if (keep && record->version == t->answer_version && record->durable > 0) {
    std::string base = kept_prefix();
    for (int n = 1; n < 1000000; n++) {
      std::string leaf = base + std::to_string(n);
      int taken = 0;
      for (const partial_record& other : partials) taken |= other.leaf == leaf;
      if (taken) continue;
      if (destination_handle.keep_temporary(t->d.slot, leaf.c_str())) {
        record->leaf = leaf;
        save_partials();
        return;
      }
      if (errno != EEXIST) break;
    }
  }
  int named_bytes = record->durable > 0;
  partials.erase(partials.begin() + (record - partials.data()));
  if (named_bytes) save_partials();
}

// ---- objects and patches ----------------------------------------------------
// A file whose list names an index of compressed objects and patches comes
// by the cheapest route the index offers (see zarn_patch_routes): the
// route's bytes are rebuilt into the transfer's slot as they arrive
// (zarn_patch_apply), and only a result with the listed SHA-256 goes on to
// the usual check and placement. Any failure (an answer other than 200,
// more bytes than indexed, a refusal of the decoder, a base whose bytes no
// longer hash to the patch's base, another result) takes the next route;
// the raw file comes last, as the transfer it would have been without an
// index. A route cut or stalled is asked for again once from where it
// stopped (Range with If-Range, as a raw file is): the decoder goes on with
// the rest. A large route's bytes (resume_min_bytes on) are also kept in a
// slot of their own under the same rule as a raw file's kept part (synced
// before a record in "<manifest>.partial" names them, the record naming
// the object or patch); after a kill, the next run taking that route feeds
// the kept bytes to the decoder again and asks for the rest. The progress
// counts the route's bytes, not the file's.

struct zarn_file_updater::route_state {
  std::string root;                      // the served root path
  std::vector<zarn_patch_route> routes;  // still to try, the raw file last
  size_t next = 0;                       // the next of them
  zarn_patch_route current;              // the route in flight
  zarn_patch_apply apply;                // its rebuild into the slot
  int base_fd = -1;                      // a patch's base, open for reading
  int64_t received = 0;                  // bytes of the route so far
  int kept_slot = -1;                    // the slot keeping its bytes for a later run, or -1
  FILE* kept = nullptr;                  // open on it
  void close_base() {
    if (base_fd >= 0) close(base_fd);
    base_fd = -1;
  }
};

namespace {

struct index_answer {
  int status = 0;
  int result = -1;
  std::string body;
  int64_t limit = 0;
};

}  // namespace

// Fetches the index the list names, once per update; checks its size and
// SHA-256 against the list's line and parses it. Without an index, or on
// any failure (reported), files come raw.
void zarn_file_updater::load_patch_routes(pool_run& run, const char* root) {
  if (patch_routes || patch_index_name.empty() || patch_index_size < 0 ||
      patch_index_size > (64 << 20))
    return;
  std::string path = std::string(root ? root : "") + "/" + patch_index_name;
  index_answer answer;
  answer.limit = patch_index_size;
  zarn_http_pool_request request;
  memset(&request, 0, sizeof request);
  request.path = path.c_str();
  request.host = run.host;
  request.on_response = [](void* context, const zarn_http_pool_response* response) {
    static_cast<index_answer*>(context)->status = response->status;
    return response->status == 200 ? 1 : 0;
  };
  request.on_data = [](void* context, const unsigned char* data, int length) {
    index_answer* a = static_cast<index_answer*>(context);
    if (static_cast<int64_t>(a->body.size()) + length > a->limit) return 0;
    a->body.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    return 1;
  };
  request.on_progress = [](void*, int64_t, int64_t) {};
  request.on_done = [](void* context, int result, const char*) {
    static_cast<index_answer*>(context)->result = result;
  };
  request.context = &answer;
  if (run.pool.submit(request))
    while (answer.result < 0 && run.pool.run_once(-1) > 0) {
    }
  char hex[65] = "";
  EVP_MD_CTX* hash = EVP_MD_CTX_new();
  if (hash && EVP_DigestInit_ex(hash, EVP_sha256(), nullptr) == 1 &&
      EVP_DigestUpdate(hash, answer.body.data(), answer.body.size()) == 1)
    zarn_update_sha256_final_hex(hash, hex);
  else
    EVP_MD_CTX_free(hash);
  zarn_patch_index_parser parser;
  const char* problem = nullptr;
  if (answer.result != zarn_http_pool_complete || answer.status != 200)
    problem = "it could not be fetched";
  else if (static_cast<int64_t>(answer.body.size()) != patch_index_size || patch_index_hash != hex)
    problem = "its size or SHA-256 is not the one the list gives";
  else if (!parser.feed(reinterpret_cast<const unsigned char*>(answer.body.data()), answer.body.size()) ||
           !parser.finish())
    problem = "it is malformed";
  if (problem) {
    Buffer text;
    text.append("Warning in zarn_file_updater::update(), index '");
    text.append(patch_index_name.c_str());
    text.append("' not used: ");
    text.append(problem);
    text.append("; files come whole.");
    library_code_notify(text, ZARN_NOTIFY_FAILED, notify_code);
    return;
  }
  patch_routes.reset(new zarn_patch_routes(parser.records()));
  // The files at hand by SHA-256: the local manifest's records, those a
  // killed run's journal names too (a base is hashed again before use, so
  // a record whose file changed only costs that look).
  patch_bases.clear();
  for (const quv_file_manifest_entry* e = local_manifest.head; e; e = e->next)
    if (e->hash && e->name) patch_bases.emplace(e->hash, e->name);
}

// Gives t the routes the index offers for its file (none: t stays raw) and
// starts the first that can start.
void zarn_file_updater::begin_route(pool_transfer* t, const char* root) {
  if (!patch_routes || !t->entry->hash || !zarn_patch_index_parser::is_sha256(t->entry->hash))
    return;
  // Bases: the files of the local manifest at hand, by SHA-256.
  auto have_base = [this](const std::string& hash) { return patch_bases.count(hash) > 0; };
  std::vector<zarn_patch_route> routes = patch_routes->routes(t->entry->hash, t->entry->size, have_base);
  if (routes.size() < 2) return;  // the raw file only
  // The bytes a route still has to move: a kept first part counts (the raw
  // file stays last).
  auto to_move = [this](const zarn_patch_route& route) {
    const partial_record* record = partial_of(route.name.c_str());
    return record && record->size == route.bytes && record->hash == route.object_hash &&
                   record->durable > 0 && record->durable < route.bytes
               ? route.bytes - record->durable
               : route.bytes;
  };
  std::stable_sort(routes.begin(), routes.end() - 1,
                   [&](const zarn_patch_route& a, const zarn_patch_route& b) { return to_move(a) < to_move(b); });
  // The slot is rebuilt from its start: no kept record may name its bytes.
  if (partial_record* record = partial_of(t->entry->name)) {
    partials.erase(partials.begin() + (record - partials.data()));
    save_partials();
  }
  route_state* r = new route_state;
  r->root = root ? root : "";
  r->routes = routes;
  t->route = r;
  if (!next_route(t)) drop_route(t);
}

// Starts t's next route that can start: 1 with t->path set to it, 0 when
// only the raw file is left (t->path is then the raw file's again and t's
// slot empty).
int zarn_file_updater::next_route(pool_transfer* t) {
  route_state* r = t->route;
  end_kept_route(t);
  r->apply.abandon();
  r->close_base();
  t->resume_from = 0;
  t->version.clear();
  t->retries_left = 1;
  while (r->next + 1 < r->routes.size()) {
    r->current = r->routes[r->next++];
    r->received = 0;
    if (r->current.kind == zarn_patch_route::patch) {
      // A file of the local manifest whose bytes are the base, hashed now.
      auto found = patch_bases.find(r->current.from);
      if (found != patch_bases.end()) {
        const char* name = found->second.c_str();
        int fd = destination_handle.open_file(name);
        char hex[65];
        int64_t size = 0;
        if (fd >= 0 && zarn_update_sha256_of_descriptor(fd, hex, &size) && r->current.from == hex) {
          r->base_fd = fd;
        } else if (fd >= 0) {
          close(fd);
          if (verbose) {
            Buffer text;
            text.append("File '");
            text.append(name);
            text.append("' changed on disk; not used as the base of a patch.");
            user_print_status(text);
          }
        }
      }
      if (r->base_fd < 0) continue;
    }
    FILE* f = t->d.stream;
    if (!f || fflush(f) != 0 || fseeko(f, 0, SEEK_SET) != 0 ||
        !r->apply.begin(fileno(f), t->entry->size, r->base_fd) || !begin_kept_route(t)) {
      r->close_base();
      continue;
    }
    t->path.clear();
    t->path.append(r->root.c_str());
    t->path.append("/");
    t->path.append(r->current.name.c_str());
    set_moves(t, r->current.bytes);
    return 1;
  }
  // The raw file: the slot emptied, the transfer as it would have been.
  r->close_base();
  t->path.clear();
  start_file_path(r->root.c_str(), t->entry->name, &t->path);
  set_moves(t, t->entry->size);
  return 0;
}

// The bytes each entry should move: the cheapest route's (the bases at
// hand as the local manifest records them), the listed size without an
// index. The overall total counts those from the start, and follows when a
// transfer takes another route.
void zarn_file_updater::plan_moves(pool_run& run,
                                   const PointerArray<quv_file_manifest_entry const>& entries) {
  auto have_base = [this](const std::string& hash) { return patch_bases.count(hash) > 0; };
  run.planned.clear();
  for (int i = 0; i < entries.count(); i++) {
    const quv_file_manifest_entry* e = entries.at(i);
    int64_t bytes = e->size;
    if (patch_routes && e->hash && zarn_patch_index_parser::is_sha256(e->hash) && e->size > 0)
      bytes = patch_routes->routes(e->hash, e->size, have_base).front().bytes;
    run.planned.push_back(bytes);
    set_planned_total(bytes, e->size);
  }
}

// The total counts `bytes` where it counted `was`.
void zarn_file_updater::set_planned_total(int64_t bytes, int64_t was) {
  if (was < 0 || bytes < 0) return;  // never counted (a negative size)
  total_bytes += static_cast<double>(bytes - was);
}

// The bytes t's transfer moves are now bytes: the totals of the progress
// follow.
void zarn_file_updater::set_moves(pool_transfer* t, int64_t bytes) {
  int64_t change = bytes - t->moves;
  total_bytes += static_cast<double>(change);
  t->run->size_in_flight += static_cast<double>(change);
  t->moves = bytes;
}

// A route's answer: the whole object or patch (200), or the rest of it
// from where a cut one stopped (206 naming exactly that range of it). A
// whole one where the rest was asked for starts the rebuild over.
int zarn_file_updater::route_response(pool_transfer* t, const zarn_http_pool_response* response) {
  route_state* r = t->route;
  t->answer_version = version_of(response);
  if (response->status == 206 && t->resume_from > 0) {
    int64_t bytes = r->current.bytes;
    if (response->range_first != t->resume_from || response->range_total != bytes ||
        (response->range_last >= 0 && response->range_last != bytes - 1))
      return 0;
    t->body_taken = 1;
    note_kept_route(t);
    return 1;
  }
  if (response->status != 200) return 0;
  if (r->received > 0) {
    FILE* f = t->d.stream;
    t->resume_from = 0;
    t->version.clear();
    r->received = 0;
    if (!f || !r->apply.begin(fileno(f), t->entry->size, r->base_fd)) return 0;
  }
  t->body_taken = 1;
  note_kept_route(t);
  return 1;
}

int zarn_file_updater::route_data(pool_transfer* t, const unsigned char* data, int length) {
  route_state* r = t->route;
  r->received += length;
  if (r->received > r->current.bytes || !r->apply.feed(data, static_cast<size_t>(length))) return 0;
  if (r->kept) {
    if (fwrite(data, 1, static_cast<size_t>(length), r->kept) == static_cast<size_t>(length))
      sync_kept_route(t);
    else
      end_kept_route(t);  // only a later run loses them
  }
  return 1;
}

// The end of a route's transfer: a whole route whose result has the listed
// SHA-256 goes on to the check and placement; anything else takes the next
// route, the raw file last. 1: handled here.
int zarn_file_updater::route_done(pool_transfer* t, int result) {
  route_state* r = t->route;
  // Cut or stalled part-way through a versioned answer the decoder took:
  // the rest, once.
  if ((result == zarn_http_pool_cut || result == zarn_http_pool_stalled) && t->body_taken &&
      !t->answer_version.empty() && t->retries_left > 0 && r->received > 0 &&
      r->received < r->current.bytes && !r->apply.error()[0]) {
    t->retries_left--;
    t->resume_from = r->received;
    t->version = t->answer_version;
    t->body_taken = 0;
    say_route_resumed(t);
    submit_pool_transfer(*t->run, t);
    return 1;
  }
  char hex[65] = "";
  int rebuilt = result == zarn_http_pool_complete && t->body_taken && r->apply.finish(hex) &&
                strcasecmp(hex, t->entry->hash) == 0;
  r->close_base();
  Buffer text;
  if (rebuilt) {
    // The slot holds the file: the stream stands at its end, and the check
    // takes the SHA-256 the rebuild computed as it wrote the bytes.
    if (fseeko(t->d.stream, t->entry->size, SEEK_SET) == 0) {
      t->d.rebuilt_hash = hex;
      t->d.received = t->entry->size;
      route_bytes += r->received;
      files_rebuilt++;
      rebuilt_file_bytes += t->entry->size;
      if (verbose) {
        char numbers[120];
        snprintf(numbers, sizeof numbers, "' from %s, %lld of %lld bytes moved.",
                 r->current.kind == zarn_patch_route::patch ? "a patch" : "its compressed object",
                 static_cast<long long>(r->received), static_cast<long long>(t->entry->size));
        text.append("Rebuilt file '");
        text.append(t->entry->name);
        text.append(numbers);
        user_print_status(text);
      }
      drop_route(t);
      t->run->complete.push_back(t);
      return 1;
    }
  }
  text.append("Warning in zarn_file_updater::update(), '");
  text.append(r->current.name.c_str());
  text.append("' did not rebuild file '");
  text.append(t->entry->name);
  text.append("'");
  if (r->apply.error()[0]) {
    text.append(": ");
    text.append(r->apply.error());
  }
  text.append("; trying the next way.");
  library_code_notify(text, ZARN_NOTIFY_FAILED, notify_code);
  t->body_taken = 0;
  int another = next_route(t);
  if (!another) {
    drop_route(t);
    if (!restart_pool_transfer(t) || !t->d.stream || ftruncate(fileno(t->d.stream), 0) != 0) {
      end_pool_transfer(t, download_failed);
      return 1;
    }
  }
  submit_pool_transfer(*t->run, t);
  return 1;
}

// "Resuming at byte N of M: 'ROUTE' for file 'NAME'." (verbose).
void zarn_file_updater::say_route_resumed(pool_transfer* t) {
  if (!verbose) return;
  route_state* r = t->route;
  char numbers[120];
  snprintf(numbers, sizeof numbers, "Resuming at byte %lld of %lld: '",
           static_cast<long long>(r->received), static_cast<long long>(r->current.bytes));
  Buffer text;
  text.append(numbers);
  text.append(r->current.name.c_str());
  text.append("' for file '");
  text.append(t->entry->name);
  text.append("'.");
  user_print_status(text);
}

// Gives t's route (just begun) a slot that keeps its bytes for a later
// run, when it is large enough: with the bytes an earlier run kept for it
// (its record's size and SHA-256 those of the route, its version valid),
// which are fed to the decoder again and then asked for no more; else
// empty. 0 when the route cannot start (the decoder cannot begin again).
int zarn_file_updater::begin_kept_route(pool_transfer* t) {
  route_state* r = t->route;
  const zarn_patch_route& route = r->current;
  if (!manifest_file_name || route.bytes < resume_min_bytes ||
      route.name.find_first_of("\t\r\n") != std::string::npos)
    return 1;
  partial_record* record = partial_of(route.name.c_str());
  if (record && !is_kept_leaf(record->leaf))
    return 1;  // another file with the same bytes keeps this route's (in its slot)
  r->kept_slot = take_pool_slot();
  int fd = -1;
  int64_t kept = 0;
  if (record && !(record->size == route.bytes && record->hash == route.object_hash &&
                  record->durable > 0 && record->durable < route.bytes &&
                  (zarn_http_is_entity_tag(record->version.c_str()) ||
                   zarn_http_is_http_date(record->version.c_str())))) {
    // Not bytes of this route: they go.
    std::string leaf = record->leaf;
    drop_record(record);
    destination_handle.remove_kept(leaf.c_str());
    record = nullptr;
  }
  if (record) {
    fd = destination_handle.adopt_temporary(r->kept_slot, record->leaf.c_str());
    record->leaf = destination_handle.slot_name(r->kept_slot);
    kept = record->durable;
    struct stat st;
    // Only the bytes synced before the record was written are the route's.
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < kept || ftruncate(fd, kept) != 0) kept = 0;
    auto feed = [r](const unsigned char* data, size_t length) { return r->apply.feed(data, length); };
    if (kept > 0 && !read_prefix(fd, kept, feed)) kept = 0;
    if (kept <= 0 && (!t->d.stream || !r->apply.begin(fileno(t->d.stream), t->entry->size, r->base_fd))) {
      if (fd >= 0) close(fd);
      drop_record(record);
      free_kept_slot(r);
      return 0;
    }
  }
  if (kept <= 0 && record) drop_record(record);
  if (fd >= 0 && kept <= 0 && ftruncate(fd, 0) != 0) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    fd = destination_handle.open_temporary_for_writing(r->kept_slot);
    if (fd >= 0 && ftruncate(fd, 0) != 0) {
      close(fd);
      fd = -1;
    }
  }
  r->kept = fd >= 0 && lseek(fd, kept, SEEK_SET) == kept ? fdopen(fd, "wb") : nullptr;
  if (!r->kept) {
    if (fd >= 0) close(fd);
    free_kept_slot(r);
    if (kept > 0) return r->apply.begin(fileno(t->d.stream), t->entry->size, r->base_fd);
    return 1;
  }
  if (kept > 0) {
    r->received = kept;
    t->resume_from = kept;
    t->version = record->version;
    record->synced_ms = zarn_http_connection_pool::clock_ms();
    say_route_resumed(t);
  }
  return 1;
}

// Removes record (its file stays for the caller to handle), saving the
// records when it named bytes.
void zarn_file_updater::drop_record(partial_record* record) {
  int named_bytes = record->durable > 0;
  partials.erase(partials.begin() + (record - partials.data()));
  if (named_bytes) save_partials();
}

// Once an answer of t's route is taken: the record of its kept bytes names
// that answer's version; a whole answer starts them over (the record that
// named earlier bytes goes first). An answer without a usable version
// keeps nothing.
void zarn_file_updater::note_kept_route(pool_transfer* t) {
  route_state* r = t->route;
  if (!r->kept) return;
  const zarn_patch_route& route = r->current;
  partial_record* record = partial_of(route.name.c_str());
  if (record && record->version == t->answer_version && t->resume_from > 0) return;
  if (t->answer_version.empty() || t->answer_version.find_first_of("\t\r\n") != std::string::npos) {
    if (record) drop_record(record);
    if (t->resume_from == 0) return;
    end_kept_route(t);  // the rest of unnamed bytes: nothing to keep
    return;
  }
  if (!record) {
    partials.push_back(partial_record());
    record = &partials.back();
  }
  int named_bytes = record->durable > 0;
  record->leaf = destination_handle.slot_name(r->kept_slot);
  record->size = route.bytes;
  record->hash = route.object_hash;
  record->version = t->answer_version;
  record->name = route.name;
  record->durable = 0;
  record->synced_ms = zarn_http_connection_pool::clock_ms();
  if (named_bytes) save_partials();
  if (t->resume_from == 0 &&
      (fflush(r->kept) != 0 || ftruncate(fileno(r->kept), 0) != 0 || fseeko(r->kept, 0, SEEK_SET) != 0))
    end_kept_route(t);
}

// Forces the kept bytes of t's route to disk and records their count, at
// the pace of sync_partial.
void zarn_file_updater::sync_kept_route(pool_transfer* t) {
  route_state* r = t->route;
  partial_record* record = partial_of(r->current.name.c_str());
  if (!record || !r->kept || record->version != t->answer_version || r->received <= record->durable ||
      r->received >= r->current.bytes)
    return;
  sync_kept_bytes(record, r->kept, r->received, 0);
}

// Ends the keeping of t's route's bytes: its record goes first, then its
// file, and its slot is free again.
void zarn_file_updater::end_kept_route(pool_transfer* t) {
  route_state* r = t->route;
  if (!r || r->kept_slot < 0) return;
  if (r->kept) fclose(r->kept);
  r->kept = nullptr;
  if (partial_record* record = partial_of(r->current.name.c_str())) drop_record(record);
  free_kept_slot(r);
}

// Removes the file of r's keeping slot and frees the slot.
void zarn_file_updater::free_kept_slot(route_state* r) {
  destination_handle.remove_temporary(r->kept_slot);
  if (r->kept_slot < static_cast<int>(slot_busy.size())) slot_busy[static_cast<size_t>(r->kept_slot)] = 0;
  r->kept_slot = -1;
}

// Removes the kept first parts of other routes to entry's bytes (records
// first, then files): a route not taken this run never finishes them.
// Those in a slot belong to a transfer in flight and stay.
void zarn_file_updater::drop_kept_routes(const quv_file_manifest_entry* entry) {
  if (!patch_routes || !entry->hash) return;
  for (size_t i = 0; i < partials.size();) {
    partial_record& record = partials[i];
    if (!is_kept_leaf(record.leaf) ||
        patch_routes->target_of(record.name, record.size, record.hash) != entry->hash) {
      i++;
      continue;
    }
    std::string leaf = record.leaf;
    drop_record(&record);
    destination_handle.remove_kept(leaf.c_str());
  }
}

void zarn_file_updater::drop_route(pool_transfer* t) {
  if (!t->route) return;
  end_kept_route(t);
  drop_kept_routes(t->entry);
  t->route->apply.abandon();
  t->route->close_base();
  delete t->route;
  t->route = nullptr;
}
