// Trusted updates: signature check of the list, serial and expiry rules.
#include "update/trusted_update.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "client/debug_log.h"
#include "core/base64.h"
#include "core/buffer.h"
#include "http/http_connection_pool.h"
#include "http/http_downloader.h"
#include "net/ssl_context.h"
#include "os/file_ops.h"
#include "update/replacement_file.h"

namespace {

const int notify_code = 12;  // manifests and update
const int ed25519_key_bytes = 32;
const int ed25519_signature_bytes = 64;

void refuse(const char* text) { library_code_notify(text, ZARN_NOTIFY_FAILED, notify_code); }

// Refuses the list for its signature, too long or not fetched.
void refuse_signature(const std::string& signature_path, int over_limit) {
  char line[512];
  snprintf(line, sizeof line, "Update refused: the list's signature '%.200s' %s", signature_path.c_str(),
           over_limit ? "is too long." : "could not be fetched.");
  refuse(line);
}

// text without the white space around it.
std::string trimmed(const std::string& text) {
  std::string::size_type first = text.find_first_not_of(" \t\r\n");
  std::string::size_type last = text.find_last_not_of(" \t\r\n");
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// Decodes Base64 text (white space around it ignored) of exactly `size`
// bytes into out; 0 when it is not exactly that.
int decode_exact(const std::string& text, unsigned char* out, int size) {
  std::string clean = trimmed(text);
  // Exactly the canonical length, every character from the alphabet (the
  // decoder itself takes any character as 0).
  size_t encoded = (size_t)(size + 2) / 3 * 4;
  if (clean.size() != encoded) return 0;
  for (size_t i = 0; i < clean.size(); i++) {
    char c = clean[i];
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    bool padding = c == '=' && i >= clean.size() - 2;
    if (!alphabet && !padding) return 0;
  }
  unsigned char area[128];
  int n = base64_decode(area, (int)sizeof area, clean.c_str());
  if (n != size) return 0;
  memcpy(out, area, (size_t)size);
  return 1;
}

// Why a signature check failed.
enum verify_result { verified, bad_key, bad_signature_form, no_match };

verify_result verify_with_keys(const char* public_keys, const unsigned char* data, int64_t length,
                               const char* signature_base64) {
  // Every key must be well formed, even when an earlier one verifies: a
  // damaged setting is found before it matters.
  std::vector<std::string> keys;
  std::string all = public_keys ? public_keys : "";
  for (std::string::size_type at = 0; at <= all.size();) {
    std::string::size_type comma = all.find(',', at);
    if (comma == std::string::npos) comma = all.size();
    std::string key = all.substr(at, comma - at);
    if (key.find_first_not_of(" \t\r\n") != std::string::npos) keys.push_back(key);
    at = comma + 1;
  }
  std::vector<std::vector<unsigned char>> raw_keys;
  for (const std::string& key : keys) {
    std::vector<unsigned char> raw(ed25519_key_bytes);
    if (!decode_exact(key, raw.data(), ed25519_key_bytes)) return bad_key;
    raw_keys.push_back(raw);
  }
  if (raw_keys.empty()) return bad_key;
  unsigned char signature[ed25519_signature_bytes];
  if (!decode_exact(signature_base64 ? signature_base64 : "", signature, ed25519_signature_bytes))
    return bad_signature_form;
  for (const std::vector<unsigned char>& key : raw_keys) {
    EVP_PKEY* pkey =
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    int ok = pkey && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
             EVP_DigestVerify(ctx, signature, sizeof signature, data, (size_t)length) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    if (ok) return verified;
  }
  return no_match;
}

// Collects a response body in memory up to a limit.
struct memory_body {
  std::string bytes;
  int64_t limit;
  int over_limit = 0;
};

int collect_body(void* context, const unsigned char* data, int length) {
  memory_body* body = static_cast<memory_body*>(context);
  if (length <= 0) return 1;
  if ((int64_t)body->bytes.size() + length > body->limit) {
    body->over_limit = 1;
    return 0;
  }
  body->bytes.append(reinterpret_cast<const char*>(data), (size_t)length);
  return 1;
}

int fetch_into_memory(const zarn_update_endpoint& server, const char* path, memory_body* body,
                      long long deadline_ms) {
  zarn_http_downloader downloader;
  downloader.data_callback = collect_body;
  downloader.user_data = body;
  downloader.deadline_ms = deadline_ms;
  downloader.set_connection(server.host, server.port, server.use_tls);
  return downloader.download(server.host, path);
}

// Replaces path whole with text (a link at path is replaced, not followed).
// The launcher checks the list before its destination directory exists on
// a first run, so the file's directories are made here.
int write_beside_manifest(const char* path, const std::string& text) {
  if (!zarn_recursive_mkdir(path, 0700, nullptr)) return 0;
  zarn_replacement_file file;
  FILE* f = file.open(path, zarn_replacement_file::link_replaced);
  if (!f) return 0;
  if (!text.empty() && fwrite(text.data(), 1, text.size(), f) != text.size()) return 0;
  return file.commit();
}

// Reads at most limit bytes of path into text without following a link.
// 1 read whole; 0 with errno (ENOENT when missing, EFBIG when larger).
int read_beside_manifest(const char* path, int64_t limit, std::string* text) {
  text->clear();
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    errno = EINVAL;
    return 0;
  }
  char block[65536];
  for (;;) {
    ssize_t n = read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      close(fd);
      errno = error;
      return 0;
    }
    if (n == 0) break;
    if ((int64_t)text->size() + n > limit) {
      close(fd);
      errno = EFBIG;
      return 0;
    }
    text->append(block, (size_t)n);
  }
  close(fd);
  return 1;
}

