// Base64 with the standard alphabet and '=' padding (RFC 4648 section 4),
// into a Buffer or a caller's byte array. Output is one unbroken line.
//
// Buffer forms append a byte at a time to what the Buffer already holds and
// stop storing at 5999 characters; they return 1 when the Buffer holds fewer
// than 5999 characters afterwards, 0 when it is full (the result may have
// been cut) or for null input.
//
// Decoding stops at the end of the text or at the first '='; a character
// outside the alphabet counts as value 0 (it is decoded, not skipped);
// leftover bits at the end are dropped.
#ifndef VANDREL_CORE_BASE64_H
#define VANDREL_CORE_BASE64_H

#include "core/buffer.h"

// The alphabet character of value (0 to 63); '=' for values above 63.
int base64_encode_byte(int value);
// Encodes length bytes of data (nothing for a length of 0 or less).
int base64_encode(Buffer& out, const unsigned char* data, int length);
// Encodes text's bytes up to its NUL.
int base64_encode(Buffer& out, const char* text);
// Decodes text into dest (capacity bytes). Returns the number of bytes
// written, or 0 for null text and when the capacity ran out while input
// other than '=' remained.
int base64_decode(unsigned char* dest, int capacity, const char* text);
// Decodes text, appending to out.
int base64_decode(Buffer& out, const char* text);

#endif
