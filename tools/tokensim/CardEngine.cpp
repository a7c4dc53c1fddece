/*
 * Answers the probes of two cipher instructions and runs their block operations with AES. Run
 * checks class, mode, key and length in that order, then passes the chosen key and the blocks to
 * Aes. Nothing is kept between calls, so each chained command starts again from a zero IV.
 */
#include "tokensim/CardEngine.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "tokensim/StatusWords.h"

namespace tokensim {
namespace {

constexpr uint8_t kInsSsf33 = 0x40;
constexpr uint8_t kInsScb2 = 0x42;
constexpr uint8_t kClaEcb = 0x00;
constexpr uint8_t kClaChained = 0xC0;
constexpr size_t kBlock = 16;

// AES over whole blocks, no padding; empty on failure.
std::vector<uint8_t> Aes(const std::vector<uint8_t>& key, bool chained, bool encrypt, const uint8_t* in, size_t len) {
  const EVP_CIPHER* cipher = key.size() == 32 ? (chained ? EVP_aes_256_cbc() : EVP_aes_256_ecb())
                                              : (chained ? EVP_aes_128_cbc() : EVP_aes_128_ecb());
  const uint8_t zeroIv[kBlock] = {};
  std::vector<uint8_t> out(len + kBlock);
  int n1 = 0;
  int n2 = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const bool ok = ctx != nullptr &&
                  EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), chained ? zeroIv : nullptr, encrypt ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_CipherUpdate(ctx, out.data(), &n1, in, static_cast<int>(len)) == 1 &&
                  EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {};
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

}  // namespace

bool CardEngine::IsEngineCommand(const CommandApdu& c) {
  return (c.ins == kInsSsf33 || c.ins == kInsScb2) && (c.cla == kClaEcb || c.cla == kClaChained);
}

size_t CardEngine::KeyLength(uint8_t ins) { return ins == kInsScb2 ? 32 : 16; }

CardEngine::Answer CardEngine::Run(const CommandApdu& c, const std::vector<uint8_t>* storedKey) {
  if (!IsEngineCommand(c)) return {{}, sw::kInsNotSupported};
  // A probe: no parameters and no data. It is answered with a single zero byte, and only in the
  // unchained class.
  if (c.p1 == 0x00 && c.p2 == 0x00 && c.data.empty()) {
    if (c.cla != kClaEcb) return {{}, sw::kWrongP1P2};
    return {{0x00}, sw::kOk};
  }
  // The low two bits of p1 choose encryption (1) or decryption (2); the upper six say where the
  // key is.
  const uint8_t mode = c.p1 & 0x03;
  if (mode != 1 && mode != 2) return {{}, sw::kWrongP1P2};
  const bool keyInCommand = (c.p1 >> 2) == kKeyInCommand;
  const size_t keyLen = KeyLength(c.ins);
  if (!keyInCommand && (storedKey == nullptr || storedKey->size() != keyLen)) return {{}, sw::kReferenceNotFound};
  const size_t dataStart = keyInCommand ? keyLen : 0;
  // p2 counts blocks. For instruction 0x42 with p2 = 2, a key in the command makes 32 + 32 = 64
  // bytes, a stored key 32.
  if (c.data.size() != dataStart + kBlock * c.p2) return {{}, sw::kWrongLength};

  std::vector<uint8_t> key = keyInCommand ? std::vector<uint8_t>(c.data.begin(), c.data.begin() + keyLen) : *storedKey;
  Answer answer;
  // Zero blocks skip the cipher, so an empty result below can only mean failure.
  if (c.p2 != 0) {
    answer.data = Aes(key, c.cla == kClaChained, mode == 1, c.data.data() + dataStart, c.data.size() - dataStart);
    if (answer.data.empty()) answer.sw = sw::kNoPreciseDiagnosis;
  }
  // Wipes this local copy; the stored key is untouched.
  OPENSSL_cleanse(key.data(), key.size());
  return answer;
}

}  // namespace tokensim
