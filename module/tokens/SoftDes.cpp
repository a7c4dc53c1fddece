#include "tokens/SoftDes.h"

#include <mbedtls/des.h>
#include <mbedtls/platform_util.h>

#include <cstring>

namespace {

constexpr unsigned long kBlock = 8;

// One DES block under one key. The schedule is derived per call and wiped afterwards:
// the data handled is a few hundred bytes at most, and no key material stays around.
void DesBlock(const unsigned char in[8], const unsigned char key[8], unsigned char out[8], bool encrypt) {
  mbedtls_des_context ctx;
  mbedtls_des_init(&ctx);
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
  DesBlock(a, key + 8, b, !encrypt);
  DesBlock(b, key, out, encrypt);
  mbedtls_platform_zeroize(a, sizeof a);
  mbedtls_platform_zeroize(b, sizeof b);
}

using BlockFn = void (*)(const unsigned char*, const unsigned char*, unsigned char*, bool);

// ECB over whole blocks; a trailing partial block is padded by method 2 in a local block,
// so the input is never read and nothing is written past the padded length.
unsigned long EcbBuffer(unsigned char* out, const unsigned char* in, unsigned long len, const unsigned char* key,
                        bool encrypt, BlockFn block) {
  const unsigned long whole = len - len % kBlock;
  for (unsigned long off = 0; off < whole; off += kBlock) block(in + off, key, out + off, encrypt);
  if (whole == len) return len;
  unsigned char last[2 * kBlock] = {};
  unsigned long tail = len - whole;
  std::memcpy(last, in + whole, tail);
  SoftDesPad(last, &tail);
  block(last, key, out + whole, encrypt);
  mbedtls_platform_zeroize(last, sizeof last);
  return whole + kBlock;
}

// Copies the data and its method-2 padding block by block into the chaining state: calls
// step(state, block) for every padded block, telling it which block is the last.
template <typename Step>
void ForEachPaddedBlock(const unsigned char* data, unsigned long len, Step step) {
  const unsigned long whole = len - len % kBlock;
  for (unsigned long off = 0; off < whole; off += kBlock) step(data + off, false);
  unsigned char last[2 * kBlock] = {};
  unsigned long tail = len - whole;
  if (tail != 0) std::memcpy(last, data + whole, tail);
  SoftDesPad(last, &tail);
  step(last, true);
  mbedtls_platform_zeroize(last, sizeof last);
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
  for (unsigned long i = 0; i < kBlock; ++i) complemented[i] = data[i] ^ 0xFF;
  Soft3DesEncrypt(out, data, kBlock, key);
  Soft3DesEncrypt(out + kBlock, complemented, kBlock, key);
  return true;
}

bool SoftDesMac(const unsigned char key[8], const unsigned char iv[8], const unsigned char* data, unsigned char mac[4],
                unsigned long len) {
  unsigned char state[8];
  std::memcpy(state, iv, kBlock);
  ForEachPaddedBlock(data, len, [&](const unsigned char* block, bool) {
    XorInto(state, block);
    DesBlock(state, key, state, true);
  });
  std::memcpy(mac, state, 4);
  mbedtls_platform_zeroize(state, sizeof state);
  return true;
}

bool Soft3DesMac(const unsigned char key[16], const unsigned char iv[8], const unsigned char* data, unsigned char mac[4],
                 unsigned long len) {
  unsigned char state[8];
  std::memcpy(state, iv, kBlock);
  ForEachPaddedBlock(data, len, [&](const unsigned char* block, bool last) {
    XorInto(state, block);
    DesBlock(state, key, state, true);
    if (!last) return;
    DesBlock(state, key + 8, state, false);
    DesBlock(state, key, state, true);
  });
  std::memcpy(mac, state, 4);
  mbedtls_platform_zeroize(state, sizeof state);
  return true;
}
