// The publisher's encoder of difference patches (the format and the
// client's decoder: update/bsdiff_patch.h).
//
// The base's suffix array (libdivsufsort) finds, for each position of the
// target, the longest run of the base that matches it exactly; a match is
// taken where it is longer by 8 bytes or more than what the current
// alignment (the last match's offset, carried on) already matches. Each
// match is extended forwards and backwards as long as at least half of the
// extended bytes agree, and those bytes go out as a byte-wise difference;
// what lies between two matches goes out as new bytes. The streams are cut
// into chunks of 4 MiB of target and each compressed with zstd at the
// given level.
//
// Memory: the suffix array, 4 bytes per base byte, and the chunk's streams
// (some 12 MiB); both files are mapped, never read into memory. For a base
// and target of 100 MB that is about 410 MB of the process's own memory,
// 640 MiB resident with the mapped files' pages (measured, bench/README.md).
// Bases of more than bsdiff_encode_max_base bytes are refused (no patch of
// this kind), which bounds the suffix array at 4 GiB.
#ifndef VANDREL_UPDATE_TOOLS_BSDIFF_ENCODE_H
#define VANDREL_UPDATE_TOOLS_BSDIFF_ENCODE_H

#include <cstddef>
#include <cstdio>

// The largest base a difference patch is made from.
const size_t bsdiff_encode_max_base = size_t(1) << 30;

// Writes the patch from base to target into out (not closed). 1 done; 0
// when a write fails, memory runs out or the base is larger than the
// limit.
int bsdiff_encode(const unsigned char* base, size_t base_size, const unsigned char* target,
                  size_t target_size, int level, FILE* out);

#endif
