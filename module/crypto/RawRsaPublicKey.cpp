/*
 * Wraps an Mbed TLS RSA context holding just a public key. Load has to succeed before Size or
 * Apply give anything but 0 or false.
 */
#include "crypto/RawRsaPublicKey.h"

RawRsaPublicKey::RawRsaPublicKey() { mbedtls_rsa_init(&rsa_, MBEDTLS_RSA_PKCS_V15, 0); }

RawRsaPublicKey::~RawRsaPublicKey() { mbedtls_rsa_free(&rsa_); }

bool RawRsaPublicKey::Load(const uint8_t* modulus, size_t modulusLen, const uint8_t* exponent, size_t exponentLen) {
  // A loaded key cannot be replaced; use a new object for another key.
  if (loaded_ || modulus == nullptr || exponent == nullptr || modulusLen == 0 || exponentLen == 0) return false;
  // The null pairs are the primes and private exponent, which a public key lacks.
  loaded_ = mbedtls_rsa_import_raw(&rsa_, modulus, modulusLen, nullptr, 0, nullptr, 0, nullptr, 0, exponent,
                                   exponentLen) == 0 &&
            mbedtls_rsa_complete(&rsa_) == 0 && mbedtls_rsa_check_pubkey(&rsa_) == 0;
  return loaded_;
}

size_t RawRsaPublicKey::Size() const { return loaded_ ? mbedtls_rsa_get_len(&rsa_) : 0; }

bool RawRsaPublicKey::Apply(const unsigned char* in, unsigned char* out) {
  return loaded_ && mbedtls_rsa_public(&rsa_, in, out) == 0;
}
