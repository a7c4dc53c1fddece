#pragma once

#include "objects/CSecretKeyObj.h"

// A key whose block cipher runs on the module's software engine: DES, 3DES and AES. The
// algorithm's row of one table gives the key's name, type, mechanisms, block and the key
// lengths it takes. Lengths are whole blocks; CBC updates the IV in place so that a
// multi-part operation continues with it.
class CBlockCipherKeyObj : public CSecretKeyObj {
 public:
  // Prepares the engine from CKA_VALUE. The DES keys take any mechanism; an AES key only
  // its own three, CBC with an IV of one block.
  CK_RV CryptInit(const CK_MECHANISM* mechanism) override;
  // The algorithm's block, whatever the mechanism.
  CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* blockSize) override;
  CK_RV Crypt(CK_MECHANISM_TYPE mechanism, bool encrypt, const unsigned char* in, unsigned char* out, CK_ULONG len,
              unsigned char* iv) override;

  // ECB covers the whole blocks within len.
  virtual void EncryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len);
  virtual void DecryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len);

 protected:
  CBlockCipherKeyObj(CK_SLOT_ID slotId, CCipherObj::Algorithm algorithm);

  CK_ULONG BlockSize() const;
  // Prepares the engine from raw bytes of the algorithm's longest key, without any
  // attribute.
  void SetRawKey(const unsigned char* key);

 private:
  struct Row;
  static const Row& RowOf(CCipherObj::Algorithm algorithm);

  const Row& row_;
};
