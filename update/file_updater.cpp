// File updater: the coordinator. Configuration, selection against the
// local manifest and the exclude list, the list-driven update (fetch,
// trust, selection) and the order of an update's steps; the work is the
// parts' (see file_updater.h).
#include "update/file_updater.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include <string>
#include <unordered_set>

#include "core/buffer.h"
#include "http/http_connection_pool.h"
#include "update/remote_manifest.h"
#include "update/replacement_file.h"
#include "update/trusted_update.h"

int zarn_update_name_is_safe(const char* name) {
  if (!name || !name[0]) return 0;
  const char* component = name;
  for (const char* p = name;; p++) {
    if (*p == '/' || *p == '\\' || *p == '\0') {
      if (p - component == 2 && component[0] == '.' && component[1] == '.') return 0;
      if (*p == '\0') return 1;
      component = p + 1;
    }
  }
}

zarn_file_updater::zarn_file_updater()
    : progress_(*this, *this),
      store_(*this, progress_),
      routes_(*this, progress_, store_),
      single_(*this, progress_, store_),
      pool_(*this, progress_, store_, routes_) {}

zarn_file_updater::~zarn_file_updater() = default;

void zarn_file_updater::user_print_status(const char* text) { progress_.say(text); }

// ---- configuration ----------------------------------------------------------

int zarn_file_updater::set_download_target_directory(const char* dir) {
  return store_.set_destination(dir);
}

int zarn_file_updater::check_download_path_base() { return store_.check_destination(); }

int zarn_file_updater::set_download_tmp_filename(const char* path) { return store_.set_tmp_file(path); }

int zarn_file_updater::check_download_tmp_filename() { return store_.check_tmp_file(); }

int zarn_file_updater::use_local_manifest(const char* path) { return store_.use_manifest(path); }

int zarn_file_updater::use_local_exclude_manifest(const char* path) {
  int n = exclude_manifest_.load_file(path);
  if (n < 0) return 0;
  if (verbose) {
    char text[100];
    Buffer message;
    snprintf(text, sizeof text, "Loaded %d entries from current exclude manifest file '", n);
    message.append(text);
    message.append(path);
    message.append("'.");
    progress_.say(message);
  }
  return 1;
}

// ---- selection ------------------------------------------------------------------

int zarn_file_updater::should_update_based_on_manifest_entry(const quv_file_manifest_entry* remote) {
  if (store_.vouches_for(remote)) return 0;
  const quv_file_manifest& local_manifest = store_.manifest();
  const quv_file_manifest_entry* local = local_manifest.get(remote);
  Buffer message;
  if (local && local_manifest.is_unknown(local)) {
    if (verbose) {
      message.append("File '");
      message.append(remote->name);
      message.append("' may differ from its record, should update.");
      progress_.say(message);
    }
    return 1;
  }
  if (local) {
    if (verbose) {
      char text[40];
      snprintf(text, sizeof text, "Expected %8lld, ", (long long)remote->size);
      message.append(text);
      message.append(remote->hash);
      progress_.say(message);
      message.clear();
      snprintf(text, sizeof text, "Previous %8lld, ", (long long)local->size);
      message.append(text);
      message.append(local->hash);
      message.append(" - file '");
      message.append(remote->name);
      message.append("'");
      progress_.say(message);
    }
    return 1;
  }
  if (verbose) {
    message.append("File '");
    message.append(remote->name);
    message.append("' missing, should update.");
    progress_.say(message);
  }
  return 1;
}

int zarn_file_updater::should_update(const quv_file_manifest_entry* remote) {
  if (!should_update_based_on_manifest_entry(remote)) return 0;
  return !filter_callback || filter_callback(remote->name);
}

// ---- downloads ------------------------------------------------------------------

int zarn_file_updater::download_file(const char* host, const char* root, const char* name) {
  return single_.download_file(host, root, name);
}

void zarn_file_updater::download_progress_callback(void* updater, int64_t received, int64_t total) {
  static_cast<zarn_file_updater*>(updater)->single_.on_progress(received, total);
}

void zarn_file_updater::remote_manifest_download_progress_callback(void* updater, int64_t received,
                                                                   int64_t total) {
  static_cast<zarn_file_updater*>(updater)->progress_.file(received, total);
}

// ---- updates ------------------------------------------------------------------------

