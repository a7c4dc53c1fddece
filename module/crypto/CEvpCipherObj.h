#pragma once

#include <openssl/evp.h>

#include <memory>

#include "crypto/CCipherObj.h"

// 3DES and AES on OpenSSL's EVP interface with the module's own library context. The
// context of each mode and direction is keyed when first used and kept: a later call
// only sets its IV. Padding stays off; the engine is only given whole blocks.
class CEvpCipherObj : public CCipherObj {
 public:
  // Null when OpenSSL lacks the algorithm or memory runs out.
  static std::unique_ptr<CCipherObj> Create(Algorithm algorithm, const unsigned char* key, size_t keyLength);

 private:
  struct FreeContext {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
  };
  using Context = std::unique_ptr<EVP_CIPHER_CTX, FreeContext>;

  CEvpCipherObj(Algorithm algorithm, const unsigned char* key, size_t keyLength, const EVP_CIPHER* ecb,
                const EVP_CIPHER* cbc);

  CK_RV CryptBlocks(Mode mode, bool encrypt, const unsigned char* in, unsigned char* out, size_t len,
                    const unsigned char* iv) override;
  // The keyed context of that mode and direction; null when it cannot be set up.
  EVP_CIPHER_CTX* KeyedContext(Mode mode, bool encrypt);

  const EVP_CIPHER* ciphers_[2];
  Context contexts_[2][2];  // [mode][encrypt]
};
