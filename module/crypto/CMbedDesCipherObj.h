#pragma once

#include <mbedtls/des.h>

#include "crypto/CCipherObj.h"

// Single DES on mbed TLS, which OpenSSL's default provider does not offer. Both
// schedules are set up at construction.
class CMbedDesCipherObj : public CCipherObj {
 public:
  explicit CMbedDesCipherObj(const unsigned char key[8]);
  ~CMbedDesCipherObj() override;

 private:
  CK_RV CryptBlocks(Mode mode, bool encrypt, const unsigned char* in, unsigned char* out, size_t len,
                    const unsigned char* iv) override;

  mbedtls_des_context encrypt_;
  mbedtls_des_context decrypt_;
};
