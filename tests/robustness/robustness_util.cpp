// Helpers of the robustness tests.
#include "tests/robustness/robustness_util.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "tests/update/update_test_util.h"
#include "update/manifest.h"

namespace fs = std::filesystem;

namespace rtest {

// Gives the robustness tests two ways to judge an update from outside: comparing pictures of a
// directory tree taken before and after, and checking a manifest against the files on disk. The
// checks return an empty string on success and otherwise describe the first mismatch, so a test
// can print the result directly. HostileServer runs the Python server script as a child process
// for as long as the object lives.
std::map<std::string, std::string> snapshot(const std::string& root, const std::vector<std::string>& skip) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root, ec).string();
    // A plain prefix test, not one by path component: skipping "a" leaves out "a/x" and also "ab".
    bool skipped = false;
    for (const std::string& s : skip)
      if (rel.compare(0, s.size(), s) == 0) skipped = true;
    if (skipped) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
      continue;
    }
    // Tested before is_directory, which follows links: a link to a directory would otherwise be
    // recorded as a directory and a changed target would go unnoticed.
    if (it->is_symlink(ec)) {
      out[rel] = "-> " + fs::read_symlink(it->path(), ec).string();
    } else if (it->is_directory(ec)) {
      // The slash gives directories keys of their own, so a file "a" replaced by a directory "a"
      // shows up as "a" disappeared.
      out[rel + "/"] = "";
    } else {
      out[rel] = vtest::read_file(it->path().string());
    }
  }
  return out;
}

std::string snapshot_difference(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
  for (const auto& b : before) {
    auto a = after.find(b.first);
    if (a == after.end()) return "'" + b.first + "' disappeared";
    if (a->second != b.second) return "'" + b.first + "' changed";
  }
  // Common paths were compared above, so only additions are left to find.
  for (const auto& a : after)
    if (!before.count(a.first)) return "'" + a.first + "' appeared";
  return "";
}

std::string check_manifest(const std::string& manifest, const std::string& dest, bool check_hashes) {
  if (!vtest::file_exists(manifest)) return "";
  quv_file_manifest m;
  if (m.load_file(manifest.c_str()) < 0) return "the manifest does not load:\n" + vtest::read_file(manifest);
  // Loaded into the same object before the loop, since is_unknown() below relies on it.
  if (m.load_journal((manifest + quv_manifest_journal_suffix).c_str()) < 0) return "the journal does not load";
  for (const quv_file_manifest_entry* e = m.head; e; e = e->next) {
    if (m.is_unknown(e)) continue;  // not vouched for: the next update fetches it again
    std::string path = dest + "/" + (e->name ? e->name : "");
    struct stat st;
    // lstat does not follow links, so a symbolic link in place of the file counts as missing even
    // if its target is intact.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "'" + path + "' is recorded but missing";
    if (st.st_size != e->size)
      return "'" + path + "' has " + std::to_string(st.st_size) + " bytes, recorded " + std::to_string(e->size);
    if (check_hashes && utest::sha256_hex(vtest::read_file(path)) != (e->hash ? e->hash : ""))
      return "'" + path + "' does not have the recorded hash";
  }
  return "";
}

std::string manifest_entries(const std::string& manifest) {
  quv_file_manifest m;
  m.load_file(manifest.c_str());
  std::vector<std::string> lines;
  // The journal is not loaded here, so entries it names are listed too.
  for (const quv_file_manifest_entry* e = m.head; e; e = e->next)
    lines.push_back(std::string(e->name ? e->name : "(null)") + " " + std::to_string(e->size) + " " +
                    (e->hash ? e->hash : "(null)"));
  std::sort(lines.begin(), lines.end());
  std::ostringstream out;
  for (const std::string& l : lines) out << l << "\n";
  return out.str();
}

HostileServer::HostileServer(const std::string& address, const std::string& mode, const std::string& list_bytes,
                             const std::string& file_body)
    : dir_("vandrel-hostile") {
  vtest::write_file(dir_.file("list"), list_bytes);
  vtest::write_file(dir_.file("body"), file_body);
  pid_ = vtest::spawn_program({"python3", std::string(VANDREL_SOURCE_DIR) + "/tests/robustness/hostile_server.py",
                               address, "80", mode, dir_.file("list"), dir_.file("body")},
                              {}, dir_.file("out"), dir_.file("err"));
  // A server that never opens its port is killed and pid_ reset, so running() is false and the
  // destructor does not kill it again.
  if (pid_ > 0 && !vtest::wait_for_port(address, 80, 10000)) {
    vtest::kill_program(pid_);
    pid_ = -1;
  }
}

HostileServer::~HostileServer() {
  // Members are destroyed after this body, so the process is stopped before dir_ goes away.
  if (pid_ > 0) vtest::kill_program(pid_);
}

}  // namespace rtest
