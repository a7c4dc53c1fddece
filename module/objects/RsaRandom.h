#pragma once

#include <mbedtls/ctr_drbg.h>

#include <cstddef>

// A CTR-DRBG seeded from the system's random source, for RSA blinding and key
// generation. One lives for one operation.
class RsaRandom {
 public:
  RsaRandom();
  ~RsaRandom();
  RsaRandom(const RsaRandom&) = delete;
  RsaRandom& operator=(const RsaRandom&) = delete;

  // False when the generator could not be seeded.
  bool IsReady() const { return ready_; }
  // The generator callback mbed TLS takes, with Context() as its argument.
  static int Generate(void* context, unsigned char* out, size_t len);
  void* Context() { return &drbg_; }

 private:
  static int Entropy(void* unused, unsigned char* out, size_t len);

  mbedtls_ctr_drbg_context drbg_;
  bool ready_ = false;
};
