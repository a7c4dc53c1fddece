#pragma once

#include <mbedtls/rsa.h>

#include <cstddef>
#include <cstdint>

// An RSA public key for the raw public operation (no padding), for the one call that
// needs it: the bank token's device-authentication key opening its session block, the
// token's own key sealing a PIN block.
class RawRsaPublicKey {
 public:
  RawRsaPublicKey();
  ~RawRsaPublicKey();
  RawRsaPublicKey(const RawRsaPublicKey&) = delete;
  RawRsaPublicKey& operator=(const RawRsaPublicKey&) = delete;

  // Big-endian modulus and exponent; false when they make no usable public key.
  bool Load(const uint8_t* modulus, size_t modulusLen, const uint8_t* exponent, size_t exponentLen);
  // The modulus size in bytes (0 before a successful Load).
  size_t Size() const;
  // The raw public operation on one block of Size() bytes.
  bool Apply(const unsigned char* in, unsigned char* out);

 private:
  mbedtls_rsa_context rsa_;
  bool loaded_ = false;
};
