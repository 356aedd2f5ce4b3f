// The difference patch: the client's streaming decoder.
#include "update/bsdiff_patch.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

uint64_t load_u64(const unsigned char* p) {
  // The loop starts at p[7] and shifts up, so p[0] ends lowest: bytes 02 01 followed by six zeros
  // give 0x102.
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

uint32_t load_u32(const unsigned char* p) {
  // Each byte is widened before its shift: as a plain int, a p[3] of 0x80 or more would be shifted
  // into the sign bit.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// One varint of [at, end): 1 with *value, 0 when it runs past end or is
// longer than 10 bytes or 64 bits.
int read_varint(const unsigned char*& at, const unsigned char* end, uint64_t* value) {
  uint64_t v = 0;
  // Seven bits a byte, low group first: AC 02 gives 0x2C + (2 << 7) = 300. The cursor moves even
  // on failure, so a caller can only give up then, not try again from it.
  for (int shift = 0; shift < 64 && at < end; shift += 7) {
    unsigned char b = *at++;
    // At shift 63 one bit of the value is left, so the tenth byte must be 0 or 1. That also rules
    // out its continuation bit, which bounds the length to ten bytes.
    if (shift == 63 && b > 1) return 0;
    v |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) {
      *value = v;
      return 1;
    }
  }
  // Reached when the bytes ran out before one without the continuation bit, an empty range
  // included.
  return 0;
}

}  // namespace

// Each form adds to the one before it, so check_header derives the older forms' flags from the
// newer ones'. The ninth byte is the terminator and takes no part in the comparisons.
const char zarn_bsdiff_decoder::magic[9] = "VNDBSDF1";
const char zarn_bsdiff_decoder::coded_magic[9] = "VNDBSDF2";
const char zarn_bsdiff_decoder::calls_magic[9] = "VNDBSDF3";
const char zarn_bsdiff_decoder::learned_magic[9] = "VNDBSDF4";
const char zarn_bsdiff_decoder::places_magic[9] = "VNDBSDF5";

zarn_bsdiff_decoder::zarn_bsdiff_decoder() = default;

// Either context may never have been created; ZSTD_freeDCtx accepts null.
zarn_bsdiff_decoder::~zarn_bsdiff_decoder() {
  ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(dctx_));
  ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(extra_dctx_));
}

// Readies the decoder for a patch, also after an earlier one that ended or failed. The base is not
// copied: its bytes are read until the last step has run, so they must stay in place until then.
void zarn_bsdiff_decoder::begin(const unsigned char* base, uint64_t base_size, uint64_t target_size,
                                emit_t emit) {
  state_ = s_header;
  base_ = base;
  // Without a base the size counts as 0, so a header that asks for a larger base is refused and
  // base_ is never read through.
  base_size_ = base ? base_size : 0;
  target_size_ = target_size;
  produced_ = 0;
  base_at_ = 0;
  emit_ = std::move(emit);
  held_.clear();
  want_ = header_size;
  error_.clear();
  coded_ = calls_ = false;
  // This context may stand in the middle of the last patch's frame, so it cannot be carried over.
  // dctx_ can: each call on it decodes from a frame's start.
  ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(extra_dctx_));
  extra_dctx_ = nullptr;
  predictor_.reset();
  learned_.reset();
  places_.reset();
  steps_.clear();
  steps_.shrink_to_fit();
  next_step_ = chunk_steps_ = 0;
}

// Returns 0 so that callers can refuse and return in one statement. The first reason is the one
// kept, and the state stays failed until the next begin.
int zarn_bsdiff_decoder::refuse(const char* why) {
  if (state_ != s_failed) error_ = why;
  state_ = s_failed;
  held_.clear();
  held_.shrink_to_fit();
  return 0;
}

