#pragma once

#include "objects/CSecretKeyObj.h"

// The block operations shared by DES and 3DES keys, which also serve the module as plain
// cipher engines with a raw key. Lengths are whole 8-byte blocks; CBC updates the IV in
// place so that a multi-part operation continues with it.
class CDESKeyInterface : public CSecretKeyObj {
 public:
  static constexpr CK_ULONG kBlockSize = 8;

  using CSecretKeyObj::CSecretKeyObj;

  virtual void EncryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len) = 0;
  virtual void DecryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len) = 0;
  // 0, or the library's invalid-length code when len is negative or not a multiple of 8.
  virtual int EncryptCBC(const unsigned char* in, unsigned char* out, int len, unsigned char iv[8]) = 0;
  virtual int DecryptCBC(const unsigned char* in, unsigned char* out, int len, unsigned char iv[8]) = 0;
};
