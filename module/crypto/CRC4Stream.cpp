/*
 * Keeps one RC4 state that the constructor keys and Crypt advances, so data must be passed in
 * order.
 */
#include "crypto/CRC4Stream.h"

CRC4Stream::CRC4Stream(const unsigned char* key, CK_ULONG len) {
  mbedtls_arc4_init(&context_);
  mbedtls_arc4_setup(&context_, key, static_cast<unsigned int>(len));
}

CRC4Stream::~CRC4Stream() { mbedtls_arc4_free(&context_); }

CK_RV CRC4Stream::Crypt(const unsigned char* in, unsigned char* out, CK_ULONG len) {
  // Succeeds even with null buffers and leaves the stream where it was.
  if (len == 0) {
    return CKR_OK;
  }
  if (in == nullptr || out == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  return mbedtls_arc4_crypt(&context_, len, in, out) == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}
