// zarn_pool_transfer: the state of one file's transfer over the connection
// pool, the record the pool transfers (update/transfer/pool_transfers.h)
// and the routes (update/routes/update_routes.h) both work on: what is
// asked for, from where it resumes, what the server said of the version it
// sends, and the slot download it writes. Made, submitted and ended by the
// pool transfers only; the routes change what is asked for and feed the
// bytes of an object or patch to their rebuild, and hand the transfer back
// through zarn_route_host. Owns its slot download and, while it takes a
// route, that route's state (route, the routes' own type).
#ifndef VANDREL_UPDATE_TRANSFER_POOL_TRANSFER_H
#define VANDREL_UPDATE_TRANSFER_POOL_TRANSFER_H

#include <cstdint>

#include <functional>
#include <string>

#include "core/buffer.h"
#include "update/manifest.h"
#include "update/transfer/slot_download.h"

struct zarn_http_pool_response;
class zarn_pool_transfers;
struct zarn_pool_run;     // the pool transfers' state of one update
struct zarn_route_state;  // the routes' state of one transfer
struct zarn_pool_ahead;   // a request sent ahead for a transfer (the pool transfers')

struct zarn_pool_transfer {
  zarn_pool_transfers* transfers = nullptr;
  zarn_pool_run* run = nullptr;
  const quv_file_manifest_entry* entry = nullptr;
  int index = 0;                 // the entry's place in the update's array
  int replacing = 0;             // a file already stands at its name
  const char* expected_hash = nullptr;
  zarn_slot_download d;
  Buffer path;                   // what is asked for
  int64_t resume_from = 0;       // bytes kept from before; asked for with Range
  std::string version;           // ETag, else Last-Modified, of the bytes kept
  int retries_left = 1;          // for a cut, a stall, a 503 or a 429
  int restarted = 0;             // 1 once it started again from byte 0
  int body_taken = 0;            // on_response took the body
  // Why the answer was refused, when it may be asked for again.
  enum { none, range_refused, busy } refusal = none;
  long long retry_at_ms = 0;     // busy: when to ask again
  std::string answer_version;    // ETag, else Last-Modified, of this answer
  int64_t progress = 0;          // body bytes of this file in hand (resumed ones included)
  int64_t moves = 0;             // bytes its transfer moves: the listed size, or its route's
  int keepable = 0;              // it broke off: its bytes may serve a later run
  zarn_route_state* route = nullptr;  // objects and patches to try (owned), or null
  // Set by the routes: what this transfer asks for next when its request
  // in flight goes well (a chain's second patch), "" for nothing. Each
  // submit sends it right behind the request, on the same connection, so
  // that its answer follows without a round trip of its own.
  std::string ahead_path;
  // That request once sent (the pool transfers' record, not owned): when
  // the transfer next asks for its path from byte 0, its answer is the
  // transfer's; an answer that comes before, or once the path is no
  // longer wanted, is refused.
  zarn_pool_ahead* ahead = nullptr;
};

// The value If-Range takes: the ETag when it is strong (a weak one cannot
// be used with a range), else Last-Modified; "" when neither.
std::string zarn_answer_version(const zarn_http_pool_response* response);
// Reads the first length bytes of fd (pread, 64 KiB at a time) and gives
// them to take in order. 1 when all were read and taken.
int zarn_read_prefix(int fd, int64_t length,
                     const std::function<int(const unsigned char*, size_t)>& take);

#endif
