// Address prediction for the difference patch of x86-64 programs.
#include "update/bsdiff_code.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <new>
#include <utility>

namespace {

// Starts at the highest byte and shifts it up: the bytes 34 12 give 0x1234. At most 8 bytes fit
// the result.
uint64_t load_le(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

void put_le(std::vector<unsigned char>* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) out->push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// One-byte opcodes with a ModRM byte and no immediate: the ALU forms
// (00-03, 08-0B ... 38-3B), movsxd, test, xchg, mov, lea and group 5
// (inc, dec, call, jmp, push).
bool modrm_one_byte(unsigned char op) {
  // In each group of eight, the low three bits 0 to 3 are the register/memory forms; 4 and 5 take
  // an immediate and no ModRM byte.
  if (op < 0x40 && (op & 7) < 4) return true;
  return op == 0x63 || (op >= 0x84 && op <= 0x8B) || op == 0x8D || op == 0xFF;
}

// Two-byte opcodes (after 0F) with a ModRM byte and no immediate: SSE
// moves and arithmetic, cmov, imul, movzx and movsx.
bool modrm_two_byte(unsigned char op) {
  if ((op >= 0x10 && op <= 0x17) || (op >= 0x28 && op <= 0x2F) || (op >= 0x40 && op <= 0x4F)) return true;
  // 70 to 73 carry an immediate byte after the ModRM byte, and 77 (emms) has no ModRM byte, so
  // both are left out.
  if (op >= 0x51 && op <= 0x7F) return op < 0x70 || op > 0x73 ? op != 0x77 : false;
  return op == 0xAF || op == 0xB6 || op == 0xB7 || op == 0xBE || op == 0xBF || (op >= 0xD1 && op <= 0xFE && op != 0xF0);
}

}  // namespace

// The first segment that holds the offset decides; an offset outside the segments stands for
// itself. Comparing the difference with the size avoids a sum that could overflow.
uint64_t zarn_bsdiff_layout::address_of(uint64_t offset) const {
  for (const zarn_bsdiff_segment& s : segments)
    if (offset >= s.offset && offset - s.offset < s.size) return s.address + (offset - s.offset);
  return offset;
}

// Succeeds only for a file with at least one executable loaded segment. Missing or malformed
// section headers are no failure: the layout then has segments but no tables.
int zarn_bsdiff_layout::read_elf(const unsigned char* data, size_t size) {
  segments.clear();
  if (size < 64 || data[0] != 0x7f || data[1] != 'E' || data[2] != 'L' || data[3] != 'F') return 0;
  if (data[4] != 2 || data[5] != 1 || load_le(data + 18, 2) != 62) return 0;  // ELF64, LE, x86-64
  uint64_t at = load_le(data + 32, 8), entry = load_le(data + 54, 2), count = load_le(data + 56, 2);
  // Dividing the room left by the entry size avoids a product that could overflow. An entry of at
  // least 56 bytes, the size of an ELF64 program header, also rules out a division by zero and
  // keeps the reads below inside the entry.
  if (entry < 56 || at > size || count > (size - at) / entry) return 0;
  bool code = false;
  for (uint64_t i = 0; i < count; i++) {
    const unsigned char* h = data + at + i * entry;
    if (load_le(h, 4) != 1) continue;  // PT_LOAD
    // read() refuses a larger count, so a layout beyond this limit could not be read back after
    // write().
    if (segments.size() == max_segments) return 0;
    zarn_bsdiff_segment s;
    s.code = (load_le(h + 4, 4) & 1) != 0;  // PF_X
    s.offset = load_le(h + 8, 8);
    s.address = load_le(h + 16, 8);
    // The size in the file, not the one in memory: zero-filled data at a segment's end has no file
    // offset.
    s.size = load_le(h + 32, 8);
    code = code || s.code;
    segments.push_back(s);
  }
  if (!code) {
    segments.clear();
    return 0;
  }
  read_elf_tables(data, size);
  return 1;
}

// The tables of addresses among the file's sections (none where the
// section headers are missing or malformed).
void zarn_bsdiff_layout::read_elf_tables(const unsigned char* data, size_t size) {
  tables.clear();
  uint64_t at = load_le(data + 40, 8), entry = load_le(data + 58, 2), count = load_le(data + 60, 2);
  uint64_t names = load_le(data + 62, 2);
  if (entry < 64 || at > size || count > (size - at) / entry || names >= count) return;
  const unsigned char* strings_header = data + at + names * entry;
  uint64_t strings = load_le(strings_header + 24, 8), strings_size = load_le(strings_header + 32, 8);
  if (strings > size || strings_size > size - strings) return;
  // The comparison includes the terminating zero, so ".eh_frame" does not match the start of
  // ".eh_frame_hdr".
  auto named = [&](uint64_t name, const char* want) {
    size_t n = strlen(want) + 1;
    return name < strings_size && strings_size - name >= n && memcmp(data + strings + name, want, n) == 0;
  };
  for (uint64_t i = 0; i < count && tables.size() < max_tables; i++) {
    const unsigned char* h = data + at + i * entry;
    uint64_t name = load_le(h, 4), type = load_le(h + 4, 4);
    zarn_bsdiff_table t;
    t.address = load_le(h + 16, 8);
    t.offset = load_le(h + 24, 8);
    t.size = load_le(h + 32, 8);
    if (type == 8 || t.offset > size || t.size > size - t.offset) continue;  // SHT_NOBITS, or outside
    if (named(name, ".rela.dyn") && type == 4 && load_le(h + 56, 8) == 24) {
      t.kind = zarn_bsdiff_table::relocations;
    } else if (named(name, ".eh_frame_hdr") && t.size >= 12 && data[t.offset + 2] == 0x03 &&
               data[t.offset + 3] == 0x3b) {
      // udata4 count, table of datarel sdata4 pairs after 12 bytes.
      uint64_t entries = load_le(data + t.offset + 8, 4);
      t.kind = zarn_bsdiff_table::search_table;
      // Only the offset moves past the 12 header bytes. The address stays that of the section's
      // start, because the pairs are relative to it.
      t.offset += 12;
      // The count comes from the file, so the section's size caps it: with 100 bytes and 20
      // entries the table is min(88, 160) = 88 bytes.
      t.size = std::min(t.size - 12, entries * 8);
    } else if (named(name, ".eh_frame")) {
      t.kind = zarn_bsdiff_table::frames;
    } else {
      continue;
    }
    tables.push_back(t);
  }
}

// The result points into tables, so it is good only until that vector changes.
const zarn_bsdiff_table* zarn_bsdiff_layout::table_at(uint64_t offset) const {
  for (const zarn_bsdiff_table& t : tables)
    if (offset >= t.offset && offset - t.offset < t.size) return &t;
  return nullptr;
}

// Turns the field at offset into the address it names, by the table that holds it or, outside the
// tables, as a code operand. With code at offset 0x1000 loaded at 0x401000, an operand at 0x1001
// holding 0x20 names 0x401005 + 0x20 = 0x401025. Returns 0 where the field would run past the
// data; *width is set even then.
int zarn_bsdiff_layout::field_at(const unsigned char* data, uint64_t size, uint64_t offset, int* width,
                                 uint64_t* address) const {
  const zarn_bsdiff_table* t = table_at(offset);
  *width = t && t->kind == zarn_bsdiff_table::relocations ? 8 : 4;
  if (offset >= size || size - offset < static_cast<uint64_t>(*width)) return 0;
  uint64_t v = load_le(data + offset, *width);
  // Sign-extended to 64 bits, so that 0xfffffffc counts as -4 and the addition below, which wraps,
  // goes backwards.
  uint64_t displacement = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(v))));
  if (!t) *address = address_of(offset + 4) + displacement;  // an operand: from the next instruction
  else if (t->kind == zarn_bsdiff_table::relocations) *address = v;
  else if (t->kind == zarn_bsdiff_table::search_table) *address = t->address + displacement;
  else *address = address_of(offset) + displacement;  // frames: from the field itself
  return 1;
}