// Collects input in held_ until the want_ bytes of the current part are there, then runs that
// part's handler, which sets the next state_ and want_ and empties held_. The input may thus be
// cut anywhere between calls.
int zarn_bsdiff_decoder::feed(const unsigned char* data, size_t length) {
  while (length > 0) {
    if (state_ == s_failed) return 0;
    if (state_ == s_done) return refuse("bytes follow the end of the patch");
    // Takes no more than the part still lacks: with want_ 8, 5 bytes held and 10 offered, it takes
    // 3 and leaves 7 for the next part.
    size_t take = std::min(length, want_ - held_.size());
    held_.insert(held_.end(), data, data + take);
    data += take;
    length -= take;
    if (held_.size() < want_) break;
    int ok = 0;
    switch (state_) {
      case s_header: ok = check_header(); break;
      case s_layouts_size:
        // The size has to be read out before held_ is emptied, as the same buffer then collects
        // the layouts themselves.
        want_ = load_u32(held_.data());
        held_.clear();
        state_ = s_layouts;
        ok = want_ >= 2 && want_ <= max_layouts ? 1 : refuse("the layouts of the patch are malformed");
        break;
      case s_layouts: ok = check_layouts(); break;
      case s_steps_header:
        sizes_[0] = load_u32(&held_[0]);
        sizes_[1] = load_u32(&held_[4]);
        // Both sizes are bounded before either one decides how much is held or allocated.
        // ZSTD_compressBound is the most that a one-pass compression of the largest allowed stream
        // can take.
        if (sizes_[1] > max_steps_stream || sizes_[0] > ZSTD_compressBound(max_steps_stream)) {
          ok = refuse("the steps of the patch are too large");
          break;
        }
        held_.clear();
        want_ = sizes_[0];
        state_ = s_steps_body;
        ok = want_ > 0 ? 1 : refuse("the steps of the patch cannot be decoded or have another size");
        break;
      case s_steps_body: ok = read_steps(); break;
      case s_chunk_header: ok = check_chunk_header(); break;
      // The failed and done states were dealt with at the top of the loop, so what remains here is
      // a chunk's body.
      default: ok = decode_chunk(); break;
    }
    if (!ok) return 0;
  }
  // Matters for a call with no bytes, which skips the loop and must still report an earlier
  // failure.
  return state_ != s_failed;
}

// A patch that is merely cut short fails no check in feed, which just waits for more bytes; here
// the shortage becomes an error.
int zarn_bsdiff_decoder::finish() {
  if (state_ == s_failed) return 0;
  if (state_ != s_done) return refuse("the patch stops before its end");
  return 1;
}

// The patch's header is whole in held_.
int zarn_bsdiff_decoder::check_header() {
  // Tested from the newest form down, each flag switching on those below it: "VNDBSDF5" sets
  // places, learns, calls_ and coded_, while "VNDBSDF3" sets just calls_ and coded_.
  bool places = memcmp(held_.data(), places_magic, 8) == 0;
  bool learns = places || memcmp(held_.data(), learned_magic, 8) == 0;
  calls_ = learns || memcmp(held_.data(), calls_magic, 8) == 0;
  coded_ = calls_ || memcmp(held_.data(), coded_magic, 8) == 0;
  if (!coded_ && memcmp(held_.data(), magic, 8) != 0) return refuse("the patch is not a difference patch");
  if (learns) {
    learned_.reset(new (std::nothrow) zarn_bsdiff_learned);
    if (!learned_) return refuse("no memory for the decoder");
  }
  if (places) {
    places_.reset(new (std::nothrow) zarn_bsdiff_places);
    if (!places_) return refuse("no memory for the decoder");
  }
  // The two sizes must equal those given to begin, since the bounds of the steps are all checked
  // against those.
  if (load_u64(&held_[8]) != target_size_)
    return refuse("the patch rebuilds a file of another size than the listed one");
  if (load_u64(&held_[16]) != base_size_) return refuse("the patch needs a base of another size");
  held_.clear();
  if (coded_) {
    want_ = 4;
    state_ = s_layouts_size;
    return 1;
  }
  want_ = chunk_header_size;
  // An empty target is complete here: a chunk that rebuilds nothing is refused, so none could
  // follow.
  state_ = target_size_ == 0 ? s_done : s_chunk_header;
  return 1;
}

// The coded form's two layouts are whole in held_.
int zarn_bsdiff_decoder::check_layouts() {
  predictor_.reset(new (std::nothrow) zarn_bsdiff_predictor);
  if (!predictor_) return refuse("no memory for the decoder");
  const unsigned char* at = held_.data();
  const unsigned char* end = at + held_.size();
  // The base's layout comes first, then the target's, and together they must use up the bytes
  // exactly.
  if (!predictor_->base_layout.read(&at, end) || !predictor_->target_layout.read(&at, end) || at != end)
    return refuse("the layouts of the patch are malformed");
  // places_ keeps a pointer to this layout, so the layout must be read first and predictor_ must
  // not be replaced while chunks are still being decoded.
  if (places_) places_->begin(&predictor_->target_layout, target_size_);
  held_.clear();
  want_ = 8;
  state_ = s_steps_header;
  return 1;
}

