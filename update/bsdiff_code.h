// Address prediction for the difference patch of x86-64 programs (the
// "VNDBSDF2" form, update/bsdiff_patch.h): shared by the client's decoder
// and the publisher's encoder, which must compute the same predictions.
//
// Between two builds of a program most machine code is the same but for
// the 32-bit displacements of calls, jumps and RIP-relative operands, which
// change wherever the code or data they point at moved. A plain byte-wise
// difference pays for each of them. Here the matched blocks of a patch
// (its steps, known to both sides before any byte is rebuilt) say where
// each part of the base went in the target, so the target's displacement
// is predicted from the base's: the base's operand names an address in
// the base; the block that holds that address says where it went; the
// displacement to there from the rebuilt instruction is the prediction,
// and the patch's difference bytes are taken against it. A wrong
// prediction costs what a plain difference would have.
//
// The layouts (where each loaded segment of a file lies in memory) come
// in the patch; a file offset outside every segment stands for itself.
// The operands are found in the base's code segments by the instruction
// forms that end in a 32-bit displacement relative to the next
// instruction: call and jmp rel32 (E8, E9), the conditional jumps (0F
// 80-8F) and the ModRM forms with RIP-relative addressing and no immediate
// (zarn_bsdiff_find_operands). The scan skips each operand it finds, so a
// false find only costs a prediction.
//
// Nothing here keeps a pointer to the caller's data but what the
// documentation of each call says. All arithmetic on addresses is modulo
// 2^64, so no input can make it undefined.
#ifndef VANDREL_UPDATE_BSDIFF_CODE_H
#define VANDREL_UPDATE_BSDIFF_CODE_H

#include <cstddef>
#include <cstdint>
#include <vector>

// One loaded segment of a file: its bytes [offset, offset + size) are at
// address address; code marks an executable one.
struct zarn_bsdiff_segment {
  uint64_t offset = 0, address = 0, size = 0;
  bool code = false;
};

// Where a file's bytes lie in memory.
struct zarn_bsdiff_layout {
  static const size_t max_segments = 16;
  std::vector<zarn_bsdiff_segment> segments;

  // The address of the byte at offset: by the first segment that holds it,
  // else the offset itself.
  uint64_t address_of(uint64_t offset) const;
  // Reads the layout of an ELF64 x86-64 file (its PT_LOAD program headers):
  // 1 with *this set; 0 when the file is not one or has more than
  // max_segments of them.
  int read_elf(const unsigned char* data, size_t size);
  // The layout in the patch: one byte, the count (at most max_segments),
  // then per segment offset, address and size (u64 little-endian each) and
  // one byte, 1 for code, else 0.
  void write(std::vector<unsigned char>* out) const;
  // Reads a layout written so from [*at, end), moving *at past it: 1, or 0
  // when it is cut or malformed.
  int read(const unsigned char** at, const unsigned char* end);
};

// The operands of data's code segments (by layout): bit i of *starts (64
// bits a word, low first) set where a 32-bit displacement begins at offset
// i. Every found operand lies within data.
void zarn_bsdiff_find_operands(const unsigned char* data, size_t size, const zarn_bsdiff_layout& layout,
                               std::vector<uint64_t>* starts);

inline bool zarn_bsdiff_is_operand(const std::vector<uint64_t>& starts, uint64_t offset) {
  uint64_t word = offset >> 6;
  return word < starts.size() && (starts[word] >> (offset & 63) & 1);
}

// A matched block: length bytes at address from on one side are at
// address to on the other.
struct zarn_bsdiff_block {
  uint64_t from = 0, to = 0, length = 0;
};

// The blocks of a patch as a map of addresses on one side: for an address,
// how far the longest block that holds it moves it (the later block of the
// list among equally long ones).
class zarn_bsdiff_address_map {
 public:
  // Only blocks of at least min_block bytes count: shorter matches say
  // little about where code went.
  static const uint64_t min_block = 16;

  // Builds the map of blocks (taken by from; the list is not kept).
  void build(const std::vector<zarn_bsdiff_block>& blocks);
  // 1 with *moved (to - from of the block that holds address), or 0 where
  // no block holds it.
  int find(uint64_t address, uint64_t* moved) const;
  size_t intervals() const { return start_.size(); }

 private:
  // Disjoint intervals [start_[i], end_[i]) in order, each moved by moved_[i].
  std::vector<uint64_t> start_, end_, moved_;
};

// The prediction of the operands of a rebuilt base, for the decoder and
// the encoder alike.
struct zarn_bsdiff_predictor {
  zarn_bsdiff_layout base_layout, target_layout;
  std::vector<uint64_t> operands;  // of the base (zarn_bsdiff_find_operands)
  zarn_bsdiff_address_map map;     // base addresses to target addresses

  // The 4 bytes predicted at target offset target_at for the operand that
  // begins at base offset base_at (an operand of the base): 1 with *value,
  // 0 where the map knows nothing of its address (no prediction: the
  // plain difference).
  int predict(const unsigned char* base, uint64_t base_at, uint64_t target_at, uint32_t* value) const;
};

#endif
