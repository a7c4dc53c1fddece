/*
 * Builds block-wise encryption, MACs and rolling-key chains on one primitive, DesBlock, which runs
 * a single DES block through mbedTLS. EcbBuffer walks a buffer with either DesBlock or
 * TripleDesBlock and pads only a partial tail, while ForEachPaddedBlock feeds the two MACs and
 * adds padding even to whole blocks. ChainBlocks changes the key from block to block and serves
 * the three chain functions. The remaining functions convert between bytes, hexadecimal text and
 * digits, or handle count-valued padding. Chaining values and padded tails sit in local buffers
 * that are wiped before return.
 */
#include "crypto/SoftDes.h"

#include <mbedtls/des.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "crypto/SecureWipe.h"
#include "platform/ByteUtils.h"

namespace {

constexpr unsigned long kBlock = 8;

// One DES block under one key. The schedule is derived per call and wiped afterwards:
// the data handled is a few hundred bytes at most, and no key material stays around.
void DesBlock(const unsigned char in[8], const unsigned char key[8], unsigned char out[8], bool encrypt) {
  // The MAC routines pass the same buffer as in and out, so any replacement for this primitive has
  // to work in place.
  mbedtls_des_context ctx;
  mbedtls_des_init(&ctx);
  // The two directions of DES differ only in the order of the subkeys, so the direction is settled
  // in the key setup and the block call below is the same for both.
  if (encrypt) {
    mbedtls_des_setkey_enc(&ctx, key);
  } else {
    mbedtls_des_setkey_dec(&ctx, key);
  }
  mbedtls_des_crypt_ecb(&ctx, in, out);
  mbedtls_des_free(&ctx);
}

// Two-key triple DES on one block: E(K1) D(K2) E(K1) to encrypt, the reverse to decrypt.
void TripleDesBlock(const unsigned char in[8], const unsigned char key[16], unsigned char out[8], bool encrypt) {
  unsigned char a[8];
  unsigned char b[8];
  DesBlock(in, key, a, encrypt);
  // The middle step runs in the opposite direction under the second key half. When both halves are
  // equal it undoes the first step, and the result is plain single DES.
  DesBlock(a, key + 8, b, !encrypt);
  DesBlock(b, key, out, encrypt);
  SecureWipe(a, sizeof a);
  SecureWipe(b, sizeof b);
}

using BlockFn = void (*)(const unsigned char*, const unsigned char*, unsigned char*, bool);

// ECB over whole blocks; a trailing partial block is padded by method 2 in a local block,
// so the input is never read and nothing is written past the padded length.
unsigned long EcbBuffer(unsigned char* out, const unsigned char* in, unsigned long len, const unsigned char* key,
                        bool encrypt, BlockFn block) {
  // With len 20, whole is 16: two blocks go straight through, the 4 remaining bytes are padded to
  // a third block, and 24 is returned.
  const unsigned long whole = len - len % kBlock;
  for (unsigned long off = 0; off < whole; off += kBlock) block(in + off, key, out + off, encrypt);
  // A length that is a multiple of 8 gets no padding block, and a length of 0 writes nothing.
  if (whole == len) return len;
  // The tail here is 1 to 7 bytes, so padding ends at exactly 8 and one block call covers it.
  unsigned char last[2 * kBlock] = {};
  unsigned long tail = len - whole;
  std::memcpy(last, in + whole, tail);
  SoftDesPad(last, &tail);
  block(last, key, out + whole, encrypt);
  SecureWipe(last, sizeof last);
  return whole + kBlock;
}

// Copies the data and its method-2 padding block by block into the chaining state: calls
// step(state, block) for every padded block, telling it which block is the last.
template <typename Step>
void ForEachPaddedBlock(const unsigned char* data, unsigned long len, Step step) {
  // The last block is built even when nothing is left over: 8 data bytes give two steps, the data
  // and then 80 00 .. 00, and empty data gives the padding block alone.
  const unsigned long whole = len - len % kBlock;
  for (unsigned long off = 0; off < whole; off += kBlock) step(data + off, false);
  unsigned char last[2 * kBlock] = {};
  unsigned long tail = len - whole;
  // The guard keeps memcpy away from data when there is no tail, so data may be null for a length
  // of 0.
  if (tail != 0) std::memcpy(last, data + whole, tail);
  SoftDesPad(last, &tail);
  step(last, true);
  SecureWipe(last, sizeof last);
}

void XorInto(unsigned char state[8], const unsigned char* block) {
  for (unsigned long i = 0; i < kBlock; ++i) state[i] ^= block[i];
}

}  // namespace

void SoftDesEncryptBlock(const unsigned char in[8], const unsigned char key[8], unsigned char out[8]) {
  DesBlock(in, key, out, true);
}

void SoftDesDecryptBlock(const unsigned char in[8], const unsigned char key[8], unsigned char out[8]) {
  DesBlock(in, key, out, false);
}

// The 80 byte is written before the length is tested, so at least one byte is added: 5 becomes 8,
// and 8 becomes 16. The buffer needs room for up to 8 bytes past *len.
int SoftDesPad(unsigned char* buffer, unsigned long* len) {
  unsigned long n = *len;
  buffer[n++] = 0x80;
  while (n % kBlock != 0) buffer[n++] = 0x00;
  *len = n;
  return 0;
}

