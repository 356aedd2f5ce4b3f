// Trusted updates: the remote list is accepted only with a valid Ed25519
// signature from a trusted key, only when its serial is not older than the
// highest already accepted for the destination (nor below the build's
// lowest serial) and only before its expiry; each downloaded file must then
// have its listed SHA-256. The accepted list is kept beside the local
// manifest, so that the boot starts only what it names, with its hash.
//
// The publisher signs the exact compressed bytes of the list and serves the
// signature (Base64, one line) at the list's path + ".sig". The list's
// leading comment lines carry "# vandrel-serial: N" (publication time in
// seconds) and "# vandrel-expires: T" (seconds); every reader of the list
// format skips them as comments.
//
// The trusted keys are one Base64 key or several separated by commas (while
// a key is rotated): a signature is valid when any of them verifies it.
//
// Every refusal is reported once through library_code_notify (code 12) with
// a message of its own; nothing is downloaded after a refusal. Files beside
// the manifest (the serial, the kept list) are read and written without
// following a symbolic link: a link planted there is replaced, the file it
// names is never touched.
#ifndef VANDREL_UPDATE_TRUSTED_UPDATE_H
#define VANDREL_UPDATE_TRUSTED_UPDATE_H

class zarn_http_connection_pool;

#include <cstdint>
#include <string>

#include "update/remote_manifest.h"
#include "update/update_server.h"

// Suffix of the detached signature beside the list.
constexpr const char* zarn_update_signature_suffix = ".sig";
// Suffix of the file beside the local manifest that holds the highest
// serial accepted for its destination.
constexpr const char* zarn_update_serial_suffix = ".serial";
// Suffix of the file beside the local manifest that keeps the accepted
// signed list: its Base64 signature on the first line, then the exact
// compressed bytes of the list.
constexpr const char* zarn_update_kept_list_suffix = ".signed";
// Suffix of the empty file beside the local manifest that stands while the
// recorded files still have to be checked against a signed list (from the
// first run with a key until a run has checked them all and fetched every
// one that differs).
constexpr const char* zarn_update_recheck_suffix = ".signed-check";
// Longest signature file accepted (a Base64 signature is 88 characters).
constexpr int zarn_update_max_signature_bytes = 1024;
// Largest compressed list taken when a trusted key is set.
constexpr int64_t zarn_update_max_signed_list_bytes = 16ll << 20;

// seconds (C time) as ISO 8601 in UTC, "2026-12-15T04:55:00Z", for the
// messages that show a time beside its number; "?" when out of range.
std::string zarn_update_utc_text(int64_t seconds);

// 1 when signature_base64 (surrounding white space ignored) is a valid
// Ed25519 signature of data by one of public_keys (Base64 of the raw 32-byte
// key; several separated by commas); 0 otherwise, with a report naming what
// was wrong (a key, the signature's form, or the signature's match).
int zarn_update_verify_signature(const char* public_keys, const unsigned char* data,
                                 int64_t length, const char* signature_base64);

// Finishes the SHA-256 running in hash (an EVP_MD_CTX*, freed here; null
// fails) and writes its digest as lower-case hex into hex (at least 65
// bytes). Returns 1, or 0 with hex set to "" when the digest fails.
int zarn_update_sha256_final_hex(void* hash, char* hex);

// Starts the TLS context when none exists yet (first https use). 1 ready.
int zarn_update_tls_ready();