// The fetch of the list's signature and bytes with a key set: 1 with both in
// memory, 0 after a report.
int fetch_signed_list(const zarn_update_endpoint& server, const char* path,
                      int64_t max_compressed, long long deadline_ms, memory_body* signature,
                      memory_body* list) {
  Buffer text;
  std::string signature_path = std::string(path) + zarn_update_signature_suffix;
  signature->limit = zarn_update_max_signature_bytes;
  if (!fetch_into_memory(server, signature_path.c_str(), signature, deadline_ms)) {
    text.append("Update refused: the list's signature '");
    text.append(signature_path.c_str());
    text.append(signature->over_limit ? "' is too long." : "' could not be fetched.");
    refuse(text);
    return 0;
  }
  list->limit = max_compressed < zarn_update_max_signed_list_bytes
                    ? max_compressed
                    : zarn_update_max_signed_list_bytes;
  if (!fetch_into_memory(server, path, list, deadline_ms)) {
    char limit[200];
    snprintf(limit, sizeof limit, "' is larger than %" PRId64 " bytes.", list->limit);
    text.append("Update refused: the list '");
    text.append(path);
    text.append(list->over_limit ? limit : "' could not be fetched.");
    refuse(text);
    return 0;
  }
  return 1;
}

// The highest serial a list must reach: the stored one, at least the
// build's lowest; -1 when the serial file cannot be read.
int64_t serial_floor(const char* serial_file) {
  int64_t accepted = serial_file ? zarn_update_read_serial(serial_file) : 0;
  if (accepted < 0) return -1;
  int64_t lowest = zarn_update_min_serial();
  return accepted > lowest ? accepted : lowest;
}

// 1 when kept_list_file holds an accepted list whose bytes are not
// list_bytes. A kept list that is missing or cannot be read says nothing
// (0): it is written again when this list is accepted.
int differs_from_kept_list(const char* kept_list_file, const std::string& list_bytes) {
  std::string text;
  if (!kept_list_file ||
      !read_beside_manifest(kept_list_file, zarn_update_max_signed_list_bytes +
                                                zarn_update_max_signature_bytes, &text))
    return 0;
  std::string::size_type line_end = text.find('\n');
  if (line_end == std::string::npos) return 0;
  return text.compare(line_end + 1, std::string::npos, list_bytes) != 0;
}

