// What vandrel-publish tells the operator about a release: the image a
// launcher boots first (and the first beta image), whether each looks like a
// program, whether the names carry a fixed-width version, and what a player
// moves for it from each earlier release still patched from; as text lines
// or as one JSON object for a CI job.
//
// The report owns copies of everything it shows; nothing points into the
// publisher's own lists. Functions return values; none keeps state.
#ifndef VANDREL_UPDATE_TOOLS_PUBLISH_REPORT_H
#define VANDREL_UPDATE_TOOLS_PUBLISH_REPORT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "update/tools/publish_objects.h"

// One listed file as the report sees it.
struct publish_report_file {
  std::string name;
  int64_t size = 0;
  std::string hash;
  bool executable = false;  // any execute bit on the published file
};

// A boot image: the listed file and what a player moves for it.
struct publish_report_image {
  bool present = false;
  publish_report_file file;
  std::string problem;          // why it does not look like a program, "" when it does
  bool routes_known = false;    // objects and patches were made
  publish_file_routes routes;   // indexed ways to it (routes_known)
};

struct publish_report {
  std::string list;  // the list's path
  size_t files = 0;
  int64_t bytes = 0;
  bool is_signed = false;
  long long serial = -1, expires = -1;  // -1: none
  std::string signature;                // the signature's path (signed)
  std::string signature_removed;        // a stale signature removed, "" when none
  bool objects = false;
  int objects_made = 0, patches_made = 0;
  size_t indexed = 0;
  std::string index_name;
  size_t executables = 0;  // files marked executable in the list
  publish_report_image boot, beta_boot;
  std::vector<std::string> warnings;      // each a sentence, no program prefix
  std::vector<std::string> upload_order;  // names to upload, in order
};

// Why the file at path would not start as a program ("" when it looks like
// one: an ELF executable or position-independent program, a Mach-O
// executable or universal file, or a "#!" script).
std::string publish_image_problem(const std::string& path);
// Warnings about names that do not carry a fixed-width version: names that
// differ only in their numbers, with numbers of different widths (the older
// may sort above the newer), and a boot image whose name has no number.
std::vector<std::string> publish_version_warnings(const std::vector<std::string>& names,
                                                  const std::string& boot_name);
// Warnings about names that turn from a file into a directory, or from a
// directory into a file, against the names of the list this one replaces
// (before): a player's updater cannot put the new release's file where the
// earlier one's stands, and stops there until the player moves it away.
// One warning per such name.
std::vector<std::string> publish_layout_warnings(const std::vector<std::string>& names,
                                                 const std::vector<std::string>& before);
// Warnings about what a web server that runs as another user, not of the
// files' group (Debian's nginx runs as www-data), could not read, where it
// would answer 403 Forbidden: dir, or a directory above it, that others cannot enter; the
// listed files (names, below dir) others cannot read, or their folders
// others cannot enter; a umask (umask_bits) under which others cannot read
// what this publish writes. Each names the first such path, how many more,
// and the fix.
std::vector<std::string> publish_readability_warnings(const std::string& dir, const std::vector<std::string>& names,
                                                      unsigned umask_bits);
// The report as lines for a person.
void publish_print_text(FILE* out, const publish_report& report);
// The report as one JSON object and a line feed (keys: see vandrel-publish
// --help).
void publish_print_json(FILE* out, const publish_report& report);
// text as a JSON string, quotes included.
std::string publish_json_string(const std::string& text);

#endif
