#pragma once

#include <mbedtls/des.h>

#include "objects/CDESKeyInterface.h"

// A single-DES key (the first 8 bytes of CKA_VALUE).
class CDESKeyObj : public CDESKeyInterface {
 public:
  explicit CDESKeyObj(CK_SLOT_ID slotId = 0);
  ~CDESKeyObj() override;

  CK_RV ApplyDefaultTemplate() override;
  CK_RV CryptInit(const CK_MECHANISM* mechanism) override;
  CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* blockSize) override;

  void EncryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len) override;
  void DecryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len) override;
  int EncryptCBC(const unsigned char* in, unsigned char* out, int len, unsigned char iv[8]) override;
  int DecryptCBC(const unsigned char* in, unsigned char* out, int len, unsigned char iv[8]) override;

  // Both schedules from 8 raw bytes, without any attribute.
  void SetKey(const unsigned char key[8]);

 private:
  mbedtls_des_context encrypt_;
  mbedtls_des_context decrypt_;
};
