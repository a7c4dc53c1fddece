/*
 * Checks and opens protected commands with DES operations from OpenSSL. Unwrap rebuilds the MAC
 * input from the header, length byte and body, and compares what Mac returns with the last four
 * data bytes; the body is decrypted only after a match. One key serves both steps, and its length
 * picks single or two-key triple DES. Nothing is kept between calls, so the caller passes in the
 * challenge each time.
 */
#include "tokensim/SecureMessaging.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace tokensim {
namespace {

using Block = std::array<uint8_t, 8>;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One DES block operation. Single DES is run as two-key EDE with both halves equal, which
// keeps to OpenSSL's default provider (plain DES lives only in the legacy one).
bool DesEde(const uint8_t* key16, const uint8_t* in, size_t length, uint8_t* out, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  int written = 0;
  int tail = 0;
  const bool ok = EVP_CipherInit_ex(ctx.get(), EVP_des_ede_ecb(), nullptr, key16, nullptr, encrypt ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                  EVP_CipherUpdate(ctx.get(), out, &written, in, static_cast<int>(length)) == 1 &&
                  EVP_CipherFinal_ex(ctx.get(), out + written, &tail) == 1;
  // With padding off, OpenSSL writes exactly as many bytes as it reads and fails on a partial
  // block.
  return ok && static_cast<size_t>(written + tail) == length;
}

// With K in both halves, the sequence E(K), D(K), E(K) cancels down to a single E(K), which is
// plain DES.
std::array<uint8_t, 16> DoubleKey(const uint8_t* k8) {
  std::array<uint8_t, 16> k{};
  std::copy(k8, k8 + 8, k.begin());
  std::copy(k8, k8 + 8, k.begin() + 8);
  return k;
}

Block SingleDes(const uint8_t* k8, const Block& in, bool encrypt) {
  Block out{};
  auto k = DoubleKey(k8);
  DesEde(k.data(), in.data(), in.size(), out.data(), encrypt);
  OPENSSL_cleanse(k.data(), k.size());
  return out;
}

// The 80 byte is added even when the data already fills its blocks: 8 bytes become 16, while 5
// bytes become 8 with two zeros at the end.
std::vector<uint8_t> PadMethod2(const uint8_t* data, size_t length) {
  std::vector<uint8_t> padded(data, data + length);
  padded.push_back(0x80);
  while (padded.size() % 8 != 0) padded.push_back(0x00);
  return padded;
}

}  // namespace

// CBC chaining: each block is XORed into the state, which is then encrypted with the first key
// half. The key must have 8 or 16 bytes, which Unwrap checks before it calls.
std::array<uint8_t, 4> SecureMessaging::Mac(const std::vector<uint8_t>& key, const Challenge& iv, const uint8_t* data,
                                            size_t length) {
  const auto padded = PadMethod2(data, length);
  Block state = iv;
  const size_t blocks = padded.size() / 8;
  for (size_t b = 0; b < blocks; ++b) {
    for (size_t i = 0; i < 8; ++i) state[i] ^= padded[b * 8 + i];
    state = SingleDes(key.data(), state, true);
    // The retail MAC finishes its last block with the second key half: D(K2), then E(K1).
    if (key.size() == 16 && b + 1 == blocks) {
      state = SingleDes(key.data() + 8, state, false);
      state = SingleDes(key.data(), state, true);
    }
  }
  // Only the left half of the final 8-byte state is the MAC.
  return {state[0], state[1], state[2], state[3]};
}

std::optional<std::vector<uint8_t>> SecureMessaging::DecryptEcb(const std::vector<uint8_t>& key,
                                                                const std::vector<uint8_t>& input) {
  if (input.empty() || input.size() % 8 != 0) return std::nullopt;
  std::vector<uint8_t> out(input.size());
  // Stays false for any other key length, which then ends as nullopt.
  bool ok = false;
  if (key.size() == 16) {
    ok = DesEde(key.data(), input.data(), input.size(), out.data(), false);
  } else if (key.size() == 8) {
    auto k = DoubleKey(key.data());
    ok = DesEde(k.data(), input.data(), input.size(), out.data(), false);
    OPENSSL_cleanse(k.data(), k.size());
  }
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> SecureMessaging::Unwrap(const CommandApdu& apdu, const std::vector<uint8_t>& key,
                                                            const Challenge& iv, bool encrypted) {
  // The MAC covers the header with the one-byte length field; a long-form length cannot
  // carry a MAC.
  if (apdu.lcFieldLength != 1 || apdu.data.size() < 4) return std::nullopt;
  if (key.size() != 8 && key.size() != 16) return std::nullopt;
  // The MAC sits behind the body. With 12 data bytes the body is 8 long, yet the length byte in
  // the MAC input is 0C, because it counts the MAC too.
  const size_t body = apdu.data.size() - 4;
  std::vector<uint8_t> macInput = {apdu.cla, apdu.ins, apdu.p1, apdu.p2, static_cast<uint8_t>(apdu.data.size())};
  macInput.insert(macInput.end(), apdu.data.begin(), apdu.data.begin() + static_cast<long>(body));
  const auto expected = Mac(key, iv, macInput.data(), macInput.size());
  // This comparison takes the same time wherever the bytes differ, so its duration does not tell
  // how much of a MAC was right.
  if (CRYPTO_memcmp(expected.data(), apdu.data.data() + body, 4) != 0) return std::nullopt;
  std::vector<uint8_t> plain(apdu.data.begin(), apdu.data.begin() + static_cast<long>(body));
  if (!encrypted) return plain;

  auto decrypted = DecryptEcb(key, plain);
  if (!decrypted) return std::nullopt;
  // Plain block: length byte, data, 80, zeros up to the block end (a whole block when the
  // length byte and data already filled one).
  const size_t lc = (*decrypted)[0];
  // Length byte 5 gives unpadded 6 and an expected size of 6 + 8 - 6 = 8; length byte 7 gives 8
  // and 8 + 8 - 0 = 16, the extra whole block.
  const size_t unpadded = lc + 1;
  const size_t expectedSize = unpadded + 8 - unpadded % 8;
  // The size test must stay first: the expected size is always greater than unpadded, so a match
  // proves that the index of the 80 byte lies inside the buffer.
  const bool padOk = decrypted->size() == expectedSize && (*decrypted)[unpadded] == 0x80 &&
                     std::all_of(decrypted->begin() + static_cast<long>(unpadded) + 1, decrypted->end(),
                                 [](uint8_t b) { return b == 0; });
  std::vector<uint8_t> data;
  if (padOk) data.assign(decrypted->begin() + 1, decrypted->begin() + static_cast<long>(unpadded));
  OPENSSL_cleanse(decrypted->data(), decrypted->size());
  if (!padOk) return std::nullopt;
  return data;
}

}  // namespace tokensim
