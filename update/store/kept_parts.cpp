// Kept parts: the records file "<manifest>.partial" and the kept files.
#include "update/store/kept_parts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/buffer.h"
#include "http/http_connection_pool.h"
#include "os/file_ops.h"
#include "update/replacement_file.h"

void zarn_kept_parts::set_manifest(const char* manifest_file_name) {
  has_manifest_ = manifest_file_name != nullptr;
  manifest_ = manifest_file_name ? manifest_file_name : "";
}

std::string zarn_kept_parts::prefix() { return destination_.slot_name(0) + ".partial."; }

int zarn_kept_parts::is_kept_leaf(const std::string& leaf) {
  std::string start = prefix();
  return leaf.compare(0, start.size(), start) == 0;
}

std::string zarn_kept_parts::records_file() const { return manifest_ + ".partial"; }

zarn_kept_record* zarn_kept_parts::find(const char* name) {
  for (zarn_kept_record& record : records_)
    if (record.name == name) return &record;
  return nullptr;
}

zarn_kept_record* zarn_kept_parts::add() {
  records_.push_back(zarn_kept_record());
  return &records_.back();
}

void zarn_kept_parts::erase(zarn_kept_record* record) {
  records_.erase(records_.begin() + (record - records_.data()));
}

void zarn_kept_parts::drop(zarn_kept_record* record) {
  int named_bytes = record->durable > 0;
  erase(record);
  if (named_bytes) save();
}

void zarn_kept_parts::drop_with_file(zarn_kept_record* record) {
  std::string leaf = record->leaf;
  drop(record);
  destination_.remove_kept(leaf.c_str());
}

void zarn_kept_parts::drop_kept_files_if(const std::function<bool(const zarn_kept_record&)>& take) {
  for (size_t i = 0; i < records_.size();) {
    zarn_kept_record& record = records_[i];
    if (!is_kept_leaf(record.leaf) || !take(record)) {
      i++;
      continue;
    }
    drop_with_file(&record);
  }
}

// 1 when leaf is a name this updater gives a partial file in the temporary
// file's directory: a slot's ("download.tmp.N") or a kept one's
// ("download.tmp.partial.N"). A record naming anything else (a placed file
// in the same directory, say) is passed over: nothing else is ever moved.
int zarn_kept_parts::is_own_name(const std::string& leaf) {
  std::string base = destination_.slot_name(0) + ".";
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
std::vector<zarn_kept_record> zarn_kept_parts::read() {
  std::vector<zarn_kept_record> found;
  std::string text;
  std::string path = records_file();
  if (!zarn_read_regular_file(path.c_str(), 1 << 20, &text)) {
    if (errno != ENOENT) {
      Buffer message;
      message.append("Unable to read the partial downloads' records '");
      message.append(path.c_str());
      message.append(errno == ELOOP ? "' (a link; it is not followed); they are dropped."
                                    : "' (not a regular file, or too large); they are dropped.");
      progress_.say(message);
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
    if (fields.size() < 5 || !is_own_name(fields[0])) continue;
    zarn_kept_record record;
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

void zarn_kept_parts::load(const PointerArray<quv_file_manifest_entry const>& entries,
                           const quv_file_manifest_entry* listed_entries,
                           const zarn_patch_routes* index) {
  records_.clear();
  if (!has_manifest_) return;
  std::vector<zarn_kept_record> found = read();
  std::string base = prefix();
  auto same_file = [](const zarn_kept_record& record, const quv_file_manifest_entry* e) {
    return e->name && record.name == e->name && e->size == record.size && e->hash &&
           record.hash == e->hash;
  };
  auto leaf_taken = [this](const std::string& leaf) {
    for (const zarn_kept_record& other : records_)
      if (other.leaf == leaf) return true;
    return false;
  };
  int next_leaf = 1;
  for (zarn_kept_record& record : found) {
    const quv_file_manifest_entry* listed = nullptr;
    for (const quv_file_manifest_entry* e = listed_entries; e && !listed; e = e->next)
      if (same_file(record, e)) listed = e;
    for (int i = 0; !listed_entries && i < entries.count() && !listed; i++)
      if (same_file(record, entries.at(i))) listed = entries.at(i);
    // The first bytes of an object or patch the index still names, of a
    // file this run fetches.
    bool indexed = false;
    std::string target = index ? index->target_of(record.name, record.size, record.hash) : "";
    for (int i = 0; !target.empty() && !indexed && i < entries.count(); i++)
      indexed = entries.at(i)->hash && target == entries.at(i)->hash;
    if (leaf_taken(record.leaf)) continue;  // another record's file
    if ((!listed && !indexed) || record.durable <= 0 || find(record.name.c_str())) {
      destination_.remove_kept(record.leaf.c_str());
      continue;
    }
    if (record.leaf.compare(0, base.size(), base) != 0) {
      // A slot's file (a killed run): to a kept name of its own.
      int moved = 0;
      for (; !moved && next_leaf < 1000000; next_leaf++) {
        std::string leaf = base + std::to_string(next_leaf);
        if (leaf_taken(leaf)) continue;
        if (destination_.rename_kept(record.leaf.c_str(), leaf.c_str())) {
          record.leaf = leaf;
          moved = 1;
        } else if (errno != EEXIST) {
          break;
        }
      }
      if (!moved) continue;
    }
    records_.push_back(record);
  }
  std::vector<std::string> kept;
  for (const zarn_kept_record& record : records_) kept.push_back(record.leaf);
  destination_.remove_kept_except(base, kept);
  save();
}

// (A record file that is not there costs only a look.)
void zarn_kept_parts::drop_all() {
  if (!has_manifest_) return;
  std::string path = records_file();
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 && lstat((path + ".tmp").c_str(), &st) != 0) return;
  for (const zarn_kept_record& record : read()) destination_.remove_kept(record.leaf.c_str());
  destination_.remove_kept_except(prefix(), {});
  records_.clear();
  unlink(path.c_str());
  unlink((path + ".tmp").c_str());
}

// Written through a temporary file and a rename that replace whatever
// stands at the names (a link is never followed).
void zarn_kept_parts::save() {
  if (!has_manifest_) return;
  std::string path = records_file();
  std::string text;
  for (const zarn_kept_record& record : records_)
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
    progress_.say(message);
  }
}

void zarn_kept_parts::sync(zarn_kept_record* record, FILE* stream, int64_t received, int always) {
  long long now_ms = zarn_http_connection_pool::clock_ms();
  long long elapsed = now_ms - record->synced_ms;
  int64_t fresh = received - record->durable;
  if (!always && elapsed < 500 &&
      (fresh < settings_.resume_min_bytes || (record->durable > 0 && elapsed < 100)))
    return;
  if (fflush(stream) != 0 || fdatasync(fileno(stream)) != 0) return;
  record->durable = received;
  record->synced_ms = now_ms;
  save();
}

void zarn_kept_parts::end_transfer(const char* name, int slot, int keep, const std::string& version) {
  zarn_kept_record* record = find(name);
  if (!record) return;
  if (keep && record->version == version && record->durable > 0) {
    std::string base = prefix();
    for (int n = 1; n < 1000000; n++) {
      std::string leaf = base + std::to_string(n);
      int taken = 0;
      for (const zarn_kept_record& other : records_) taken |= other.leaf == leaf;
      if (taken) continue;
      if (destination_.keep_temporary(slot, leaf.c_str())) {
        record->leaf = leaf;
        save();
        return;
      }
      if (errno != EEXIST) break;
    }
  }
  drop(record);
}