// The value a field at offset of this layout needs in order to name address. The kind of field
// comes from the base file's table at base_offset, not from this layout's own tables. An operand
// at 0x1001, loaded at 0x401001, that should name 0x401025 gets 0x401025 - 0x401005 = 0x20.
uint64_t zarn_bsdiff_layout::field_value(const zarn_bsdiff_layout& base_layout, uint64_t base_offset,
                                         uint64_t offset, uint64_t address) const {
  const zarn_bsdiff_table* t = base_layout.table_at(base_offset);
  if (!t) return static_cast<uint32_t>(address - address_of(offset + 4));
  if (t->kind == zarn_bsdiff_table::relocations) return address;
  if (t->kind == zarn_bsdiff_table::frames) return static_cast<uint32_t>(address - address_of(offset));
  return static_cast<uint32_t>(address - search_table_address(*t));
}

// The reverse of field_value. Both must choose the kind of field in the same way; they then undo
// each other as long as the displacement fits in 32 signed bits.
uint64_t zarn_bsdiff_layout::field_address(const zarn_bsdiff_layout& base_layout, uint64_t base_offset,
                                           uint64_t offset, uint64_t value) const {
  const zarn_bsdiff_table* t = base_layout.table_at(base_offset);
  if (t && t->kind == zarn_bsdiff_table::relocations) return value;
  uint64_t displacement = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(value))));
  if (!t) return address_of(offset + 4) + displacement;
  if (t->kind == zarn_bsdiff_table::frames) return address_of(offset) + displacement;
  return search_table_address(*t) + displacement;
}

