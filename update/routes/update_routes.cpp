// Objects and patches over the pool: the index, the choice of route, the
// rebuild into the slot, the fallbacks and the kept route bytes (see
// update_routes.h).
#include "update/routes/update_routes.h"

#include <openssl/evp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "client/debug_log.h"
#include "http/http_connection_pool.h"
#include "http/http_text.h"
#include "update/patch_apply.h"
#include "update/patch_index.h"
#include "update/trusted_update.h"

namespace {

const int notify_code = 12;

}  // namespace

// One transfer's routes: those still to try, the one in flight and its
// rebuild, its base and its kept bytes.
struct zarn_route_state {
  std::string root;                      // the served root path
  std::vector<zarn_patch_route> routes;  // still to try, the raw file last
  size_t next = 0;                       // the next of them
  zarn_patch_route current;              // the route in flight
  zarn_patch_apply apply;                // its rebuild into the slot
  int base_fd = -1;                      // a patch's base, open for reading
  int64_t received = 0;                  // bytes of the route so far
  int64_t from_disk = 0;                 // of them, those an earlier run kept
  int kept_slot = -1;                    // the slot keeping its bytes for a later run, or -1
  FILE* kept = nullptr;                  // open on it
  // A chain of two patches: the route (r->current is the step in flight),
  // which step (0: into the intermediate, 1: from it to the file), the
  // slot and descriptor of the intermediate file, and the bytes the first
  // step moved.
  zarn_patch_route chain;
  int step = -1;
  int via_slot = -1;
  int via_fd = -1;
  int64_t chain_moved = 0;
  void close_base() {
    if (base_fd >= 0) close(base_fd);
    base_fd = -1;
  }
};

zarn_update_routes::zarn_update_routes(const zarn_update_settings& settings,
                                       zarn_update_progress& progress, zarn_update_store& store)
    : settings_(settings), progress_(progress), store_(store) {}

zarn_update_routes::~zarn_update_routes() = default;

// The index as it arrives: hashed and parsed block by block, so that it is
// held once, as the parser's records, and never as text.
struct zarn_index_answer {
  std::string path;
  int status = 0;
  int result = -1;
  int64_t received = 0;
  int64_t limit = 0;
  int64_t* moved = nullptr;  // the run's bytes moved
  EVP_MD_CTX* hash = nullptr;
  zarn_patch_index_parser parser;
  ~zarn_index_answer() { EVP_MD_CTX_free(hash); }
};

