#pragma once

#include "objects/CSecretKeyObj.h"

// An AES key of 16, 24 or 32 bytes. Lengths are whole 16-byte blocks; CBC updates the
// IV in place.
class CAESKeyObj : public CSecretKeyObj {
 public:
  static constexpr CK_ULONG kBlockSize = 16;

  explicit CAESKeyObj(CK_SLOT_ID slotId);

  CK_RV ApplyDefaultTemplate() override;
  CK_RV CryptInit(const CK_MECHANISM* mechanism) override;
  CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* blockSize) override;
  CK_RV Crypt(CK_MECHANISM_TYPE mechanism, bool encrypt, const unsigned char* in, unsigned char* out, CK_ULONG len,
              unsigned char* iv) override;

  // ECB covers the whole blocks within len.
  void EncryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len);
  void DecryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len);
  // A length that is negative or not a multiple of 16 is left unprocessed.
  void EncryptCBC(const unsigned char* in, unsigned char* out, int len, unsigned char iv[16]);
  void DecryptCBC(const unsigned char* in, unsigned char* out, int len, unsigned char iv[16]);
};