// Search table entries are relative to their own section, so this layout's table is preferred; the
// base's address serves where this layout has none.
uint64_t zarn_bsdiff_layout::search_table_address(const zarn_bsdiff_table& base_table) const {
  for (const zarn_bsdiff_table& mine : tables)
    if (mine.kind == zarn_bsdiff_table::search_table) return mine.address;
  return base_table.address;
}

// One byte for the count, then 25 bytes for each segment (three 8-byte numbers and a flag), and
// the same again for the tables. read() depends on this exact order.
void zarn_bsdiff_layout::write(std::vector<unsigned char>* out) const {
  out->push_back(static_cast<unsigned char>(segments.size()));
  for (const zarn_bsdiff_segment& s : segments) {
    put_le(out, s.offset, 8);
    put_le(out, s.address, 8);
    put_le(out, s.size, 8);
    out->push_back(s.code ? 1 : 0);
  }
  out->push_back(static_cast<unsigned char>(tables.size()));
  for (const zarn_bsdiff_table& t : tables) {
    put_le(out, t.offset, 8);
    put_le(out, t.size, 8);
    put_le(out, t.address, 8);
    out->push_back(static_cast<unsigned char>(t.kind));
  }
}

// Reads what write() produced. *at moves past the layout only on success; after a 0 the layout may
// be half filled, so the result has to be checked before it is used.
int zarn_bsdiff_layout::read(const unsigned char** at, const unsigned char* end) {
  segments.clear();
  const unsigned char* p = *at;
  if (p >= end || *p > max_segments) return 0;
  size_t count = *p++;
  // Checked once for the whole array, so the loop needs no bounds check of its own: 3 segments
  // need 75 bytes.
  if (static_cast<size_t>(end - p) < count * 25) return 0;
  for (size_t i = 0; i < count; i++, p += 25) {
    if (p[24] > 1) return 0;
    zarn_bsdiff_segment s;
    s.offset = load_le(p, 8);
    s.address = load_le(p + 8, 8);
    s.size = load_le(p + 16, 8);
    s.code = p[24] == 1;
    segments.push_back(s);
  }
  tables.clear();
  if (p >= end || *p > max_tables) return 0;
  count = *p++;
  if (static_cast<size_t>(end - p) < count * 25) return 0;
  for (size_t i = 0; i < count; i++, p += 25) {
    // This range test relies on relocations being the lowest kind and frames the highest.
    if (p[24] < zarn_bsdiff_table::relocations || p[24] > zarn_bsdiff_table::frames) return 0;
    zarn_bsdiff_table t;
    t.offset = load_le(p, 8);
    t.size = load_le(p + 8, 8);
    t.address = load_le(p + 16, 8);
    t.kind = p[24];
    tables.push_back(t);
  }
  *at = p;
  return 1;
}

