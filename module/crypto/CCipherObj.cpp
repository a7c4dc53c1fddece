/*
 * Checks the key and the buffers for the software block ciphers and keeps the CBC chain, while the
 * engine chosen in Create does the ciphering. Crypt validates, calls the engine's CryptBlocks, and
 * only after success moves the caller's IV on.
 */
#include "crypto/CCipherObj.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

#include "crypto/CEvpCipherObj.h"
#include "crypto/CMbedDesCipherObj.h"
#include "crypto/SecureWipe.h"

namespace {

constexpr size_t kDesKeyLength = 8;
constexpr size_t kDes3KeyLength = 24;

bool FitsAlgorithm(CCipherObj::Algorithm algorithm, size_t keyLength) {
  switch (algorithm) {
    case CCipherObj::Algorithm::kDes:
      return keyLength == kDesKeyLength;
    case CCipherObj::Algorithm::kDes3:
      return keyLength == kDes3KeyLength;
    case CCipherObj::Algorithm::kAes:
      return keyLength == 16 || keyLength == 24 || keyLength == 32;
  }
  return false;
}

}  // namespace

CCipherObj::CCipherObj(Algorithm algorithm, const unsigned char* key, size_t keyLength)
    : algorithm_(algorithm), key_(key, key + keyLength), blockSize_(algorithm == Algorithm::kAes ? 16 : 8) {}

CCipherObj::~CCipherObj() = default;

std::unique_ptr<CCipherObj> CCipherObj::Create(Algorithm algorithm, const unsigned char* key, size_t keyLength) {
  if (key == nullptr || !FitsAlgorithm(algorithm, keyLength)) {
    return nullptr;
  }
  // Making the engine copies the key into key_, which can throw; running out of memory then ends
  // in the same null as an unsuitable key.
  try {
    // OpenSSL's default provider runs what it has; single DES is not among them.
    if (algorithm == Algorithm::kDes) {
      return std::make_unique<CMbedDesCipherObj>(key);
    }
    return CEvpCipherObj::Create(algorithm, key, keyLength);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool CCipherObj::HasKey(Algorithm algorithm, const unsigned char* key, size_t keyLength) const {
  // The lengths are compared first because CRYPTO_memcmp reads keyLength bytes from both sides;
  // its running time does not depend on where they differ.
  return algorithm == algorithm_ && key != nullptr && keyLength == key_.size() &&
         CRYPTO_memcmp(key, key_.data(), keyLength) == 0;
}

CK_RV CCipherObj::Crypt(Mode mode, bool encrypt, const unsigned char* in, unsigned char* out, size_t len,
                        unsigned char* iv) {
  // With 8-byte blocks 24 bytes pass; with AES they are refused, since 24 % 16 is 8.
  if (len % blockSize_ != 0) {
    return CKR_DATA_LEN_RANGE;
  }
  // Must come before the pointer checks and the last-block arithmetic: empty input may have null
  // buffers, and len - blockSize_ would wrap.
  if (len == 0) {
    return CKR_OK;
  }
  if (in == nullptr || out == nullptr || (mode == Mode::kCbc && iv == nullptr)) {
    return CKR_ARGUMENTS_BAD;
  }
  // The next IV is the last ciphertext block: the input's when decrypting, taken before
  // an in-place call overwrites it.
  unsigned char next[16];
  if (mode == Mode::kCbc && !encrypt) {
    std::memcpy(next, in + len - blockSize_, blockSize_);
  }
  const CK_RV rv = CryptBlocks(mode, encrypt, in, out, len, iv);
  if (rv != CKR_OK) {
    // The engine may have written some blocks before it failed. For an in-place call this clears
    // the input as well.
    SecureWipe(out, len);
    return rv;
  }
  if (mode == Mode::kCbc) {
    std::memcpy(iv, encrypt ? out + len - blockSize_ : next, blockSize_);
  }
  return CKR_OK;
}