// The coded form's steps are whole in held_: decodes and checks them all,
// then builds the prediction from them.
int zarn_bsdiff_decoder::read_steps() {
  // The steps come ahead of all chunks because the map needs the whole list of blocks before the
  // first field can be predicted. The positions are walked here as run_step will walk them later,
  // but without touching file bytes.
  if (!dctx_ && !(dctx_ = ZSTD_createDCtx())) return refuse("no memory for the decoder");
  try {
    control_.resize(sizes_[1]);
    size_t n = ZSTD_decompressDCtx(static_cast<ZSTD_DCtx*>(dctx_), control_.data(), control_.size(),
                                   held_.data(), held_.size());
    if (ZSTD_isError(n) || n != control_.size())
      return refuse("the steps of the patch cannot be decoded or have another size");
    std::vector<zarn_bsdiff_block> blocks;
    const unsigned char* c = control_.data();
    const unsigned char* c_end = c + control_.size();
    uint64_t target_at = 0, base_at = 0;
    while (c < c_end) {
      step s;
      if (!read_varint(c, c_end, &s.add) || !read_varint(c, c_end, &s.copy) || !read_varint(c, c_end, &s.seek))
        return refuse("a step of the patch is cut");
      // base_at never exceeds base_size_, so the subtraction cannot wrap, where a sum of base_at
      // and a huge s.add could. The checks below are built the same way.
      if (s.add > base_size_ - base_at) return refuse("a step of the patch leaves the base");
      if (s.add > target_size_ - target_at || s.copy > target_size_ - target_at - s.add)
        return refuse("the patch yields more than the listed size");
      // The map leaves out shorter blocks, so they are not collected.
      if (s.add >= zarn_bsdiff_address_map::min_block) {
        zarn_bsdiff_block b;
        // Blocks are given in memory addresses, not file offsets, because the operands they help
        // to predict name addresses.
        b.from = predictor_->base_layout.address_of(base_at);
        b.to = predictor_->target_layout.address_of(target_at);
        b.length = s.add;
        blocks.push_back(b);
      }
      target_at += s.add + s.copy;
      base_at += s.add;
      // Halves rounding up: 6 is 3 forward, 5 is 2 + 1 = 3 back. Writing it as (seek + 1) >> 1
      // would wrap to 0 for the largest value.
      uint64_t distance = (s.seek >> 1) + (s.seek & 1);
      if (s.seek & 1 ? distance > base_at : distance > base_size_ - base_at)
        return refuse("a step of the patch leaves the base");
      base_at = s.seek & 1 ? base_at - distance : base_at + distance;
      steps_.push_back(s);
    }
    if (target_at != target_size_) return refuse("the steps of the patch do not make the listed size");
    // Steps that add and copy nothing would pass the size check above, yet no chunk would ever run
    // them.
    if (target_size_ == 0 && !steps_.empty()) return refuse("steps of the patch are left over");
    control_.clear();
    control_.shrink_to_fit();
    // Done once for the whole base; the walk of each ADD run then just looks up the bits.
    zarn_bsdiff_find_operands(base_, static_cast<size_t>(base_size_), predictor_->base_layout,
                              &predictor_->operands);
    predictor_->map.build(blocks);
  } catch (const std::bad_alloc&) {
    return refuse("no memory for the decoder");
  }
  held_.clear();
  held_.shrink_to_fit();
  want_ = coded_chunk_header_size;
  state_ = target_size_ == 0 ? s_done : s_chunk_header;
  return 1;
}