namespace {

// Per byte value: 1 may begin a form (E8, E9, 0F, the prefixes, REX, the
// one-byte opcodes with a ModRM byte), 2 a one-byte opcode with a ModRM
// byte, 4 a two-byte one (after 0F).
struct forms_table {
  unsigned char of[256];
  forms_table() {
    for (int b = 0; b < 256; b++) {
      unsigned char c = static_cast<unsigned char>(b);
      bool one = modrm_one_byte(c);
      // The three answers are separate bits, since a byte can mean different things before and
      // after 0F: 0x8B gets 1 + 2 = 3, and 0x10 gets 1 + 2 + 4 = 7.
      of[b] = static_cast<unsigned char>(
          (c == 0xE8 || c == 0xE9 || c == 0x0F || c == 0x66 || c == 0xF2 || c == 0xF3 || (c >= 0x40 && c <= 0x4F) || one ? 1 : 0) |
          (one ? 2 : 0) | (modrm_two_byte(c) ? 4 : 0));
    }
  }
};

// The table is built once, at the first call; the language makes that initialization thread-safe.
// Loops fetch the pointer once beforehand.
const unsigned char* forms() {
  static const forms_table table;
  return table.of;
}

enum form_kind { no_form, call_form, jmp_form, jcc_form, rip_form };

// The form that begins at d[i], whose bytes [i, i + 6) must be readable:
// its kind, with *operand the offset of its 32-bit displacement (which
// may end up to 10 bytes from i); *last is the last byte it looked at,
// always before the operand.
inline form_kind form_at(const unsigned char* d, uint64_t i, const unsigned char* of, uint64_t* operand,
                         uint64_t* last) {
  unsigned char b = d[i];
  *last = i;
  if (!(of[b] & 1)) return no_form;
  if (b == 0xE8 || b == 0xE9) {  // call, jmp rel32
    *operand = i + 1;
    return b == 0xE8 ? call_form : jmp_form;
  }
  if (b == 0x0F && d[i + 1] >= 0x80 && d[i + 1] <= 0x8F) {  // jcc rel32
    *operand = i + 2;
    *last = i + 1;
    return jcc_form;
  }
  // At most two prefixes and one REX byte put the opcode at i + 3, a second opcode byte at i + 4
  // and the ModRM byte at i + 5. That is the reason for the 6 readable bytes, and for an operand
  // that may end at i + 10.
  uint64_t j = i;
  while (j < i + 2 && (d[j] == 0x66 || d[j] == 0xF2 || d[j] == 0xF3)) j++;  // prefixes
  if (d[j] >= 0x40 && d[j] <= 0x4F) j++;                                     // REX
  // Zero can mean "none" because a ModRM byte always lies after i.
  uint64_t modrm = 0;
  *last = j;
  if (d[j] == 0x0F) {
    *last = j + 1;
    if (of[d[j + 1]] & 4) modrm = j + 2;
  } else if (of[d[j]] & 2) {
    modrm = j + 1;
  }
  if (!modrm) return no_form;
  *last = modrm;
  // The mask drops the three register bits, so 05, 0D and so on up to 3D match. In 48 8B 05 the
  // REX byte is at i, the opcode at i + 1, ModRM at i + 2 and the displacement at i + 3.
  if ((d[modrm] & 0xC7) != 0x05) return no_form;  // mod 00, r/m 101: [rip + disp32]
  *operand = modrm + 1;
  return rip_form;
}

}  // namespace