// The checks of a signed list in memory once its signature verified:
// parse, serial, expiry; then the accepted list is kept and its serial
// stored. The entry count, or -1 after a report (the fetcher's list is then
// empty).
int accept_signed_list(http_fetch_remote_manifest_data& fetcher, const std::string& signature,
                       const std::string& list_bytes, const char* serial_file, int64_t now,
                       const char* kept_list_file) {
  char line[400];
  int count = fetcher.parse_compressed(reinterpret_cast<const unsigned char*>(list_bytes.data()),
                                       (int64_t)list_bytes.size());
  if (count < 0) return -1;

  int64_t serial = fetcher.list_serial();
  int64_t expires = fetcher.list_expires();
  int64_t stored = serial_file ? zarn_update_read_serial(serial_file) : 0;
  int64_t lowest = zarn_update_min_serial();
  line[0] = '\0';
  if (serial < 0) {
    snprintf(line, sizeof line, "Update refused: the signed list has no \"# vandrel-serial\" line.");
  } else if (expires < 0) {
    snprintf(line, sizeof line,
             "Update refused: the signed list has no \"# vandrel-expires\" line (a list that "
             "never expires is not taken).");
  } else if (stored < 0) {
    snprintf(line, sizeof line,
             "Update refused: the accepted-serial file '%.200s' cannot be read or is damaged.",
             serial_file);
  } else if (serial < stored) {
    snprintf(line, sizeof line,
             "Update refused: the list's serial %" PRId64
             " is older than the serial %" PRId64 " already accepted (a replayed list).",
             serial, stored);
  } else if (serial == stored && differs_from_kept_list(kept_list_file, list_bytes)) {
    // A serial names one list: another list under the accepted serial is
    // an older one replayed (or one signed again without a new serial).
    snprintf(line, sizeof line,
             "Update refused: the list's serial %" PRId64
             " is the serial already accepted, but the list differs from the one accepted "
             "(a replayed list).",
             serial);
  } else if (serial < lowest) {
    snprintf(line, sizeof line,
             "Update refused: the list's serial %" PRId64
             " is below %" PRId64 ", the lowest serial this launcher takes "
             "(VANDREL_UPDATE_MIN_SERIAL).",
             serial, lowest);
  } else if (now > expires) {
    snprintf(line, sizeof line,
             "Update refused: the list expired at %" PRId64 " (%s; now %" PRId64
             ", %s): the update server's publisher must sign and publish a new list.",
             expires, zarn_update_utc_text(expires).c_str(), now, zarn_update_utc_text(now).c_str());
  } else if (kept_list_file &&
             !write_beside_manifest(kept_list_file, trimmed(signature) + "\n" + list_bytes)) {
    snprintf(line, sizeof line,
             "Update refused: the accepted list cannot be kept in '%.200s'.", kept_list_file);
  } else if (serial_file && serial > stored &&
             !write_beside_manifest(serial_file, std::to_string(serial) + "\n")) {
    snprintf(line, sizeof line,
             "Update refused: the accepted serial cannot be written to '%.200s'.", serial_file);
  }
  if (line[0]) {
    refuse(line);
    fetcher.reset();
    return -1;
  }
  return count;
}

// One GET over the connection pool, its body (of a 200) in memory.
struct pool_answer {
  http_fetch_remote_manifest_data* fetcher = nullptr;  // progress goes to its callback
  memory_body* body = nullptr;
  int status = 0;
  std::string etag, last_modified;
  int result = -1;  // a zarn_http_pool_result once done
  // Submitted over pool as soon as this answer is a 200 (the signature of
  // a list asked for with a condition that came whole); then_sent 1 once.
  zarn_http_connection_pool* pool = nullptr;
  const zarn_http_pool_request* then = nullptr;
  int then_sent = 0;
};