// Asks for the index the list names (once per updater, and not while it
// is on its way), without waiting for it: its answer is hashed and parsed
// as it arrives, and load() takes it.
void zarn_update_routes::ask(zarn_http_connection_pool& pool, const char* host, const char* root) {
  if (patch_routes_ || settings_.patch_index_name.empty() || settings_.patch_index_size < 0 ||
      settings_.patch_index_size > (64 << 20))
    return;
  std::string path = std::string(root ? root : "") + "/" + settings_.patch_index_name;
  if (index_answer_ && index_answer_->path == path) return;
  // Another index still on its way (a list changed between runs) is
  // waited for: the pool holds its record.
  if (index_answer_)
    while (index_answer_->result < 0 && pool.run_once(-1) > 0) {
    }
  index_answer_.reset(new zarn_index_answer);
  zarn_index_answer& answer = *index_answer_;
  answer.path = path;
  answer.limit = settings_.patch_index_size;
  answer.moved = &progress_.counters().bytes_moved;
  answer.hash = EVP_MD_CTX_new();
  if (answer.hash && EVP_DigestInit_ex(answer.hash, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(answer.hash);
    answer.hash = nullptr;
  }
  zarn_http_pool_request request;
  memset(&request, 0, sizeof request);
  request.path = answer.path.c_str();
  request.host = host;
  request.on_response = [](void* context, const zarn_http_pool_response* response) {
    static_cast<zarn_index_answer*>(context)->status = response->status;
    return response->status == 200 ? 1 : 0;
  };
  request.on_data = [](void* context, const unsigned char* data, int length) {
    zarn_index_answer* a = static_cast<zarn_index_answer*>(context);
    a->received += length;
    *a->moved += length;
    if (a->received > a->limit || !a->hash ||
        EVP_DigestUpdate(a->hash, data, static_cast<size_t>(length)) != 1)
      return 0;
    a->parser.feed(data, static_cast<size_t>(length));  // a refusal shows at the end
    return 1;
  };
  request.on_progress = [](void*, int64_t, int64_t) {};
  request.on_done = [](void* context, int result, const char*) {
    static_cast<zarn_index_answer*>(context)->result = result;
  };
  request.context = &answer;
  if (!pool.submit(request)) answer.result = zarn_http_pool_failed_before_response;
}

// Takes the index asked for by ask() (asking now when it was not), once
// per update; checks its size and SHA-256 against the list's line and
// parses it. Without an index, or on any failure (reported), files come
// raw.
void zarn_update_routes::load(zarn_http_connection_pool& pool, const char* host, const char* root) {
  ask(pool, host, root);
  if (!index_answer_) return;
  std::unique_ptr<zarn_index_answer> taken;
  while (index_answer_->result < 0 && pool.run_once(-1) > 0) {
  }
  taken.swap(index_answer_);
  zarn_index_answer& answer = *taken;
  char hex[65] = "";
  if (answer.hash) zarn_update_sha256_final_hex(answer.hash, hex);
  answer.hash = nullptr;  // (freed by the digest's end)
  zarn_patch_index_parser& parser = answer.parser;
  const char* problem = nullptr;
  if (answer.result != zarn_http_pool_complete || answer.status != 200)
    problem = "it could not be fetched";
  else if (answer.received != settings_.patch_index_size || settings_.patch_index_hash != hex)
    problem = "its size or SHA-256 is not the one the list gives";
  else if (parser.error()[0] || !parser.finish())
    problem = "it is malformed";
  if (problem) {
    Buffer text;
    text.append("Warning in zarn_file_updater::update(), index '");
    text.append(settings_.patch_index_name.c_str());
    text.append("' not used: ");
    text.append(problem);
    text.append("; files come whole.");
    library_code_notify(text, ZARN_NOTIFY_FAILED, notify_code);
    return;
  }
  patch_routes_.reset(new zarn_patch_routes(parser.take_records(), parser.take_vias()));
  // The files at hand by SHA-256: the local manifest's records, those a
  // killed run's journal names too (a base is hashed again before use, so
  // a record whose file changed only costs that look).
  patch_bases_.clear();
  for (const quv_file_manifest_entry* e = store_.manifest().head; e; e = e->next)
    if (e->hash && e->name) patch_bases_.emplace(e->hash, e->name);
}

// Gives t the routes the index offers for its file (none: t stays raw) and
// starts the first that can start.
int zarn_update_routes::begin(zarn_route_host& host, zarn_pool_transfer* t, const char* root) {
  if (!patch_routes_ || !t->entry->hash || !zarn_patch_index_parser::is_sha256(t->entry->hash) ||
      route_failures_ >= max_route_failures)
    return 1;
  // Bases: the files of the local manifest at hand, by SHA-256.
  auto have_base = [this](const std::string& hash) { return patch_bases_.count(hash) > 0; };
  std::vector<zarn_patch_route> routes = patch_routes_->routes(t->entry->hash, t->entry->size, have_base);
  if (routes.size() < 2) return 1;  // the raw file only
  // The bytes a route still has to move: a kept first part counts (the raw
  // file stays last).
  auto to_move = [this](const zarn_patch_route& route) {
    const zarn_kept_record* record = store_.kept().find(route.name.c_str());
    return record && record->size == route.bytes && record->hash == route.object_hash &&
                   record->durable > 0 && record->durable < route.bytes
               ? route.bytes - record->durable
               : route.bytes;
  };
  std::stable_sort(routes.begin(), routes.end() - 1,
                   [&](const zarn_patch_route& a, const zarn_patch_route& b) { return to_move(a) < to_move(b); });
  // The slot is rebuilt from its start: no kept record may name its bytes.
  if (zarn_kept_record* record = store_.kept().find(t->entry->name)) {
    store_.kept().erase(record);
    store_.kept().save();
  }
  zarn_route_state* r = new zarn_route_state;
  r->root = root ? root : "";
  r->routes = routes;
  t->route = r;
  int started = next_route(host, t);
  if (started <= 0) drop(t);
  return started >= 0;
}

// Starts t's next route that can start: 1 with t->path set to it, 0 when
// only the raw file is left (t->path is then the raw file's again and t's
// slot empty), -1 when the rebuild's room could not be reserved on this
// machine (t->d.local_error set: no other way needs less).
int zarn_update_routes::next_route(zarn_route_host& host, zarn_pool_transfer* t) {
  zarn_route_state* r = t->route;
  end_kept_route(t);
  r->apply.abandon();
  r->close_base();
  end_chain(r);
  t->ahead_path.clear();
  t->resume_from = 0;
  t->version.clear();
  t->retries_left = 1;
  while (r->next + 1 < r->routes.size()) {
    end_chain(r);
    r->current = r->routes[r->next++];
    if (r->current.kind == zarn_patch_route::chain) {
      // Only with room for the intermediate beside what the run holds.
      if (!store_.room_for_intermediate(r->current.via_size)) {
        say_chain_skipped(t, "no room for its intermediate file");
        continue;
      }
      r->chain = r->current;
      r->step = 0;
      r->chain_moved = 0;
      r->current = r->chain.step(0);
    }
    r->received = 0;
    r->apply.format = r->current.difference ? zarn_patch_apply::difference : zarn_patch_apply::zstd_frame;
    r->from_disk = 0;
    if (r->current.kind == zarn_patch_route::patch) {
      // A file of the local manifest whose bytes are the base, hashed now.
      auto found = patch_bases_.find(r->current.from);
      if (found != patch_bases_.end()) {
        const char* name = found->second.c_str();
        int fd = store_.open_file(name);
        char hex[65];
        int64_t size = 0;
        if (fd >= 0 && zarn_update_sha256_of_descriptor(fd, hex, &size) && r->current.from == hex) {
          r->base_fd = fd;
        } else if (fd >= 0) {
          close(fd);
          if (settings_.verbose) {
            Buffer text;
            text.append("File '");
            text.append(name);
            text.append("' changed on disk; not used as the base of a patch.");
            progress_.say(text);
          }
        }
      }
      if (r->base_fd < 0) continue;
    }
    FILE* f = t->d.stream;
    if (r->step == 0) {
      // The first step rebuilds the intermediate into a slot of its own.
      if (!begin_chain(r)) {
        r->close_base();
        end_chain(r);
        continue;
      }
    } else if (!f || fflush(f) != 0 || fseeko(f, 0, SEEK_SET) != 0 ||
               !r->apply.begin(fileno(f), t->entry->size, r->base_fd) || !begin_kept_route(t)) {
      r->close_base();
      if (note_local_failure(t)) return -1;
      continue;
    }
    t->path.clear();
    t->path.append(r->root.c_str());
    t->path.append("/");
    t->path.append(r->current.name.c_str());
    // A chain's second patch is asked for with the first: its answer
    // follows the first's on the connection, a round trip sooner.
    if (r->step == 0) t->ahead_path = r->root + "/" + r->chain.step(1).name;
    host.set_moves(t, r->step == 0 ? r->chain.bytes : r->current.bytes);
    return 1;
  }
  // The raw file: the slot emptied, the transfer as it would have been.
  r->close_base();
  t->path.clear();
  progress_.start_file_path(r->root.c_str(), t->entry->name, &t->path);
  host.set_moves(t, t->entry->size);
  return 0;
}

void zarn_update_routes::plan(const PointerArray<quv_file_manifest_entry const>& entries,
                              std::vector<int64_t>* planned) {
  auto have_base = [this](const std::string& hash) { return patch_bases_.count(hash) > 0; };
  planned->clear();
  for (int i = 0; i < entries.count(); i++) {
    const quv_file_manifest_entry* e = entries.at(i);
    int64_t bytes = e->size;
    if (patch_routes_ && e->hash && zarn_patch_index_parser::is_sha256(e->hash) && e->size > 0)
      bytes = patch_routes_->routes(e->hash, e->size, have_base).front().bytes;
    planned->push_back(bytes);
    progress_.replan(bytes, e->size);
  }
}

// A route's answer: the whole object or patch (200), or the rest of it
// from where a cut one stopped (206 naming exactly that range of it). A
// whole one where the rest was asked for starts the rebuild over.
int zarn_update_routes::response(zarn_pool_transfer* t, const zarn_http_pool_response* response) {
  zarn_route_state* r = t->route;
  t->answer_version = zarn_answer_version(response);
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
    r->from_disk = 0;
    int ok = r->step == 0 ? ftruncate(r->via_fd, 0) == 0 &&
                                r->apply.begin(r->via_fd, r->chain.via_size, r->base_fd)
                          : f && r->apply.begin(fileno(f), t->entry->size, r->base_fd);
    if (!ok) return 0;
  }
  t->body_taken = 1;
  note_kept_route(t);
  return 1;
}

