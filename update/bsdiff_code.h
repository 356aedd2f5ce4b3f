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
// The layouts (where each loaded segment of a file lies in memory, and its
// tables of addresses) come in the patch; a file offset outside every
// segment stands for itself. The operands are found in the base's code
// segments by the instruction forms that end in a 32-bit displacement
// relative to the next instruction: call and jmp rel32 (E8, E9), the
// conditional jumps (0F 80-8F) and the ModRM forms with RIP-relative
// addressing and no immediate (zarn_bsdiff_find_operands). The scan skips
// each operand it finds, so a false find only costs a prediction. The
// tables name more addresses, one kind each (zarn_bsdiff_table): the
// dynamic relocations, the unwinding tables' search table and the frame
// descriptions' first addresses.
//
// Nothing here keeps a pointer to the caller's data but what the
// documentation of each call says. All arithmetic on addresses is modulo
// 2^64, so no input can make it undefined.
#ifndef VANDREL_UPDATE_BSDIFF_CODE_H
#define VANDREL_UPDATE_BSDIFF_CODE_H

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

// One loaded segment of a file: its bytes [offset, offset + size) are at
// address address; code marks an executable one.
struct zarn_bsdiff_segment {
  uint64_t offset = 0, address = 0, size = 0;
  bool code = false;
};

// A table of addresses in a file: its bytes [offset, offset + size).
//   relocations: entries of 24 bytes (ELF64 RELA): each one's place
//     (bytes 0-7) is an address, and for R_X86_64_RELATIVE (type 8 in
//     bytes 8-15) its addend (bytes 16-23);
//   search_table: 4-byte values (the .eh_frame_hdr table), each an
//     address less the table's address (address, below);
//   frames: records (.eh_frame) of a u32 length then a u32 CIE pointer;
//     in each FDE (a pointer other than 0) bytes 8-11 are an address less
//     their own. A length of 0 or 0xffffffff ends the records.
struct zarn_bsdiff_table {
  enum kind_t { relocations = 1, search_table = 2, frames = 3 };
  uint64_t offset = 0, size = 0, address = 0;
  int kind = 0;
};

// Where a file's bytes lie in memory, and its tables of addresses.
struct zarn_bsdiff_layout {
  static const size_t max_segments = 16;
  static const size_t max_tables = 16;
  std::vector<zarn_bsdiff_segment> segments;
  std::vector<zarn_bsdiff_table> tables;

  // The address of the byte at offset: by the first segment that holds it,
  // else the offset itself.
  uint64_t address_of(uint64_t offset) const;
  // Reads the layout of an ELF64 x86-64 file (its PT_LOAD program headers,
  // and its sections .rela.dyn, .eh_frame_hdr and .eh_frame as tables): 1
  // with *this set; 0 when the file is not one, has no code or has more
  // than max_segments loaded segments.
  int read_elf(const unsigned char* data, size_t size);
  // The layout in the patch: one byte, the count (at most max_segments),
  // then per segment offset, address and size (u64 little-endian each) and
  // one byte, 1 for code, else 0; then one byte, the count of tables (at
  // most max_tables), and per table offset, size and address (u64 each)
  // and one byte, its kind (1 to 3).
  void write(std::vector<unsigned char>* out) const;
  // Where the field that begins at offset (a start found by
  // zarn_bsdiff_find_operands in data of size bytes, laid out so) names an
  // address: 1 with its width (4 or 8) and the address, 0 when the field
  // does not lie within data.
  int field_at(const unsigned char* data, uint64_t size, uint64_t offset, int* width, uint64_t* address) const;
  // The bytes (as a little-endian value of width bytes) that name address
  // in a field like the one at base_offset of base_layout, placed at offset
  // of a file laid out by this layout.
  uint64_t field_value(const zarn_bsdiff_layout& base_layout, uint64_t base_offset, uint64_t offset,
                       uint64_t address) const;
  // The inverse: the address that value (a little-endian value of the
  // field's width bytes) names in a field like the one at base_offset of
  // base_layout, placed at offset of a file laid out by this layout.
  // field_value of it gives value again.
  uint64_t field_address(const zarn_bsdiff_layout& base_layout, uint64_t base_offset, uint64_t offset,
                         uint64_t value) const;
  // How many of the length bytes at offset lie in a code segment: those
  // up to the end of the segment that holds offset (by address_of's rule),
  // or 0 where that one is not code or there is none.
  uint64_t code_length(uint64_t offset, uint64_t length) const;
  // The first table that holds offset, or null.
  const zarn_bsdiff_table* table_at(uint64_t offset) const;
  // Reads a layout written so from [*at, end), moving *at past it: 1, or 0
  // when it is cut or malformed.
  int read(const unsigned char** at, const unsigned char* end);

 private:
  void read_elf_tables(const unsigned char* data, size_t size);
  // The search table the 32-bit fields of a table like base_table count
  // from in this file: this file's own, where it has one.
  uint64_t search_table_address(const zarn_bsdiff_table& base_table) const;
};