int zarn_bsdiff_decoder::check_chunk_header() {
  uint64_t body = 0;
  if (coded_) {
    // NS DC DR EC ER: the coded form's chunk has no control stream (CC and
    // CR of 0).
    chunk_steps_ = load_u32(&held_[0]);
    // The subtraction holds because next_step_ never passes the end of steps_. After this check
    // decode_chunk can index steps_ without another.
    if (chunk_steps_ == 0 || chunk_steps_ > steps_.size() - next_step_)
      return refuse("a chunk of the patch runs steps it does not have");
  }
  for (int i = 0; i < 6; i++) {
    // sizes_ holds pairs of compressed and raw size for control, diff and extra. The coded header
    // starts with the step count and lacks the control pair, so index 2 reads its word 1 (byte 4)
    // and index 5 its word 4 (byte 16).
    sizes_[i] = !coded_ ? load_u32(&held_[4 * i]) : i < 2 ? 0 : load_u32(&held_[4 * (i - 1)]);
    if (i % 2 == 1 && sizes_[i] > max_stream) return refuse("a chunk of the patch is too large");
    if (i % 2 == 0 && sizes_[i] > ZSTD_compressBound(max_stream))
      return refuse("a chunk of the patch is too large");
    if (i % 2 == 0) body += sizes_[i];
  }
  // Each chunk must yield at least one byte, so produced_ grows with each. The sum is taken in 64
  // bits so that it cannot wrap to 0.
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
  // Skipping the control stream leaves the offset right, since its compressed size was set to 0 in
  // the coded form.
  for (int i = coded_ ? 1 : 0; i < 3; i++) {
    std::vector<unsigned char>& raw = *streams[i];
    raw.resize(sizes_[2 * i + 1]);
    // From "VNDBSDF3" on, the extra stream is one frame running through all chunks, so it needs a
    // context of its own that outlives the chunk.
    if (i == 2 && calls_) {
      if (!decode_extra(held_.data() + at, sizes_[2 * i])) return 0;
      at += sizes_[2 * i];
      continue;
    }
    size_t n = ZSTD_decompressDCtx(dctx, raw.data(), raw.size(), held_.data() + at, sizes_[2 * i]);
    if (ZSTD_isError(n) || n != raw.size())
      return refuse("a stream of the patch cannot be decoded or has another size");
    at += sizes_[2 * i];
  }
  // Each output byte comes from exactly one byte of diff_ or extra_, so this is the chunk's full
  // size once both are used up.
  out_.resize(diff_.size() + extra_.size());
  size_t d = 0, e = 0, o = 0;
  if (coded_) {
    for (size_t k = 0; k < chunk_steps_; k++)
      if (!run_step(steps_[next_step_++], &d, &e, &o)) return 0;
  } else {
    const unsigned char* c = control_.data();
    const unsigned char* c_end = c + control_.size();
    while (c < c_end) {
      step s;
      if (!read_varint(c, c_end, &s.add) || !read_varint(c, c_end, &s.copy) || !read_varint(c, c_end, &s.seek))
        return refuse("a step of the patch is cut");
      if (!run_step(s, &d, &e, &o)) return 0;
    }
  }
  // With both streams used up to the end, o equals the size of out_, and no part of it is left
  // unwritten.
  if (d != diff_.size() || e != extra_.size()) return refuse("a chunk of the patch leaves stream bytes over");
  if (o > target_size_ - produced_) return refuse("the patch yields more than the listed size");
  // Moved on only after all steps ran: run_step takes produced_ + *o as its place in the target.
  produced_ += o;
  // The chunk is handed out before the rest of the patch is seen, so a later refusal can follow
  // bytes already emitted.
  if (!emit_(out_.data(), o)) return refuse("the rebuilt file cannot be written");
  held_.clear();
  want_ = coded_ ? coded_chunk_header_size : chunk_header_size;
  state_ = produced_ == target_size_ ? s_done : s_chunk_header;
  // Steps that make no bytes could still be waiting when the size is reached; a coded patch must
  // have run them all.
  if (state_ == s_done && next_step_ != steps_.size()) return refuse("steps of the patch are left over");
  return 1;
}

// The chunk's part of the "VNDBSDF3" extra frame, size bytes at in, into
// extra_ (sized to its ER): exactly that many bytes, and the frame's end
// with the last chunk's.
int zarn_bsdiff_decoder::decode_extra(const unsigned char* in, size_t size) {
  // The context is made at the first chunk and then keeps the frame's window, so later chunks can
  // refer back to earlier ones' bytes.
  if (!extra_dctx_) {
    ZSTD_DCtx* d = ZSTD_createDCtx();
    if (!d) return refuse("no memory for the decoder");
    extra_dctx_ = d;
    // Caps the memory a frame may ask for: zstd refuses one whose window is larger than this.
    if (ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, extra_window_log)))
      return refuse("no memory for the decoder");
  }
  ZSTD_DCtx* d = static_cast<ZSTD_DCtx*>(extra_dctx_);
  ZSTD_inBuffer input = {in, size, 0};
  ZSTD_outBuffer output = {extra_.data(), extra_.size(), 0};
  size_t left = 1;
  for (;;) {
    size_t input_was = input.pos, output_was = output.pos;
    left = ZSTD_decompressStream(d, &output, &input);
    if (ZSTD_isError(left)) return refuse("a stream of the patch cannot be decoded or has another size");
    if (left == 0 || input.pos == input.size) break;
    if (input.pos == input_was && output.pos == output_was) break;  // the chunk's bytes are full
  }
  // Nothing more for this chunk: neither input left nor bytes held back.
  unsigned char more = 0;
  // zstd can take all the input and still hold decoded bytes that did not fit. Offering one byte
  // of room and no input brings such a surplus to light, and probe.pos then becomes 1.
  ZSTD_outBuffer probe = {&more, 1, 0};
  ZSTD_inBuffer none = {nullptr, 0, 0};
  if (left != 0 && input.pos == input.size) {
    left = ZSTD_decompressStream(d, &probe, &none);
    if (ZSTD_isError(left)) return refuse("a stream of the patch cannot be decoded or has another size");
  }
  // next_step_ still points at this chunk's first step, because the streams are decoded before the
  // steps run.
  bool last = next_step_ + chunk_steps_ == steps_.size();
  // The frame must end with the last chunk and not sooner: a frame ending early and one still open
  // after the last step are both refused.
  if (input.pos != input.size || output.pos != output.size || probe.pos != 0 || (left == 0) != last)
    return refuse("a stream of the patch cannot be decoded or has another size");
  return 1;
}