int zarn_file_updater::update(const char* host, const char* root,
                              const PointerArray<quv_file_manifest_entry const>& entries) {
  if (!store_.tmp_file_name()) {
    progress_.say("No temporary download filename set.");
    return zarn_update_no_tmp_file;
  }
  if (!store_.check_tmp_file()) {
    progress_.say("Temporary file unwriteable.");
    return zarn_update_unwriteable;
  }
  if (!store_.destination_dir()) {
    progress_.say("No destination path set to store downloaded files.");
    return zarn_update_no_destination;
  }
  if (!store_.check_destination()) {
    progress_.say("Download base path appears to be unwriteable.");
    return zarn_update_unwriteable;
  }

  // Nothing is fetched into a file system that cannot hold the update.
  if (!store_.check_room(entries)) return zarn_update_no_room;
  int n = entries.count();
  for (int i = 0; i < n; i++) total_bytes += entries.at(i)->size > 0 ? entries.at(i)->size : 0;
  files_to_update = n;
  store_.clear_save();
  store_.begin_placements(entries);
  if (connections > 0) {
    pool_.update(host, root, entries);  // which removes stray slots itself
  } else {
    store_.remove_stray_slots();
    store_.kept().drop_all();  // nothing is resumed with connections 0
    single_.update(host, root, entries);
  }
  store_.flush_placements();
  store_.finish_save();
  store_.end_placements();
  return zarn_update_finished;
}

int zarn_file_updater::update(const char* host, const char* root, const char* list) {
  if (!store_.manifest_file_name()) {
    progress_.say("No manifest filename set.");
    return zarn_update_no_manifest;
  }
  if (!store_.tmp_file_name()) {
    progress_.say("No temporary download filename set.");
    return zarn_update_no_tmp_file;
  }
  if (!store_.destination_dir()) {
    progress_.say("No destination path set to store downloaded files.");
    return zarn_update_no_destination;
  }

  http_fetch_remote_manifest_data fetcher;
  fetcher.progress_callback = remote_manifest_download_progress_callback;
  fetcher.progress_context = this;
  Buffer path, message;
  path.append(root);
  path.append("/");
  path.append(list);
  zarn_update_endpoint server;
  memset(&server, 0, sizeof server);
  snprintf(server.host, sizeof server.host, "%s", host ? host : "");
  server.port = server_port;
  server.use_tls = server_use_tls;
  std::string serial_file = std::string(store_.manifest_file_name()) + zarn_update_serial_suffix;
  std::string kept_list_file = std::string(store_.manifest_file_name()) + zarn_update_kept_list_suffix;
  // The first run after a key is set: nothing recorded was checked yet. The
  // marker beside the manifest stands until a run has checked every recorded
  // file and fetched all that differ, so a check that was cut short, or whose
  // downloads failed, is made again by the next run (the kept list alone
  // would say that it was done).
  std::string recheck_file = std::string(store_.manifest_file_name()) + zarn_update_recheck_suffix;
  struct stat kept;
  int check_recorded = hashes_required() && ((lstat(kept_list_file.c_str(), &kept) != 0 &&
                                              errno == ENOENT) ||
                                             lstat(recheck_file.c_str(), &kept) == 0);
  if (check_recorded && !zarn_replace_file_with(recheck_file.c_str(), "")) {
    // (Whatever stands there, a FIFO or a link, is replaced, not opened.)
    message.append("Unable to write the marker '");
    message.append(recheck_file.c_str());
    message.append("'; the recorded files are checked again by the next run.");
    progress_.say(message);
    message.clear();
  }
  // The selection below passes over an up-to-date entry without a word: the
  // fetcher need not keep it, except on that first run, which checks every
  // recorded file against the list.
  // Every entry passes here: those the list marks executable (the marks
  // come before the entries) are noted with their listed size and hash.
  struct keeping {
    zarn_file_updater* self;
    http_fetch_remote_manifest_data* fetcher;
    int keep_all;
    std::unordered_set<std::string> marks;
    size_t marks_seen;
  } keep{this, &fetcher, check_recorded, {}, 0};
  listed_executables.clear();
  listed_executables_known = 0;
  fetcher.keep_context = &keep;
  fetcher.keep_entry = [](void* context, const quv_file_manifest_entry* entry) {
    keeping* k = static_cast<keeping*>(context);
    const std::vector<std::string>& names = k->fetcher->executable_names();
    for (; k->marks_seen < names.size(); k->marks_seen++) k->marks.insert(names[k->marks_seen]);
    if (entry->name && !k->marks.empty() && k->marks.count(entry->name))
      k->self->listed_executables.push_back({entry->name, entry->hash ? entry->hash : "", entry->size});
    if (k->keep_all) return 1;
    return k->self->exclude_manifest_.contains(entry) || !k->self->store_.vouches_for(entry) ? 1 : 0;
  };
  int n = fetch_remote_list(fetcher, server, path, trusted_public_key, store_.manifest_file_name(), now());
  if (n < 0) {
    message.append("Error fetching update file '");
    message.append(list);
    message.append("' from remote server, aborting update.");
    progress_.say(message);
    std::string problem = fetcher.content_problem(path);
    if (!problem.empty()) progress_.say(problem.c_str());
    return zarn_update_fetch_failed;
  }
  remote_records = n;
  listed_executables_known = 1;
  listed_entries = fetcher.entries();
  // The recorded files are read below the destination's descriptor.
  if (check_recorded && !store_.check_destination()) check_recorded = 0;
  char text[100];
  if (verbose) {
    snprintf(text, sizeof text, "Retrieved %d records from remote server.", n);
    progress_.say(text);
  }

  PointerArray<quv_file_manifest_entry const> selection;
  for (const quv_file_manifest_entry* e = fetcher.entries(); e; e = e->next) {
    if (exclude_manifest_.contains(e)) {
      message.clear();
      message.append("Skipping file '");
      message.append(e->name);
      message.append("'.");
      progress_.say(message);
      skipped++;
      continue;
    }
    int take = should_update_based_on_manifest_entry(e);
    int differs = !take && check_recorded && !matches_listed_hash(e);
    if (!(take || differs) || (filter_callback && !filter_callback(e->name))) continue;
    if (differs) {
      message.clear();
      message.append("File '");
      message.append(e->name);
      message.append("' does not match the signed list, fetching it again.");
      progress_.say(message);
    }
    selection.push(e);
  }
  files_to_update = selection.count();
  int result = zarn_update_finished;
  if (files_to_update == 1) {
    progress_.say("One file to update.");
  } else if (files_to_update > 1) {
    snprintf(text, sizeof text, "%d files to update.", files_to_update);
    progress_.say(text);
  } else {
    if (verbose) progress_.say("Everything appears to be up to date already.");
  }
  // A run that fetches files asks for the index the list names now, and
  // opens its connections while the index arrives (over the pool only).
  if (files_to_update > 0 && connections > 0) pool_.prepare(host, root, files_to_update);
  if (files_to_update > 0)
    result = update(host, root, selection);
  else
    drop_leftovers();
  listed_entries = nullptr;
  if (check_recorded && result == zarn_update_finished && download_failures == 0 &&
      other_failures == 0)
    unlink(recheck_file.c_str());
  return result;
}

