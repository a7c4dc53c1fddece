#pragma once

#include "objects/CSecretKeyObj.h"

// An SSF33 key. The cipher runs on the token with the 16 key bytes that CryptInit takes
// from CKA_VALUE; lengths are whole 16-byte blocks.
class CSSF33KeyObj : public CSecretKeyObj {
 public:
  static constexpr CK_ULONG kKeySize = 16;
  static constexpr CK_ULONG kBlockSize = 16;
  static constexpr unsigned long kAlgorithmId = 10;

  explicit CSSF33KeyObj(CK_SLOT_ID slotId);
  ~CSSF33KeyObj() override;

  CK_RV ApplyDefaultTemplate() override;
  CK_RV CryptInit(const CK_MECHANISM* mechanism) override;
  CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* blockSize) override;
  CK_RV Crypt(CK_MECHANISM_TYPE mechanism, bool encrypt, const unsigned char* in, unsigned char* out, CK_ULONG len,
              unsigned char* iv) override;

  CK_RV EncryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len);
  CK_RV DecryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len);
  CK_RV EncryptCBC(const unsigned char* in, unsigned char* out, CK_ULONG len, unsigned char iv[16]);
  CK_RV DecryptCBC(const unsigned char* in, unsigned char* out, CK_ULONG len, unsigned char iv[16]);

 private:
  unsigned char key_[kKeySize] = {};
};
