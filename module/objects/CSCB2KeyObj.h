#pragma once

#include "objects/CSecretKeyObj.h"

// An SCB2 key. The cipher runs on the token with a 32-byte key field: a 32-byte value,
// or a 16-byte value followed by 16 zero bytes; lengths are whole 16-byte blocks.
class CSCB2KeyObj : public CSecretKeyObj {
 public:
  static constexpr CK_ULONG kKeySize = 32;
  static constexpr CK_ULONG kBlockSize = 16;
  static constexpr unsigned long kAlgorithmId = 11;

  explicit CSCB2KeyObj(CK_SLOT_ID slotId);
  ~CSCB2KeyObj() override;

  CK_RV ApplyDefaultTemplate() override;
  CK_RV CryptInit(const CK_MECHANISM* mechanism) override;
  CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* blockSize) override;
  CK_RV Crypt(CK_MECHANISM_TYPE mechanism, bool encrypt, const unsigned char* in, unsigned char* out, CK_ULONG len,
              unsigned char* iv) override;

  CK_RV EncryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len);
  CK_RV DecryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len);
  CK_RV EncryptCBC(const unsigned char* in, unsigned char* out, CK_ULONG len, unsigned char iv[16]);
  CK_RV DecryptCBC(const unsigned char* in, unsigned char* out, CK_ULONG len, unsigned char iv[16]);

  void SetKey(const unsigned char key[32]);

 private:
  unsigned char key_[kKeySize] = {};
};
