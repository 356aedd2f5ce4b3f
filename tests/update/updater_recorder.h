// The file updater's tests' common pieces: a recorder of every message and
// progress report, the destination set up as the launcher has it, manifest
// records and the counters of a finished update in one line.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/common/test_servers.h"
#include "update/file_updater.h"

namespace utest {

const char* const root = "/downloads/ferrow_v3";
const char* const list = "manifest_macos_executables.txt.gz";

inline const std::string manifest_header =
    "# This is an automatically generated file - do not modify\n"
    "# It contains a list of the files currently managed by the\n"
    "# updater.  Changing or deleting it may cause your next\n"
    "# update to download far more things than it needs.\n"
    "\n";

// One progress or text event of an update, in the order they came.
struct event {
  char kind;  // 'm' message, 'f' file progress, 'o' overall progress
  std::string text;
  double a = 0, b = 0;
};

struct recorder {
  std::vector<event> events;
  std::vector<std::string> messages() const {
    std::vector<std::string> m;
    for (const event& e : events)
      if (e.kind == 'm') m.push_back(e.text);
    return m;
  }
  bool said(const std::string& text) const {
    auto m = messages();
    return std::find(m.begin(), m.end(), text) != m.end();
  }
  int count(const std::string& text) const {
    auto m = messages();
    return (int)std::count(m.begin(), m.end(), text);
  }
  std::string all() const {
    std::string s;
    for (const std::string& m : messages()) s += m + "\n";
    return s;
  }
};

inline void connect(zarn_file_updater& u, recorder& r) {
  u.user_data = &r;
  u.print_callback = [](void* c, const char* text) {
    static_cast<recorder*>(c)->events.push_back({'m', text});
  };
  u.file_progress_callback = [](void* c, int64_t received, int64_t total) {
    static_cast<recorder*>(c)->events.push_back({'f', "", (double)received, (double)total});
  };
  u.overall_progress_callback = [](void* c, double done, double total) {
    static_cast<recorder*>(c)->events.push_back({'o', "", done, total});
  };
}

// Destination, temporary file and manifest in dest, as the launcher has them.
inline void configure(zarn_file_updater& u, const std::string& dest) {
  ASSERT_EQ(u.set_download_target_directory(dest.c_str()), 1);
  ASSERT_EQ(u.set_download_tmp_filename((dest + "/download.tmp").c_str()), 1);
  u.use_local_manifest((dest + "/update_manifest.lst").c_str());
}

inline std::string record(const std::string& hash, int size, const std::string& name) {
  char text[64];
  snprintf(text, sizeof text, " %10d ", size);
  return hash + text + name + "\n";
}

// The counters of a finished update, in one line.
inline std::string counters(const zarn_file_updater& u) {
  char text[240];
  snprintf(text, sizeof text,
           "remote %d, skipped %d, selected %d, updated %d, download failures %d, "
           "other failures %d, bytes %.0f/%.0f processed, %.0f updated",
           u.remote_records, u.skipped, u.files_to_update, u.files_updated, u.download_failures,
           u.other_failures, u.bytes_processed, u.total_bytes, u.bytes_updated);
  return text;
}

inline int gets_of(const vtest::NginxServer& nginx, const std::string& name) {
  std::string log = nginx.access_log(), needle = "GET " + std::string(root) + "/" + name + " ";
  int n = 0;
  for (size_t p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) n++;
  return n;
}

}  // namespace utest
