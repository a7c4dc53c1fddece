#include "objects/CDESKeyInterface.h"

namespace {
// The answer to a length that is not whole blocks: mbed TLS's code for it, which the
// interface has always given.
constexpr int kInvalidInputLength = -0x0032;
}  // namespace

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
    return kInvalidInputLength;
  }
  return RunCipher(CCipherObj::Mode::kCbc, encrypt, in, out, static_cast<CK_ULONG>(len), iv) == CKR_OK ? 0 : -1;
}
