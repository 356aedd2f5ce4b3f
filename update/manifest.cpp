// The manifest line format and the local file manifest.
#include "update/manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/debug_log.h"
#include "core/buffer.h"
#include "core/pool.h"
#include "core/record_file.h"
#include "core/words.h"
#include "http/http_text.h"
#include "os/file_ops.h"
#include "update/replacement_file.h"

namespace {
const int kUpdateCode = 12;     // module code of the manifest reports
const int kMinHashLength = 10;  // bytes of a hash that must be lower-case hex
const int kShortHashLength = 20;
const int kLineSize = 1024;     // a local file line holds at most 1023 bytes

bool is_hash_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_field_end(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\0'; }

// A size word: is_int's verdict (a digit, "+", or "-" and a digit first),
// the value read as atoi reads it (sign, digits, anything after them
// ignored) but 64 bits wide. A value beyond 2^63-1 either way is refused.
bool read_size(const char* word, int64_t* value) {
  const char* p = word;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    p++;
    if (negative && !(*p >= '0' && *p <= '9')) return false;
  } else if (!(*p >= '0' && *p <= '9')) {
    return false;
  }
  int64_t n = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    const int d = *p - '0';
    if (n > (INT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  *value = negative ? -n : n;
  return true;
}

// Reports a syntax error in two parts: the complaint, then the line.
int syntax_error(const char* source, const char* complaint, const char* line) {
  Buffer message;
  message.append("Syntax error in ");
  message.append(source);
  message.append(complaint);
  library_code_notify(message.text(), 16, kUpdateCode);
  // The line may be anything a server sent: shown, never sent to a
  // terminal as it is.
  library_code_notify(zarn_http_text::printable(line, strlen(line), 400).c_str(), 16, kUpdateCode);
  return 0;
}

unsigned int hashtable_entry_calc(hash_table_thing const* thing) {
  return calc_string_uint32_hash(reinterpret_cast<const quv_file_manifest_entry*>(thing)->name);
}

unsigned int hashtable_string_calc(hash_table_key const* key) {
  return calc_string_uint32_hash(reinterpret_cast<const char*>(key));
}

int hashtable_key_cmp(hash_table_thing const* thing, hash_table_key const* key) {
  const char* name = reinterpret_cast<const quv_file_manifest_entry*>(thing)->name;
  return std::strcmp(name, reinterpret_cast<const char*>(key)) == 0;
}

hash_table_thing* as_thing(quv_file_manifest_entry* entry) {
  return reinterpret_cast<hash_table_thing*>(entry);
}

// The per-entry existence check: the path is directory + "/" + name (the
// name alone for a null or empty directory), built in a Buffer.
bool is_regular_file_entry(const char* directory, const quv_file_manifest_entry* entry) {
  if (!entry->name) return false;
  Buffer path;
  if (directory && *directory) {
    path.append(directory);
    path.append("/");
  }
  path.append(entry->name);
  return zarn_filename_is_regular_file(path.text()) != 0;
}

// A directory is listed only when it holds at least this many entries;
// below that, one stat per entry costs less than reading the directory.
const int kMinEntriesToList = 4;

// The existence check by directory listing. Returns one mark per entry of
// the list starting at head, in list order: 1 when a listing of the entry's
// directory showed its last path component as a regular file (DT_REG), so
// that the per-entry check would find it too. A 0 says nothing: the caller
// checks that entry on its own. Entries left to the per-entry check:
// symbolic links and names whose type the file system does not report
// (DT_LNK, DT_UNKNOWN), directories and other non-regular names, names the
// listing does not hold (a case-insensitive file system still finds them),
// names ending in "/", paths the Buffer would cut or the system would refuse
// as too long, and every entry of a directory that cannot be listed or
// whose listed files cannot be reached by path (a directory that may be
// read but not searched).
std::vector<char> list_regular_files(const char* directory, const quv_file_manifest_entry* head) {
  // One item per entry, in list order. Items of one directory are chained
  // through next_in_group, items with the same name through next_same_leaf.
  const uint32_t none = UINT32_MAX;
  struct item {
    const quv_file_manifest_entry* entry;
    uint32_t leaf_start;      // the name's last path component: its offset
    uint32_t leaf_length;     // in the name, and its length
    uint32_t next_in_group;   // next item of the same directory, or none
    uint32_t next_same_leaf;  // next item of the same directory and leaf
  };
  struct group {
    std::string_view directory_part;  // name bytes before the leaf, "/" included
    uint32_t first;                   // first item of the chain
    int entries;                      // items in the chain
  };
  size_t count = 0;
  for (const quv_file_manifest_entry* e = head; e; e = e->next) count++;
  std::vector<item> items;
  items.reserve(count);
  for (const quv_file_manifest_entry* e = head; e; e = e->next)
    items.push_back({e, 0, 0, none, none});
  std::vector<char> regular(items.size(), 0);
  if (items.size() >= none) return regular;  // far past any manifest; all checked one by one

  // Group the items by the directory part of their name. Lists usually
  // hold the files of one directory together: the last group is tried
  // before the table.
  std::vector<group> groups;
  std::unordered_map<std::string_view, uint32_t> group_of;
  uint32_t last = none;  // index of the group of the previous item
  const size_t prefix_length = directory && *directory ? std::strlen(directory) + 1 : 0;
  for (uint32_t position = 0; position < items.size(); position++) {
    item& it = items[position];
    const char* name = it.entry->name;
    if (!name) continue;
    size_t name_length = std::strlen(name);
    size_t path_length = prefix_length + name_length;
    if (path_length >= static_cast<size_t>(Buffer::capacity - 1) || path_length >= PATH_MAX)
      continue;
    const char* slash = std::strrchr(name, '/');
    const char* leaf = slash ? slash + 1 : name;
    if (*leaf == '\0') continue;
    std::string_view directory_part(name, static_cast<size_t>(leaf - name));
    if (last == none || groups[last].directory_part != directory_part) {
      auto found = group_of.emplace(directory_part, static_cast<uint32_t>(groups.size()));
      if (found.second) groups.push_back({directory_part, none, 0});
      last = found.first->second;
    }
    group& g = groups[last];
    it.next_in_group = g.first;
    g.first = position;
    g.entries++;
    it.leaf_start = static_cast<uint32_t>(directory_part.size());
    it.leaf_length = static_cast<uint32_t>(name_length - directory_part.size());
  }

  std::unordered_map<std::string_view, uint32_t> item_of_leaf;  // last item per leaf
  std::string directory_path;
  for (const group& g : groups) {
    if (g.entries < kMinEntriesToList) continue;
    directory_path.clear();
    if (prefix_length) {
      directory_path.append(directory);
      directory_path.append("/");
    }
    directory_path.append(g.directory_part.data(), g.directory_part.size());
    if (directory_path.empty()) directory_path = ".";
    DIR* listing = opendir(directory_path.c_str());
    if (!listing) continue;

    item_of_leaf.clear();
    item_of_leaf.reserve(static_cast<size_t>(g.entries));
    for (uint32_t i = g.first; i != none; i = items[i].next_in_group) {
      std::string_view leaf(items[i].entry->name + items[i].leaf_start, items[i].leaf_length);
      auto found = item_of_leaf.emplace(leaf, i);
      if (!found.second) {
        items[i].next_same_leaf = found.first->second;
        found.first->second = i;
      }
    }
    uint32_t any_listed = none;
    while (const struct dirent* d = readdir(listing)) {
      if (d->d_type != DT_REG) continue;
      auto found = item_of_leaf.find(std::string_view(d->d_name));
      if (found == item_of_leaf.end()) continue;
      for (uint32_t i = found->second; i != none; i = items[i].next_same_leaf) regular[i] = 1;
      any_listed = found->second;
    }
    closedir(listing);

    // One listed file through its full path, as the per-entry check takes
    // it: a directory that can be read but not searched fails here, and its
    // entries all go to the per-entry check.
    if (any_listed != none && !is_regular_file_entry(directory, items[any_listed].entry))
      for (uint32_t i = g.first; i != none; i = items[i].next_in_group) regular[i] = 0;
  }
  return regular;
}

quv_file_manifest_entry* new_entry(const char* name, const char* hash, int64_t size) {
  quv_file_manifest_entry* entry = new quv_file_manifest_entry;
  entry->name = zarn_string_dup(name);
  entry->hash = zarn_string_dup(hash);
  entry->size = size;
  return entry;
}
}  // namespace

void quv_free_entry_list(quv_file_manifest_entry** head) {
  while (*head) {
    quv_file_manifest_entry* entry = *head;
    *head = entry->next;
    delete entry;
  }
}

quv_file_manifest_entry* quv_entry_list_tail(quv_file_manifest_entry* head) {
  while (head && head->next) head = head->next;
  return head;
}

namespace {
std::mutex entry_pool_lock;
// Never destroyed: entries of static objects may be released after every
// other static object is gone.
zarn_memory_pool<quv_file_manifest_entry>& entry_pool() {
  static zarn_memory_pool<quv_file_manifest_entry>* pool =
      new zarn_memory_pool<quv_file_manifest_entry>("struct quv_file_manifest_entry", 65536);
  return *pool;
}
}  // namespace

void* quv_file_manifest_entry::operator new(size_t bytes) {
  if (bytes != sizeof(quv_file_manifest_entry)) return ::operator new(bytes);
  std::lock_guard<std::mutex> hold(entry_pool_lock);
  return entry_pool().take();
}

void quv_file_manifest_entry::operator delete(void* entry, size_t bytes) {
  if (!entry) return;
  if (bytes != sizeof(quv_file_manifest_entry)) {
    ::operator delete(entry);
    return;
  }
  std::lock_guard<std::mutex> hold(entry_pool_lock);
  entry_pool().give_back(static_cast<quv_file_manifest_entry*>(entry));
}

quv_file_manifest_entry::~quv_file_manifest_entry() {
  if (hash_in_name_block)
    hash = nullptr;
  else
    zarn_string_free(&hash);
  zarn_string_free(&name);
}

void quv_file_manifest_entry::update_hash(const char* new_hash) {
  char* copy = zarn_string_dup(new_hash);  // new_hash may be our own hash
  if (hash_in_name_block)
    hash = nullptr;
  else
    zarn_string_free(&hash);
  hash_in_name_block = 0;
  hash = copy;
}

int parse_manifest_entry(const char* source, const char* line, quv_file_manifest_entry** out) {
  return parse_manifest_entry_if(source, line, nullptr, nullptr, out, nullptr);
}

int parse_manifest_entry_if(const char* source, const char* line,
                            int (*keep)(void* context, const quv_file_manifest_entry* entry),
                            void* context, quv_file_manifest_entry** out, int* passed_over) {
  *out = nullptr;
  if (passed_over) *passed_over = 0;
  if (!line) return 1;
  const char* p = line;
  while (*p == ' ' || *p == '\t') p++;
  if (*p == '\0' || *p == '\n' || *p == '#') return 1;  // blank line or comment

  const char* hash_start = p;
  for (int i = 0; i < kMinHashLength; i++)
    if (!is_hash_digit(hash_start[i]))
      return syntax_error(source, " - bad or missing hash field for line:", line);
  const char* hash_end = hash_start + kMinHashLength;
  while (!is_field_end(*hash_end)) hash_end++;

  const char* size_word = next_arg(hash_start);
  int64_t size = 0;
  if (!size_word || !read_size(size_word, &size))
    return syntax_error(source, " - bad or missing file size for line:", line);

  const char* name = next_arg(size_word);
  if (!name) return syntax_error(source, " - missing file name for line:", line);

  // The hash keeps at most 5999 bytes, as a Buffer would.
  size_t hash_length = static_cast<size_t>(hash_end - hash_start);
  if (hash_length > static_cast<size_t>(Buffer::capacity - 1)) hash_length = Buffer::capacity - 1;
  if (keep) {
    // The entry keep sees borrows the line's bytes.
    char hash[Buffer::capacity];
    std::memcpy(hash, hash_start, hash_length);
    hash[hash_length] = '\0';
    quv_file_manifest_entry seen;
    seen.name = const_cast<char*>(name);
    seen.hash = hash;
    seen.size = size;
    int kept = keep(context, &seen);
    seen.name = seen.hash = nullptr;
    if (!kept) {
      if (passed_over) *passed_over = 1;
      return 1;
    }
  }
  // Name and hash share one allocation: a list of many entries costs one
  // allocation fewer per entry.
  size_t name_length = std::strlen(name);
  char* strings = static_cast<char*>(std::malloc(name_length + 1 + hash_length + 1));
  if (!strings) {
    library_code_notify("Error in parse_manifest_entry(), out of memory.", 1, kUpdateCode);
    std::exit(1);
  }
  std::memcpy(strings, name, name_length + 1);
  std::memcpy(strings + name_length + 1, hash_start, hash_length);
  strings[name_length + 1 + hash_length] = '\0';
  quv_file_manifest_entry* entry = new quv_file_manifest_entry;
  entry->name = strings;
  entry->hash = strings + name_length + 1;
  entry->hash_in_name_block = 1;
  entry->size = size;
  *out = entry;
  return 1;
}

int quv_file_manifest::load_block_size = fget_line_block_reader::default_block_size;

namespace {

// The manifest and its journal are read without following a link planted
// at their names (the open fails with ELOOP) nor waiting on a FIFO (only a
// regular file is read: EINVAL), and written by replacing such a link,
// never through it.
FILE* open_without_link(const char* path) {
  int fd = zarn_open_regular_file(path);
  if (fd < 0) {
    if (errno == EINVAL) {
      Buffer message;
      message.append("Error in quv_file_manifest, '");
      message.append(path);
      message.append("' is not a regular file; it is not read.");
      library_code_notify(message.text(), 16, kUpdateCode);
      errno = EINVAL;
    }
    return nullptr;
  }
  FILE* file = fdopen(fd, "rb");
  if (!file) ::close(fd);
  return file;
}

}  // namespace

quv_file_manifest::quv_file_manifest()
    : head(nullptr), index(hashtable_entry_calc, hashtable_string_calc, hashtable_key_cmp) {}

quv_file_manifest::~quv_file_manifest() { quv_free_entry_list(&head); }

int quv_file_manifest::load_file(const char* path) {
  if (!path) return -1;
  FILE* file = open_without_link(path);
  if (!file) return -1;
  quv_file_manifest_entry* tail = quv_entry_list_tail(head);
  int added = 0;
  fget_line_block_reader lines(file, kLineSize, load_block_size);
  const char* line;
  while (lines.next(&line) > 0) {
    quv_file_manifest_entry* entry = nullptr;
    if (!parse_manifest_entry("file manifest", line, &entry)) {
      std::fclose(file);
      return -1;
    }
    if (!entry) continue;
    if (tail)
      tail->next = entry;
    else
      head = entry;
    tail = entry;
    index.add(as_thing(entry));
    added++;
  }
  std::fclose(file);
  return added;
}

quv_file_manifest_entry* quv_file_manifest::get(const quv_file_manifest_entry* entry) const {
  if (!entry || !entry->name) return nullptr;
  return reinterpret_cast<quv_file_manifest_entry*>(
      index.get(reinterpret_cast<hash_table_key const*>(entry->name)));
}

void quv_file_manifest::drop_other_entries(const quv_file_manifest_entry* keep) {
  if (!keep || !keep->name) return;
  // The table finds the entry added last first: take keep out to see
  // whether another one answers to its name.
  index.remove(as_thing(const_cast<quv_file_manifest_entry*>(keep)));
  bool others = get(keep) != nullptr;
  index.add(as_thing(const_cast<quv_file_manifest_entry*>(keep)));
  if (!others) return;
  quv_file_manifest_entry** link = &head;
  while (*link) {
    quv_file_manifest_entry* entry = *link;
    if (entry != keep && entry->name && std::strcmp(entry->name, keep->name) == 0) {
      *link = entry->next;
      index.remove(as_thing(entry));
      delete entry;
    } else {
      link = &entry->next;
    }
  }
}

int quv_file_manifest::remove_entries(const char* name) {
  if (!name) return 0;
  int removed = 0;
  quv_file_manifest_entry** link = &head;
  while (*link) {
    quv_file_manifest_entry* entry = *link;
    if (entry->name && std::strcmp(entry->name, name) == 0) {
      *link = entry->next;
      index.remove(as_thing(entry));
      delete entry;
      removed++;
    } else {
      link = &entry->next;
    }
  }
  return removed;
}

int quv_file_manifest::load_journal(const char* path) {
  if (!path) return -1;
  FILE* file = open_without_link(path);
  if (!file) return errno == ENOENT ? 0 : -1;
  int names = 0;
  std::string name;
  int c;
  while ((c = std::getc(file)) != EOF) {
    if (c != '\n') {
      name.push_back(static_cast<char>(c));
      continue;
    }
    unknown_.insert(name);
    name.clear();
    names++;
  }
  // The journal is written whole; a last line without its line feed is
  // taken as a name all the same.
  if (!name.empty()) {
    unknown_.insert(name);
    names++;
  }
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  return failed ? -1 : names;
}

void quv_file_manifest::mark_unknown(const char* name) {
  if (name) unknown_.insert(name);
}

int quv_file_manifest::is_unknown(const quv_file_manifest_entry* entry) const {
  if (unknown_.empty() || !entry || !entry->name) return 0;
  return unknown_.count(entry->name) ? 1 : 0;
}

std::vector<const char*> quv_file_manifest::unknown_names() const {
  std::vector<const char*> names;
  for (const std::string& name : unknown_)
    if (index.get(reinterpret_cast<hash_table_key const*>(name.c_str())))
      names.push_back(name.c_str());
  return names;
}

void quv_file_manifest::update_entry(const quv_file_manifest_entry* entry) {
  if (!entry || !entry->name) {
    library_code_notify("Error in quv_file_manifest::update_entry(), entry without a name.", 4,
                        kUpdateCode);
    return;
  }
  if (!unknown_.empty()) unknown_.erase(entry->name);
  quv_file_manifest_entry* listed = get(entry);
  if (listed) {
    listed->update_hash(entry->hash);
    listed->size = entry->size;
    return;
  }
  quv_file_manifest_entry* fresh = new_entry(entry->name, entry->hash, entry->size);
  fresh->next = head;
  head = fresh;
  index.add(as_thing(fresh));
}

int quv_file_manifest::remove_entries_for_deleted_files(const char* directory) {
  std::vector<char> listed_regular = list_regular_files(directory, head);
  int kept = 0;
  size_t position = 0;
  quv_file_manifest_entry** link = &head;
  while (*link) {
    quv_file_manifest_entry* entry = *link;
    if (listed_regular[position++] || is_regular_file_entry(directory, entry)) {
      kept++;
      link = &entry->next;
      continue;
    }
    *link = entry->next;
    index.remove(as_thing(entry));
    delete entry;
  }
  return kept;
}

int quv_file_manifest::save_file(const char* path) {
  zarn_replacement_file replacement;
  FILE* file = replacement.open(path, zarn_replacement_file::link_replaced);
  if (file) {
    std::fputs(
        "# This is an automatically generated file - do not modify\n"
        "# It contains a list of the files currently managed by the\n"
        "# updater.  Changing or deleting it may cause your next\n"
        "# update to download far more things than it needs.\n"
        "\n",
        file);
    for (const quv_file_manifest_entry* entry = head; entry; entry = entry->next) {
      const char* hash = entry->hash ? entry->hash : "(null)";
      int hash_length = entry->hash ? static_cast<int>(std::strlen(entry->hash)) : 0;
      if (hash_length < kShortHashLength) {
        char length_text[32];
        std::snprintf(length_text, sizeof length_text, "%d.\n", hash_length);
        Buffer message;
        message.append("Error in quv_file_manifest::save_file(), file '");
        message.append(entry->name);
        message.append("' had short hash len of ");
        message.append(length_text);
        library_code_notify(message.text(), 32, kUpdateCode);
      }
      std::fprintf(file, "%s %10lld %s\n", hash, static_cast<long long>(entry->size),
                   entry->name ? entry->name : "(null)");
    }
    if (replacement.commit()) return 1;
  }
  int err = errno;
  Buffer message;
  message.append("Error in quv_file_manifest::save_file() - unable to save file '");
  message.append(path);
  message.append("'.");
  library_code_notify(message.text(), 16, kUpdateCode);
  errno = err;  // for the caller's report
  return 0;
}

const char* const quv_manifest_journal_suffix = ".pending";

int quv_write_manifest_journal(const char* path, const std::vector<const char*>& names) {
  if (!path) return 0;
  if (names.empty()) return ::unlink(path) == 0 || errno == ENOENT;
  zarn_replacement_file replacement;
  FILE* file = replacement.open(path, zarn_replacement_file::link_replaced);
  if (!file) return 0;
  for (const char* name : names) {
    std::fputs(name, file);
    std::fputc('\n', file);
  }
  return replacement.commit();
}
