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

#include "update/bsdiff_code.h"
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

// One step in the control stream's form: ADD, COPY and SEEK (zigzag).
void put_step(std::vector<unsigned char>& out, int64_t add, int64_t copy, int64_t seek) {
  put_varint(out, static_cast<uint64_t>(add));
  put_varint(out, static_cast<uint64_t>(copy));
  put_varint(out, seek >= 0 ? static_cast<uint64_t>(seek) << 1 : (static_cast<uint64_t>(-seek) << 1) - 1);
}

// zstd at level: into out, false when it fails.
bool compress(ZSTD_CCtx* cctx, const std::vector<unsigned char>& in, int level, std::vector<unsigned char>* out) {
  out->resize(ZSTD_compressBound(in.size()));
  size_t n = ZSTD_compressCCtx(cctx, out->data(), out->size(), in.data(), in.size(), level);
  if (ZSTD_isError(n)) return false;
  out->resize(n);
  return true;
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
      put_step(control_, 0, 0, seek);
      return true;
    }
    while (add > 0 || copy > 0) {
      int64_t room = static_cast<int64_t>(chunk_target - (diff_.size() + extra_.size()));
      int64_t a = std::min(add, room), c = std::min(copy, room - a);
      bool last = a == add && c == copy;
      put_step(control_, a, c, last ? seek : 0);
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

  bool flush() {
    if (diff_.empty() && extra_.empty()) return true;
    if (!cctx_) return false;
    unsigned char header[zarn_bsdiff_decoder::chunk_header_size];
    std::vector<unsigned char>* streams[3] = {&control_, &diff_, &extra_};
    std::vector<unsigned char> frames[3];
    for (int i = 0; i < 3; i++) {
      if (!compress(cctx_, *streams[i], level_, &frames[i])) return false;
      put_u32(header + 8 * i, frames[i].size());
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

// The steps of the target's bytes [begin, end), handed to chunks.step,
// taking a new match where it is longer by more than gain bytes than what
// the current alignment matches (looked for at every stride-th position):
// the scan starts at base position start_pos (aligned with the target,
// offset start_pos - begin) and its last step moves the base position to
// next_pos, where the next segment starts. Matches end at end, so segments
// are independent of each other.
template <class sink_t>
bool scan_segment(const saidx_t* sa, const unsigned char* base, int64_t base_size,
                  const unsigned char* target, int64_t begin, int64_t end, int64_t start_pos,
                  int64_t next_pos, int64_t gain, sink_t& chunks, int64_t stride = 1) {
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
      // A sparse scan looks for matches only at every stride-th position.
      for (int64_t skip = 1; skip < stride && scan + 1 < end; skip++) {
        scan++;
        if (scan >= counted) counted = scan + 1;
        else if (same(scan, scan + last_offset)) old_score--;
      }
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
  return true;
}

// The same steps encoded as one chunk into out.
bool encode_segment(const saidx_t* sa, const unsigned char* base, int64_t base_size,
                    const unsigned char* target, int64_t begin, int64_t end, int64_t start_pos,
                    int64_t next_pos, int64_t gain, int level, ZSTD_CCtx* cctx,
                    std::vector<unsigned char>* out) {
  chunk_writer chunks(base, target, level, cctx, out);
  return scan_segment(sa, base, base_size, target, begin, end, start_pos, next_pos, gain, chunks) &&
         chunks.flush();
}

// Where the scan of the segment that begins at target byte begin starts in
// the base: the same offset (none), within the base.
int64_t segment_start_pos(int64_t begin, int64_t base_size) { return std::min(begin, base_size); }

// The coded form (update/bsdiff_patch.h, update/bsdiff_code.h).

// The first scan, which only finds where the base's parts went, looks for
// matches at every fourth position: on biome 2.6.8 -> 2.6.9 it takes 4 s
// in place of 11.5, and the patch grows by 0.1% (bench/README.md).
const int64_t map_scan_stride = 4;

// A step of the patch as the decoder runs it: at target byte target_at and
// base byte base_at.
struct wire_step {
  int64_t target_at, base_at, add, copy, seek;
};

// Collects a segment's steps into chunks, split where a chunk fills as
// chunk_writer splits them; a step that only moves the base position
// joins the move of the step before it.
class step_collector {
 public:
  std::vector<std::vector<wire_step>> chunks;

  bool step(int64_t target_at, int64_t base_at, int64_t add, int64_t copy, int64_t seek) {
    if (chunks.empty()) chunks.emplace_back();
    if (add == 0 && copy == 0) {
      if (last_) last_->seek += seek;
      else chunks.back().push_back({target_at, base_at, 0, 0, seek});
      return true;
    }
    while (add > 0 || copy > 0) {
      int64_t room = static_cast<int64_t>(chunk_target) - fill_;
      int64_t a = std::min(add, room), c = std::min(copy, room - a);
      bool last = a == add && c == copy;
      chunks.back().push_back({target_at, base_at, a, c, last ? seek : 0});
      last_ = &chunks.back().back();
      target_at += a + c;
      base_at += a;
      add -= a;
      copy -= c;
      fill_ += a + c;
      if (fill_ >= static_cast<int64_t>(chunk_target)) {
        chunks.emplace_back();
        fill_ = 0;
      }
      if (last) break;
    }
    return true;
  }

  // After the segment's last step: no empty chunk stays.
  void finish() {
    while (!chunks.empty() && chunks.back().empty()) chunks.pop_back();
  }

 private:
  int64_t fill_ = 0;
  wire_step* last_ = nullptr;  // valid while no chunk is added after it
};

// The blocks of steps as the decoder sees them (addresses by the layouts).
void add_blocks(const std::vector<wire_step>& steps, const zarn_bsdiff_predictor& p,
                std::vector<zarn_bsdiff_block>* blocks) {
  for (const wire_step& s : steps) {
    if (static_cast<uint64_t>(s.add) < zarn_bsdiff_address_map::min_block) continue;
    zarn_bsdiff_block b;
    b.from = p.base_layout.address_of(static_cast<uint64_t>(s.base_at));
    b.to = p.target_layout.address_of(static_cast<uint64_t>(s.target_at));
    b.length = static_cast<uint64_t>(s.add);
    blocks->push_back(b);
  }
}

// A chunk's difference stream, against the predictions of p (and of
// learned, which learns from the chunk, and of places, which counts the
// chunk's relocations, where given).
void diff_stream(const std::vector<wire_step>& steps, const unsigned char* base, uint64_t base_size,
                 const unsigned char* target, const zarn_bsdiff_predictor& p, std::vector<unsigned char>* diff,
                 zarn_bsdiff_learned* learned = nullptr, zarn_bsdiff_places* places = nullptr) {
  diff->clear();
  for (const wire_step& s : steps) {
    const unsigned char* b = base + s.base_at;
    const unsigned char* t = target + s.target_at;
    zarn_bsdiff_walk_add(
        p, base, base_size, static_cast<uint64_t>(s.base_at), static_cast<uint64_t>(s.target_at),
        static_cast<size_t>(s.add),
        [&](size_t from, size_t to) {
          for (size_t i = from; i < to; i++) diff->push_back(static_cast<unsigned char>(t[i] - b[i]));
        },
        [&](size_t at, uint64_t value, int width) {
          for (int j = 0; j < width; j++) diff->push_back(static_cast<unsigned char>(t[at + j] - (value >> (8 * j))));
        },
        learned, t, places);
    // As the decoder: the step's relocations count from the next step on.
    if (places) places->feed(static_cast<uint64_t>(s.target_at), t, static_cast<size_t>(s.add + s.copy));
  }
}

// A chunk's extra stream, with the new code's calls in the absolute form
// (by the target's layout).
void extra_stream(const std::vector<wire_step>& steps, const unsigned char* target, const zarn_bsdiff_layout& layout,
                  std::vector<unsigned char>* extra) {
  extra->clear();
  for (const wire_step& s : steps) {
    size_t at = extra->size();
    extra->insert(extra->end(), target + s.target_at + s.add, target + s.target_at + s.add + s.copy);
    uint64_t offset = static_cast<uint64_t>(s.target_at + s.add);
    uint64_t code = layout.code_length(offset, static_cast<uint64_t>(s.copy));
    if (code)
      zarn_bsdiff_convert_calls(extra->data() + at, static_cast<size_t>(code), layout.address_of(offset), true);
  }
}

void put_steps(const std::vector<wire_step>& steps, std::vector<unsigned char>* out) {
  for (const wire_step& s : steps) put_step(*out, s.add, s.copy, s.seek);
}

// Runs work(k, cctx) for k in [0, count) on up to threads threads, each
// with its own zstd context: false when one fails.
template <class work_t>
bool in_parallel(unsigned threads, int64_t count, work_t work) {
  std::mutex mutex;
  int64_t next = 0;
  bool failed = false;
  auto run = [&]() {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    for (;;) {
      int64_t k;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!cctx) failed = true;
        if (failed || next >= count) break;
        k = next++;
      }
      bool ok = false;
      try {
        ok = work(k, cctx);
      } catch (const std::bad_alloc&) {
      }
      if (!ok) {
        std::lock_guard<std::mutex> lock(mutex);
        failed = true;
      }
    }
    ZSTD_freeCCtx(cctx);
  };
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads && static_cast<int64_t>(i) < count; i++) {
    try {
      workers.emplace_back(run);
    } catch (const std::system_error&) {
      break;
    }
  }
  run();
  for (std::thread& t : workers) t.join();
  return !failed;
}

