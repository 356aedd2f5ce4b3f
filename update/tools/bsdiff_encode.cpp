// The difference patch: the publisher's encoder.
#include "update/tools/bsdiff_encode.h"

#include <divsufsort.h>
#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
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

// Collects steps into chunks of about chunk_target target bytes and appends
// each chunk, its streams compressed with cctx (not owned), to out as it
// fills.
class chunk_writer {
 public:
  chunk_writer(const unsigned char* base, const unsigned char* target, int level, ZSTD_CCtx* cctx,
               std::vector<unsigned char>* out)
      : base_(base), target_(target), level_(level), out_(out), cctx_(cctx) {}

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
    out_->insert(out_->end(), header, header + sizeof header);
    for (auto& f : frames) out_->insert(out_->end(), f.begin(), f.end());
    return true;
  }

 private:
  const unsigned char* base_;
  const unsigned char* target_;
  int level_;
  std::vector<unsigned char>* out_;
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

// The steps of the target's bytes [begin, end), encoded as one chunk into
// out, taking a new match where it is longer by more than gain bytes than
// what the current alignment matches: the scan starts at base position start_pos (aligned with the
// target, offset start_pos - begin) and its last step moves the base
// position to next_pos, where the next segment starts. Matches end at end,
// so segments are independent of each other.
bool encode_segment(const saidx_t* sa, const unsigned char* base, int64_t base_size,
                    const unsigned char* target, int64_t begin, int64_t end, int64_t start_pos,
                    int64_t next_pos, int64_t gain, int level, ZSTD_CCtx* cctx,
                    std::vector<unsigned char>* out) {
  chunk_writer chunks(base, target, level, cctx, out);
  auto same = [&](int64_t target_at, int64_t base_at) {
    return base_at >= 0 && base_at < base_size && base[base_at] == target[target_at];
  };
  int64_t scan = begin, length = 0, pos = 0;
  int64_t last_scan = begin, last_pos = start_pos, last_offset = start_pos - begin;
  while (scan < end) {
    // Moves on to the next match that beats the current alignment: longer
    // by gain bytes than what it matches, or all of it (and not empty).
    int64_t old_score = 0;
    int64_t counted = scan += length;
    for (; scan < end; scan++) {
      length = longest_match(sa, base, base_size, target + scan, end - scan, &pos);
      for (; counted < scan + length; counted++)
        if (same(counted, counted + last_offset)) old_score++;
      if ((length == old_score && length != 0) || length > old_score + gain) break;
      if (same(scan, scan + last_offset)) old_score--;
    }
    if (length == old_score && scan != end) continue;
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
    if (scan < end) {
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
    // The segment's last step leads to where the next one starts.
    int64_t seek = scan < end ? (pos - backward) - (last_pos + forward) : next_pos - (last_pos + forward);
    if (!chunks.step(last_scan, last_pos, forward, (scan - backward) - (last_scan + forward), seek))
      return false;
    last_scan = scan - backward;
    last_pos = pos - backward;
    last_offset = pos - scan;
  }
  return chunks.flush();
}

// Where the scan of the segment that begins at target byte begin starts in
// the base: the same offset (none), within the base.
int64_t segment_start_pos(int64_t begin, int64_t base_size) { return std::min(begin, base_size); }

}  // namespace

const std::vector<int> bsdiff_encode_default_gains = {8, 20};

unsigned bsdiff_encode_default_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : std::min(n, bsdiff_encode_max_threads);
}

int bsdiff_encode(const unsigned char* base, size_t base_size, const unsigned char* target,
                  size_t target_size, int level, FILE* out, unsigned threads) {
  return bsdiff_encode_scans(base, base_size, target, target_size, level, out, threads,
                             bsdiff_encode_default_gains);
}

int bsdiff_encode_scans(const unsigned char* base, size_t base_size_u, const unsigned char* target,
                        size_t target_size_u, int level, FILE* out, unsigned threads,
                        const std::vector<int>& gains) {
  if (base_size_u > bsdiff_encode_max_base || gains.empty()) return 0;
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

  // The target in segments of chunk_target bytes, each scanned and
  // compressed on its own (one chunk each) by the workers, and written in
  // order here. At most window segments are taken ahead of the one being
  // written, which bounds the memory of finished chunks waiting.
  const int64_t segments = (target_size + static_cast<int64_t>(chunk_target) - 1) /
                           static_cast<int64_t>(chunk_target);
  if (threads == 0) threads = bsdiff_encode_default_threads();
  threads = static_cast<unsigned>(std::max<int64_t>(1, std::min<int64_t>(threads, segments)));
  const int64_t window = 2 * static_cast<int64_t>(threads);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<unsigned char>> chunks(static_cast<size_t>(segments));
  std::vector<char> ready(static_cast<size_t>(segments), 0);
  int64_t taken = 0, written = 0;
  bool failed = false;
  auto encode = [&](int64_t k, ZSTD_CCtx* cctx, std::vector<unsigned char>* chunk) {
    int64_t begin = k * static_cast<int64_t>(chunk_target);
    int64_t end = std::min(target_size, begin + static_cast<int64_t>(chunk_target));
    int64_t next_pos = end < target_size ? segment_start_pos(end, base_size) : 0;
    try {
      // Every scan, the smallest chunk kept (the first on a tie).
      std::vector<unsigned char> other;
      for (size_t i = 0; i < gains.size(); i++) {
        std::vector<unsigned char>* into = i == 0 ? chunk : &other;
        into->clear();
        if (!encode_segment(sa.get(), base, base_size, target, begin, end,
                            segment_start_pos(begin, base_size), next_pos, gains[i], level, cctx, into))
          return false;
        if (i > 0 && other.size() < chunk->size()) chunk->swap(other);
      }
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  };
  auto work = [&]() {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    std::unique_lock<std::mutex> lock(mutex);
    if (!cctx) failed = true;
    while (!failed) {
      changed.wait(lock, [&] { return failed || taken >= segments || taken < written + window; });
      if (failed || taken >= segments) break;
      int64_t k = taken++;
      lock.unlock();
      std::vector<unsigned char> chunk;
      bool ok = encode(k, cctx, &chunk);
      lock.lock();
      if (!ok) failed = true;
      chunks[static_cast<size_t>(k)].swap(chunk);
      ready[static_cast<size_t>(k)] = 1;
      changed.notify_all();
    }
    changed.notify_all();
    lock.unlock();
    ZSTD_freeCCtx(cctx);
  };
  std::vector<std::thread> workers;
  for (unsigned i = 0; threads > 1 && i < threads; i++) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads; none: the work is done below, on this one
    }
  }
  bool ok = true;
  if (workers.empty()) {
    // One thread (or none could be started): each segment in turn, here.
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ok = cctx != nullptr;
    for (int64_t k = 0; ok && k < segments; k++) {
      std::vector<unsigned char> chunk;
      ok = encode(k, cctx, &chunk) && fwrite(chunk.data(), 1, chunk.size(), out) == chunk.size();
    }
    ZSTD_freeCCtx(cctx);
    return ok ? 1 : 0;
  }
  for (int64_t k = 0; k < segments; k++) {
    std::vector<unsigned char> chunk;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return failed || ready[static_cast<size_t>(k)]; });
      if (failed) break;
      chunk.swap(chunks[static_cast<size_t>(k)]);
    }
    bool wrote = fwrite(chunk.data(), 1, chunk.size(), out) == chunk.size();
    std::lock_guard<std::mutex> lock(mutex);
    written = k + 1;
    if (!wrote) failed = true;
    changed.notify_all();
  }
  for (std::thread& t : workers) t.join();
  return failed ? 0 : 1;
}
