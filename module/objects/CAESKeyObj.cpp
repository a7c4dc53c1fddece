#include "objects/CAESKeyObj.h"

CAESKeyObj::CAESKeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId) {
  SetName("AES Object");
  mbedtls_aes_init(&encrypt_);
  mbedtls_aes_init(&decrypt_);
}

CAESKeyObj::~CAESKeyObj() {
  mbedtls_aes_free(&encrypt_);
  mbedtls_aes_free(&decrypt_);
}

CK_RV CAESKeyObj::ApplyDefaultTemplate() { return AddSecretKeyDefaults(CKK_AES); }

CK_RV CAESKeyObj::CryptInit(const CK_MECHANISM* mechanism) {
  if (mechanism == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  switch (mechanism->mechanism) {
    case CKM_AES_ECB:
      break;
    case CKM_AES_CBC:
    case CKM_AES_CBC_PAD:
      if (!HasParameter(mechanism, kBlockSize)) {
        return CKR_MECHANISM_INVALID;
      }
      break;
    default:
      return CKR_MECHANISM_INVALID;
  }
  const CP11ObjAttr* value = nullptr;
  const CK_RV rv = GetKeyValue(16, &value);
  if (rv != CKR_OK) {
    return rv;
  }
  const CK_ULONG len = value->GetLength();
  if (len != 16 && len != 24 && len != 32) {
    return CKR_KEY_SIZE_RANGE;
  }
  mbedtls_aes_setkey_enc(&encrypt_, value->GetValue(), 8 * len);
  mbedtls_aes_setkey_dec(&decrypt_, value->GetValue(), 8 * len);
  return CKR_OK;
}

CK_RV CAESKeyObj::GetBlockSize(const CK_MECHANISM*, CK_ULONG* blockSize) {
  if (blockSize == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  *blockSize = kBlockSize;
  return CKR_OK;
}

void CAESKeyObj::EncryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len) {
  for (CK_ULONG offset = 0; offset + kBlockSize <= len; offset += kBlockSize) {
    mbedtls_aes_crypt_ecb(&encrypt_, MBEDTLS_AES_ENCRYPT, in + offset, out + offset);
  }
}

void CAESKeyObj::DecryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len) {
  for (CK_ULONG offset = 0; offset + kBlockSize <= len; offset += kBlockSize) {
    mbedtls_aes_crypt_ecb(&decrypt_, MBEDTLS_AES_DECRYPT, in + offset, out + offset);
  }
}

void CAESKeyObj::EncryptCBC(const unsigned char* in, unsigned char* out, int len, unsigned char iv[16]) {
  if (len >= 0) {
    mbedtls_aes_crypt_cbc(&encrypt_, MBEDTLS_AES_ENCRYPT, len, iv, in, out);
  }
}

void CAESKeyObj::DecryptCBC(const unsigned char* in, unsigned char* out, int len, unsigned char iv[16]) {
  if (len >= 0) {
    mbedtls_aes_crypt_cbc(&decrypt_, MBEDTLS_AES_DECRYPT, len, iv, in, out);
  }
}