int zarn_update_routes::data(zarn_pool_transfer* t, const unsigned char* data, int length) {
  zarn_route_state* r = t->route;
  r->received += length;
  if (r->received > r->current.bytes || !r->apply.feed(data, static_cast<size_t>(length))) return 0;
  if (r->kept) {
    if (fwrite(data, 1, static_cast<size_t>(length), r->kept) == static_cast<size_t>(length)) {
      sync_kept_route(t);
    } else {
      // Only a later run loses them: this one goes on.
      int err = errno;
      std::string text = "Unable to keep the bytes of '" + r->current.name + "' for a later run in '" +
                         store_.slot_path(r->kept_slot) +
                         "': " + strerror(err) +
                         "; this run goes on, but a run cut from here on asks for it from its start.";
      progress_.say(text.c_str());
      text = std::string(zarn_update_local_fault) + zarn_http_text::file_failure_advice(err) + ".";
      progress_.say(text.c_str());
      end_kept_route(t);
    }
  }
  return 1;
}

// The end of a route's transfer: a whole route whose result has the listed
// SHA-256 goes on to the check and placement; anything else takes the next
// route, the raw file last. 1: handled here.
int zarn_update_routes::done(zarn_route_host& host, zarn_pool_transfer* t, int result) {
  zarn_route_state* r = t->route;
  // The disk (or another part of this machine) failed the rebuild: every
  // other way to the file needs the same room, and no route failed.
  if (note_local_failure(t)) {
    drop(t);
    host.fail(t);
    return 1;
  }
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
    host.resubmit(t);
    return 1;
  }
  char hex[65] = "";
  if (r->step == 0) {
    // The intermediate rebuilt, with its SHA-256: the second step patches
    // the file from it.
    if (result == zarn_http_pool_complete && t->body_taken && r->apply.finish(hex) &&
        strcasecmp(hex, r->chain.via.c_str()) == 0 && second_step(t)) {
      t->body_taken = 0;
      host.resubmit(t);
      return 1;
    }
  }
  int rebuilt = r->step != 0 && result == zarn_http_pool_complete && t->body_taken &&
                r->apply.finish(hex) && strcasecmp(hex, t->entry->hash) == 0;
  r->close_base();
  Buffer text;
  if (rebuilt) {
    // The slot holds the file: the stream stands at its end, and the check
    // takes the SHA-256 the rebuild computed as it wrote the bytes.
    if (fseeko(t->d.stream, t->entry->size, SEEK_SET) == 0) {
      t->d.rebuilt_hash = hex;
      t->d.received = t->entry->size;
      int64_t moved = r->received - r->from_disk + r->chain_moved;
      progress_.counters().route_bytes += moved;
      progress_.counters().files_rebuilt++;
      progress_.counters().rebuilt_file_bytes += t->entry->size;
      if (settings_.verbose) {
        char numbers[120];
        snprintf(numbers, sizeof numbers, "' from %s, %lld of %lld bytes moved.",
                 r->step == 1 ? "two patches"
                 : r->current.kind == zarn_patch_route::patch ? "a patch"
                                                              : "its compressed object",
                 static_cast<long long>(moved),
                 static_cast<long long>(t->entry->size));
        text.append("Rebuilt file '");
        text.append(t->entry->name);
        text.append(numbers);
        progress_.say(text);
      }
      drop(t);
      host.complete(t);
      return 1;
    }
  }
  // A bounded number of failed routes per run: past it, every file still
  // to come takes the raw route, and one warning says so.
  route_failures_++;
  if (route_failures_ <= max_route_failures) {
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
  }
  if (route_failures_ == max_route_failures) {
    char numbers[200];
    snprintf(numbers, sizeof numbers,
             "Warning in zarn_file_updater::update(), %d objects or patches of index '",
             max_route_failures);
    Buffer limit;
    limit.append(numbers);
    limit.append(settings_.patch_index_name.c_str());
    limit.append("' failed in this run (the server's fault): the files still to come are fetched "
                 "whole; if this lasts, tell the server's operator that the index names objects "
                 "it does not serve.");
    library_code_notify(limit, ZARN_NOTIFY_FAILED, notify_code);
  }
  end_chain(r);
  if (route_failures_ >= max_route_failures) r->next = r->routes.size() - 1;  // the raw file
  t->body_taken = 0;
  int another = next_route(host, t);
  if (another < 0) {
    drop(t);
    host.fail(t);
    return 1;
  }
  if (!another) {
    drop(t);
    if (!host.restart(t) || !t->d.stream || ftruncate(fileno(t->d.stream), 0) != 0) {
      host.fail(t);
      return 1;
    }
  }
  host.resubmit(t);
  return 1;
}