// Runs one step of a chunk: its bytes go to out_ at *o from the chunk's
// streams at *d and *e, which move on.
int zarn_bsdiff_decoder::run_step(const step& s, size_t* d, size_t* e, size_t* o) {
  if (s.add > diff_.size() - *d || s.copy > extra_.size() - *e)
    return refuse("a step of the patch overruns its streams");
  if (s.add > base_size_ - base_at_) return refuse("a step of the patch leaves the base");
  // The sum cannot overflow: the check above bounded both lengths by streams of limited size.
  if (*o + s.add + s.copy > target_size_ - produced_) return refuse("the patch yields more than the listed size");
  const unsigned char* diff = diff_.data() + *d;
  const unsigned char* base = base_ + base_at_;
  unsigned char* out = out_.data() + *o;
  size_t add = static_cast<size_t>(s.add);
  if (predictor_) {
    // The fields of the base whole in the step against their predictions,
    // the other bytes against the base's.
    zarn_bsdiff_walk_add(
        *predictor_, base_, base_size_, base_at_, produced_ + *o, add,
        [&](size_t from, size_t to) {
          for (size_t i = from; i < to; i++) out[i] = static_cast<unsigned char>(diff[i] + base[i]);
        },
        [&](size_t at, uint64_t value, int width) {
          // Each byte is added on its own, without a carry: prediction 0x000012FF with difference
          // bytes 01 00 00 00 gives 00 12 00 00. The bytes must be in out before the walk goes on,
          // as it reads them back to learn from them.
          for (int j = 0; j < width; j++) out[at + j] = static_cast<unsigned char>(diff[at + j] + (value >> (8 * j)));
        },
        learned_.get(), out, places_.get());
    // Learning happens inside the walk, which returns nothing, so running out of memory is noticed
    // here.
    if (learned_ && learned_->failed()) return refuse("no memory for the decoder");
  } else {
    // The sum is modulo 256: difference FE on base byte 05 gives 03.
    for (size_t i = 0; i < add; i++) out[i] = static_cast<unsigned char>(diff[i] + base[i]);
  }
  if (s.copy) {
    memcpy(out + add, extra_.data() + *e, static_cast<size_t>(s.copy));
    if (calls_) {
      // New code: its calls and RIP-relative operands back to relative.
      uint64_t at = produced_ + *o + add;
      // The part of the copy past the end of the code segment is data and stays as it is; a copy
      // that starts outside code gives 0.
      uint64_t code = predictor_->target_layout.code_length(at, s.copy);
      if (code)
        zarn_bsdiff_convert_calls(out + add, static_cast<size_t>(code), predictor_->target_layout.address_of(at),
                                  false);
    }
  }
  if (places_) {
    // The step's bytes, whole: its relocations count from the next step on.
    places_->feed(produced_ + *o, out, add + static_cast<size_t>(s.copy));
    if (places_->failed()) return refuse("no memory for the decoder");
  }
  *d += add;
  *e += static_cast<size_t>(s.copy);
  *o += add + static_cast<size_t>(s.copy);
  base_at_ += s.add;
  // SEEK, zigzag: even is forward, odd backward.
  uint64_t distance = (s.seek >> 1) + (s.seek & 1);
  // A coded patch had its seeks checked in read_steps; for the plain form this is where they are
  // first checked.
  if (s.seek & 1 ? distance > base_at_ : distance > base_size_ - base_at_)
    return refuse("a step of the patch leaves the base");
  base_at_ = s.seek & 1 ? base_at_ - distance : base_at_ + distance;
  return 1;
}