// The operands of data's code segments and the fields of its tables (by
// layout): bit i of *starts (64 bits a word, low first) set where one
// begins at offset i. Every one found lies within data.
void zarn_bsdiff_find_operands(const unsigned char* data, size_t size, const zarn_bsdiff_layout& layout,
                               std::vector<uint64_t>* starts);

inline bool zarn_bsdiff_is_operand(const std::vector<uint64_t>& starts, uint64_t offset) {
  uint64_t word = offset >> 6;
  return word < starts.size() && (starts[word] >> (offset & 63) & 1);
}

// The first start at or after from, below limit; limit where there is
// none (64 positions a word).
uint64_t zarn_bsdiff_next_operand(const std::vector<uint64_t>& starts, uint64_t from, uint64_t limit);

// The new code of a target (the extra stream's bytes of the "VNDBSDF3"
// form): converts in place the displacements of calls (E8) and of
// RIP-relative operands in length bytes of code that lie at address to
// absolute addresses, stored big-endian (to_absolute), or back. A program
// calls the same functions and names the same data from many places, and
// the absolute form makes those places' bytes alike, so zstd finds them
// (on biome 2.6.7 -> 2.6.9 the compressed new bytes 8% fewer). Jumps and
// branches stay relative: they mostly go nearby, where the relative form
// repeats.
//
// The forms are those of zarn_bsdiff_find_operands, scanned from the
// first byte. Converting back, the scan looks at each place before the
// operands after it are converted back, so an operand counts only where
// no earlier place looked at its bytes; both directions then find the same
// operands, and the one undoes the other for any bytes.
void zarn_bsdiff_convert_calls(unsigned char* data, size_t length, uint64_t address, bool to_absolute);

// A matched block: length bytes at address from on one side are at
// address to on the other.
struct zarn_bsdiff_block {
  uint64_t from = 0, to = 0, length = 0;
};

// The blocks of a patch as a map of addresses on one side: for an address,
// how far the longest block that holds it moves it (the later block of the
// list among equally long ones); for an address that no block holds, how
// far the nearest block below moves its bytes, if it ends less than near
// bytes below (what lies between two matches mostly moved with the one
// before: on real programs 1% smaller patches than none).
class zarn_bsdiff_address_map {
 public:
  // Only blocks of at least min_block bytes count: shorter matches say
  // little about where code went.
  static const uint64_t min_block = 16;
  static const uint64_t near = 65536;

  // Builds the map of blocks (taken by from; the list is not kept).
  void build(const std::vector<zarn_bsdiff_block>& blocks);
  // 1 with *moved (to - from of the block that holds address, or of the
  // one near below), or 0 where none does.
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
};

// What the decoder and the encoder of the "VNDBSDF4" version learn as
// they go, in the target's order: per base address that fields name, the
// target address it was last found to name where the map predicted
// otherwise. A later field that names the same base address is predicted
// by it: a function or datum that moved where no block says so is named
// from many places, and only the first of them then costs difference
// bytes (on biome 2.6.8 -> 2.6.9 the difference stream 16% smaller, the
// patch 4.5%). It holds at most max_entries (some 50 bytes each, so at
// most about 26 MiB); past that, only those held change or go.
class zarn_bsdiff_learned {
 public:
  static const size_t max_entries = size_t(1) << 19;

  // 1 with *named for a base address learned, else 0.
  int find(uint64_t address, uint64_t* named) const;
  // A field that names base address address was rebuilt naming target
  // address named; the map predicted mapped_address where mapped.
  void learn(uint64_t address, bool mapped, uint64_t mapped_address, uint64_t named);
  // Set once memory ran out while learning (the rebuild cannot go on).
  bool failed() const { return failed_; }

 private:
  // A bit per hash of the addresses ever learned (none clears): most
  // fields name an address never learned, and their look-up stops here.
  static const int seen_bits = 20;
  static uint64_t seen_slot(uint64_t address) { return (address * 0x9E3779B97F4A7C15ull) >> (64 - seen_bits); }
  std::vector<uint64_t> seen_;
  std::unordered_map<uint64_t, uint64_t> named_;
  bool failed_ = false;
};

// What the decoder and the encoder of the "VNDBSDF5" version know of the
// target's own relative relocations, in the target's order: a program
// linked to load anywhere (a shared object, a position-independent
// executable) lists in its .rela.dyn every place that holds an address
// (vtables, tables of pointers, the data's pointers to code and strings),
// and for R_X86_64_RELATIVE (type 8) the linker writes the address, the
// addend, at its place as well. The table comes before the data in the
// file, so once its entries are rebuilt, each place's 8 bytes are known
// exactly, where the earlier build's bytes there, and even the map's
// prediction, are often off (on libvips 1.2.3 -> 1.2.4, a C/C++ shared
// object, the difference stream 15% smaller, the patch 7%).
//
// feed takes the target's bytes in order, each once; an entry counts once
// its 24 bytes are in (read from the target layout's first relocation
// table), and only where its place lies in a loaded segment of the file,
// above the place of the last entry that counted (linkers sort them so,
// and the places so stay in order) and wholly within the target. At most
// max_places count (16 bytes each, so at most 32 MiB).
class zarn_bsdiff_places {
 public:
  static const size_t max_places = size_t(1) << 21;
  struct place {
    uint64_t offset, value;  // the place's file offset, the 8 bytes it holds
  };

