/*
 * Runs single DES through mbed TLS with one key schedule per direction, both made in the
 * constructor. CryptBlocks picks the schedule, then loops over the blocks for ECB or makes one
 * call for CBC.
 */
#include "crypto/CMbedDesCipherObj.h"

#include <cstring>

CMbedDesCipherObj::CMbedDesCipherObj(const unsigned char key[8]) : CCipherObj(Algorithm::kDes, key, 8) {
  mbedtls_des_init(&encrypt_);
  mbedtls_des_init(&decrypt_);
  mbedtls_des_setkey_enc(&encrypt_, key);
  mbedtls_des_setkey_dec(&decrypt_, key);
}

CMbedDesCipherObj::~CMbedDesCipherObj() {
  // mbed TLS zeroes a context when freeing it, which clears the round keys.
  mbedtls_des_free(&encrypt_);
  mbedtls_des_free(&decrypt_);
}

CK_RV CMbedDesCipherObj::CryptBlocks(Mode mode, bool encrypt, const unsigned char* in, unsigned char* out, size_t len,
                                     const unsigned char* iv) {
  mbedtls_des_context* context = encrypt ? &encrypt_ : &decrypt_;
  if (mode == Mode::kEcb) {
    // Each call handles one block, and the key size constant doubles as the block size, both being
    // 8: 24 bytes take offsets 0, 8 and 16.
    for (size_t offset = 0; offset < len; offset += MBEDTLS_DES_KEY_SIZE) {
      if (mbedtls_des_crypt_ecb(context, in + offset, out + offset) != 0) return CKR_GENERAL_ERROR;
    }
    return CKR_OK;
  }
  // mbed TLS moves the IV on in place; the caller keeps its own.
  unsigned char chain[MBEDTLS_DES_KEY_SIZE];
  std::memcpy(chain, iv, sizeof chain);
  const int rc =
      mbedtls_des_crypt_cbc(context, encrypt ? MBEDTLS_DES_ENCRYPT : MBEDTLS_DES_DECRYPT, len, chain, in, out);
  return rc == 0 ? CKR_OK : CKR_GENERAL_ERROR;
}