// When t's rebuild failed on this machine (reserving or writing its room),
// notes the error and the route in t's download for the report that
// follows the file's failure. 1 then, else 0.
int zarn_update_routes::note_local_failure(zarn_pool_transfer* t) {
  zarn_route_state* r = t->route;
  if (!r || !r->apply.system_error()) return 0;
  t->d.local_error = r->apply.system_error();
  t->d.local_source = r->root + "/" + r->current.name;
  return 1;
}

// "Resuming at byte N of M: 'ROUTE' for file 'NAME'." (settings_.verbose).
void zarn_update_routes::say_route_resumed(zarn_pool_transfer* t) {
  if (!settings_.verbose) return;
  zarn_route_state* r = t->route;
  char numbers[120];
  snprintf(numbers, sizeof numbers, "Resuming at byte %lld of %lld: '",
           static_cast<long long>(r->received), static_cast<long long>(r->current.bytes));
  Buffer text;
  text.append(numbers);
  text.append(r->current.name.c_str());
  text.append("' for file '");
  text.append(t->entry->name);
  text.append("'.");
  progress_.say(text);
}

// Gives t's route (just begun) a slot that keeps its bytes for a later
// run, when it is large enough: with the bytes an earlier run kept for it
// (its record's size and SHA-256 those of the route, its version valid),
// which are fed to the decoder again and then asked for no more; else
// empty. 0 when the route cannot start (the decoder cannot begin again).
int zarn_update_routes::begin_kept_route(zarn_pool_transfer* t) {
  zarn_route_state* r = t->route;
  const zarn_patch_route& route = r->current;
  if (!store_.kept().enabled() || route.bytes < settings_.resume_min_bytes || r->step >= 0 ||
      route.name.find_first_of("\t\r\n") != std::string::npos)
    return 1;
  zarn_kept_record* record = store_.kept().find(route.name.c_str());
  if (record && !store_.kept().is_kept_leaf(record->leaf))
    return 1;  // another file with the same bytes keeps this route's (in its slot)
  r->kept_slot = store_.take_slot();
  int fd = -1;
  int64_t kept = 0;
  if (record && !(record->size == route.bytes && record->hash == route.object_hash &&
                  record->durable > 0 && record->durable < route.bytes &&
                  (zarn_http_is_entity_tag(record->version.c_str()) ||
                   zarn_http_is_http_date(record->version.c_str())))) {
    // Not bytes of this route: they go.
    store_.kept().drop_with_file(record);
    record = nullptr;
  }
  if (record) {
    fd = store_.adopt_kept(r->kept_slot, record->leaf.c_str());
    record->leaf = store_.slot_name(r->kept_slot);
    kept = record->durable;
    struct stat st;
    // Only the bytes synced before the record was written are the route's.
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < kept || ftruncate(fd, kept) != 0) kept = 0;
    auto feed = [r](const unsigned char* data, size_t length) { return r->apply.feed(data, length); };
    if (kept > 0 && !zarn_read_prefix(fd, kept, feed)) kept = 0;
    if (kept <= 0 && (!t->d.stream || !r->apply.begin(fileno(t->d.stream), t->entry->size, r->base_fd))) {
      if (fd >= 0) close(fd);
      store_.kept().drop(record);
      free_kept_slot(r);
      return 0;
    }
  }
  if (kept <= 0 && record) store_.kept().drop(record);
  if (fd >= 0 && kept <= 0 && ftruncate(fd, 0) != 0) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    fd = store_.open_slot_fresh(r->kept_slot);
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
    r->from_disk = kept;
    t->resume_from = kept;
    t->version = record->version;
    record->synced_ms = zarn_http_connection_pool::clock_ms();
    say_route_resumed(t);
  }
  return 1;
}