int pool_answer_response(void* context, const zarn_http_pool_response* response) {
  pool_answer* answer = static_cast<pool_answer*>(context);
  answer->status = response->status;
  answer->etag = response->etag;
  answer->last_modified = response->last_modified;
  if (response->status == 200 && answer->then && !answer->then_sent)
    answer->then_sent = answer->pool->submit(*answer->then);
  return response->status == 200 || response->status == 304;
}

int pool_answer_data(void* context, const unsigned char* data, int length) {
  return collect_body(static_cast<pool_answer*>(context)->body, data, length);
}

void pool_answer_progress(void* context, int64_t received, int64_t total) {
  http_fetch_remote_manifest_data* fetcher = static_cast<pool_answer*>(context)->fetcher;
  if (fetcher && fetcher->progress_callback)
    fetcher->progress_callback(fetcher->progress_context, received, total);
}

void pool_answer_done(void* context, int result, const char*) {
  static_cast<pool_answer*>(context)->result = result;
}

// The GET of path over the pool into answer (fields: extra field lines,
// kept by the caller while the request is queued).
zarn_http_pool_request pool_request(const char* host, const char* path, const std::string& fields,
                                    long long deadline_ms, pool_answer* answer) {
  zarn_http_pool_request request;
  memset(&request, 0, sizeof request);
  request.path = path;
  request.host = host;
  request.extra_fields = fields.empty() ? nullptr : fields.c_str();
  request.on_response = pool_answer_response;
  request.on_data = pool_answer_data;
  request.on_progress = pool_answer_progress;
  request.on_done = pool_answer_done;
  request.context = answer;
  request.deadline_ms = deadline_ms;
  return request;
}

// 1 when answer's request ended with a whole 200 or 304.
int answered(const pool_answer& answer) {
  return answer.result == zarn_http_pool_complete && (answer.status == 200 || answer.status == 304);
}

// Fetches path over pool with the extra field lines; 1 when a 200 (body in
// answer->body) or a 304 arrived whole.
int fetch_over_pool(zarn_http_connection_pool& pool, const char* host, const char* path,
                    const std::string& fields, long long deadline_ms, pool_answer* answer) {
  zarn_http_pool_request request = pool_request(host, path, fields, deadline_ms, answer);
  if (!pool.submit(request)) return 0;
  while (answer->result < 0 && pool.run_once(-1) > 0) {
  }
  return answered(*answer);
}

// The copy of the last list kept beside the manifest: a first line
// "vandrel-list 1", then "etag VALUE" or "last-modified VALUE", with a key
// "signature BASE64", an empty line, and the exact compressed bytes.
struct kept_copy {
  std::string etag, last_modified, signature, bytes;
};

const char* const kept_copy_magic = "vandrel-list 1";

// 1 with a usable copy in *copy; 0 when there is none (or it cannot be
// read); -1 when it holds no valid ETag or Last-Modified to ask with.
int read_kept_copy(const char* path, kept_copy* copy) {
  std::string text;
  if (!read_beside_manifest(path, zarn_update_max_signed_list_bytes + 4096 +
                                      http_fetch_remote_manifest_data::default_max_compressed_bytes,
                            &text))
    return 0;
  std::string::size_type at = 0;
  for (int line_number = 0;; line_number++) {
    std::string::size_type end = text.find('\n', at);
    if (end == std::string::npos) return 0;
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) break;
    if (line_number == 0) {
      if (line != kept_copy_magic) return 0;
    } else if (line.compare(0, 5, "etag ") == 0) {
      copy->etag = line.substr(5);
    } else if (line.compare(0, 14, "last-modified ") == 0) {
      copy->last_modified = line.substr(14);
    } else if (line.compare(0, 10, "signature ") == 0) {
      copy->signature = line.substr(10);
    } else {
      return 0;
    }
  }
  copy->bytes = text.substr(at);
  // Only a valid field value ever goes out in a request.
  if (!zarn_http_is_entity_tag(copy->etag.c_str())) copy->etag.clear();
  if (!zarn_http_is_http_date(copy->last_modified.c_str())) copy->last_modified.clear();
  return !copy->etag.empty() || !copy->last_modified.empty() ? 1 : -1;
}

