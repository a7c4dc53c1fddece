#include "objects/CDESKeyInterface.h"

#include <mbedtls/des.h>

void CDESKeyInterface::SetKey(const unsigned char* key) { SetRawKey(key); }

int CDESKeyInterface::EncryptCBC(const unsigned char* in, unsigned char* out, int len, unsigned char iv[8]) {
  return CryptCBC(true, in, out, len, iv);
}

int CDESKeyInterface::DecryptCBC(const unsigned char* in, unsigned char* out, int len, unsigned char iv[8]) {
  return CryptCBC(false, in, out, len, iv);
}

int CDESKeyInterface::CryptCBC(bool encrypt, const unsigned char* in, unsigned char* out, int len,
                               unsigned char iv[8]) {
  if (len < 0 || len % static_cast<int>(BlockSize()) != 0) {
    return MBEDTLS_ERR_DES_INVALID_INPUT_LENGTH;
  }
  return RunCipher(CCipherObj::Mode::kCbc, encrypt, in, out, static_cast<CK_ULONG>(len), iv) == CKR_OK ? 0 : -1;
}
