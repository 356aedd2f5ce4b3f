// The difference patch: the publisher's encoder.
#include "update/tools/bsdiff_encode.h"

#include <divsufsort.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "update/bsdiff_patch.h"

namespace {

const size_t chunk_target = size_t(4) << 20;  // target bytes per chunk

void put_u32(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void put_u64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void put_varint(std::vector<unsigned char>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<unsigned char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<unsigned char>(v));
}

// Collects steps into chunks of about chunk_target target bytes and writes
// each chunk, its streams compressed, as it fills.
class chunk_writer {
 public:
  chunk_writer(const unsigned char* base, const unsigned char* target, int level, FILE* out)
      : base_(base), target_(target), level_(level), out_(out), cctx_(ZSTD_createCCtx()) {}
  ~chunk_writer() { ZSTD_freeCCtx(cctx_); }

  // The step: add bytes of target at target_at against base at base_at,
  // copy bytes of target after them, then the base position moves by seek
  // (from base_at + add). Split where a chunk fills.
  bool step(int64_t target_at, int64_t base_at, int64_t add, int64_t copy, int64_t seek) {
    if (add == 0 && copy == 0) {  // two matches in a row: only the move
      put_step(0, 0, seek);
      return true;
    }
    while (add > 0 || copy > 0) {
      int64_t room = static_cast<int64_t>(chunk_target - (diff_.size() + extra_.size()));
      int64_t a = std::min(add, room), c = std::min(copy, room - a);
      bool last = a == add && c == copy;
      put_step(a, c, last ? seek : 0);
      for (int64_t i = 0; i < a; i++)
        diff_.push_back(static_cast<unsigned char>(target_[target_at + i] - base_[base_at + i]));
      extra_.insert(extra_.end(), target_ + target_at + a, target_ + target_at + a + c);
      target_at += a + c;
      base_at += a;
      add -= a;
      copy -= c;
      if (diff_.size() + extra_.size() >= chunk_target && !flush()) return false;
      if (last) break;
    }
    return true;
  }

  void put_step(int64_t add, int64_t copy, int64_t seek) {
    put_varint(control_, static_cast<uint64_t>(add));
    put_varint(control_, static_cast<uint64_t>(copy));
    put_varint(control_, seek >= 0 ? static_cast<uint64_t>(seek) << 1 : (static_cast<uint64_t>(-seek) << 1) - 1);
  }

  bool flush() {
    if (diff_.empty() && extra_.empty()) return true;
    if (!cctx_) return false;
    unsigned char header[zarn_bsdiff_decoder::chunk_header_size];
    std::vector<unsigned char>* streams[3] = {&control_, &diff_, &extra_};
    std::vector<unsigned char> frames[3];
    for (int i = 0; i < 3; i++) {
      frames[i].resize(ZSTD_compressBound(streams[i]->size()));
      size_t n = ZSTD_compressCCtx(cctx_, frames[i].data(), frames[i].size(), streams[i]->data(),
                                   streams[i]->size(), level_);
      if (ZSTD_isError(n)) return false;
      frames[i].resize(n);
      put_u32(header + 8 * i, n);
      put_u32(header + 8 * i + 4, streams[i]->size());
      streams[i]->clear();
    }
    bool ok = fwrite(header, 1, sizeof header, out_) == sizeof header;
    for (auto& f : frames) ok = ok && fwrite(f.data(), 1, f.size(), out_) == f.size();
    return ok;
  }

 private:
  const unsigned char* base_;
  const unsigned char* target_;
  int level_;
  FILE* out_;
  ZSTD_CCtx* cctx_;
  std::vector<unsigned char> control_, diff_, extra_;
};

int64_t match_length(const unsigned char* a, int64_t a_size, const unsigned char* b, int64_t b_size) {
  int64_t n = std::min(a_size, b_size), i = 0;
  while (i < n && a[i] == b[i]) i++;
  return i;
}

// memcmp over n bytes, in pieces: it stops in the piece of the first
// difference (a checking build's memcmp reads the whole range it is given
// on every call, which would make the search below quadratic).
int compare_bytes(const unsigned char* a, const unsigned char* b, int64_t n) {
  // Most candidates differ within a few bytes: those first, one by one.
  int64_t at = 0;
  for (; at < n && at < 32; at++)
    if (a[at] != b[at]) return a[at] < b[at] ? -1 : 1;
  const int64_t piece = 4096;
  for (; at < n; at += piece) {
    int c = memcmp(a + at, b + at, static_cast<size_t>(std::min(piece, n - at)));
    if (c != 0) return c;
  }
  return 0;
}

// The longest run of base (sorted as sa) that the target's bytes [at, end)
// begin with: its length, its position in *pos.
int64_t longest_match(const saidx_t* sa, const unsigned char* base, int64_t base_size,
                      const unsigned char* target, int64_t length, int64_t* pos) {
  *pos = 0;
  if (base_size == 0) return 0;
  int64_t lo = 0, hi = base_size - 1;
  while (hi - lo > 1) {
    int64_t mid = lo + (hi - lo) / 2;
    int64_t at = sa[mid];
    int64_t n = std::min(base_size - at, length);
    int c = compare_bytes(base + at, target, n);
    if (c < 0 || (c == 0 && n < length)) lo = mid;
    else hi = mid;
  }
  int64_t lo_len = match_length(base + sa[lo], base_size - sa[lo], target, length);
  int64_t hi_len = match_length(base + sa[hi], base_size - sa[hi], target, length);
  *pos = lo_len >= hi_len ? sa[lo] : sa[hi];
  return std::max(lo_len, hi_len);
}

}  // namespace