// data with each field (an operand or a table's field, starts as found by
// zarn_bsdiff_find_operands for layout) replaced by label(the address it
// names), as many bytes as the field has.
template <class label_t>
std::vector<unsigned char> labelled(const unsigned char* data, size_t size, const zarn_bsdiff_layout& layout,
                                    const std::vector<uint64_t>& starts, label_t label) {
  std::vector<unsigned char> out(data, data + size);
  for (uint64_t i = zarn_bsdiff_next_operand(starts, 0, size); i < size; i = zarn_bsdiff_next_operand(starts, i + 1, size)) {
    int width;
    uint64_t address;
    if (!layout.field_at(data, size, i, &width, &address)) continue;
    uint64_t v = label(address);
    for (int j = 0; j < width; j++) out[i + j] = static_cast<unsigned char>(v >> (8 * j));
  }
  return out;
}

// The extra streams of the coded form's chunks, as one zstd frame (the
// decoder's extra_window_log), compressed on a thread of its own while the
// rest of the patch is made: each segment's chunks as soon as they are
// chosen, in order. segments (not owned) must stay, and a segment's chunks
// stay unchanged once chosen(k) is called.
class extra_frame {
 public:
  extra_frame(const unsigned char* target, const zarn_bsdiff_layout& layout, int level,
              const std::vector<std::vector<std::vector<wire_step>>>& segments)
      : target_(target), layout_(layout), segments_(segments), ready_(segments.size(), false) {
    cctx_ = ZSTD_createCCtx();
    failed_ = !cctx_ || ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, level)) ||
              ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_windowLog, zarn_bsdiff_decoder::extra_window_log));
    try {
      thread_ = std::thread([this]() { run(); });
    } catch (const std::system_error&) {  // then take() compresses, once all are chosen
    }
  }
  ~extra_frame() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    ZSTD_freeCCtx(cctx_);
  }
  extra_frame(const extra_frame&) = delete;
  extra_frame& operator=(const extra_frame&) = delete;

  void chosen(size_t segment) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_[segment] = true;
    }
    changed_.notify_all();
  }
  // The part of the frame of chunk k (counted over all segments) and its
  // raw size: false when compressing failed.
  bool take(size_t k, std::vector<unsigned char>* part, size_t* raw_size) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!thread_.joinable())
      while (!failed_ && parts_.size() <= k && next_segment_ < segments_.size()) {
        lock.unlock();
        compress_segment();
        lock.lock();
      }
    changed_.wait(lock, [&]() { return failed_ || parts_.size() > k; });
    if (failed_) return false;
    part->swap(parts_[k]);
    *raw_size = raw_sizes_[k];
    return true;
  }

 private:
  void run() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&]() {
          return stop_ || failed_ || next_segment_ == segments_.size() || ready_[next_segment_];
        });
        if (stop_ || failed_ || next_segment_ == segments_.size()) return;
      }
      compress_segment();
    }
  }
  // The next segment's chunks, the last one ending the frame.
  void compress_segment() {
    size_t segment = next_segment_;
    const auto& chunks = segments_[segment];
    for (size_t c = 0; c < chunks.size(); c++) {
      std::vector<unsigned char> extra, part;
      bool ok;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ok = !failed_;
      }
      try {
        if (ok) extra_stream(chunks[c], target_, layout_, &extra);
        ZSTD_inBuffer in = {extra.data(), extra.size(), 0};
        // Every segment has a chunk: the last segment's last ends the frame.
        bool last = segment + 1 == segments_.size() && c + 1 == chunks.size();
        part.resize(ZSTD_compressBound(extra.size()) + 64);
        ZSTD_outBuffer out = {part.data(), part.size(), 0};
        for (size_t left = 1; ok && left;) {
          if (out.pos == out.size) {
            part.resize(part.size() * 2);
            out.dst = part.data();
            out.size = part.size();
          }
          left = ZSTD_compressStream2(cctx_, &out, &in, last ? ZSTD_e_end : ZSTD_e_flush);
          ok = !ZSTD_isError(left);
        }
        part.resize(out.pos);
      } catch (const std::bad_alloc&) {
        ok = false;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      try {
        parts_.push_back(std::move(part));
        raw_sizes_.push_back(extra.size());
      } catch (const std::bad_alloc&) {
        ok = false;
      }
      failed_ = failed_ || !ok;
      changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    next_segment_++;
  }

  const unsigned char* target_;
  const zarn_bsdiff_layout layout_;  // the target's
  const std::vector<std::vector<std::vector<wire_step>>>& segments_;
  ZSTD_CCtx* cctx_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> ready_;
  size_t next_segment_ = 0;  // the next to compress (the compressing side's)
  std::vector<std::vector<unsigned char>> parts_;
  std::vector<size_t> raw_sizes_;
  bool failed_ = false, stop_ = false;
};

