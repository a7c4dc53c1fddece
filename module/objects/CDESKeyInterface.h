#pragma once

#include "objects/CSecretKeyObj.h"

// The block operations shared by DES and 3DES keys, which also serve the module as plain
// cipher engines with a raw key. Lengths are whole 8-byte blocks; CBC updates the IV in
// place so that a multi-part operation continues with it.
class CDESKeyInterface : public CSecretKeyObj {
 public:
  static constexpr CK_ULONG kBlockSize = 8;

  // CryptInit takes the first keySize bytes of CKA_VALUE for the algorithm, whatever
  // the mechanism.
  CK_RV CryptInit(const CK_MECHANISM* mechanism) override;
  CK_RV Crypt(CK_MECHANISM_TYPE mechanism, bool encrypt, const unsigned char* in, unsigned char* out, CK_ULONG len,
              unsigned char* iv) override;

  // ECB covers the whole blocks within len.
  virtual void EncryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len);
  virtual void DecryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len);
  // 0, or the library's invalid-length code when len is negative or not a multiple of 8
  // (nothing is processed then); -1 when the engine fails.
  virtual int EncryptCBC(const unsigned char* in, unsigned char* out, int len, unsigned char iv[8]);
  virtual int DecryptCBC(const unsigned char* in, unsigned char* out, int len, unsigned char iv[8]);

 protected:
  CDESKeyInterface(CK_SLOT_ID slotId, CCipherObj::Algorithm algorithm, CK_ULONG keySize,
                   const BlockMechanisms& mechanisms);

  // Both schedules from keySize raw bytes, without any attribute.
  void SetRawKey(const unsigned char* key);

 private:
  int CryptCBC(bool encrypt, const unsigned char* in, unsigned char* out, int len, unsigned char iv[8]);

  CCipherObj::Algorithm algorithm_;
  CK_ULONG keySize_;
  BlockMechanisms mechanisms_;
};
