// Feeds fuzz input to a resumable parser: in one block when seed is 0, else
// in pieces of 1 to 97 bytes whose sizes seed chooses. feed(data, length)
// returns 1 to go on; the result is 0 as soon as a feed returns 0, else 1.
#ifndef VANDREL_FUZZ_FEED_IN_PIECES_H
#define VANDREL_FUZZ_FEED_IN_PIECES_H

#include <stddef.h>
#include <stdint.h>

#include <algorithm>

template <typename Feed>
int feed_in_pieces(const uint8_t* data, size_t size, unsigned seed, Feed feed) {
  size_t at = 0;
  while (at < size) {
    size_t n = size - at;
    if (seed) {
      seed = seed * 1103515245u + 12345u;
      n = std::min(n, (size_t)(1 + (seed >> 16) % 97));
    }
    if (!feed(data + at, n)) return 0;
    at += n;
  }
  return 1;
}

#endif
