#pragma once

#include <cstdint>

// State of one SM3 computation (GB/T 32905-2016). A plain value: it owns no memory and
// may be copied.
struct Sm3Context {
  uint32_t state[8];
  uint32_t bitCountLow;
  uint32_t bitCountHigh;
  unsigned char block[64];
  int outputBits;  // 160 or 192 fold the digest; any other value gives all 256 bits
};

void Sm3Init(Sm3Context* ctx, int outputBits);
void Sm3Update(Sm3Context* ctx, const unsigned char* data, unsigned long len);
// Writes 20, 24 or 32 bytes as outputBits asks. The context is not reset.
void Sm3Final(Sm3Context* ctx, unsigned char* out);
