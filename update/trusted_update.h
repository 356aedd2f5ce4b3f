// Trusted updates: the remote list is accepted only with a valid Ed25519
// signature from the trusted key, only when its serial is not older than
// the highest already accepted for the destination and only before its
// expiry; each downloaded file must then have its listed SHA-256.
//
// The publisher signs the exact compressed bytes of the list and serves the
// signature (Base64, one line) at the list's path + ".sig". The list's
// leading comment lines carry "# vandrel-serial: N" (publication time in
// seconds) and, optionally, "# vandrel-expires: T" (seconds); every reader
// of the list format skips them as comments.
//
// Every refusal is reported once through library_code_notify (code 12) with
// a message of its own; nothing is downloaded after a refusal.
#ifndef VANDREL_UPDATE_TRUSTED_UPDATE_H
#define VANDREL_UPDATE_TRUSTED_UPDATE_H

#include <cstdint>

#include "update/remote_manifest.h"
#include "update/update_server.h"

// Suffix of the detached signature beside the list.
constexpr const char* zarn_update_signature_suffix = ".sig";
// Suffix of the file beside the local manifest that holds the highest
// serial accepted for its destination.
constexpr const char* zarn_update_serial_suffix = ".serial";
// Longest signature file accepted (a Base64 signature is 88 characters).
constexpr int zarn_update_max_signature_bytes = 1024;

// 1 when signature_base64 (surrounding white space ignored) is a valid
// Ed25519 signature of data by public_key_base64 (Base64 of the raw 32-byte
// key); 0 otherwise, with a report naming what was wrong (the key, the
// signature's form, or the signature's match).
int zarn_update_verify_signature(const char* public_key_base64, const unsigned char* data,
                                 int64_t length, const char* signature_base64);

// Finishes the SHA-256 running in hash (an EVP_MD_CTX*, freed here; null
// fails) and writes its digest as lower-case hex into hex (at least 65
// bytes). Returns 1, or 0 with hex set to "" when the digest fails.
int zarn_update_sha256_final_hex(void* hash, char* hex);

// Starts the TLS context when none exists yet (first https use). 1 ready.
int zarn_update_tls_ready();

// Fetches the list at path from server into fetcher and returns its entry
// count, or -1 after a failure or refusal (the fetcher's list is then
// empty).
//
// public_key null or "": the list is fetched as it is, and the debug log
// says that updates are not verified.
// Otherwise: the signature (path + ".sig") is fetched first, then the
// compressed list into memory (within the fetcher's caps); the list is
// parsed only when the signature verifies; then a list without a serial,
// with a serial lower than the one stored in serial_file, or whose expiry
// is before now (seconds) is refused. An accepted serial is written to
// serial_file (replaced whole) before the count is returned; a serial file
// that cannot be read or written refuses the list too.
int zarn_update_fetch_list(http_fetch_remote_manifest_data& fetcher,
                           const zarn_update_endpoint& server, const char* path,
                           const char* public_key, const char* serial_file, int64_t now);

// The highest accepted serial stored in path: 0 when the file does not
// exist, -1 when it cannot be read or holds no plain decimal number.
int64_t zarn_update_read_serial(const char* path);

#endif