// named earlier bytes goes first). An answer without a usable version
// keeps nothing.
void zarn_update_routes::note_kept_route(zarn_pool_transfer* t) {
  zarn_route_state* r = t->route;
  if (!r->kept) return;
  const zarn_patch_route& route = r->current;
  zarn_kept_record* record = store_.kept().find(route.name.c_str());
  if (record && record->version == t->answer_version && t->resume_from > 0) return;
  if (t->answer_version.empty() || t->answer_version.find_first_of("\t\r\n") != std::string::npos) {
    if (record) store_.kept().drop(record);
    if (t->resume_from == 0) return;
    end_kept_route(t);  // the rest of unnamed bytes: nothing to keep
    return;
  }
  if (!record) {
    record = store_.kept().add();
  }
  int named_bytes = record->durable > 0;
  record->leaf = store_.slot_name(r->kept_slot);
  record->size = route.bytes;
  record->hash = route.object_hash;
  record->version = t->answer_version;
  record->name = route.name;
  record->durable = 0;
  record->synced_ms = zarn_http_connection_pool::clock_ms();
  if (named_bytes) store_.kept().save();
  if (t->resume_from == 0 &&
      (fflush(r->kept) != 0 || ftruncate(fileno(r->kept), 0) != 0 || fseeko(r->kept, 0, SEEK_SET) != 0))
    end_kept_route(t);
}

