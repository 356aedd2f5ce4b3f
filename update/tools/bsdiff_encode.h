// The publisher's encoder of difference patches (the format and the
// client's decoder: update/bsdiff_patch.h).
//
// The base's suffix array (libdivsufsort) finds, for each position of the
// target, the longest run of the base that matches it exactly; a match is
// taken where it is longer by more than a gain than what the current
// alignment (the last match's offset, carried on) already matches. Each
// segment (below) is scanned twice, with a gain of 8 and of 20 bytes
// (bsdiff_encode_default_gains), and the smaller of the two chunks is
// kept (on a tie the first). Each
// match is extended forwards and backwards as long as at least half of the
// extended bytes agree, and those bytes go out as a byte-wise difference;
// what lies between two matches goes out as new bytes. The target is cut
// into segments of 4 MiB, each one chunk of the patch: its matches end
// within it, its scan starts with the base aligned to it (its own offset,
// as the first segment's) and its last step moves the base position to
// where the next segment starts, so segments are scanned and their streams
// compressed with zstd at the given level independently, on up to
// `threads` threads, and written in order. The patch is the same for any
// number of threads.
//
// Where base and target are both ELF64 x86-64 programs, the patch takes
// the coded form (update/bsdiff_patch.h), whose difference bytes of code
// operands go against predictions (update/bsdiff_code.h): a first scan of
// the raw bytes, with the coarsest gain and looking at every fourth
// position only, makes the map of where the base's parts went; then each
// operand of both files is replaced by the address it names, in the
// base's terms (the target's through that map), and the
// scans above run on those bytes, so that code which moved, and whose
// every call and reference changed with it, matches whole. Each segment
// keeps the scan whose chunk comes out smaller against the first map
// (compressed at level 6 at most); the chunks then go against the map of
// the kept steps, the one the decoder builds. Where the steps would
// exceed the form's bound, the patch takes the plain form. The new bytes
// of every chunk, with their calls and RIP-relative operands made absolute
// (zarn_bsdiff_convert_calls), are one zstd frame, compressed on one more
// thread of its own as each segment's steps are chosen. The difference
// streams are made in the target's order, so that what the decoder learns
// from each field (zarn_bsdiff_learned) is learned here the same, and
// only compressed in parallel; where most of the target's relative
// relocations hold their address at their place, their places are
// predicted from the target's own relocation table as the decoder
// rebuilds it (zarn_bsdiff_places, the "VNDBSDF5" version). The coded
// form costs a second suffix array and one more scan, two more copies of
// the files (base and target with labels), the frame's zstd context
// (about 100 MB at level 19, for its window of 8 MiB), the learned table
// (at most about 26 MiB) and the places (at most 32 MiB).
//
// Memory: the suffix array, 4 bytes per base byte, and per thread a zstd
// context (about 50 MB at level 19), its segment's streams (some 12 MiB)
// and the segment's two chunks, with at most two finished chunks per
// thread waiting to be written;
// both files are mapped, never read into memory. For a base and target of
// 100 MB on 4 threads that is about 650 MB of the process's own memory;
// the publisher peaked at 819 MiB resident with the mapped files' pages
// (measured, bench/README.md).
// Bases of more than bsdiff_encode_max_base bytes are refused (no patch of
// this kind), which bounds the suffix array at 4 GiB.
#ifndef VANDREL_UPDATE_TOOLS_BSDIFF_ENCODE_H
#define VANDREL_UPDATE_TOOLS_BSDIFF_ENCODE_H

#include <cstddef>
#include <cstdio>
#include <vector>

// The largest base a difference patch is made from.
const size_t bsdiff_encode_max_base = size_t(1) << 30;
// The most threads an encode uses.
const unsigned bsdiff_encode_max_threads = 4;

// The threads an encode uses by default: the processors, at most
// bsdiff_encode_max_threads.
unsigned bsdiff_encode_default_threads();

// Writes the patch from base to target into out (not closed), on threads
// threads (0: the default). 1 done; 0 when a write fails, memory runs out
// or the base is larger than the limit.
int bsdiff_encode(const unsigned char* base, size_t base_size, const unsigned char* target,
                  size_t target_size, int level, FILE* out, unsigned threads = 0);

// What a new match must win over the current alignment, in bytes, in the
// scans of each segment bsdiff_encode makes: {8, 20}. The fine scan suits
// code whose releases move little (C and C++ libraries, most pairs one
// release apart); where a release moved most addresses (a Rust program
// several releases apart) its many short matches cost more in steps than
// they save, and the coarse scan's patch is up to 7% smaller
// (bench/README.md).
extern const std::vector<int> bsdiff_encode_default_gains;

// bsdiff_encode with the scans' gains given (at least one; each segment
// keeps the smallest of their chunks, the first on a tie): for tests and
// measurements.
// coded false: the plain form only, even for x86-64 programs; places
// false: never the coded form's version that predicts the places of
// relocations (the version before it).
int bsdiff_encode_scans(const unsigned char* base, size_t base_size, const unsigned char* target,
                        size_t target_size, int level, FILE* out, unsigned threads,
                        const std::vector<int>& gains, bool coded = true, bool places = true);

#endif
