// The difference patch: the client's streaming decoder.
#include "update/bsdiff_patch.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>

namespace {

uint64_t load_u64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

uint32_t load_u32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// One varint of [at, end): 1 with *value, 0 when it runs past end or is
// longer than 10 bytes or 64 bits.
int read_varint(const unsigned char*& at, const unsigned char* end, uint64_t* value) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64 && at < end; shift += 7) {
    unsigned char b = *at++;
    if (shift == 63 && b > 1) return 0;
    v |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) {
      *value = v;
      return 1;
    }
  }
  return 0;
}

}  // namespace

const char zarn_bsdiff_decoder::magic[9] = "VNDBSDF1";

zarn_bsdiff_decoder::zarn_bsdiff_decoder() = default;

zarn_bsdiff_decoder::~zarn_bsdiff_decoder() { ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(dctx_)); }

void zarn_bsdiff_decoder::begin(const unsigned char* base, uint64_t base_size, uint64_t target_size,
                                emit_t emit) {
  state_ = s_header;
  base_ = base;
  base_size_ = base ? base_size : 0;
  target_size_ = target_size;
  produced_ = 0;
  base_at_ = 0;
  emit_ = std::move(emit);
  held_.clear();
  want_ = header_size;
  error_.clear();
}

int zarn_bsdiff_decoder::refuse(const char* why) {
  if (state_ != s_failed) error_ = why;
  state_ = s_failed;
  held_.clear();
  held_.shrink_to_fit();
  return 0;
}

int zarn_bsdiff_decoder::feed(const unsigned char* data, size_t length) {
  while (length > 0) {
    if (state_ == s_failed) return 0;
    if (state_ == s_done) return refuse("bytes follow the end of the patch");
    size_t take = std::min(length, want_ - held_.size());
    held_.insert(held_.end(), data, data + take);
    data += take;
    length -= take;
    if (held_.size() < want_) break;
    int ok = state_ == s_header ? check_header()
             : state_ == s_chunk_header ? check_chunk_header()
                                        : decode_chunk();
    if (!ok) return 0;
  }
  return state_ != s_failed;
}

int zarn_bsdiff_decoder::finish() {
  if (state_ == s_failed) return 0;
  if (state_ != s_done) return refuse("the patch stops before its end");
  return 1;
}

// The patch's header is whole in held_.
int zarn_bsdiff_decoder::check_header() {
  if (memcmp(held_.data(), magic, 8) != 0) return refuse("the patch is not a difference patch");
  if (load_u64(&held_[8]) != target_size_)
    return refuse("the patch rebuilds a file of another size than the listed one");
  if (load_u64(&held_[16]) != base_size_) return refuse("the patch needs a base of another size");
  held_.clear();
  want_ = chunk_header_size;
  state_ = target_size_ == 0 ? s_done : s_chunk_header;
  return 1;
}

int zarn_bsdiff_decoder::check_chunk_header() {
  uint64_t body = 0;
  for (int i = 0; i < 6; i++) {
    sizes_[i] = load_u32(&held_[4 * i]);
    if (i % 2 == 1 && sizes_[i] > max_stream) return refuse("a chunk of the patch is too large");
    if (i % 2 == 0 && sizes_[i] > ZSTD_compressBound(max_stream))
      return refuse("a chunk of the patch is too large");
    if (i % 2 == 0) body += sizes_[i];
  }
  if (sizes_[3] + uint64_t(sizes_[5]) == 0) return refuse("a chunk of the patch rebuilds nothing");
  held_.clear();
  want_ = static_cast<size_t>(body);
  state_ = s_chunk_body;
  if (body == 0) return refuse("a chunk of the patch has no streams");
  return 1;
}

// The chunk's three frames are whole in held_: decodes them and runs its
// steps.
int zarn_bsdiff_decoder::decode_chunk() {
  if (!dctx_ && !(dctx_ = ZSTD_createDCtx())) return refuse("no memory for the decoder");
  ZSTD_DCtx* dctx = static_cast<ZSTD_DCtx*>(dctx_);
  std::vector<unsigned char>* streams[3] = {&control_, &diff_, &extra_};
  size_t at = 0;
  for (int i = 0; i < 3; i++) {
    std::vector<unsigned char>& raw = *streams[i];
    raw.resize(sizes_[2 * i + 1]);
    size_t n = ZSTD_decompressDCtx(dctx, raw.data(), raw.size(), held_.data() + at, sizes_[2 * i]);
    if (ZSTD_isError(n) || n != raw.size())
      return refuse("a stream of the patch cannot be decoded or has another size");
    at += sizes_[2 * i];
  }
  out_.resize(diff_.size() + extra_.size());
  const unsigned char* c = control_.data();
  const unsigned char* c_end = c + control_.size();
  size_t d = 0, e = 0, o = 0;
  while (c < c_end) {
    uint64_t add, copy, seek;
    if (!read_varint(c, c_end, &add) || !read_varint(c, c_end, &copy) || !read_varint(c, c_end, &seek))
      return refuse("a step of the patch is cut");
    if (add > diff_.size() - d || copy > extra_.size() - e)
      return refuse("a step of the patch overruns its streams");
    if (add > base_size_ - base_at_) return refuse("a step of the patch leaves the base");
    const unsigned char* diff = diff_.data() + d;
    const unsigned char* base = base_ + base_at_;
    unsigned char* out = out_.data() + o;
    for (size_t i = 0; i < add; i++) out[i] = static_cast<unsigned char>(diff[i] + base[i]);
    if (copy) memcpy(out + add, extra_.data() + e, copy);
    d += add;
    e += copy;
    o += add + copy;
    base_at_ += add;
    // SEEK, zigzag: even is forward, odd backward.
    uint64_t distance = (seek >> 1) + (seek & 1);
    if (seek & 1 ? distance > base_at_ : distance > base_size_ - base_at_)
      return refuse("a step of the patch leaves the base");
    base_at_ = seek & 1 ? base_at_ - distance : base_at_ + distance;
  }
  if (d != diff_.size() || e != extra_.size()) return refuse("a chunk of the patch leaves stream bytes over");
  if (o > target_size_ - produced_) return refuse("the patch yields more than the listed size");
  produced_ += o;
  if (!emit_(out_.data(), o)) return refuse("the rebuilt file cannot be written");
  held_.clear();
  want_ = chunk_header_size;
  state_ = produced_ == target_size_ ? s_done : s_chunk_header;
  return 1;
}
