#pragma once

#include "objects/CBlockCipherKeyObj.h"

// The DES and 3DES keys, which also serve the module as plain cipher engines with a raw
// key. Lengths are whole 8-byte blocks.
class CDESKeyInterface : public CBlockCipherKeyObj {
 public:
  // Prepares the engine from the algorithm's key (8 raw bytes for DES, 24 for 3DES),
  // without any attribute.
  void SetKey(const unsigned char* key);

  // 0, or the library's invalid-length code when len is negative or not a multiple of 8
  // (nothing is processed then); -1 when the engine fails.
  virtual int EncryptCBC(const unsigned char* in, unsigned char* out, int len, unsigned char iv[8]);
  virtual int DecryptCBC(const unsigned char* in, unsigned char* out, int len, unsigned char iv[8]);

 protected:
  using CBlockCipherKeyObj::CBlockCipherKeyObj;

 private:
  int CryptCBC(bool encrypt, const unsigned char* in, unsigned char* out, int len, unsigned char iv[8]);
};
