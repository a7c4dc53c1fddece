#pragma once

#include <mbedtls/arc4.h>
#include <p11-kit/pkcs11.h>

// The key stream of one RC4 operation. Each encrypt or decrypt operation owns its own,
// so two sessions using one key never draw from the same stream.
class CRC4Stream {
 public:
  CRC4Stream(const unsigned char* key, CK_ULONG len);
  ~CRC4Stream();
  CRC4Stream(const CRC4Stream&) = delete;
  CRC4Stream& operator=(const CRC4Stream&) = delete;

  // Encrypts or decrypts len bytes, continuing the stream.
  CK_RV Crypt(const unsigned char* in, unsigned char* out, CK_ULONG len);

 private:
  mbedtls_arc4_context context_;
};
