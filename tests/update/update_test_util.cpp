// Helpers of the update engine's tests.
#include "tests/update/update_test_util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>

#include "client/debug_log.h"

namespace utest {

// An empty result for non-empty text means that zlib failed. One deflate call does all the work,
// on a buffer sized beforehand.
std::string compress(const std::string& text, wrap how) {
  if (how == wrap::none) return text;
  z_stream z;
  memset(&z, 0, sizeof z);
  // zlib's window bits: 15 is the largest window with a zlib header, and adding 16 (31) asks for a
  // gzip header and trailer instead.
  int bits = how == wrap::gzip ? 31 : 15;
  if (deflateInit2(&z, 9, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  // deflateBound covers the worst case of a single Z_FINISH call, so incompressible text fits too.
  // It has to come after deflateInit2, whose settings it uses.
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = text.size();
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = out.size();
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : "";
}

std::unique_ptr<quv_file_manifest_entry> make_entry(const char* name, const char* hash, int64_t size) {
  std::unique_ptr<quv_file_manifest_entry> e(new quv_file_manifest_entry);
  e->name = zarn_string_dup(name);
  e->hash = zarn_string_dup(hash);
  e->size = size;
  return e;
}

std::vector<std::string> names_of(const quv_file_manifest_entry* head) {
  std::vector<std::string> names;
  // A std::string cannot be built from a null pointer, so an entry without a name shows as
  // "(null)".
  for (; head; head = head->next) names.push_back(head->name ? head->name : "(null)");
  return names;
}

log_capture::log_capture() : dir_("vandrel-update-log") {
  if (zarn_client_is_debug_logfile_open()) zarn_client_debug_logfile_close();
  zarn_client_set_debug_logfile_name(dir_.file("log.txt").c_str());
}

// This body runs before dir_ is destroyed, so the log is closed and its name dropped while the
// directory still exists.
log_capture::~log_capture() {
  if (zarn_client_is_debug_logfile_open()) zarn_client_debug_logfile_close();
  zarn_client_set_debug_logfile_name(nullptr);
}

std::string log_capture::text() const { return vtest::read_file(dir_.file("log.txt")); }

// A linear congruential generator on wrapping unsigned arithmetic, so a seed gives the same digits
// on each run. The digits come from bits 16 to 19, because the lowest bits of such a generator
// repeat quickly (bit 0 just alternates).
std::string fake_hash(int seed) {
  static const char digits[] = "0123456789abcdef";
  std::string h;
  unsigned v = 2654435761u * (unsigned)(seed + 1);
  for (int i = 0; i < 64; i++) {
    v = v * 1103515245u + 12345u;
    h.push_back(digits[(v >> 16) & 15]);
  }
  return h;
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < n; i++) {
    // High half first: the byte 0x0f becomes "0f", and the 32 bytes of a digest become 64 digits.
    hex.push_back(digits[digest[i] >> 4]);
    hex.push_back(digits[digest[i] & 15]);
  }
  return hex;
}

server_tree::server_tree() : dir_("vandrel-update-www") {}

void server_tree::put(const std::string& name, const std::string& data) {
  vtest::write_file(files_dir() + "/" + name, data);
}

void server_tree::put_list(const std::string& bytes, const std::string& name) {
  vtest::write_file(files_dir() + "/" + name, bytes);
}

std::string server_tree::publish(const std::vector<std::string>& options, int timeout_ms) {
  vtest::RunResult r = publish_run(options, timeout_ms);
  // EXPECT rather than ASSERT, since a fatal assertion needs a function that returns void; the
  // test is marked failed and still gets the output.
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  return r.out;
}

vtest::RunResult server_tree::publish_run(const std::vector<std::string>& options, int timeout_ms) {
  std::vector<std::string> argv = {program_path("vandrel-publish")};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(files_dir());
  return vtest::run_program(argv, {}, timeout_ms);
}

std::string program_path(const std::string& name) { return std::string(VANDREL_BINARY_DIR) + "/" + name; }

vtest::RunResult run_update(const std::vector<std::string>& options,
                            const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv = {program_path("vandrel-update")};
  argv.insert(argv.end(), options.begin(), options.end());
  return vtest::run_program(argv, env, 120000);
}

}  // namespace utest
