/*
 * Seeds an mbed TLS CTR-DRBG through the Entropy callback and serves random bytes from it; a
 * failed seeding only leaves ready_ false, so IsReady has to be checked before Generate.
 */
#include "objects/RsaRandom.h"

#include <climits>

#include "tokens/RandomBytes.h"

RsaRandom::RsaRandom() {
  mbedtls_ctr_drbg_init(&drbg_);
  ready_ = mbedtls_ctr_drbg_seed(&drbg_, &RsaRandom::Entropy, nullptr, nullptr, 0) == 0;
}

RsaRandom::~RsaRandom() { mbedtls_ctr_drbg_free(&drbg_); }

int RsaRandom::Entropy(void*, unsigned char* out, size_t len) {
  // The source takes its length as an int.
  if (len > INT_MAX) {
    return MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
  }
  return genrate_random_bytes(out, static_cast<int>(len)) == static_cast<int>(len)
             ? 0
             : MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
}

int RsaRandom::Generate(void* context, unsigned char* out, size_t len) {
  return mbedtls_ctr_drbg_random(context, out, len);
}
