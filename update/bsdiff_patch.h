// zarn_bsdiff_decoder: the client's streaming decoder of the second patch
// kind, the difference patch ("#bsdiff" lines of the index, see
// update/patch_index.h). Its encoder is update/tools/bsdiff_encode.h.
//
// A difference patch rebuilds a file (the target) from an earlier version
// (the base) by a run of steps; each step adds ADD bytes of a byte-wise
// difference to as many bytes of the base (at the base position, which
// then moves on by ADD), copies COPY new bytes, and moves the base
// position by SEEK (which may be negative). Matches found by a suffix
// array of the base and extended with a byte-wise difference make the
// difference mostly zero bytes even where a build moved every address a
// little, and zstd then makes them nearly free.
//
// The patch format (all integers little-endian):
//
//   header, 24 bytes:  "VNDBSDF1" (8 bytes), the target's size (u64), the
//                      base's size (u64)
//   chunks, each:      a chunk header of six u32: CC CR DC DR EC ER, then
//                      CC + DC + EC bytes: three zstd frames, of the
//                      control stream (CC bytes, CR raw), the difference
//                      stream (DC, DR) and the extra stream (EC, ER)
//
// The control stream of a chunk is its steps, each three varints (7 bits a
// byte, low first, the top bit set on every byte but the last; at most 10
// bytes): ADD, COPY and SEEK zigzag-coded (0, -1, 1, -2 ... as 0, 1, 2, 3
// ...). The difference stream holds the chunk's ADD bytes in order
// (added modulo 256), the extra stream its COPY bytes. A chunk's streams
// are used up exactly by its steps; the base position starts at 0 and
// goes on from chunk to chunk. The patch ends with the chunk that
// completes the target (a target of 0 bytes has no chunk); no byte may
// follow. Each raw stream of a chunk holds at most max_stream bytes (8 MiB),
// each frame at most ZSTD_compressBound of that, so a chunk is decoded in
// bounded memory: at most about 64 MiB, and about three times the chunk's
// target bytes (the encoder's chunks make 4 MiB: some 12 MiB).
//
// The coded form, for x86-64 programs (its prediction: update/bsdiff_code.h):
//
//   header, 24 bytes:  "VNDBSDF2", the target's size (u64), the base's size
//                      (u64)
//   layouts:           a u32 L (at most max_layouts), then L bytes: the
//                      base's layout, then the target's (each as
//                      zarn_bsdiff_layout::write)
//   steps:             two u32, SC and SR, then a zstd frame of SC bytes:
//                      every step of the patch (SR raw bytes, at most
//                      max_steps_stream), in the form of a control stream
//   chunks, each:      a chunk header of five u32: NS DC DR EC ER, then
//                      DC + EC bytes: the difference and extra streams'
//                      frames; the chunk runs the next NS steps
//
// The steps come first because the prediction of every operand needs all
// of them: each step's ADD bytes (of at least
// zarn_bsdiff_address_map::min_block) are a block of the base's addresses
// moved to the target's. An ADD byte that begins an operand or a table's
// field of the base (zarn_bsdiff_find_operands), with the field's 4 or 8
// bytes within the same step, begins the field's bytes rebuilt as the
// prediction's bytes plus the difference bytes (where the map has no
// prediction, as the base's byte plus it, as everywhere else). Besides the
// chunk, the coded form holds its steps (24 bytes each: at most about 70
// MiB), the base's operands (a bit per base byte) and the map (some 100
// bytes per step while it is built, 24 per interval after).
//
// The coded form's second version, "VNDBSDF3", is the same but for the
// extra streams, which hold the target's new bytes:
//   - in a COPY run that begins in a code segment of the target, the
//     displacements of its calls and RIP-relative operands (up to the end
//     of that segment) stand as the absolute addresses they name,
//     big-endian (zarn_bsdiff_convert_calls), and the decoder converts
//     them back;
//   - the extra streams of all chunks are one zstd frame, in the chunks'
//     order, with a window of at most extra_window_log (8 MiB): a chunk's
//     EC bytes are the frame's blocks of its ER bytes, flushed at its end,
//     and the last chunk's bytes end the frame. New code that repeats
//     across chunks so costs little. The decoder keeps the window.
//
// Its third version, "VNDBSDF4", is the same as
// the second but for the prediction of the fields: in the target's order,
// the decoder learns, per base address that fields name, the target
// address a field rebuilt naming it named, where the map predicted
// otherwise, and predicts later fields that name the same base address by
// what it learned, the map only for the others (zarn_bsdiff_learned: at
// most max_entries addresses, some 26 MiB more).
//
// Its fourth version, "VNDBSDF5", is the same as the third but that the
// places of the target's relative relocations are fields too, each
// predicted as the address its relocation names, from the step after the
// one that completes the relocation's entry on (zarn_bsdiff_places: at
// most 32 MiB more). The encoder writes it
// where most of the target's relative relocations hold their address at
// their place, and the third version otherwise.
//
// Refused, with the reason in error(): a wrong magic, sizes other than the
// caller's target and base, a chunk over the bounds, a frame that is
// corrupt or yields another size (and an extra frame that ends before the
// last chunk or not with it), steps that leave the base or overrun the
// target or the chunk's streams, streams left over, bytes after the end,
// and an end before the target is whole.
//
// The decoder is a resumable state machine: feed takes any split of the
// patch's bytes and hands the target's bytes to emit in order, the same for
// any split. It keeps no pointer into the fed bytes; the base (not owned)
// must stay mapped until finish. One thread at a time.
#ifndef VANDREL_UPDATE_BSDIFF_PATCH_H
#define VANDREL_UPDATE_BSDIFF_PATCH_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "update/bsdiff_code.h"

