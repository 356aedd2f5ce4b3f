// The room an update needs on disk, checked before anything is fetched
// (see zarn_update_store::check_room), and the report of a write that
// found no room all the same (zarn_update_store::report_write_failure), in
// the same words: the figures, the mount point, what to free there.
//
// What an update holds at its peak, by the protocol in update_store.h:
// - a file at a new name stays: its listed size;
// - a replacement's new version stays, its old one goes: the growth, when
//   it grows; but until its slot is written again (or the end of the run),
//   a slot holds either the new version waiting for the batch's sync or,
//   after the exchange, the old version. Beside the name's version, that
//   is the growth plus the smaller of the two (the new version beside the
//   old before the exchange, the old beside the new after it), for as many
//   replacements as there are slots (the larger of the two when the slots
//   lie on another file system than the names);
// - over the pool with an index, a route's bytes kept in a slot of their
//   own while it is in flight (two transfers per connection), each smaller
//   than its file;
// - a chain of two patches' intermediate file (an earlier version, in a
//   slot of its own while its file is in flight): its size is known only
//   once the index is read, so a chain starts only when the file system
//   has room for it beside the bytes in flight (room_for_intermediate),
//   else the file takes its next route;
// - the manifest written beside the old one, and its journal.
// Every file is rounded up to the file system's block.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "http/http_text.h"
#include "update/file_updater.h"
#include "update/store/update_store.h"

