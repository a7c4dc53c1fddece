#pragma once

#include <cstddef>

// Standard base64 (RFC 4648 alphabet, "=" padding).
class CBase64 {
 public:
  // Writes four characters per three input bytes and a terminating zero. outLength: in,
  // the size of out; out, the characters written (without the zero), or the size needed
  // when out is too small (then 1 is returned and nothing is written). 0 when done.
  static int Encode(const unsigned char* in, size_t length, char* out, size_t* outLength);
  // Skips characters outside the alphabet, turns each group of four into three bytes and
  // drops one byte for each "=" among the last two characters it did not skip. outLength as for Encode.
  static int Decode(const char* in, unsigned char* out, size_t* outLength);
};
