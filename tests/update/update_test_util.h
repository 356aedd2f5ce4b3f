// Helpers of the update engine's tests: compression of list texts, entries,
// a captured debug log, and a published tree served by nginx.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/test_servers.h"
#include "update/manifest.h"

namespace utest {

enum class wrap { gzip, zlib, none };
// text compressed as a gzip or zlib stream (or left as it is).
std::string compress(const std::string& text, wrap how = wrap::gzip);
// The gzip stream of text, as the list file's bytes.
inline std::string gzip(const std::string& text) { return compress(text, wrap::gzip); }

// A new entry with copies of name (null stays null) and hash.
std::unique_ptr<quv_file_manifest_entry> make_entry(const char* name, const char* hash, int64_t size);

// The names of a linked entry list, in order.
std::vector<std::string> names_of(const quv_file_manifest_entry* head);

// Sends the debug log (and with it every library_code_notify report) to a
// private file for the lifetime of the object.
class log_capture {
 public:
  log_capture();
  ~log_capture();
  std::string text() const;  // what was logged so far
 private:
  vtest::TempDir dir_;
};

// A hex SHA-256-like hash for tests: 64 lower-case hex digits derived from seed.
std::string fake_hash(int seed);

// The lower-case hexadecimal SHA-256 of data.
std::string sha256_hex(const std::string& data);

// A web tree for nginx: files below root()/downloads/ferrow_v3.
class server_tree {
 public:
  server_tree();
  const std::string& root() const { return dir_.path(); }
  std::string files_dir() const { return dir_.path() + "/downloads/ferrow_v3"; }
  // Writes a file below the files directory.
  void put(const std::string& name, const std::string& data);
  // Runs vandrel-publish on the files directory (options before it, e.g.
  // "--no-objects" for a tree whose files must travel raw); returns its
  // output and fails the current test when the program fails (or takes
  // longer than timeout_ms: a tree of thousands of files takes a while
  // under the sanitizers on a busy machine).
  std::string publish(const std::vector<std::string>& options = {}, int timeout_ms = 60000);
  // The same run, whatever its outcome: its status, output and warnings.
  vtest::RunResult publish_run(const std::vector<std::string>& options = {}, int timeout_ms = 60000);
  // Writes the list file itself (bytes as given) below the files directory.
  void put_list(const std::string& bytes, const std::string& name = "manifest_macos_executables.txt.gz");
 private:
  vtest::TempDir dir_;
};

// Path of a program of the build root.
std::string program_path(const std::string& name);

// Runs vandrel-update of the build root with options (and env's changes),
// for at most two minutes.
vtest::RunResult run_update(const std::vector<std::string>& options,
                            const std::map<std::string, std::string>& env = {});

}  // namespace utest
