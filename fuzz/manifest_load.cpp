// fuzz-deps: update os core client
// The manifest line format, fed two ways: the input split at line feeds as
// the remote list is (each line through parse_manifest_entry), and the input
// as a local manifest file through load_file. A file that loads is saved and
// loaded again, and must give the same list back.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/debug_log.h"
#include "core/buffer.h"
#include "update/manifest.h"

namespace {

// A private directory for the two files, removed at exit; in memory where
// possible, since every save forces its file to disk.
char work_dir_name[64];
std::string in_path, out_path;

void remove_work_dir() {
  unlink(in_path.c_str());
  unlink(out_path.c_str());
  rmdir(work_dir_name);
}

void make_work_dir() {
  if (!in_path.empty()) return;
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  snprintf(work_dir_name, sizeof work_dir_name, "%s/vandrel-fuzz-manifest-XXXXXX", base);
  if (!mkdtemp(work_dir_name)) abort();
  in_path = std::string(work_dir_name) + "/in.lst";
  out_path = std::string(work_dir_name) + "/out.lst";
  atexit(remove_work_dir);
}

bool write_all(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

// The same names, hashes and sizes in the same order.
bool same_list(const quv_file_manifest_entry* a, const quv_file_manifest_entry* b) {
  for (; a && b; a = a->next, b = b->next)
    if (strcmp(a->name, b->name) != 0 || strcmp(a->hash, b->hash) != 0 || a->size != b->size)
      return false;
  return !a && !b;
}

// Characters of a size as save_file writes it ("%10lld": 10 to 20).
size_t size_width(int64_t size) {
  char text[32];
  return static_cast<size_t>(snprintf(text, sizeof text, "%10lld", static_cast<long long>(size)));
}

// Every saved record fits a local file line (1023 bytes), so a reload reads
// it whole.
bool records_fit(const quv_file_manifest_entry* e) {
  for (; e; e = e->next)
    if (strlen(e->hash) + strlen(e->name) + 2 + size_width(e->size) > 1023) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  disable_library_code_notify();

  // Remote-list lines: split at line feed only, cut at 5999 bytes.
  size_t start = 0;
  while (start <= size) {
    size_t end = start;
    while (end < size && data[end] != '\n') end++;
    Buffer line;
    for (size_t i = start; i < end; i++) line.append_char(static_cast<char>(data[i]));
    quv_file_manifest_entry* entry = nullptr;
    int ok = parse_manifest_entry("downloaded data", line.text(), &entry);
    if (!ok && entry) abort();
    if (entry && (!entry->name || !entry->hash || strlen(entry->hash) < 10)) abort();
    delete entry;
    start = end + 1;
  }

  // The local file.
  make_work_dir();
  const std::string& in = in_path;
  const std::string& out = out_path;
  if (!write_all(in, data, size)) return 0;
  quv_file_manifest manifest;
  int loaded = manifest.load_file(in.c_str());
  int listed = 0;
  for (const quv_file_manifest_entry* e = manifest.head; e; e = e->next) {
    if (manifest.get(e) == nullptr) abort();
    listed++;
  }
  if (loaded >= 0 && loaded != listed) abort();
  if (manifest.save_file(out.c_str()) != 1) abort();
  if (loaded >= 0 && records_fit(manifest.head)) {
    quv_file_manifest again;
    if (again.load_file(out.c_str()) != loaded) abort();
    if (!same_list(manifest.head, again.head)) abort();
  }
  return 0;
}
