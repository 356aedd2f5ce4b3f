// The exclude manifest: a local list of file names that the file updater
// must never download, even when the remote list offers them.
//
// File format: one name per line (lines end at line feed, carriage return,
// NUL or end of file; at most 1023 bytes are used). Empty and blank lines
// and lines whose first non-blank byte is "#" are ignored; otherwise the name
// is every byte from the first non-blank one to the end of the line,
// trailing spaces included.
#ifndef VANDREL_UPDATE_EXCLUDE_MANIFEST_H
#define VANDREL_UPDATE_EXCLUDE_MANIFEST_H

#include "update/manifest.h"

class quv_exclude_manifest {
 public:
  quv_exclude_manifest() : head(nullptr) {}
  // Destroys every entry.
  ~quv_exclude_manifest();
  quv_exclude_manifest(const quv_exclude_manifest&) = delete;
  quv_exclude_manifest& operator=(const quv_exclude_manifest&) = delete;

  // Appends the names of the file at path in file order. Returns how many
  // were read, or -1 (without a report) when the file cannot be opened.
  int load_file(const char* path);
  // 1 when some listed name equals entry's name exactly (case-sensitive),
  // else 0.
  int contains(const quv_file_manifest_entry* entry) const;

  quv_file_manifest_entry* head;  // owned list in file order; only names are set
};

#endif
