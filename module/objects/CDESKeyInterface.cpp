#include "objects/CDESKeyInterface.h"

#include <mbedtls/des.h>

CDESKeyInterface::CDESKeyInterface(CK_SLOT_ID slotId, CCipherObj::Algorithm algorithm, CK_ULONG keySize,
                                   const BlockMechanisms& mechanisms)
    : CSecretKeyObj(slotId), algorithm_(algorithm), keySize_(keySize), mechanisms_(mechanisms) {}

CK_RV CDESKeyInterface::CryptInit(const CK_MECHANISM* mechanism) {
  if (mechanism == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  const CP11ObjAttr* value = nullptr;
  const CK_RV rv = GetKeyValue(keySize_, &value);
  if (rv != CKR_OK) {
    return rv;
  }
  return PrepareCipher(algorithm_, value->GetValue(), keySize_);
}

void CDESKeyInterface::SetRawKey(const unsigned char* key) { PrepareCipher(algorithm_, key, keySize_); }

CK_RV CDESKeyInterface::Crypt(CK_MECHANISM_TYPE mechanism, bool encrypt, const unsigned char* in, unsigned char* out,
                              CK_ULONG len, unsigned char* iv) {
  return CryptOwnMechanism(mechanisms_, mechanism, encrypt, in, out, len, iv);
}

void CDESKeyInterface::EncryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len) {
  RunWholeBlocksEcb(true, in, out, len);
}

void CDESKeyInterface::DecryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len) {
  RunWholeBlocksEcb(false, in, out, len);
}

int CDESKeyInterface::EncryptCBC(const unsigned char* in, unsigned char* out, int len, unsigned char iv[8]) {
  return CryptCBC(true, in, out, len, iv);
}

int CDESKeyInterface::DecryptCBC(const unsigned char* in, unsigned char* out, int len, unsigned char iv[8]) {
  return CryptCBC(false, in, out, len, iv);
}

int CDESKeyInterface::CryptCBC(bool encrypt, const unsigned char* in, unsigned char* out, int len,
                               unsigned char iv[8]) {
  if (len < 0 || len % static_cast<int>(kBlockSize) != 0) {
    return MBEDTLS_ERR_DES_INVALID_INPUT_LENGTH;
  }
  return RunCipher(CCipherObj::Mode::kCbc, encrypt, in, out, static_cast<CK_ULONG>(len), iv) == CKR_OK ? 0 : -1;
}
