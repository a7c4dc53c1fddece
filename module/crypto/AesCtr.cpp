/*
 * Runs AES-256-CTR through mbed TLS in a single call; counter, key-stream block and offset are
 * locals, so nothing carries over to the next call.
 */
#include "crypto/AesCtr.h"

#include <mbedtls/aes.h>

#include <cstring>

#include "crypto/SecureWipe.h"

void Aes256CtrCrypt(const uint8_t key[32], const uint8_t counter[16], const uint8_t* in, uint8_t* out, size_t len) {
  uint8_t block[16];
  // mbed TLS advances the counter block in place, so it gets a copy.
  std::memcpy(block, counter, sizeof block);
  uint8_t stream[16] = {};
  size_t offset = 0;
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  mbedtls_aes_setkey_enc(&aes, key, 256);
  mbedtls_aes_crypt_ctr(&aes, len, &offset, block, stream, in, out);
  mbedtls_aes_free(&aes);
  SecureWipe(stream, sizeof stream);
}