// Fetches the list at path from server into fetcher and returns its entry
// count, or -1 after a failure or refusal (the fetcher's list is then
// empty). The whole fetch (signature and list) must end within
// zarn_update_deadline_seconds(); past it the fetch fails with a report.
//
// public_key null or "": the list is fetched as it is, and the debug log
// says that updates are not verified.
// Otherwise: the signature (path + ".sig") is fetched first, then the
// compressed list into memory (at most 16 MiB and within the fetcher's
// caps); the list is parsed only when the signature verifies; then a list
// without a serial or an expiry, with a serial lower than the one stored in
// serial_file or than zarn_update_min_serial(), with the stored serial but
// other bytes than the list kept in kept_list_file (a missing or unreadable
// kept list compares as nothing), or whose expiry is before now (seconds)
// is refused. An accepted list is kept in kept_list_file
// (when given) and its serial written to serial_file (both replaced whole,
// the kept list first) before the count is returned; a serial file that
// cannot be read, or a file that cannot be written, refuses the list too.
int zarn_update_fetch_list(http_fetch_remote_manifest_data& fetcher,
                           const zarn_update_endpoint& server, const char* path,
                           const char* public_key, const char* serial_file, int64_t now,
                           const char* kept_list_file = nullptr);

// Suffix of the file beside the local manifest that keeps the last list
// fetched over persistent connections, with its version (ETag or
// Last-Modified) and, with a key, its signature, so that the next fetch
// asks for it only if it changed.
constexpr const char* zarn_update_list_copy_suffix = ".last-list";

// zarn_update_fetch_list over the connection pool (its server set), for an
// updater with persistent connections. The list is asked for with
// If-None-Match (its ETag) or If-Modified-Since (its Last-Modified) when
// copy_file holds a kept copy; a 304 takes that copy, which passes the same
// checks as a fresh list (with a key: signature, serial, expiry). A copy
// that fails them, one that holds no valid ETag or HTTP date, or one whose
// conditional request fails (not sent, an error status, a broken answer,
// a 304 without a usable copy) is dropped with a report and the list
// fetched whole in the same call. With a key the signature is asked for
// right behind the list on the list's connection, before the list's answer
// (follow_previous): at once when there is no copy to ask with, else as
// soon as the list's answer is a 200 (a 304 takes the copy's signature, so
// a no-change start is one request). A pair that does not verify is asked
// for again one request at a time, once, and only that check is reported;
// when it then verifies, the pool pipelines nothing more
// (demote_pipelining). An accepted list fetched whole is kept
// in copy_file with its version, only a valid ETag or HTTP date (none: the
// file is removed). Same results and reports as zarn_update_fetch_list.
int zarn_update_fetch_list_over_pool(http_fetch_remote_manifest_data& fetcher,
                                     zarn_http_connection_pool& pool,
                                     const zarn_update_endpoint& server, const char* path,
                                     const char* public_key, const char* serial_file, int64_t now,
                                     const char* kept_list_file, const char* copy_file);

// The highest accepted serial stored in path: 0 when the file does not
// exist, -1 when it cannot be read (a link is not followed) or holds no
// plain decimal number.
int64_t zarn_update_read_serial(const char* path);

// Loads the list kept in kept_list_file into fetcher when one of
// public_keys verifies it and its serial is not older than the one stored in
// serial_file nor than zarn_update_min_serial(); no expiry applies (the list
// was current when accepted). Returns the entry count, or -1 after a report
// (missing, unreadable, a link, damaged, not verified, older).
int zarn_update_load_kept_list(http_fetch_remote_manifest_data& fetcher,
                               const char* kept_list_file, const char* public_keys,
                               const char* serial_file);

// Loads the list kept in copy_file (zarn_update_list_copy_suffix: the
// list a fetch over persistent connections took, with its version) into
// fetcher, unchecked: for a reader without a key, of the list the run it
// follows has just taken. Returns the entry count, or -1 (no copy, a link,
// damaged; nothing reported).
int zarn_update_load_list_copy(http_fetch_remote_manifest_data& fetcher, const char* copy_file);

// SHA-256 of everything readable from descriptor fd (read from offset 0 with
// pread; the file position is not moved) as lower-case hex into hex (at
// least 65 bytes) and its length into *size. 1, or 0 on a read error.
int zarn_update_sha256_of_descriptor(int fd, char* hex, int64_t* size);

#endif