// Fills a bitmap with one bit per byte of the data, set where an address field starts. Code is
// scanned byte by byte without decoding instruction lengths, so a mark is a likely operand, not a
// certain one. Tables are walked by their own record formats.
void zarn_bsdiff_find_operands(const unsigned char* d, size_t size, const zarn_bsdiff_layout& layout,
                               std::vector<uint64_t>* starts) {
  const unsigned char* of = forms();
  // Rounded up to whole 64-bit words: 100 bytes need 2.
  starts->assign((size + 63) / 64, 0);
  auto mark = [starts](uint64_t i) { (*starts)[i >> 6] |= uint64_t(1) << (i & 63); };
  for (const zarn_bsdiff_segment& s : layout.segments) {
    if (!s.code || s.offset >= size) continue;
    uint64_t limit = s.size < size - s.offset ? s.offset + s.size : size;
    // A form reads at most 6 bytes from i; an operand that runs past the
    // data is refused by field_at.
    for (uint64_t i = s.offset; limit >= 8 && i <= limit - 8;) {
      if (!(of[d[i]] & 1)) {  // begins no form
        i++;
        continue;
      }
      uint64_t operand = 0, last = 0;
      if (form_at(d, i, of, &operand, &last) == no_form) {
        i++;
        continue;
      }
      // Since i is at most limit - 8 and the operand starts at most 6 bytes later, the mark lies
      // within the bitmap, although the operand's end may not lie within the data.
      mark(operand);
      // Continuing after the displacement keeps its bytes from being taken for opcodes.
      i = operand + 4;
    }
  }
  for (const zarn_bsdiff_table& t : layout.tables) {
    if (t.offset >= size) continue;
    uint64_t end = t.size < size - t.offset ? t.offset + t.size : size;
    if (t.kind == zarn_bsdiff_table::relocations) {
      for (uint64_t a = t.offset; end - a >= 24 && a < end; a += 24) {
        // An entry at 0x600 has the relocated place's address at 0x600 and its addend at 0x610; a
        // partial entry at the table's end is left out.
        mark(a);
        if (load_le(d + a + 8, 8) == 8) mark(a + 16);  // R_X86_64_RELATIVE: its addend
      }
    } else if (t.kind == zarn_bsdiff_table::search_table) {
      // Both halves of a pair are addresses, hence the step of 4 instead of 8.
      for (uint64_t a = t.offset; a < end && end - a >= 4; a += 4) mark(a);
    } else {
      for (uint64_t a = t.offset; a < end && end - a >= 12;) {
        uint64_t length = load_le(d + a, 4);
        // A zero length ends the section, and 0xffffffff announces a 64-bit length, which this
        // walk does not follow.
        if (length == 0 || length == 0xffffffff) break;
        if (load_le(d + a + 4, 4) != 0) mark(a + 8);  // an FDE: its first address
        // A record that claims more than is left stops the walk; otherwise a would pass end and
        // end - a would wrap to a huge number.
        if (length > end - a - 4) break;
        // The length does not count its own 4 bytes: a record at 0x100 of length 20 is followed by
        // one at 0x118.
        a += 4 + length;
      }
    }
  }
}

// Looks through the bitmap a word at a time and returns limit where no mark is left before it.
// With a mark at 70 and from = 10, word 0 holds nothing, at becomes 64, and word 1 has its lowest
// set bit at 6, which gives 70.
uint64_t zarn_bsdiff_next_operand(const std::vector<uint64_t>& starts, uint64_t from, uint64_t limit) {
  for (uint64_t at = from; at < limit;) {
    uint64_t word = at >> 6;
    if (word >= starts.size()) break;
    uint64_t bits = starts[word] >> (at & 63);
    // The shift has dropped the marks before at. The test for zero is needed because
    // __builtin_ctzll is undefined for 0.
    if (bits) return std::min(limit, at + static_cast<uint64_t>(__builtin_ctzll(bits)));
    at = (word + 1) << 6;
  }
  return limit;
}

// How many of the length bytes from offset on are code in one segment. For a code segment at
// 0x1000 of 0x500 bytes, offset 0x1400 and length 0x200 give 0x100.
uint64_t zarn_bsdiff_layout::code_length(uint64_t offset, uint64_t length) const {
  for (const zarn_bsdiff_segment& s : segments)
    if (offset >= s.offset && offset - s.offset < s.size)
      return s.code ? std::min(length, s.size - (offset - s.offset)) : 0;
  return 0;
}

