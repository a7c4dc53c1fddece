#pragma once

#include "objects/CBlockCipherKeyObj.h"

// An AES key of 16, 24 or 32 bytes, on 16-byte blocks.
class CAESKeyObj : public CBlockCipherKeyObj {
 public:
  explicit CAESKeyObj(CK_SLOT_ID slotId);
  // Prepares the engine from a raw 16-byte key, without any attribute; any other length
  // is CKR_ATTRIBUTE_VALUE_INVALID.
  CK_RV SetKey(const unsigned char* key, CK_ULONG len);

  // A length that is negative or not a multiple of 16 is left unprocessed.
  void EncryptCBC(const unsigned char* in, unsigned char* out, int len, unsigned char iv[16]);
  void DecryptCBC(const unsigned char* in, unsigned char* out, int len, unsigned char iv[16]);
};
