// The exclude manifest.
#include "update/exclude_manifest.h"

#include <cstdio>
#include <cstring>

#include "client/debug_log.h"
#include "core/record_file.h"

// The list owns its entries and their names, which load_file allocated.
quv_exclude_manifest::~quv_exclude_manifest() { quv_free_entry_list(&head); }

int quv_exclude_manifest::load_file(const char* path) {
  if (!path) return -1;
  FILE* file = std::fopen(path, "rb");
  if (!file) return -1;
  // Starting from the present tail lets a second load add to the first; on an empty list the tail
  // is null and the first entry becomes head.
  quv_file_manifest_entry* tail = quv_entry_list_tail(head);
  int count = 0;
  char line[1024];
  while (fget_line(file, line, sizeof line) > 0) {
    const char* name = line;
    while (*name == ' ' || *name == '\t') name++;
    // Blank lines and those starting with # after any indent are not counted.
    if (*name == '\0' || *name == '#') continue;
    quv_file_manifest_entry* entry = new quv_file_manifest_entry;
    // The name is copied because the next read overwrites the buffer.
    entry->name = zarn_string_dup(name);
    if (tail)
      tail->next = entry;
    else
      head = entry;
    tail = entry;
    count++;
  }
  std::fclose(file);
  return count;
}

int quv_exclude_manifest::contains(const quv_file_manifest_entry* entry) const {
  if (!entry || !entry->name) return 0;
  // Whole names are compared, case included: "a/b" does not cover "a/b/c".
  for (const quv_file_manifest_entry* listed = head; listed; listed = listed->next)
    if (std::strcmp(listed->name, entry->name) == 0) return 1;
  return 0;
}