int bsdiff_encode(const unsigned char* base, size_t base_size_u, const unsigned char* target,
                  size_t target_size_u, int level, FILE* out) {
  if (base_size_u > bsdiff_encode_max_base) return 0;
  const int64_t base_size = static_cast<int64_t>(base_size_u);
  const int64_t target_size = static_cast<int64_t>(target_size_u);
  std::unique_ptr<saidx_t[]> sa;
  if (base_size > 0) {
    sa.reset(new (std::nothrow) saidx_t[static_cast<size_t>(base_size)]);
    if (!sa || divsufsort(base, sa.get(), static_cast<saidx_t>(base_size)) != 0) return 0;
  }
  unsigned char header[zarn_bsdiff_decoder::header_size];
  memcpy(header, zarn_bsdiff_decoder::magic, 8);
  put_u64(header + 8, target_size_u);
  put_u64(header + 16, base_size_u);
  if (fwrite(header, 1, sizeof header, out) != sizeof header) return 0;
  chunk_writer chunks(base, target, level, out);

  auto same = [&](int64_t target_at, int64_t base_at) {
    return base_at >= 0 && base_at < base_size && base[base_at] == target[target_at];
  };
  int64_t scan = 0, length = 0, pos = 0;
  int64_t last_scan = 0, last_pos = 0, last_offset = 0;
  while (scan < target_size) {
    // Moves on to the next match that beats the current alignment: longer
    // by 8 bytes than what it matches, or all of it (and not empty).
    int64_t old_score = 0;
    int64_t counted = scan += length;
    for (; scan < target_size; scan++) {
      length = longest_match(sa.get(), base, base_size, target + scan, target_size - scan, &pos);
      for (; counted < scan + length; counted++)
        if (same(counted, counted + last_offset)) old_score++;
      if ((length == old_score && length != 0) || length > old_score + 8) break;
      if (same(scan, scan + last_offset)) old_score--;
    }
    if (length == old_score && scan != target_size) continue;
    // The last match extended forwards, the new one backwards, as far as
    // at least half their bytes agree; an overlap goes where it agrees best.
    int64_t forward = 0;
    for (int64_t i = 0, agree = 0, best = 0; last_scan + i < scan && last_pos + i < base_size;) {
      if (base[last_pos + i] == target[last_scan + i]) agree++;
      i++;
      if (agree * 2 - i > best * 2 - forward) {
        best = agree;
        forward = i;
      }
    }
    int64_t backward = 0;
    if (scan < target_size) {
      for (int64_t i = 1, agree = 0, best = 0; scan >= last_scan + i && pos >= i; i++) {
        if (base[pos - i] == target[scan - i]) agree++;
        if (agree * 2 - i > best * 2 - backward) {
          best = agree;
          backward = i;
        }
      }
    }
    if (last_scan + forward > scan - backward) {
      int64_t overlap = (last_scan + forward) - (scan - backward);
      int64_t score = 0, best = 0, split = 0;
      for (int64_t i = 0; i < overlap; i++) {
        if (target[last_scan + forward - overlap + i] == base[last_pos + forward - overlap + i]) score++;
        if (target[scan - backward + i] == base[pos - backward + i]) score--;
        if (score > best) {
          best = score;
          split = i + 1;
        }
      }
      forward += split - overlap;
      backward -= split;
    }
    if (!chunks.step(last_scan, last_pos, forward, (scan - backward) - (last_scan + forward),
                     (pos - backward) - (last_pos + forward)))
      return 0;
    last_scan = scan - backward;
    last_pos = pos - backward;
    last_offset = pos - scan;
  }
  return chunks.flush() ? 1 : 0;
}