// Replaces relative displacements by the addresses they name, or back, in place and modulo 2^32,
// so that calls to one function look alike. With address 0x1000, a call at 0 with displacement
// 0x20 and one at 0x10 with displacement 0x10 both become 0x1025. Going back needs the same length
// and address.
void zarn_bsdiff_convert_calls(unsigned char* d, size_t length, uint64_t address, bool to_absolute) {
  const unsigned char* of = forms();
  // Bytes [0, looked) were looked at by a place where no form began: an
  // operand there is left as it is, since the decoder looks at it before
  // it is converted back.
  uint64_t looked = 0;
  for (uint64_t i = 0; length >= 8 && i <= length - 8;) {
    uint64_t operand = 0, last = 0;
    form_kind kind = form_at(d, i, of, &operand, &last);
    if (kind == no_form) {
      looked = std::max(looked, last + 1);
      i++;
      continue;
    }
    // Both directions stop at the same place, because finding a form depends only on bytes before
    // its operand.
    if (operand + 4 > length) break;
    // In 0F E8 C1 the place 0 reads up to byte 2 and finds no form, so looked is 3. The E8 at 1
    // then seems a call with its operand at 2, which is below 3 and stays as it is. Jumps are not
    // converted, but their operands are skipped too.
    if ((kind == call_form || kind == rip_form) && operand >= looked) {
      unsigned char* p = d + operand;
      uint32_t next = static_cast<uint32_t>(address + operand + 4);
      if (to_absolute) {
        uint32_t v = (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24) + next;
        // Stored with the high byte first, unlike the displacement, so that nearby addresses share
        // their leading bytes.
        p[0] = static_cast<unsigned char>(v >> 24);
        p[1] = static_cast<unsigned char>(v >> 16);
        p[2] = static_cast<unsigned char>(v >> 8);
        p[3] = static_cast<unsigned char>(v);
      } else {
        uint32_t v = (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3])) - next;
        p[0] = static_cast<unsigned char>(v);
        p[1] = static_cast<unsigned char>(v >> 8);
        p[2] = static_cast<unsigned char>(v >> 16);
        p[3] = static_cast<unsigned char>(v >> 24);
      }
    }
    i = operand + 4;
  }
}

// Turns blocks that may overlap into sorted, disjoint ranges, each with the distance its addresses
// moved. A block of 50 at 100 and a longer one of 60 at 120 give [100, 120) with the first
// distance and [120, 180) with the second.
void zarn_bsdiff_address_map::build(const std::vector<zarn_bsdiff_block>& blocks) {
  std::vector<size_t> order;
  for (size_t i = 0; i < blocks.size(); i++)
    if (blocks[i].length >= min_block) order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&blocks](size_t a, size_t b) { return blocks[a].length < blocks[b].length; });
  // Painted in that order, so the longer block (then the later) wins.
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> painted;  // start -> end, moved
  for (size_t i : order) {
    const zarn_bsdiff_block& b = blocks[i];
    // An end that would overflow is held at the largest value; an empty block is dropped by the
    // next line.
    uint64_t start = b.from, end = b.from + b.length < b.from ? UINT64_MAX : b.from + b.length;
    if (end <= start) continue;
    auto it = painted.lower_bound(start);
    if (it != painted.begin()) {
      auto before = std::prev(it);
      // The range that starts before this block may reach into it: it is cut off at start, and
      // what lies beyond end is put back as a range of its own.
      if (before->second.first > start) {
        std::pair<uint64_t, uint64_t> rest = before->second;
        before->second.first = start;
        if (rest.first > end) painted[end] = rest;
      }
    }
    // Ranges that start inside the block are painted over, except for the part of the last one
    // that goes past end.
    while (it != painted.end() && it->first < end) {
      if (it->second.first > end) painted[end] = it->second;
      it = painted.erase(it);
    }
    // The difference wraps for a block that moved down, and adding it to an address wraps back to
    // the right result.
    painted[start] = {end, b.to - b.from};
  }
  start_.clear();
  end_.clear();
  moved_.clear();
  for (const auto& p : painted) {
    // Ranges that touch and moved equally are joined, which keeps the arrays that find() searches
    // short.
    if (!start_.empty() && end_.back() == p.first && moved_.back() == p.second.second) {
      end_.back() = p.second.first;
      continue;
    }
    start_.push_back(p.first);
    end_.push_back(p.second.first);
    moved_.push_back(p.second.second);
  }
}