// Forces the kept bytes of t's route to disk and records their count, at
// the pace of sync_partial.
void zarn_update_routes::sync_kept_route(zarn_pool_transfer* t) {
  zarn_route_state* r = t->route;
  zarn_kept_record* record = store_.kept().find(r->current.name.c_str());
  if (!record || !r->kept || record->version != t->answer_version || r->received <= record->durable ||
      r->received >= r->current.bytes)
    return;
  store_.kept().sync(record, r->kept, r->received, 0);
}

// Ends the keeping of t's route's bytes: its record goes first, then its
// file, and its slot is free again.
void zarn_update_routes::end_kept_route(zarn_pool_transfer* t) {
  zarn_route_state* r = t->route;
  if (!r || r->kept_slot < 0) return;
  if (r->kept) fclose(r->kept);
  r->kept = nullptr;
  if (zarn_kept_record* record = store_.kept().find(r->current.name.c_str())) store_.kept().drop(record);
  free_kept_slot(r);
}

// Removes the file of r's keeping slot and frees the slot.
void zarn_update_routes::free_kept_slot(zarn_route_state* r) {
  store_.remove_slot(r->kept_slot);
  store_.free_slot(r->kept_slot);
  r->kept_slot = -1;
}

// Removes the kept first parts of other routes to entry's bytes (records
// first, then files): a route not taken this run never finishes them.
// Those in a slot belong to a transfer in flight and stay.
void zarn_update_routes::drop_kept_routes(const quv_file_manifest_entry* entry) {
  if (!patch_routes_ || !entry->hash) return;
  store_.kept().drop_kept_files_if([this, entry](const zarn_kept_record& record) {
    return patch_routes_->target_of(record.name, record.size, record.hash) == entry->hash;
  });
}