// A run with nothing to fetch still clears what a killed run may have
// left: the slots' files (the temporary file's own name included) and the
// partial downloads the list no longer asks for (all of them with
// connections 0).
void zarn_file_updater::drop_leftovers() {
  PointerArray<quv_file_manifest_entry const> none;
  if (connections > 0)
    store_.kept().load(none, listed_entries, routes_.index());
  else
    store_.kept().drop_all();
  store_.remove_slot_files();
}

int zarn_file_updater::fetch_remote_list(http_fetch_remote_manifest_data& fetcher,
                                         const zarn_update_endpoint& server, const char* path,
                                         const char* public_key, const char* local_manifest,
                                         int64_t now) {
  std::string base = local_manifest ? local_manifest : "";
  std::string serial_file = base + zarn_update_serial_suffix;
  std::string kept_list_file = base + zarn_update_kept_list_suffix;
  const char* kept_list = public_key && public_key[0] ? kept_list_file.c_str() : nullptr;
  int count;
  if (connections <= 0) {
    count = zarn_update_fetch_list(fetcher, server, path, public_key, serial_file.c_str(), now,
                                   kept_list);
  } else if (!pool_.open(server.host)) {
    fetcher.reset();
    count = -1;
  } else {
    std::string copy_file = base + zarn_update_list_copy_suffix;
    count = zarn_update_fetch_list_over_pool(fetcher, *pool_.pool(), server, path, public_key,
                                             serial_file.c_str(), now, kept_list,
                                             copy_file.c_str());
  }
  list_hashes_sha256 = count >= 0 && fetcher.list_hashes_sha256();
  // The index of objects and patches, when the list names one and states
  // that its hashes are SHA-256 (the routes rebuild files to those).
  if (list_hashes_sha256 && connections > 0) {
    patch_index_name = fetcher.index_name();
    patch_index_hash = fetcher.index_hash();
    patch_index_size = fetcher.index_size();
  }
  return count;
}

// 1 when the file of remote below the destination (opened by
// check_download_path_base), opened without following a link, has remote's
// size and SHA-256.
int zarn_file_updater::matches_listed_hash(const quv_file_manifest_entry* remote) {
  if (!zarn_update_name_is_safe(remote->name) || !remote->hash) return 0;
  int fd = store_.open_file(remote->name);
  if (fd < 0) return 0;
  char hex[65];
  int64_t size = 0;
  int ok = zarn_update_sha256_of_descriptor(fd, hex, &size);
  close(fd);
  return ok && size == remote->size && strcasecmp(hex, remote->hash) == 0;
}


// ---- manifest save rules -------------------------------------------------------------

void zarn_file_updater::try_file_save() { store_.try_save(); }

void zarn_file_updater::finish_file_save() { store_.finish_save(); }

void zarn_file_updater::clear_file_save() { store_.clear_save(); }

void zarn_file_updater::update_progress() {
  store_.try_save();
  progress_.overall_as_is();
}
