// Trusted updates: signature check of the list, serial and expiry rules.
#include "update/trusted_update.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/debug_log.h"
#include "core/base64.h"
#include "core/buffer.h"
#include "http/http_downloader.h"
#include "net/ssl_context.h"
#include "os/file_ops.h"
#include "update/replacement_file.h"

namespace {

const int notify_code = 12;  // manifests and update
const int ed25519_key_bytes = 32;
const int ed25519_signature_bytes = 64;

void refuse(const char* text) { library_code_notify(text, ZARN_NOTIFY_FAILED, notify_code); }

// Decodes Base64 text (white space around it ignored) of exactly `size`
// bytes into out; 0 when it is not exactly that.
int decode_exact(const char* text, unsigned char* out, int size) {
  if (!text) return 0;
  while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n') text++;
  std::string clean(text);
  while (!clean.empty() && strchr(" \t\r\n", clean.back())) clean.pop_back();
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

int fetch_into_memory(const zarn_update_endpoint& server, const char* path, memory_body* body) {
  zarn_http_downloader downloader;
  downloader.data_callback = collect_body;
  downloader.user_data = body;
  downloader.set_connection(server.host, server.port, server.use_tls);
  return downloader.download(server.host, path);
}

// The launcher checks the list before its destination directory exists on
// a first run, so the serial file's directories are made here.
int write_serial(const char* path, int64_t serial) {
  if (!zarn_recursive_mkdir(path, 0700, nullptr)) return 0;
  zarn_replacement_file file;
  FILE* f = file.open(path);
  if (!f) return 0;
  fprintf(f, "%" PRId64 "\n", serial);
  return file.commit();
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

int zarn_update_verify_signature(const char* public_key_base64, const unsigned char* data,
                                 int64_t length, const char* signature_base64) {
  unsigned char key[ed25519_key_bytes];
  unsigned char signature[ed25519_signature_bytes];
  if (!decode_exact(public_key_base64, key, ed25519_key_bytes)) {
    refuse("Update refused: the trusted update key (VANDREL_UPDATE_PUBKEY) is not the Base64 "
           "of a 32-byte Ed25519 public key.");
    return 0;
  }
  if (!decode_exact(signature_base64, signature, ed25519_signature_bytes)) {
    refuse("Update refused: the list's signature file does not hold a Base64 Ed25519 "
           "signature.");
    return 0;
  }
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, sizeof key);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  int ok = pkey && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
           EVP_DigestVerify(ctx, signature, sizeof signature, data, (size_t)length) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  if (!ok) {
    refuse("Update refused: the list's signature does not verify with the trusted update key "
           "(the list was changed or signed by another key).");
    return 0;
  }
  return 1;
}

int zarn_update_tls_ready() {
  if (global_ssl_context) return 1;
  return zarn_ssl_startup();
}

int64_t zarn_update_read_serial(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) return errno == ENOENT ? 0 : -1;
  char text[64];
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = '\0';
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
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
                           const char* public_key, const char* serial_file, int64_t now) {
  if (server.use_tls && !zarn_update_tls_ready()) {
    fetcher.reset();
    return -1;
  }
  if (!public_key || !public_key[0]) {
    library_code_notify(
        "Updates are not verified: no trusted update key is set (VANDREL_UPDATE_PUBKEY).",
        ZARN_NOTIFY_FAILED, notify_code);
    return fetcher.fetch(server.host, server.port, server.use_tls, path);
  }
  fetcher.reset();
  Buffer text;

  // The signature first: without it nothing else is fetched.
  std::string signature_path = std::string(path) + zarn_update_signature_suffix;
  memory_body signature;
  signature.limit = zarn_update_max_signature_bytes;
  if (!fetch_into_memory(server, signature_path.c_str(), &signature)) {
    text.append("Update refused: the list's signature '");
    text.append(signature_path.c_str());
    text.append(signature.over_limit ? "' is too long." : "' could not be fetched.");
    refuse(text);
    return -1;
  }

  memory_body list;
  list.limit = fetcher.max_compressed_bytes;
  if (!fetch_into_memory(server, path, &list)) {
    char limit[200];
    snprintf(limit, sizeof limit, "' is larger than %" PRId64 " bytes.", list.limit);
    text.append("Update refused: the list '");
    text.append(path);
    text.append(list.over_limit ? limit : "' could not be fetched.");
    refuse(text);
    return -1;
  }
  if (!zarn_update_verify_signature(public_key,
                                    reinterpret_cast<const unsigned char*>(list.bytes.data()),
                                    (int64_t)list.bytes.size(), signature.bytes.c_str()))
    return -1;

  int count = fetcher.parse_compressed(reinterpret_cast<const unsigned char*>(list.bytes.data()),
                                       (int64_t)list.bytes.size());
  if (count < 0) return -1;

  char line[300];
  int64_t serial = fetcher.list_serial();
  int64_t expires = fetcher.list_expires();
  int64_t accepted = serial_file ? zarn_update_read_serial(serial_file) : 0;
  line[0] = '\0';
  if (serial < 0) {
    snprintf(line, sizeof line, "Update refused: the signed list has no \"# vandrel-serial\" line.");
  } else if (accepted < 0) {
    snprintf(line, sizeof line,
             "Update refused: the accepted-serial file '%.200s' cannot be read or is damaged.",
             serial_file);
  } else if (serial < accepted) {
    snprintf(line, sizeof line,
             "Update refused: the list's serial %" PRId64
             " is older than the serial %" PRId64 " already accepted (a replayed list).",
             serial, accepted);
  } else if (expires >= 0 && now > expires) {
    snprintf(line, sizeof line,
             "Update refused: the list expired at %" PRId64 " (now %" PRId64 ").", expires, now);
  } else if (serial_file && serial > accepted && !write_serial(serial_file, serial)) {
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