// Takes the last range that starts at or before address. An address past that range's end still
// gets its distance if it is less than near bytes beyond; one before the first range gets none.
int zarn_bsdiff_address_map::find(uint64_t address, uint64_t* moved) const {
  auto it = std::upper_bound(start_.begin(), start_.end(), address);
  if (it == start_.begin()) return 0;
  size_t i = static_cast<size_t>(it - start_.begin()) - 1;
  if (address >= end_[i] && address - end_[i] >= near) return 0;
  *moved = moved_[i];
  return 1;
}

int zarn_bsdiff_learned::find(uint64_t address, uint64_t* named) const {
  uint64_t slot = seen_slot(address);
  // A clear bit proves that the address was not learned and saves the map lookup. A set bit may
  // belong to another address with the same slot, so the map has the last word.
  if (seen_.empty() || !(seen_[slot >> 6] >> (slot & 63) & 1)) return 0;
  auto it = named_.find(address);
  if (it == named_.end()) return 0;
  *named = it->second;
  return 1;
}

// Keeps just the addresses for which the mapped address is missing or wrong; the latest name
// replaces an earlier one.
void zarn_bsdiff_learned::learn(uint64_t address, bool mapped, uint64_t mapped_address, uint64_t named) {
  uint64_t slot = seen_slot(address);
  bool seen = !seen_.empty() && (seen_[slot >> 6] >> (slot & 63) & 1);
  if (mapped && named == mapped_address) {
    // The mapping is right now, so the exception goes. Its bit stays set, as other addresses may
    // share the slot.
    if (seen) named_.erase(address);
    return;
  }
  auto it = seen ? named_.find(address) : named_.end();
  if (it != named_.end()) {
    it->second = named;
    return;
  }
  // A full table takes no new addresses, but the ones it holds are still updated and erased above.
  if (named_.size() >= max_entries) return;
  try {
    if (seen_.empty()) seen_.assign(size_t(1) << (seen_bits - 6), 0);
    named_.emplace(address, named);
    // Set after the insertion, so that a failed allocation leaves no bit for an entry that does
    // not exist.
    seen_[slot >> 6] |= uint64_t(1) << (slot & 63);
  } catch (const std::bad_alloc&) {
    failed_ = true;
  }
}

namespace {

const uint64_t relative_relocation = 8;  // R_X86_64_RELATIVE
const size_t relocation_entry = 24;      // an ELF64 RELA entry

// The file offset of address by the first loaded segment that holds it: 1
// with *offset, else 0.
int offset_of(const zarn_bsdiff_layout& layout, uint64_t address, uint64_t* offset) {
  for (const zarn_bsdiff_segment& s : layout.segments)
    if (address >= s.address && address - s.address < s.size) {
      *offset = s.offset + (address - s.address);
      return 1;
    }
  return 0;
}

// The file offset of the place of the relocation entry e (24 bytes) of a
// file of size bytes laid out so: 1 with *offset where e is a relative
// relocation whose place's 8 bytes lie in a loaded segment and within the
// file, else 0.
int relative_place(const zarn_bsdiff_layout& layout, const unsigned char* e, uint64_t size, uint64_t* offset) {
  // The low 32 bits of the second field are the relocation's type; the upper half is a symbol
  // index.
  return (load_le(e + 8, 8) & 0xffffffff) == relative_relocation && offset_of(layout, load_le(e, 8), offset) &&
         *offset <= size && size - *offset >= 8;
}

// The file's first relocation table, or null (a file has one .rela.dyn).
const zarn_bsdiff_table* relocation_table(const zarn_bsdiff_layout& layout) {
  for (const zarn_bsdiff_table& t : layout.tables)
    if (t.kind == zarn_bsdiff_table::relocations) return &t;
  return nullptr;
}

}  // namespace