void SoftDesEncrypt(unsigned char* out, const unsigned char* in, unsigned long len, const unsigned char key[8]) {
  EcbBuffer(out, in, len, key, true, DesBlock);
}

void SoftDesDecrypt(unsigned char* out, const unsigned char* in, unsigned long len, const unsigned char key[8]) {
  EcbBuffer(out, in, len, key, false, DesBlock);
}

unsigned long Soft3DesEncrypt(unsigned char* out, const unsigned char* in, unsigned long len,
                              const unsigned char key[16]) {
  return EcbBuffer(out, in, len, key, true, TripleDesBlock);
}

unsigned long Soft3DesDecrypt(unsigned char* out, const unsigned char* in, unsigned long len,
                              const unsigned char key[16]) {
  return EcbBuffer(out, in, len, key, false, TripleDesBlock);
}

bool Soft3DesDiversify(const unsigned char key[16], const unsigned char data[8], unsigned char out[16]) {
  unsigned char complemented[8];
  // The complement is taken before out is first written, so the second half does not depend on
  // whether out overlaps data.
  for (unsigned long i = 0; i < kBlock; ++i) complemented[i] = data[i] ^ 0xFF;
  Soft3DesEncrypt(out, data, kBlock, key);
  Soft3DesEncrypt(out + kBlock, complemented, kBlock, key);
  return true;
}

bool SoftDesMac(const unsigned char key[8], const unsigned char iv[8], const unsigned char* data, unsigned char mac[4],
                unsigned long len) {
  unsigned char state[8];
  std::memcpy(state, iv, kBlock);
  // The lambda holds state by reference: each block is XORed in and the sum encrypted in place,
  // which makes the result the chaining value for the next block.
  ForEachPaddedBlock(data, len, [&](const unsigned char* block, bool) {
    XorInto(state, block);
    DesBlock(state, key, state, true);
  });
  std::memcpy(mac, state, 4);
  SecureWipe(state, sizeof state);
  return true;
}

bool Soft3DesMac(const unsigned char key[16], const unsigned char iv[8], const unsigned char* data, unsigned char mac[4],
                 unsigned long len) {
  unsigned char state[8];
  std::memcpy(state, iv, kBlock);
  ForEachPaddedBlock(data, len, [&](const unsigned char* block, bool last) {
    XorInto(state, block);
    DesBlock(state, key, state, true);
    // The two extra steps under K2 and K1 run once, after the padding block. With equal key halves
    // they cancel out, leaving the same MAC that SoftDesMac gives.
    if (!last) return;
    DesBlock(state, key + 8, state, false);
    DesBlock(state, key, state, true);
  });
  std::memcpy(mac, state, 4);
  SecureWipe(state, sizeof state);
  return true;
}

// --- Byte, digit and block-padding helpers ---------------------------------------------------------

namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Each block after the first is keyed with a neighbouring block XOR the base key. byOutput picks
// the previous output block, otherwise the previous input block is used. A length of 0 succeeds
// and writes nothing.
bool ChainBlocks(const unsigned char* in, unsigned char* out, const unsigned char key[8], unsigned long length,
                 bool byOutput, bool encrypt = true) {
  if (length % kBlock != 0) return false;
  unsigned char rolling[8];
  unsigned char source[8];
  std::memcpy(rolling, key, kBlock);
  for (unsigned long off = 0; off < length; off += kBlock) {
    // The input block is kept first: out may be in.
    std::memcpy(source, in + off, kBlock);
    // Works from the saved copy, which the input variant still needs for the next key after an
    // in-place write has replaced the block.
    DesBlock(source, rolling, out + off, encrypt);
    std::memcpy(rolling, byOutput ? out + off : source, kBlock);
    XorInto(rolling, key);
  }
  SecureWipe(rolling, sizeof rolling);
  SecureWipe(source, sizeof source);
  return true;
}

}  // namespace

unsigned long HexToBytes(const char* text, unsigned char* out, unsigned long textLen) {
  if (text == nullptr || out == nullptr || textLen % 2 != 0) return 0;
  // All characters are checked before the first byte is written, so a bad digit near the end
  // leaves out untouched. Empty text also returns 0, so 0 alone does not tell an error.
  for (unsigned long i = 0; i < textLen; ++i) {
    if (HexDigitValue(text[i]) < 0) return 0;
  }
  for (unsigned long i = 0; i < textLen; i += 2) {
    // The shift binds tighter than the OR: "3F" gives 3 << 4 | 15, which is 0x3F.
    out[i / 2] = static_cast<unsigned char>(HexDigitValue(text[i]) << 4 | HexDigitValue(text[i + 1]));
  }
  return textLen / 2;
}

void BytesToHex(const unsigned char* bytes, char* text, unsigned long count) {
  // Keeps 2 * count within the int that the four-argument overload takes. A larger count returns
  // with text unwritten.
  if (count > static_cast<unsigned long>(std::numeric_limits<int>::max() / 2)) return;
  int textLen = static_cast<int>(2 * count);
  BytesToHex(bytes, static_cast<int>(count), text, &textLen);
}

