// RC2 exists in OpenSSL 3 only as a deprecated low-level interface; the module needs its
// effective-key-bits schedule, which the EVP layer does not expose in the same way.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/Rc2Cipher.h"

#include <cstring>

#include "crypto/SecureWipe.h"

Rc2Cipher::Rc2Cipher() { std::memset(&schedule_, 0, sizeof(schedule_)); }

Rc2Cipher::~Rc2Cipher() { SecureWipe(&schedule_, sizeof(schedule_)); }

void Rc2Cipher::SetKey(const unsigned char* key, size_t length, int effectiveBits) {
  RC2_set_key(&schedule_, static_cast<int>(length), key, effectiveBits);
}

void Rc2Cipher::CryptCbc(bool encrypt, const unsigned char* in, unsigned char* out, size_t len, unsigned char* iv) {
  RC2_cbc_encrypt(in, out, static_cast<long>(len), &schedule_, iv, encrypt ? RC2_ENCRYPT : RC2_DECRYPT);
}

void Rc2Cipher::CryptEcb(bool encrypt, const unsigned char* in, unsigned char* out, size_t len) {
  for (size_t offset = 0; offset < len; offset += kBlockSize) {
    RC2_ecb_encrypt(in + offset, out + offset, &schedule_, encrypt ? RC2_ENCRYPT : RC2_DECRYPT);
  }
}