void zarn_update_routes::drop(zarn_pool_transfer* t) {
  t->ahead_path.clear();
  if (!t->route) return;
  end_kept_route(t);
  drop_kept_routes(t->entry);
  t->route->apply.abandon();
  t->route->close_base();
  end_chain(t->route);
  delete t->route;
  t->route = nullptr;
}

// ---- chains of two patches -----------------------------------------------------

// Begins r's first step (r->current, its base open): the intermediate is
// rebuilt into a slot of its own, never under a listed name. 0 when it
// cannot be.
int zarn_update_routes::begin_chain(zarn_route_state* r) {
  r->via_slot = store_.take_slot();
  if (r->via_slot < 0) return 0;
  r->via_fd = store_.open_slot_fresh(r->via_slot);
  return r->via_fd >= 0 && ftruncate(r->via_fd, 0) == 0 &&
         r->apply.begin(r->via_fd, r->chain.via_size, r->base_fd);
}

// After the first step rebuilt the intermediate with its SHA-256: the
// base goes, the intermediate becomes the base of the second step, whose
// patch t asks for next. 0 when it cannot begin.
int zarn_update_routes::second_step(zarn_pool_transfer* t) {
  zarn_route_state* r = t->route;
  r->close_base();
  r->base_fd = r->via_fd;
  r->via_fd = -1;
  r->chain_moved = r->received;
  r->step = 1;
  r->current = r->chain.step(1);
  t->ahead_path.clear();
  r->received = 0;
  r->from_disk = 0;
  r->apply.format = r->current.difference ? zarn_patch_apply::difference : zarn_patch_apply::zstd_frame;
  t->resume_from = 0;
  t->version.clear();
  t->retries_left = 1;
  FILE* f = t->d.stream;
  if (!f || fflush(f) != 0 || fseeko(f, 0, SEEK_SET) != 0 ||
      !r->apply.begin(fileno(f), t->entry->size, r->base_fd))
    return 0;
  if (settings_.verbose) {
    Buffer text;
    text.append("Rebuilt the intermediate version of file '");
    text.append(t->entry->name);
    text.append("' from '");
    text.append(r->chain.name.c_str());
    text.append("'; now '");
    text.append(r->current.name.c_str());
    text.append("'.");
    progress_.say(text);
  }
  t->path.clear();
  t->path.append(r->root.c_str());
  t->path.append("/");
  t->path.append(r->current.name.c_str());
  return 1;
}

// Ends r's chain, if any: the intermediate's file goes and its slot is
// free again (the base descriptor, when it is the intermediate's, is
// closed by close_base before).
void zarn_update_routes::end_chain(zarn_route_state* r) {
  if (r->step < 0) return;
  if (r->step == 1) r->close_base();
  if (r->via_fd >= 0) close(r->via_fd);
  r->via_fd = -1;
  if (r->via_slot >= 0) {
    store_.remove_slot(r->via_slot);
    store_.free_slot(r->via_slot);
  }
  r->via_slot = -1;
  r->step = -1;
  r->chain_moved = 0;
}

// "Not taking the two patches 'FIRST', 'SECOND' to file 'NAME': WHY."
// (settings_.verbose).
void zarn_update_routes::say_chain_skipped(zarn_pool_transfer* t, const char* why) {
  if (!settings_.verbose) return;
  zarn_route_state* r = t->route;
  Buffer text;
  text.append("Not taking the two patches '");
  text.append(r->current.name.c_str());
  text.append("', '");
  text.append(r->current.then_name.c_str());
  text.append("' to file '");
  text.append(t->entry->name);
  text.append("': ");
  text.append(why);
  text.append(".");
  progress_.say(text);
}