uint64_t BytesToUint(const unsigned char* bytes, unsigned long count) {
  uint64_t value = 0;
  for (unsigned long i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

void UintToBytes(uint64_t value, unsigned char* out, unsigned long count) {
  // Fills from the last byte towards the first, so 0x0102 in three bytes becomes 00 01 02, and
  // high bytes that do not fit are dropped.
  for (unsigned long i = count; i > 0; --i) {
    out[i - 1] = static_cast<unsigned char>(value);
    value >>= 8;
  }
}

int BytesEqual(const unsigned char* a, const unsigned char* b, unsigned long count) {
  return std::memcmp(a, b, count) == 0 ? 1 : 0;
}

void FoldKeyHalves(const unsigned char key[16], unsigned char out[8]) {
  std::memcpy(out, key, kBlock);
  XorInto(out, key + kBlock);
}

void ReverseBlocks(unsigned char* buffer, unsigned long length, unsigned long blockSize) {
  if (buffer == nullptr || blockSize == 0) return;
  const unsigned long blocks = length / blockSize;
  // Half the block count is enough, since each swap places two blocks and a middle one stays. With
  // length 10 and block size 3, blocks 0 and 2 trade places and byte 9 is not touched.
  for (unsigned long i = 0; i < blocks / 2; ++i) {
    std::swap_ranges(buffer + i * blockSize, buffer + (i + 1) * blockSize, buffer + (blocks - 1 - i) * blockSize);
  }
}

bool UintToDigits(uint32_t value, unsigned char* digits, unsigned long count, unsigned int base, unsigned int flags) {
  if (digits == nullptr || base < 2 || base > 256) return false;
  // Digits are counted before anything is written. Zero needs none, so it fits any count and comes
  // out as all zeros.
  unsigned long needed = 0;
  for (uint32_t rest = value; rest != 0; rest /= base) ++needed;
  if (needed > count) return false;
  std::memset(digits, 0, count);
  for (unsigned long i = 0; value != 0; ++i, value /= base) digits[i] = static_cast<unsigned char>(value % base);
  // In base 10 with count 5, 305 is first 5 0 3 0 0. Reversing all five digits, not just the used
  // ones, gives 0 0 3 0 5.
  if (flags & 1) ReverseBlocks(digits, count, 1);
  return true;
}

uint32_t DigitsToUint(const unsigned char* digits, unsigned long count, unsigned int base, unsigned int flags) {
  uint32_t value = 0;
  for (unsigned long i = 0; i < count; ++i) {
    // Either order is read most significant digit first, so one multiply-and-add loop serves both.
    // Digits are not checked against the base.
    const unsigned char digit = (flags & 1) ? digits[i] : digits[count - 1 - i];
    value = value * base + digit;
  }
  return value;
}

int FillBlockPadding(unsigned char* position, unsigned long blockSize, unsigned long dataLength,
                     unsigned long capacity) {
  // A pad value is one byte.
  if (position == nullptr || blockSize == 0 || blockSize > 255) return 0;
  // The pad is never 0: with blocks of 8, 13 data bytes get 3 bytes of value 3, and 16 get 8 bytes
  // of value 8. Position is where the padding starts, not the start of the data.
  const unsigned long pad = blockSize - dataLength % blockSize;
  // Comparing capacity with dataLength first keeps the unsigned subtraction at the end from
  // wrapping.
  if (capacity < dataLength || capacity < blockSize || capacity - dataLength < pad) return 0;
  std::memset(position, static_cast<int>(pad), pad);
  return 1;
}

bool CheckBlockPadding(const unsigned char* buffer, unsigned long blockSize, unsigned long totalLength,
                       unsigned long* dataLength) {
  if (buffer == nullptr || dataLength == nullptr || totalLength == 0 || totalLength < blockSize) return false;
  const unsigned long pad = buffer[totalLength - 1];
  // Since pad is at most blockSize, and that at most totalLength, the subtraction below cannot
  // wrap. A total of 16 ending in 3 gives 13. A block size of 0 fails here.
  if (pad < 1 || pad > blockSize) return false;
  *dataLength = totalLength - pad;
  return true;
}

void XorBytes(unsigned char* destination, const unsigned char* source, unsigned long count) {
  for (unsigned long i = 0; i < count; ++i) destination[i] ^= source[i];
}

bool SoftDesChainByOutput(const unsigned char* in, unsigned char* out, const unsigned char key[8],
                          unsigned long length) {
  return ChainBlocks(in, out, key, length, true);
}

bool SoftDesChainByInput(const unsigned char* in, unsigned char* out, const unsigned char key[8],
                         unsigned long length) {
  return ChainBlocks(in, out, key, length, false);
}

// The blocks that keyed the encryption as its output arrive here as input, so keying by input
// rebuilds the same key sequence.
bool SoftDesUnchainByInput(const unsigned char* in, unsigned char* out, const unsigned char key[8],
                           unsigned long length) {
  return ChainBlocks(in, out, key, length, false, false);
}