class zarn_bsdiff_decoder {
 public:
  static const char magic[9];                         // "VNDBSDF1"
  static const char coded_magic[9];                   // "VNDBSDF2"
  static const char calls_magic[9];                   // "VNDBSDF3"
  static const char learned_magic[9];                 // "VNDBSDF4"
  static const char places_magic[9];                  // "VNDBSDF5"
  static const int extra_window_log = 23;              // of the extra frame of "VNDBSDF3" and later
  static const size_t coded_chunk_header_size = 20;   // of each chunk of the coded form
  static const uint32_t max_layouts = 2 * (2 + 32 * 25);  // bytes of the two layouts
  static const uint32_t max_steps_stream = uint32_t(1) << 23;  // raw bytes of the coded form's steps
  static const size_t header_size = 24;               // of the patch
  static const size_t chunk_header_size = 24;         // of each chunk
  static const uint32_t max_stream = uint32_t(1) << 23;  // raw bytes of one stream of a chunk

  // The target's bytes, in order: 1 to go on, 0 to stop (refused as
  // "the rebuilt file cannot be written").
  typedef std::function<int(const unsigned char* data, size_t length)> emit_t;

  zarn_bsdiff_decoder();
  ~zarn_bsdiff_decoder();
  zarn_bsdiff_decoder(const zarn_bsdiff_decoder&) = delete;
  zarn_bsdiff_decoder& operator=(const zarn_bsdiff_decoder&) = delete;

  // Starts a patch rebuilding target_size bytes from base (base_size bytes,
  // not owned; null when empty).
  void begin(const unsigned char* base, uint64_t base_size, uint64_t target_size, emit_t emit);
  // The patch's next bytes: 1 to go on, 0 after a refusal (and ever after).
  int feed(const unsigned char* data, size_t length);
  // After the last byte: 1 when the patch ended with the whole target.
  int finish();

  const char* error() const { return error_.c_str(); }

 private:
  enum state {
    s_header,
    s_layouts_size,
    s_layouts,
    s_steps_header,
    s_steps_body,
    s_chunk_header,
    s_chunk_body,
    s_done,
    s_failed
  };
  struct step {
    uint64_t add, copy, seek;
  };
  int refuse(const char* why);
  int check_header();
  int check_layouts();
  int read_steps();
  int check_chunk_header();
  int decode_chunk();
  int decode_extra(const unsigned char* in, size_t size);
  int run_step(const step& s, size_t* d, size_t* e, size_t* o);

  state state_ = s_failed;
  const unsigned char* base_ = nullptr;
  uint64_t base_size_ = 0, target_size_ = 0;
  uint64_t produced_ = 0;  // target bytes emitted
  uint64_t base_at_ = 0;   // the base position
  emit_t emit_;
  std::vector<unsigned char> held_;  // the header or chunk being collected
  size_t want_ = 0;                  // bytes held_ must reach
  uint32_t sizes_[6] = {};           // the chunk header's CC CR DC DR EC ER
  bool coded_ = false;               // the coded form
  bool calls_ = false;               // its "VNDBSDF3" version, or a later one
  std::unique_ptr<zarn_bsdiff_predictor> predictor_;  // the coded form's
  std::unique_ptr<zarn_bsdiff_learned> learned_;      // the "VNDBSDF4" version's, and "VNDBSDF5"'s
  std::unique_ptr<zarn_bsdiff_places> places_;        // the "VNDBSDF5" version's
  std::vector<step> steps_;          // the coded form's
  size_t next_step_ = 0, chunk_steps_ = 0;
  std::vector<unsigned char> control_, diff_, extra_, out_;
  void* dctx_ = nullptr;        // ZSTD_DCtx, kept across chunks
  void* extra_dctx_ = nullptr;  // "VNDBSDF3": the ZSTD_DCtx of the extra frame
  std::string error_;
};

#endif