// Keeps pointers to the layout and into its tables, so the layout must outlive this object's use
// and stay unchanged. Without a layout or a relocation table, feed() does nothing.
void zarn_bsdiff_places::begin(const zarn_bsdiff_layout* target_layout, uint64_t target_size) {
  layout_ = target_layout;
  table_ = target_layout ? relocation_table(*target_layout) : nullptr;
  target_size_ = target_size;
  places_.clear();
  cursor_ = 0;
  filled_ = 0;
  failed_ = false;
}

// Collects entries from data that arrives in pieces. With a table at 1000, 30 bytes fed at 1000
// give one entry and 6 bytes of the next, and the 18 bytes fed at 1030 complete it.
void zarn_bsdiff_places::feed(uint64_t offset, const unsigned char* data, size_t length) {
  if (!table_ || failed_) return;
  // Rounded down to whole entries: a table of 100 bytes counts as 96.
  uint64_t end = table_->offset + table_->size / relocation_entry * relocation_entry;
  uint64_t from = std::max(offset, table_->offset), to = std::min(offset + length, end);
  for (uint64_t at = from; at < to;) {
    // The entry's bytes from at on, up to its end or the data's.
    size_t in_entry = static_cast<size_t>((at - table_->offset) % relocation_entry);
    size_t n = static_cast<size_t>(std::min<uint64_t>(relocation_entry - in_entry, to - at));
    if (in_entry == 0) filled_ = 0;
    // If a gap in the data left the entry incomplete, the rest of it is ignored and collecting
    // starts again at the next entry.
    if (filled_ == in_entry) {
      memcpy(partial_ + in_entry, data + (at - offset), n);
      filled_ += n;
      if (filled_ == relocation_entry) entry(partial_);
    }
    at += n;
  }
}

void zarn_bsdiff_places::entry(const unsigned char* e) {
  filled_ = 0;
  uint64_t offset = 0;
  if (places_.size() >= max_places || !relative_place(*layout_, e, target_size_, &offset)) return;
  // from() walks the list forwards, so the offsets must rise strictly; an entry out of order or
  // repeated is dropped.
  if (!places_.empty() && offset <= places_.back().offset) return;
  try {
    places_.push_back(place{offset, load_le(e + 16, 8)});
  } catch (const std::bad_alloc&) {
    failed_ = true;
  }
}

// The first place at or after offset, or null. The cursor never goes back before the next begin(),
// so offsets should be asked in rising order. A later feed() may move the list and invalidate the
// pointer.
const zarn_bsdiff_places::place* zarn_bsdiff_places::from(uint64_t offset) {
  while (cursor_ < places_.size() && places_[cursor_].offset < offset) cursor_++;
  return cursor_ < places_.size() ? &places_[cursor_] : nullptr;
}

// Counts the relative relocations whose place is in the file and, of those, the ones whose place
// already holds the addend. Both counts stay 0 without a table that lies wholly within the data.
void zarn_bsdiff_places::count_in_place(const unsigned char* data, size_t size, const zarn_bsdiff_layout& layout,
                                        size_t* in_place, size_t* total) {
  *in_place = *total = 0;
  const zarn_bsdiff_table* t = relocation_table(layout);
  if (!t || t->offset > size || t->size > size - t->offset) return;
  for (uint64_t at = t->offset; t->offset + t->size - at >= relocation_entry; at += relocation_entry) {
    const unsigned char* e = data + at;
    uint64_t offset = 0;
    if (!relative_place(layout, e, size, &offset)) continue;
    ++*total;
    if (load_le(data + offset, 8) == load_le(e + 16, 8)) ++*in_place;
  }
}