// The coded form of the patch from base to target into out, given the
// suffix array of the raw base in sa (which it reuses): 1 written; 0 when
// a write fails or memory runs out; -1 when the files are not x86-64
// programs (nothing written, sa unchanged); -2 when the steps would be too
// many for the form (nothing written, sa no longer the raw base's).
int encode_coded(const unsigned char* base, int64_t base_size, const unsigned char* target, int64_t target_size,
                 int level, FILE* out, unsigned threads, const std::vector<int>& gains, saidx_t* sa,
                 bool predict_places) {
  zarn_bsdiff_predictor first, final_;
  if (base_size == 0 || target_size == 0 || !first.base_layout.read_elf(base, static_cast<size_t>(base_size)) ||
      !first.target_layout.read_elf(target, static_cast<size_t>(target_size)))
    return -1;
  final_.base_layout = first.base_layout;
  final_.target_layout = first.target_layout;
  std::vector<uint64_t> target_operands;
  zarn_bsdiff_find_operands(base, static_cast<size_t>(base_size), first.base_layout, &first.operands);
  zarn_bsdiff_find_operands(target, static_cast<size_t>(target_size), first.target_layout, &target_operands);
  const int64_t segments = (target_size + static_cast<int64_t>(chunk_target) - 1) / static_cast<int64_t>(chunk_target);
  auto bounds = [&](int64_t k, int64_t* begin, int64_t* end, int64_t* next_pos) {
    *begin = k * static_cast<int64_t>(chunk_target);
    *end = std::min(target_size, *begin + static_cast<int64_t>(chunk_target));
    *next_pos = *end < target_size ? segment_start_pos(*end, base_size) : 0;
  };
  // The first scan, of the raw bytes with the coarsest gain: where the
  // parts of the base went, as its map.
  std::vector<step_collector> scanned(static_cast<size_t>(segments));
  int coarse = *std::max_element(gains.begin(), gains.end());
  bool ok = in_parallel(threads, segments, [&](int64_t k, ZSTD_CCtx*) {
    int64_t begin, end, next_pos;
    bounds(k, &begin, &end, &next_pos);
    step_collector& c = scanned[static_cast<size_t>(k)];
    bool done = scan_segment(sa, base, base_size, target, begin, end, segment_start_pos(begin, base_size),
                             next_pos, coarse, c, map_scan_stride);
    c.finish();
    return done;
  });
  if (!ok) return 0;
  std::vector<zarn_bsdiff_block> blocks;
  for (const step_collector& c : scanned)
    for (const auto& chunk : c.chunks) add_blocks(chunk, first, &blocks);
  first.map.build(blocks);
  for (zarn_bsdiff_block& b : blocks) std::swap(b.from, b.to);
  zarn_bsdiff_address_map back;  // target addresses to base addresses
  back.build(blocks);
  blocks = std::vector<zarn_bsdiff_block>();
  scanned = std::vector<step_collector>();
  // The second scan, of the bytes with each operand as the address it
  // names in the base's terms (the target's through the map back; 0xffffffff
  // where the map does not know it), so that code which moved matches
  // whole.
  std::vector<unsigned char> base_labels = labelled(base, static_cast<size_t>(base_size), first.base_layout,
                                                    first.operands, [](uint64_t address) { return address; });
  std::vector<unsigned char> target_labels =
      labelled(target, static_cast<size_t>(target_size), first.target_layout, target_operands, [&](uint64_t address) {
        uint64_t moved;
        return back.find(address, &moved) ? address + moved : ~uint64_t(0);
      });
  if (divsufsort(base_labels.data(), sa, static_cast<saidx_t>(base_size)) != 0) return 0;
  // Each segment scanned with each gain; the one whose chunk comes out
  // smaller against the first map (compressed fast) is kept.
  std::vector<std::vector<std::vector<wire_step>>> chosen(static_cast<size_t>(segments));
  extra_frame extras(target, first.target_layout, level, chosen);
  const int estimate_level = std::min(level, 6);
  ok = in_parallel(threads, segments, [&](int64_t k, ZSTD_CCtx* cctx) {
    int64_t begin, end, next_pos;
    bounds(k, &begin, &end, &next_pos);
    size_t best = SIZE_MAX;
    for (int gain : gains) {
      step_collector c;
      if (!scan_segment(sa, base_labels.data(), base_size, target_labels.data(), begin, end,
                        segment_start_pos(begin, base_size), next_pos, gain, c))
        return false;
      c.finish();
      size_t size = 0;
      std::vector<unsigned char> diff, extra, control, frame;
      for (const auto& chunk : c.chunks) {
        diff_stream(chunk, base, static_cast<uint64_t>(base_size), target, first, &diff);
        extra_stream(chunk, target, first.target_layout, &extra);
        control.clear();
        put_steps(chunk, &control);
        for (auto* stream : {&control, &diff, &extra}) {
          if (!compress(cctx, *stream, estimate_level, &frame)) return false;
          size += frame.size();
        }
      }
      if (size < best) {
        best = size;
        chosen[static_cast<size_t>(k)].swap(c.chunks);
      }
    }
    extras.chosen(static_cast<size_t>(k));
    return true;
  });
  if (!ok) return 0;
  base_labels = std::vector<unsigned char>();
  target_labels = std::vector<unsigned char>();
  // The patch: its steps, then its chunks against the final map (the one
  // the decoder builds from those steps).
  std::vector<const std::vector<wire_step>*> chunks;
  std::vector<unsigned char> steps;
  for (const auto& segment : chosen)
    for (const auto& chunk : segment) {
      chunks.push_back(&chunk);
      add_blocks(chunk, final_, &blocks);
      put_steps(chunk, &steps);
      if (steps.size() > zarn_bsdiff_decoder::max_steps_stream) return -2;
    }
  final_.operands.swap(first.operands);
  final_.map.build(blocks);
  blocks = std::vector<zarn_bsdiff_block>();
  // The places of the target's relative relocations predicted where most
  // hold their address (a linker may leave them 0 for the loader to fill).
  size_t in_place = 0, relocations = 0;
  zarn_bsdiff_places::count_in_place(target, static_cast<size_t>(target_size), final_.target_layout, &in_place,
                                     &relocations);
  zarn_bsdiff_places places;
  bool use_places = predict_places && relocations > 0 && in_place > relocations / 2;
  if (use_places) places.begin(&final_.target_layout, static_cast<uint64_t>(target_size));
  std::vector<unsigned char> head(zarn_bsdiff_decoder::header_size), layouts, frame;
  memcpy(head.data(), use_places ? zarn_bsdiff_decoder::places_magic : zarn_bsdiff_decoder::learned_magic, 8);
  put_u64(head.data() + 8, static_cast<uint64_t>(target_size));
  put_u64(head.data() + 16, static_cast<uint64_t>(base_size));
  final_.base_layout.write(&layouts);
  final_.target_layout.write(&layouts);
  unsigned char sizes[8];
  put_u32(sizes, layouts.size());
  head.insert(head.end(), sizes, sizes + 4);
  head.insert(head.end(), layouts.begin(), layouts.end());
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ok = cctx && compress(cctx, steps, level, &frame);
  ZSTD_freeCCtx(cctx);
  if (!ok) return 0;
  put_u32(sizes, frame.size());
  put_u32(sizes + 4, steps.size());
  head.insert(head.end(), sizes, sizes + 8);
  head.insert(head.end(), frame.begin(), frame.end());
  if (fwrite(head.data(), 1, head.size(), out) != head.size()) return 0;
  // The chunks, their difference streams made in order (what the decoder
  // learns from each chunk predicts the next), compressed in batches of a
  // few per thread and written in order, each with its part of the extra
  // frame.
  zarn_bsdiff_learned learned;
  const int64_t batch = 2 * static_cast<int64_t>(threads);
  for (int64_t first_chunk = 0; ok && first_chunk < static_cast<int64_t>(chunks.size()); first_chunk += batch) {
    int64_t count = std::min<int64_t>(batch, static_cast<int64_t>(chunks.size()) - first_chunk);
    std::vector<std::vector<unsigned char>> written(static_cast<size_t>(count)), diffs(static_cast<size_t>(count));
    for (int64_t k = 0; k < count; k++)
      diff_stream(*chunks[static_cast<size_t>(first_chunk + k)], base, static_cast<uint64_t>(base_size), target,
                  final_, &diffs[static_cast<size_t>(k)], &learned, use_places ? &places : nullptr);
    if (learned.failed() || places.failed()) return 0;
    ok = in_parallel(threads, count, [&](int64_t k, ZSTD_CCtx* c) {
      return compress(c, diffs[static_cast<size_t>(k)], level, &written[static_cast<size_t>(k)]);
    });
    for (int64_t k = 0; ok && k < count; k++) {
      size_t at = static_cast<size_t>(first_chunk + k);
      std::vector<unsigned char> e;
      size_t extra_size = 0;
      ok = extras.take(at, &e, &extra_size);
      const std::vector<unsigned char>& d = written[static_cast<size_t>(k)];
      unsigned char h[zarn_bsdiff_decoder::coded_chunk_header_size];
      put_u32(h, chunks[at]->size());
      put_u32(h + 4, d.size());
      put_u32(h + 8, diffs[static_cast<size_t>(k)].size());
      put_u32(h + 12, e.size());
      put_u32(h + 16, extra_size);
      ok = ok && fwrite(h, 1, sizeof h, out) == sizeof h && fwrite(d.data(), 1, d.size(), out) == d.size() &&
           fwrite(e.data(), 1, e.size(), out) == e.size();
    }
  }
  if (!ok) return 0;
  return 1;
}

}  // namespace

