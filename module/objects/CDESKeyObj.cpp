#include "objects/CDESKeyObj.h"

CDESKeyObj::CDESKeyObj(CK_SLOT_ID slotId) : CDESKeyInterface(slotId) {
  SetName("DES Object");
  mbedtls_des_init(&encrypt_);
  mbedtls_des_init(&decrypt_);
}

CDESKeyObj::~CDESKeyObj() {
  mbedtls_des_free(&encrypt_);
  mbedtls_des_free(&decrypt_);
}

CK_RV CDESKeyObj::ApplyDefaultTemplate() { return AddSecretKeyDefaults(CKK_DES); }

CK_RV CDESKeyObj::CryptInit(const CK_MECHANISM* mechanism) {
  if (mechanism == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  const CP11ObjAttr* value = nullptr;
  const CK_RV rv = GetKeyValue(MBEDTLS_DES_KEY_SIZE, &value);
  if (rv != CKR_OK) {
    return rv;
  }
  SetKey(value->GetValue());
  return CKR_OK;
}

CK_RV CDESKeyObj::GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* blockSize) {
  if (mechanism == nullptr || blockSize == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  switch (mechanism->mechanism) {
    case CKM_DES_ECB:
    case CKM_DES_CBC:
    case CKM_DES_CBC_PAD:
      *blockSize = kBlockSize;
      return CKR_OK;
    case CKM_DES_OFB64:
    case CKM_DES_OFB8:
    case CKM_DES_CFB64:
    case CKM_DES_CFB8:
      *blockSize = 1;
      return CKR_OK;
    default:
      return CKR_MECHANISM_INVALID;
  }
}

void CDESKeyObj::SetKey(const unsigned char key[8]) {
  mbedtls_des_setkey_enc(&encrypt_, key);
  mbedtls_des_setkey_dec(&decrypt_, key);
}

void CDESKeyObj::EncryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len) {
  for (CK_ULONG offset = 0; offset + kBlockSize <= len; offset += kBlockSize) {
    mbedtls_des_crypt_ecb(&encrypt_, in + offset, out + offset);
  }
}

void CDESKeyObj::DecryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len) {
  for (CK_ULONG offset = 0; offset + kBlockSize <= len; offset += kBlockSize) {
    mbedtls_des_crypt_ecb(&decrypt_, in + offset, out + offset);
  }
}

int CDESKeyObj::EncryptCBC(const unsigned char* in, unsigned char* out, int len, unsigned char iv[8]) {
  if (len < 0) {
    return MBEDTLS_ERR_DES_INVALID_INPUT_LENGTH;
  }
  return mbedtls_des_crypt_cbc(&encrypt_, MBEDTLS_DES_ENCRYPT, len, iv, in, out);
}

int CDESKeyObj::DecryptCBC(const unsigned char* in, unsigned char* out, int len, unsigned char iv[8]) {
  if (len < 0) {
    return MBEDTLS_ERR_DES_INVALID_INPUT_LENGTH;
  }
  return mbedtls_des_crypt_cbc(&decrypt_, MBEDTLS_DES_DECRYPT, len, iv, in, out);
}
