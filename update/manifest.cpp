// The manifest line format and the local file manifest.
#include "update/manifest.h"

#include <cstdio>
#include <cstring>

#include "client/debug_log.h"
#include "core/buffer.h"
#include "core/record_file.h"
#include "core/words.h"
#include "os/file_ops.h"
#include "update/replacement_file.h"

namespace {
const int kUpdateCode = 12;     // module code of the manifest reports
const int kMinHashLength = 10;  // bytes of a hash that must be lower-case hex
const int kShortHashLength = 20;
const int kLineSize = 1024;     // a local file line holds at most 1023 bytes

bool is_hash_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_field_end(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\0'; }

// Reports a syntax error in two parts: the complaint, then the line.
int syntax_error(const char* source, const char* complaint, const char* line) {
  Buffer message;
  message.append("Syntax error in ");
  message.append(source);
  message.append(complaint);
  library_code_notify(message.text(), 16, kUpdateCode);
  library_code_notify(line, 16, kUpdateCode);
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

quv_file_manifest_entry* new_entry(const char* name, const char* hash, int32_t size) {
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

quv_file_manifest_entry::~quv_file_manifest_entry() {
  zarn_string_free(&name);
  zarn_string_free(&hash);
}

void quv_file_manifest_entry::update_hash(const char* new_hash) {
  char* copy = zarn_string_dup(new_hash);  // new_hash may be our own hash
  zarn_string_free(&hash);
  hash = copy;
}

int parse_manifest_entry(const char* source, const char* line, quv_file_manifest_entry** out) {
  *out = nullptr;
  if (!line) return 1;
  const char* p = line;
  while (*p == ' ' || *p == '\t') p++;
  if (*p == '\0' || *p == '\n' || *p == '#') return 1;  // blank line or comment

  const char* hash_start = p;
  for (int i = 0; i < kMinHashLength; i++)
    if (!is_hash_digit(hash_start[i]))
      return syntax_error(source, " - bad or missing hash field for line:", line);
  char hash[Buffer::capacity];
  int hash_length = 0;
  while (!is_field_end(hash_start[hash_length]) && hash_length < Buffer::capacity - 1) {
    hash[hash_length] = hash_start[hash_length];
    hash_length++;
  }
  hash[hash_length] = '\0';

  const char* size_word = next_arg(hash_start);
  int size = 0;
  if (!size_word || !is_int(size_word, &size))
    return syntax_error(source, " - bad or missing file size for line:", line);

  const char* name = next_arg(size_word);
  if (!name) return syntax_error(source, " - missing file name for line:", line);

  *out = new_entry(name, hash, size);
  return 1;
}

quv_file_manifest::quv_file_manifest()
    : head(nullptr), index(hashtable_entry_calc, hashtable_string_calc, hashtable_key_cmp) {}

quv_file_manifest::~quv_file_manifest() { quv_free_entry_list(&head); }

int quv_file_manifest::load_file(const char* path) {
  if (!path) return -1;
  FILE* file = std::fopen(path, "rb");
  if (!file) return -1;
  quv_file_manifest_entry* tail = quv_entry_list_tail(head);
  int added = 0;
  char line[kLineSize];
  while (fget_line(file, line, kLineSize) > 0) {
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

void quv_file_manifest::update_entry(const quv_file_manifest_entry* entry) {
  if (!entry || !entry->name) {
    library_code_notify("Error in quv_file_manifest::update_entry(), entry without a name.", 4,
                        kUpdateCode);
    return;
  }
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
  int kept = 0;
  quv_file_manifest_entry** link = &head;
  while (*link) {
    quv_file_manifest_entry* entry = *link;
    Buffer path;
    if (directory && *directory) {
      path.append(directory);
      path.append("/");
    }
    path.append(entry->name);
    if (entry->name && zarn_filename_is_regular_file(path.text())) {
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
  FILE* file = replacement.open(path);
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
      std::fprintf(file, "%s %10d %s\n", hash, static_cast<int>(entry->size),
                   entry->name ? entry->name : "(null)");
    }
    if (replacement.commit()) return 1;
  }
  Buffer message;
  message.append("Error in quv_file_manifest::save_file() - unable to save file '");
  message.append(path);
  message.append("'.");
  library_code_notify(message.text(), 16, kUpdateCode);
  return 0;
}