// Keeps the list just accepted with its version (none: nothing is kept).
// Only an ETag or Last-Modified that is a valid field value is kept: it
// goes out again in the next request, and the signature does not cover it.
void keep_copy(const char* path, const pool_answer& answer, const std::string& signature,
               const std::string& bytes) {
  int etag = zarn_http_is_entity_tag(answer.etag.c_str());
  int last_modified = zarn_http_is_http_date(answer.last_modified.c_str());
  if (!etag && !last_modified) {
    unlink(path);
    return;
  }
  std::string text = std::string(kept_copy_magic) + "\n";
  if (etag) text += "etag " + answer.etag + "\n";
  if (last_modified) text += "last-modified " + answer.last_modified + "\n";
  if (!signature.empty()) text += "signature " + trimmed(signature) + "\n";
  text += "\n";
  text += bytes;
  if (!write_beside_manifest(path, text)) unlink(path);
}

}  // namespace

int zarn_update_sha256_final_hex(void* hash, char* hex) {
  static const char digits[] = "0123456789abcdef";
  EVP_MD_CTX* ctx = static_cast<EVP_MD_CTX*>(hash);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  hex[0] = '\0';
  int ok = ctx && EVP_DigestFinal_ex(ctx, digest, &length) == 1 && length == 32;
  EVP_MD_CTX_free(ctx);
  if (!ok) return 0;
  for (unsigned int i = 0; i < length; i++) {
    hex[2 * i] = digits[digest[i] >> 4];
    hex[2 * i + 1] = digits[digest[i] & 15];
  }
  hex[2 * length] = '\0';
  return 1;
}

int zarn_update_sha256_of_descriptor(int fd, char* hex, int64_t* size) {
  hex[0] = '\0';
  *size = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  int ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  std::vector<unsigned char> block(1 << 16);
  int64_t offset = 0;
  while (ok) {
    ssize_t n = pread(fd, block.data(), block.size(), (off_t)offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = 0;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx, block.data(), (size_t)n) == 1;
    offset += n;
  }
  if (!ok) {
    EVP_MD_CTX_free(ctx);
    return 0;
  }
  *size = offset;
  return zarn_update_sha256_final_hex(ctx, hex);
}

std::string zarn_update_utc_text(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm parts;
  char text[64];
  if (static_cast<int64_t>(t) != seconds || !gmtime_r(&t, &parts) ||
      strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0)
    return "?";
  return text;
}

int zarn_update_verify_signature(const char* public_keys, const unsigned char* data,
                                 int64_t length, const char* signature_base64) {
  switch (verify_with_keys(public_keys, data, length, signature_base64)) {
    case verified:
      return 1;
    case bad_key:
      refuse("Update refused: the trusted update key (VANDREL_UPDATE_PUBKEY) is not the Base64 "
             "of a 32-byte Ed25519 public key.");
      return 0;
    case bad_signature_form:
      refuse("Update refused: the list's signature file does not hold a Base64 Ed25519 "
             "signature.");
      return 0;
    case no_match:
      break;
  }
  refuse("Update refused: the list's signature does not verify with the trusted update key "
         "(the list was changed or signed by another key).");
  return 0;
}

int zarn_update_tls_ready() {
  if (global_ssl_context) return 1;
  return zarn_ssl_startup();
}

int64_t zarn_update_read_serial(const char* path) {
  std::string text;
  if (!read_beside_manifest(path, 63, &text)) return errno == ENOENT ? 0 : -1;
  size_t n = text.size();
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) n--;
  if (n == 0 || n > 18) return -1;
  int64_t value = 0;
  for (size_t i = 0; i < n; i++) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

