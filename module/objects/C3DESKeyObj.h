#pragma once

#include <mbedtls/des.h>

#include "objects/CDESKeyInterface.h"

// A three-key triple-DES key (the first 24 bytes of CKA_VALUE).
class C3DESKeyObj : public CDESKeyInterface {
 public:
  static constexpr CK_ULONG kKeySize = 3 * MBEDTLS_DES_KEY_SIZE;

  explicit C3DESKeyObj(CK_SLOT_ID slotId = 0);
  ~C3DESKeyObj() override;

  CK_RV ApplyDefaultTemplate() override;
  CK_RV CryptInit(const CK_MECHANISM* mechanism) override;
  CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* blockSize) override;

  void EncryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len) override;
  void DecryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len) override;
  int EncryptCBC(const unsigned char* in, unsigned char* out, int len, unsigned char iv[8]) override;
  int DecryptCBC(const unsigned char* in, unsigned char* out, int len, unsigned char iv[8]) override;

  // Both schedules from 24 raw bytes, without any attribute.
  void SetKey(const unsigned char key[24]);

 private:
  mbedtls_des3_context encrypt_;
  mbedtls_des3_context decrypt_;
};
