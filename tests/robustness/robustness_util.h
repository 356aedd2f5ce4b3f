// Helpers of the robustness tests: pictures of a directory tree to prove
// that nothing outside a destination changed, the checks every interrupted
// or failed update must pass, and the hostile update server script.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/common/test_servers.h"

namespace rtest {

// Every path below root (relative, directories end with "/") with the
// content of regular files and the target of symbolic links. Paths that
// start with one of `skip` (relative to root) are left out.
std::map<std::string, std::string> snapshot(const std::string& root,
                                            const std::vector<std::string>& skip = {});
// The first difference between two snapshots, or "" when they are equal.
std::string snapshot_difference(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after);

// Loads the manifest at path and checks that every entry names a regular
// file below dest whose size equals the recorded size and, when
// check_hashes, whose SHA-256 equals the recorded hash. Entries named in the
// manifest's journal count as not recorded (the updater fetches them again). "" when all hold,
// else what failed. A manifest that does not exist yet passes.
std::string check_manifest(const std::string& manifest, const std::string& dest, bool check_hashes);

// The recorded entries of a manifest as "name size hash" lines, sorted.
std::string manifest_entries(const std::string& manifest);

// python3 tests/robustness/hostile_server.py serving on address:80 with
// the given mode ("good:none", "list:CASE" or "file:CASE"); stopped by the
// destructor.
class HostileServer {
 public:
  HostileServer(const std::string& address, const std::string& mode, const std::string& list_bytes,
                const std::string& file_body);
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;
  bool running() const { return pid_ > 0; }

 private:
  vtest::TempDir dir_;
  int pid_ = -1;
};

}  // namespace rtest