int zarn_update_fetch_list(http_fetch_remote_manifest_data& fetcher,
                           const zarn_update_endpoint& server, const char* path,
                           const char* public_key, const char* serial_file, int64_t now,
                           const char* kept_list_file) {
  if (server.use_tls && !zarn_update_tls_ready()) {
    fetcher.reset();
    return -1;
  }
  int deadline_seconds = zarn_update_deadline_seconds();
  long long deadline_ms = zarn_http_downloader::clock_ms() + 1000ll * deadline_seconds;
  char line[400];
  // A fetch that failed once the deadline had passed failed for that reason.
  auto report_deadline = [&]() {
    if (zarn_http_downloader::clock_ms() < deadline_ms) return;
    snprintf(line, sizeof line,
             "Update stopped: the list '%.200s' was not fetched within %d seconds "
             "(VANDREL_UPDATE_DEADLINE); the files already here are kept.",
             path, deadline_seconds);
    refuse(line);
  };
  if (!public_key || !public_key[0]) {
    library_code_notify(
        "Updates are not verified: no trusted update key is set (VANDREL_UPDATE_PUBKEY).",
        ZARN_NOTIFY_FAILED, notify_code);
    fetcher.deadline_ms = deadline_ms;
    int count = fetcher.fetch(server.host, server.port, server.use_tls, path);
    if (count < 0) report_deadline();
    return count;
  }
  fetcher.reset();

  // The signature first: without it nothing else is fetched.
  memory_body signature, list;
  if (!fetch_signed_list(server, path, fetcher.max_compressed_bytes, deadline_ms, &signature,
                         &list)) {
    report_deadline();
    return -1;
  }
  if (!zarn_update_verify_signature(public_key,
                                    reinterpret_cast<const unsigned char*>(list.bytes.data()),
                                    (int64_t)list.bytes.size(), signature.bytes.c_str()))
    return -1;

  return accept_signed_list(fetcher, signature.bytes, list.bytes, serial_file, now,
                            kept_list_file);
}

int zarn_update_load_list_copy(http_fetch_remote_manifest_data& fetcher, const char* copy_file) {
  kept_copy copy;
  if (read_kept_copy(copy_file, &copy) <= 0) return -1;
  return fetcher.parse_compressed(reinterpret_cast<const unsigned char*>(copy.bytes.data()),
                                  static_cast<int64_t>(copy.bytes.size()));
}

int zarn_update_load_kept_list(http_fetch_remote_manifest_data& fetcher,
                               const char* kept_list_file, const char* public_keys,
                               const char* serial_file) {
  fetcher.reset();
  std::string text;
  const char* problem = nullptr;
  if (!read_beside_manifest(kept_list_file, zarn_update_max_signed_list_bytes +
                                                zarn_update_max_signature_bytes, &text))
    problem = errno == ENOENT  ? "' does not exist (the next accepted update writes it)."
              : errno == ELOOP ? "' is a link; it is not followed."
                               : "' cannot be read.";
  std::string::size_type line_end = text.find('\n');
  std::string signature;
  if (!problem && (line_end == std::string::npos || line_end > (size_t)zarn_update_max_signature_bytes))
    problem = "' is damaged (no signature line).";
  if (!problem) {
    signature = text.substr(0, line_end);
    const unsigned char* list = reinterpret_cast<const unsigned char*>(text.data()) + line_end + 1;
    int64_t length = (int64_t)(text.size() - line_end - 1);
    verify_result v = verify_with_keys(public_keys, list, length, signature.c_str());
    if (v == bad_key)
      problem = "' cannot be checked: the trusted update key (VANDREL_UPDATE_PUBKEY) is not the "
                "Base64 of a 32-byte Ed25519 public key.";
    else if (v != verified)
      problem = "' does not verify with the trusted update key.";
    else if (fetcher.parse_compressed(list, length) < 0)
      problem = "' cannot be parsed.";
  }
  if (!problem) {
    int64_t floor = serial_floor(serial_file);
    if (floor < 0)
      problem = "' cannot be checked: the accepted-serial file cannot be read or is damaged.";
    else if (fetcher.list_serial() < floor)
      problem = "' is older than the serial already accepted or the lowest serial taken.";
  }
  if (problem) {
    Buffer message;
    message.append("The kept signed list '");
    message.append(kept_list_file);
    message.append(problem);
    refuse(message);
    fetcher.reset();
    return -1;
  }
  return fetcher.entry_count();
}

