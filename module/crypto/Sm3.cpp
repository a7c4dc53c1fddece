/*
 * Computes the SM3 hash incrementally, with an optional folding of the result to 192 or 160 bits.
 * Sm3Init must come first; Sm3Update then gathers input into 64-byte blocks and compresses each
 * full one into the state, and Sm3Final pads, appends the bit length and writes the words
 * big-endian. The context carries the chaining state, the unfinished block and a 64-bit count
 * split over two words, whose low part also gives the fill position in the block.
 */
#include "crypto/Sm3.h"

#include <cstring>

namespace {

constexpr uint32_t kInitialValue[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                                       0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};
constexpr uint32_t kTLow = 0x79CC4519;   // rounds 0 to 15
constexpr uint32_t kTHigh = 0x7A879D8A;  // rounds 16 to 63

uint32_t Rotl(uint32_t x, unsigned n) {
  // The round constant is rotated by the round number, up to 63. Reducing it and treating 0 apart
  // avoids a shift by 32, which is undefined for a 32-bit value: round 32 rotates by 0, round 33
  // by 1.
  n %= 32;
  return n == 0 ? x : (x << n) | (x >> (32 - n));
}

uint32_t P0(uint32_t x) { return x ^ Rotl(x, 9) ^ Rotl(x, 17); }
uint32_t P1(uint32_t x) { return x ^ Rotl(x, 15) ^ Rotl(x, 23); }

uint32_t LoadBE(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void StoreBE(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

void Compress(uint32_t v[8], const unsigned char block[64]) {
  uint32_t w[68];
  uint32_t w1[64];
  for (int j = 0; j < 16; ++j) w[j] = LoadBE(block + 4 * j);
  for (int j = 16; j < 68; ++j) {
    w[j] = P1(w[j - 16] ^ w[j - 9] ^ Rotl(w[j - 3], 15)) ^ Rotl(w[j - 13], 7) ^ w[j - 6];
  }
  // Reads w up to index 67, which is why the expansion runs to 68 words.
  for (int j = 0; j < 64; ++j) w1[j] = w[j] ^ w[j + 4];

  uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
  for (int j = 0; j < 64; ++j) {
    const uint32_t t = j < 16 ? kTLow : kTHigh;
    const uint32_t ss1 = Rotl(Rotl(a, 12) + e + Rotl(t, static_cast<unsigned>(j)), 7);
    const uint32_t ss2 = ss1 ^ Rotl(a, 12);
    const uint32_t ff = j < 16 ? (a ^ b ^ c) : ((a & b) | (a & c) | (b & c));
    const uint32_t gg = j < 16 ? (e ^ f ^ g) : ((e & f) | (~e & g));
    const uint32_t tt1 = ff + d + ss2 + w1[j];
    const uint32_t tt2 = gg + h + ss1 + w[j];
    // The registers shift from the far end, so each old value is copied on before it is
    // overwritten.
    d = c;
    c = Rotl(b, 9);
    b = a;
    a = tt1;
    h = g;
    g = Rotl(f, 19);
    f = e;
    e = P0(tt2);
  }
  // The new state is the old one XORed with the round result, not added to it.
  v[0] ^= a;
  v[1] ^= b;
  v[2] ^= c;
  v[3] ^= d;
  v[4] ^= e;
  v[5] ^= f;
  v[6] ^= g;
  v[7] ^= h;
}

}  // namespace

void Sm3Init(Sm3Context* ctx, int outputBits) {
  std::memcpy(ctx->state, kInitialValue, sizeof kInitialValue);
  ctx->bitCountLow = 0;
  ctx->bitCountHigh = 0;
  std::memset(ctx->block, 0, sizeof ctx->block);
  ctx->outputBits = outputBits;
}

void Sm3Update(Sm3Context* ctx, const unsigned char* data, unsigned long len) {
  if (len == 0) return;
  // Bytes already waiting in the block: after 100 bytes the count is 800 bits, and 800 / 8 = 100
  // leaves 36 modulo 64.
  unsigned long pos = (ctx->bitCountLow >> 3) & 0x3F;
  const uint64_t bits = static_cast<uint64_t>(len) * 8;
  const uint32_t oldLow = ctx->bitCountLow;
  ctx->bitCountLow += static_cast<uint32_t>(bits);
  ctx->bitCountHigh += static_cast<uint32_t>(bits >> 32);
  // A low word smaller than before means the addition wrapped, so one is carried into the high
  // word.
  if (ctx->bitCountLow < oldLow) ++ctx->bitCountHigh;

  if (pos != 0) {
    const unsigned long room = 64 - pos;
    const unsigned long take = len < room ? len : room;
    std::memcpy(ctx->block + pos, data, take);
    data += take;
    len -= take;
    pos += take;
    // The block is still not full; the bytes wait for the next call.
    if (pos < 64) return;
    Compress(ctx->state, ctx->block);
  }
  // Whole blocks are compressed straight from the input, and only the tail is copied.
  for (; len >= 64; data += 64, len -= 64) Compress(ctx->state, data);
  if (len != 0) std::memcpy(ctx->block, data, len);
}

void Sm3Final(Sm3Context* ctx, unsigned char* out) {
  unsigned char lengthBytes[8];
  StoreBE(lengthBytes, ctx->bitCountHigh);
  StoreBE(lengthBytes + 4, ctx->bitCountLow);

  static const unsigned char kPadding[64] = {0x80};
  const unsigned long pos = (ctx->bitCountLow >> 3) & 0x3F;
  // Pads to 56 modulo 64, leaving 8 bytes for the length. With 3 bytes waiting it adds 53, and 3 +
  // 53 + 8 = 64; with 60 waiting it adds 60, and 60 + 60 + 8 = 128, two blocks.
  const unsigned long padLen = pos < 56 ? 56 - pos : 120 - pos;
  // Padding must not count towards the length already captured above.
  Sm3Context work = *ctx;
  // Works on the copy, so the caller's context is unchanged and can take more data or be finalised
  // again.
  Sm3Update(&work, kPadding, padLen);
  Sm3Update(&work, lengthBytes, 8);

  const uint32_t* v = work.state;
  uint32_t words[8];
  int count = 8;
  // Folding XORs state words together instead of cutting the hash short. The output is 24 bytes
  // for 192, 20 for 160 and the full 32 for any other setting, and out must have that room.
  if (ctx->outputBits == 192) {
    const uint32_t folded[6] = {v[0] ^ v[1] ^ v[4], v[1] ^ v[5], v[2] ^ v[6], v[3] ^ v[7], v[2] ^ v[5], v[3] ^ v[6]};
    count = 6;
    std::memcpy(words, folded, sizeof folded);
  } else if (ctx->outputBits == 160) {
    const uint32_t folded[5] = {v[0] ^ v[1] ^ v[4], v[1] ^ v[2] ^ v[5], v[2] ^ v[6], v[3] ^ v[7], v[3] ^ v[6]};
    count = 5;
    std::memcpy(words, folded, sizeof folded);
  } else {
    std::memcpy(words, v, sizeof words);
  }
  for (int i = 0; i < count; ++i) StoreBE(out + 4 * i, words[i]);
}
