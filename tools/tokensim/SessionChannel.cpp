/*
 * Encrypts and decrypts session data block by block, each block under its own DES key. Wrap pads
 * and then encrypts; Unwrap decrypts and then strips the padding. Both directions run through
 * Roll, which derives each following key from ciphertext, so the two sides stay in step without
 * storing anything between calls. Buffers holding padded or rejected plain text are wiped before
 * they are released.
 */
#include "tokensim/SessionChannel.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

namespace tokensim {
namespace {

constexpr size_t kBlock = 8;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One single-DES block, run as two-key triple DES with both halves equal (plain DES lives
// only in OpenSSL's legacy provider).
bool DesBlock(const uint8_t* key8, const uint8_t* in, uint8_t* out, bool encrypt) {
  uint8_t key16[16];
  std::copy(key8, key8 + kBlock, key16);
  std::copy(key8, key8 + kBlock, key16 + kBlock);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int tail = 0;
  const bool ok = ctx && EVP_CipherInit_ex(ctx.get(), EVP_des_ede_ecb(), nullptr, key16, nullptr, encrypt) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                  EVP_CipherUpdate(ctx.get(), out, &written, in, static_cast<int>(kBlock)) == 1 &&
                  EVP_CipherFinal_ex(ctx.get(), out + written, &tail) == 1 &&
                  static_cast<size_t>(written + tail) == kBlock;
  OPENSSL_cleanse(key16, sizeof key16);
  return ok;
}

// Every call starts again from the session key, so a message does not depend on the ones before
// it. Empty input gives empty output, not an error.
std::optional<std::vector<uint8_t>> Roll(const SessionChannel::Key& key, const std::vector<uint8_t>& in, bool encrypt) {
  if (in.size() % kBlock != 0) return std::nullopt;
  std::vector<uint8_t> out(in.size());
  SessionChannel::Key k = key;
  for (size_t at = 0; at < in.size(); at += kBlock) {
    if (!DesBlock(k.data(), in.data() + at, out.data() + at, encrypt)) return std::nullopt;
    // The key of the next block is this block's ciphertext XOR the session key.
    const uint8_t* cipher = encrypt ? out.data() + at : in.data() + at;
    for (size_t i = 0; i < kBlock; ++i) k[i] = cipher[i] ^ key[i];
  }
  OPENSSL_cleanse(k.data(), k.size());
  return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> SessionChannel::Encrypt(const Key& key, const std::vector<uint8_t>& plain) {
  return Roll(key, plain, true);
}

std::optional<std::vector<uint8_t>> SessionChannel::Decrypt(const Key& key, const std::vector<uint8_t>& cipher) {
  return Roll(key, cipher, false);
}

// The multiple must be non-zero and itself a multiple of 8, or Encrypt refuses the result. With
// 64, 63 plain bytes become 64, but 64 become 128, since the 80 byte needs room.
std::optional<std::vector<uint8_t>> SessionChannel::Wrap(const Key& key, const std::vector<uint8_t>& plain,
                                                         size_t multiple) {
  std::vector<uint8_t> padded = plain;
  padded.push_back(0x80);
  while (padded.size() % multiple != 0) padded.push_back(0x00);
  auto wrapped = Encrypt(key, padded);
  OPENSSL_cleanse(padded.data(), padded.size());
  return wrapped;
}

std::optional<std::vector<uint8_t>> SessionChannel::Unwrap(const Key& key, const std::vector<uint8_t>& wrapped,
                                                           size_t multiple) {
  if (wrapped.empty() || wrapped.size() % multiple != 0) return std::nullopt;
  auto plain = Decrypt(key, wrapped);
  if (!plain) return std::nullopt;
  // Walks back over the zeros to the 80 mark. Plain data that itself ends in 80 or 00 survives,
  // because only the last 80 and what follows it are removed.
  size_t end = plain->size();
  while (end > 0 && (*plain)[end - 1] == 0x00) --end;
  if (end == 0 || (*plain)[end - 1] != 0x80) {
    OPENSSL_cleanse(plain->data(), plain->size());
    return std::nullopt;
  }
  // The mark and the zeros go before the resize, while they still lie within the vector's size.
  OPENSSL_cleanse(plain->data() + end - 1, plain->size() - (end - 1));
  plain->resize(end - 1);
  return plain;
}

}  // namespace tokensim