namespace {

// The directory that holds path ("." when it has no "/").
std::string directory_of(const char* path) {
  std::string p = path ? path : "";
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

int64_t round_up(int64_t bytes, int64_t block) {
  return block > 0 ? (bytes + block - 1) / block * block : bytes;
}

// The sum of the count largest of values (reordered).
int64_t largest_sum(std::vector<int64_t>& values, size_t count) {
  count = std::min(count, values.size());
  std::nth_element(values.begin(), values.begin() + static_cast<long>(count), values.end(),
                   std::greater<int64_t>());
  int64_t sum = 0;
  for (size_t i = 0; i < count; i++) sum += values[i];
  return sum;
}

}  // namespace

std::string zarn_update_mount_point_of(const std::string& directory) {
  char* real = realpath(directory.c_str(), nullptr);
  std::string at = real ? real : directory;
  free(real);
  struct stat st;
  if (stat(at.c_str(), &st) != 0) return at;
  while (at != "/") {
    std::string up = directory_of(at.c_str());
    struct stat parent;
    if (stat(up.c_str(), &parent) != 0 || parent.st_dev != st.st_dev) break;
    at = up;
  }
  return at;
}

std::string zarn_update_room_figures(int64_t needed, int64_t free_bytes, const std::string& mount) {
  char need_human[32], free_human[32], numbers[200];
  zarn_update_human_bytes(needed, need_human, sizeof need_human);
  zarn_update_human_bytes(free_bytes, free_human, sizeof free_human);
  std::string text;
  snprintf(numbers, sizeof numbers, "%s (%lld bytes) on the file system mounted at '", need_human,
           static_cast<long long>(needed));
  text += numbers;
  text += mount;
  snprintf(numbers, sizeof numbers, "', which has %s (%lld bytes) free", free_human,
           static_cast<long long>(free_bytes));
  text += numbers;
  return text;
}

std::string zarn_update_room_cure(int64_t lack, const std::string& mount) {
  if (lack <= 0)
    return "the file system mounted at '" + mount + "' has that room again; update again.";
  char lack_human[32], numbers[120];
  zarn_update_human_bytes(lack, lack_human, sizeof lack_human);
  snprintf(numbers, sizeof numbers, "free %lld bytes (%s) on the file system mounted at '",
           static_cast<long long>(lack), lack_human);
  return numbers + mount + "', then update again.";
}

int zarn_update_store::check_room(const PointerArray<quv_file_manifest_entry const>& entries) {
  room_needed_ = 0;
  if (!destination_dir_) return 1;
  std::string destination = destination_dir_;
  std::string tmp_dir = directory_of(tmp_file_name_);
  struct statvfs dest_fs, tmp_fs;
  struct stat dest_st, tmp_st;
  if (statvfs(destination.c_str(), &dest_fs) != 0 || stat(destination.c_str(), &dest_st) != 0)
    return 1;  // the transfers report what they meet
  int other_fs = tmp_file_name_ && stat(tmp_dir.c_str(), &tmp_st) == 0 &&
                 tmp_st.st_dev != dest_st.st_dev && statvfs(tmp_dir.c_str(), &tmp_fs) == 0;
  int64_t block = static_cast<int64_t>(dest_fs.f_frsize ? dest_fs.f_frsize : dest_fs.f_bsize);

  int64_t stays = 0;                 // new files and the growth of replaced ones
  int64_t names = 0;                 // the manifest's and journal's share of the names
  std::vector<int64_t> in_slots;     // per replacement: what its slot adds to the growth
  std::vector<int64_t> sizes;        // every file's size (a route's kept bytes are smaller)
  for (int i = 0; i < entries.count(); i++) {
    const quv_file_manifest_entry* e = entries.at(i);
    int64_t size = round_up(e->size > 0 ? e->size : 0, block);
    names += static_cast<int64_t>(e->name ? strlen(e->name) : 0) + 100;
    sizes.push_back(size);
    int fd = zarn_update_name_is_safe(e->name) ? open_file(e->name) : -1;
    struct stat old;
    if (fd >= 0 && fstat(fd, &old) == 0 && S_ISREG(old.st_mode)) {
      int64_t old_size = round_up(old.st_size, block);
      stays += std::max<int64_t>(size - old_size, 0);
      in_slots.push_back(other_fs ? std::max(size, old_size) : std::min(size, old_size));
    } else {
      stays += size;
    }
    if (fd >= 0) close(fd);
  }
  int64_t transient = largest_sum(in_slots, static_cast<size_t>(stray_slots_checked));
  if (settings_.connections > 0 && !settings_.patch_index_name.empty())
    transient += largest_sum(sizes, static_cast<size_t>(2 * settings_.connections));
  // The manifest: its new copy beside the old one, and the journal.
  struct stat manifest_st;
  int64_t manifest = manifest_file_name_ && stat(manifest_file_name_, &manifest_st) == 0
                         ? static_cast<int64_t>(manifest_st.st_size)
                         : 0;
  manifest = round_up(manifest + names, block) + round_up(names, block);
  room_needed_ = stays + transient + manifest;
  room_in_flight_ = transient;

  struct place {
    const struct statvfs* fs;
    std::string directory;
  } places[2] = {{&dest_fs, destination}, {&tmp_fs, tmp_dir}};
  for (int p = 0; p < 1 + other_fs; p++) {
    int64_t free_bytes = static_cast<int64_t>(places[p].fs->f_bavail) *
                         static_cast<int64_t>(places[p].fs->f_frsize ? places[p].fs->f_frsize
                                                                     : places[p].fs->f_bsize);
    if (free_bytes >= room_needed_) continue;
    std::string mount = zarn_update_mount_point_of(places[p].directory);
    Buffer text;
    text.append("Not enough free space for the update of '");
    text.append(destination.c_str());
    text.append("': it needs up to ");
    text.append(zarn_update_room_figures(room_needed_, free_bytes, mount).c_str());
    text.append(". Nothing was fetched.");
    progress_.say(text);
    text.clear();
    text.append(zarn_update_local_fault);
    text.append(zarn_update_room_cure(room_needed_ - free_bytes, mount).c_str());
    progress_.say(text);
    return 0;
  }
  return 1;
}

std::string zarn_update_store::slot_path(int slot) {
  std::string name = slot_name(slot);
  return tmp_file_name_ ? directory_of(tmp_file_name_) + "/" + name : name;
}

std::string zarn_update_store::report_write_failure(const quv_file_manifest_entry* entry, int slot,
                                                    const char* source, int err) {
  std::string slot_path = this->slot_path(slot);
  Buffer text;
  if (source && source[0]) {
    text.append("Unable to rebuild file '");
    text.append(entry->name);
    text.append("' from '");
    text.append(source);
    text.append("' in '");
  } else {
    text.append("Unable to write file '");
    text.append(entry->name);
    text.append("' into '");
  }
  text.append(slot_path.c_str());
  text.append("': ");
  text.append(strerror(err));
  std::string cure;
  struct statvfs fs;
  std::string directory = directory_of(slot_path.c_str());
  if ((err == ENOSPC || err == EDQUOT) && statvfs(directory.c_str(), &fs) == 0) {
    // The figures once the slot's bytes are gone: the file needs its
    // listed size again.
    int64_t block = static_cast<int64_t>(fs.f_frsize ? fs.f_frsize : fs.f_bsize);
    int64_t needed = round_up(entry->size > 0 ? entry->size : 0, block);
    int64_t free_bytes = static_cast<int64_t>(fs.f_bavail) * block;
    std::string mount = zarn_update_mount_point_of(directory);
    text.append("; it needs ");
    text.append(zarn_update_room_figures(needed, free_bytes, mount).c_str());
    text.append(".");
    progress_.say(text);
    cure = zarn_update_room_cure(needed - free_bytes, mount);
  } else {
    text.append(".");
    progress_.say(text);
    cure = zarn_http_text::file_failure_advice(err);
    cure += ".";
  }
  text.clear();
  text.append(zarn_update_local_fault);
  text.append(cure.c_str());
  progress_.say(text);
  return cure;
}

int zarn_update_store::room_for_intermediate(int64_t size) {
  std::string tmp_dir = tmp_file_name_ ? directory_of(tmp_file_name_)
                                       : std::string(destination_dir_ ? destination_dir_ : ".");
  struct statvfs fs;
  if (statvfs(tmp_dir.c_str(), &fs) != 0) return 1;  // the rebuild reports what it meets
  int64_t block = static_cast<int64_t>(fs.f_frsize ? fs.f_frsize : fs.f_bsize);
  int64_t free_bytes = static_cast<int64_t>(fs.f_bavail) * block;
  return free_bytes >= round_up(size, block) + room_in_flight_;
}