  // Starts over for a target of target_size bytes laid out so (kept: it
  // must stay until the last feed).
  void begin(const zarn_bsdiff_layout* target_layout, uint64_t target_size);
  // The target's next length bytes, at offset (right after the last ones).
  void feed(uint64_t offset, const unsigned char* data, size_t length);
  // The first place counted at or after offset, or null; offsets asked
  // never go down (the target's order), and what is counted later below
  // the last offset asked is passed over.
  const place* from(uint64_t offset);
  // Set once memory ran out (the rebuild cannot go on).
  bool failed() const { return failed_; }

  // How many relative relocations of the file data (laid out so) hold
  // their addend at their place, of how many have a place in the file:
  // the encoder writes the "VNDBSDF5" version only where most do.
  static void count_in_place(const unsigned char* data, size_t size, const zarn_bsdiff_layout& layout,
                             size_t* in_place, size_t* total);

 private:
  void entry(const unsigned char* e);
  const zarn_bsdiff_layout* layout_ = nullptr;
  const zarn_bsdiff_table* table_ = nullptr;  // the layout's first relocation table
  uint64_t target_size_ = 0;
  std::vector<place> places_;
  size_t cursor_ = 0;
  unsigned char partial_[24] = {};
  size_t filled_ = 0;
  bool failed_ = false;
};

// Walks an ADD run of length bytes at base offset base_at, rebuilt at
// target offset target_at, as the decoder and the encoder both must:
// plain(from, to) for the run's bytes [from, to) taken against the base's,
// field(at, value, width) for a field that begins at the run's byte at and
// lies whole within it, taken against its prediction value (width bytes,
// little-endian). With learned (the "VNDBSDF4" version), a field's
// prediction is what learned holds for its base address, else the map's,
// and once field() has put its bytes at rebuilt[at] (the run's target
// bytes), learned learns what they name. With places (the "VNDBSDF5"
// version), a place counted whole within the run is a field of 8 bytes
// taken against the value it holds, before any operand of the base that
// begins at or after it; the operands whose bytes it covers count no
// more (nor does a place within an operand's field).
template <class plain_t, class field_t>
void zarn_bsdiff_walk_add(const zarn_bsdiff_predictor& p, const unsigned char* base, uint64_t base_size,
                          uint64_t base_at, uint64_t target_at, size_t length, plain_t plain, field_t field,
                          zarn_bsdiff_learned* learned = nullptr, const unsigned char* rebuilt = nullptr,
                          zarn_bsdiff_places* places = nullptr) {
  // The first operand at or after i: looked for again only once i passed
  // it (between the places of a table of pointers lie no operands, and
  // looking again from each would cost the rest of the run each time).
  auto next_from = [&](size_t i) {
    return static_cast<size_t>(zarn_bsdiff_next_operand(p.operands, base_at + i, base_at + length) - base_at);
  };
  size_t next = next_from(0);
  for (size_t i = 0; i < length;) {
    if (next < i) next = next_from(i);
    const zarn_bsdiff_places::place* q = places ? places->from(target_at + i) : nullptr;
    if (q && q->offset - target_at <= next && q->offset - target_at + 8 <= length) {
      size_t at = static_cast<size_t>(q->offset - target_at);
      if (at > i) plain(i, at);
      field(at, q->value, 8);
      i = at + 8;
      continue;
    }
    if (next > i) plain(i, next);
    if (next == length) break;
    // The field's prediction: what was learned of the address it names,
    // else the map's; no prediction where neither knows it.
    uint64_t address = 0, moved = 0, guess = 0;
    int width = 0;
    bool known = false, mapped = false, from_map = false;
    if (p.base_layout.field_at(base, base_size, base_at + next, &width, &address) &&
        next + static_cast<size_t>(width) <= length) {
      mapped = p.map.find(address, &moved) != 0;
      known = learned && learned->find(address, &guess) != 0;
      if (!known && mapped) {
        guess = address + moved;
        known = from_map = true;
      }
    }
    if (!known) {
      plain(next, next + 1);
      i = next + 1;
      continue;
    }
    uint64_t value = p.target_layout.field_value(p.base_layout, base_at + next, target_at + next, guess);
    field(next, value, width);
    i = next + static_cast<size_t>(width);
    if (!learned) continue;
    uint64_t got = 0;
    for (int j = width - 1; j >= 0; j--) got = (got << 8) | rebuilt[next + static_cast<size_t>(j)];
    // The map right where nothing was learned: nothing to learn.
    if (!from_map || got != value)
      learned->learn(address, mapped, address + moved,
                     p.target_layout.field_address(p.base_layout, base_at + next, target_at + next, got));
  }
}

#endif