const std::vector<int> bsdiff_encode_default_gains = {8, 20};

unsigned bsdiff_encode_default_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : std::min(n, bsdiff_encode_max_threads);
}

int bsdiff_encode(const unsigned char* base, size_t base_size, const unsigned char* target,
                  size_t target_size, int level, FILE* out, unsigned threads) {
  return bsdiff_encode_scans(base, base_size, target, target_size, level, out, threads,
                             bsdiff_encode_default_gains, true);
}

int bsdiff_encode_scans(const unsigned char* base, size_t base_size_u, const unsigned char* target,
                        size_t target_size_u, int level, FILE* out, unsigned threads,
                        const std::vector<int>& gains, bool coded, bool places) {
  if (base_size_u > bsdiff_encode_max_base || gains.empty()) return 0;
  const int64_t base_size = static_cast<int64_t>(base_size_u);
  const int64_t target_size = static_cast<int64_t>(target_size_u);
  std::unique_ptr<saidx_t[]> sa;
  if (base_size > 0) {
    sa.reset(new (std::nothrow) saidx_t[static_cast<size_t>(base_size)]);
    if (!sa || divsufsort(base, sa.get(), static_cast<saidx_t>(base_size)) != 0) return 0;
  }
  if (threads == 0) threads = bsdiff_encode_default_threads();
  if (coded) {
    int made = encode_coded(base, base_size, target, target_size, level, out, threads, gains, sa.get(), places);
    if (made >= 0) return made;
    // Too many steps: the plain form, from the raw base's suffix array again.
    if (made == -2 && divsufsort(base, sa.get(), static_cast<saidx_t>(base_size)) != 0) return 0;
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