int zarn_update_fetch_list_over_pool(http_fetch_remote_manifest_data& fetcher,
                                     zarn_http_connection_pool& pool,
                                     const zarn_update_endpoint& server, const char* path,
                                     const char* public_key, const char* serial_file, int64_t now,
                                     const char* kept_list_file, const char* copy_file) {
  fetcher.reset();
  if (server.use_tls && !zarn_update_tls_ready()) return -1;
  int keyed = public_key && public_key[0];
  if (!keyed)
    library_code_notify(
        "Updates are not verified: no trusted update key is set (VANDREL_UPDATE_PUBKEY).",
        ZARN_NOTIFY_FAILED, notify_code);
  int deadline_seconds = zarn_update_deadline_seconds();
  long long deadline_ms = zarn_http_connection_pool::clock_ms() + 1000ll * deadline_seconds;
  char line[600];
  // A kept copy that no longer parses or verifies, or whose conditional
  // request fails, is dropped and the list fetched whole, once.
  auto drop_copy = [&](const char* why) {
    snprintf(line, sizeof line, "The kept copy of the list in '%.200s' %s", copy_file, why);
    library_code_notify(line, ZARN_NOTIFY_MALFORMED, notify_code);
    unlink(copy_file);
    fetcher.reset();
  };
  std::string signature_path = std::string(path) + zarn_update_signature_suffix;
  // With a key the signature goes out right behind the list, on the same
  // connection, before the list's answer arrives: at once when the list is
  // asked for whole, as soon as its answer is a 200 when it is asked for
  // with a condition (a 304 needs no signature: a no-change start stays one
  // request). A pair that does not verify is asked for again one request
  // at a time, once: a server or proxy may not keep pipelined answers
  // apart, and the signature check is what shows it.
  int follow = keyed && pool.may_follow();
  int after_pipelined_failure = 0;
  for (int attempt = 0; attempt < 3; attempt++) {
    kept_copy copy;
    int copy_state = attempt == 0 && copy_file ? read_kept_copy(copy_file, &copy) : 0;
    if (copy_state < 0)
      drop_copy("holds no valid ETag or Last-Modified; it is dropped and the list fetched whole.");
    int have_copy = copy_state > 0 && (!keyed || !copy.signature.empty());
    std::string fields;
    if (have_copy)
      fields = !copy.etag.empty() ? "If-None-Match: " + copy.etag + "\r\n"
                                  : "If-Modified-Since: " + copy.last_modified + "\r\n";
    memory_body list;
    list.limit = keyed && fetcher.max_compressed_bytes > zarn_update_max_signed_list_bytes
                     ? zarn_update_max_signed_list_bytes
                     : fetcher.max_compressed_bytes;
    pool_answer answer;
    answer.fetcher = &fetcher;
    answer.body = &list;
    memory_body signature_body;
    signature_body.limit = zarn_update_max_signature_bytes;
    pool_answer signature_answer;
    signature_answer.body = &signature_body;
    zarn_http_pool_request list_request = pool_request(server.host, path, fields, deadline_ms, &answer);
    zarn_http_pool_request signature_request =
        pool_request(server.host, signature_path.c_str(), "", deadline_ms, &signature_answer);
    signature_request.follow_previous = 1;
    if (follow && have_copy) {
      answer.pool = &pool;
      answer.then = &signature_request;
    }
    int list_sent = pool.submit(list_request);
    int signature_sent = list_sent && follow && !have_copy && pool.submit(signature_request);
    // Both answers are waited for: their records live here.
    while ((list_sent && answer.result < 0) ||
           ((signature_sent || answer.then_sent) && signature_answer.result < 0)) {
      if (pool.run_once(-1) == 0) break;
    }
    int pipelined = signature_sent || answer.then_sent;
    if (!list_sent || !answered(answer) || (answer.status == 304 && !have_copy)) {
      // Whatever made the conditional request fail (refused, an error
      // status, a broken answer), the list is asked for whole at once: a
      // bad kept copy never stops an update.
      if (have_copy && !list.over_limit && zarn_http_connection_pool::clock_ms() < deadline_ms) {
        drop_copy(
            "was asked for with a condition and the request failed; it is dropped and the list "
            "fetched whole.");
        continue;
      }
      if (list.over_limit)
        snprintf(line, sizeof line, "Update refused: the list '%.200s' is larger than %" PRId64 " bytes.",
                 path, list.limit);
      else if (zarn_http_connection_pool::clock_ms() >= deadline_ms)
        snprintf(line, sizeof line,
                 "Update stopped: the list '%.200s' was not fetched within %d seconds "
                 "(VANDREL_UPDATE_DEADLINE); the files already here are kept.",
                 path, deadline_seconds);
      else
        snprintf(line, sizeof line, "Update refused: the list '%.200s' could not be fetched.", path);
      refuse(line);
      return -1;
    }
    int not_modified = answer.status == 304;
    const std::string& bytes = not_modified ? copy.bytes : list.bytes;
    std::string signature = not_modified ? copy.signature : "";
    if (keyed && !not_modified && pipelined) {
      // The pair is checked here, silently: a failure asks again one at a
      // time, and only that answer's failure is reported.
      // (An error status for the signature is no swapped answer: the list
      // had a 200.)
      int fits = signature_answer.result == zarn_http_pool_complete &&
                 signature_answer.status == 200;
      int error_status = signature_answer.status != 0 && signature_answer.status != 200;
      verify_result v = fits ? verify_with_keys(public_key,
                                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                                (int64_t)bytes.size(), signature_body.bytes.c_str())
                             : no_match;
      if (!error_status && v != verified && v != bad_key &&
          zarn_http_connection_pool::clock_ms() < deadline_ms) {
        snprintf(line, sizeof line,
                 "The list '%.200s' and its signature, asked for together, did not verify; both "
                 "are asked for again one at a time.",
                 path);
        library_code_notify(line, ZARN_NOTIFY_TRACE, notify_code);
        follow = 0;
        after_pipelined_failure = 1;
        fetcher.reset();
        continue;
      }
      if (!fits) {
        refuse_signature(signature_path, signature_body.over_limit);
        return -1;
      }
      signature = signature_body.bytes;
    } else if (keyed && !not_modified) {
      std::string empty;
      signature_body.bytes.clear();
      signature_body.over_limit = 0;
      pool_answer alone;
      alone.body = &signature_body;
      if (!fetch_over_pool(pool, server.host, signature_path.c_str(), empty, deadline_ms, &alone) ||
          alone.status != 200) {
        refuse_signature(signature_path, signature_body.over_limit);
        return -1;
      }
      signature = signature_body.bytes;
    }
    int count;
    if (keyed) {
      count = zarn_update_verify_signature(public_key,
                                           reinterpret_cast<const unsigned char*>(bytes.data()),
                                           (int64_t)bytes.size(), signature.c_str())
                  ? accept_signed_list(fetcher, signature, bytes, serial_file, now, kept_list_file)
                  : -1;
      if (count >= 0 && after_pipelined_failure && !not_modified)
        pool.demote_pipelining(
            "the list and its signature did not verify when asked for together and did one at "
            "a time");
    } else {
      count = fetcher.parse_compressed(reinterpret_cast<const unsigned char*>(bytes.data()),
                                       (int64_t)bytes.size());
    }
    if (count < 0 && not_modified) {
      drop_copy("cannot be used; the list is fetched whole.");
      continue;
    }
    if (count < 0) return -1;
    if (not_modified) {
      snprintf(line, sizeof line,
               "The list '%.200s' has not changed; the copy kept in '%.200s' is used.", path,
               copy_file);
      library_code_notify(line, ZARN_NOTIFY_TRACE, notify_code);
    } else if (copy_file) {
      keep_copy(copy_file, answer, keyed ? signature : "", bytes);
    }
    return count;
  }
  return -1;
}
