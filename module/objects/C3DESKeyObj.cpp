#include "objects/C3DESKeyObj.h"

C3DESKeyObj::C3DESKeyObj(CK_SLOT_ID slotId) : CDESKeyInterface(slotId) {
  SetName("3DES Object");
  mbedtls_des3_init(&encrypt_);
  mbedtls_des3_init(&decrypt_);
}

C3DESKeyObj::~C3DESKeyObj() {
  mbedtls_des3_free(&encrypt_);
  mbedtls_des3_free(&decrypt_);
}

CK_RV C3DESKeyObj::ApplyDefaultTemplate() { return AddSecretKeyDefaults(CKK_DES3); }

CK_RV C3DESKeyObj::CryptInit(const CK_MECHANISM* mechanism) {
  if (mechanism == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  const CP11ObjAttr* value = nullptr;
  const CK_RV rv = GetKeyValue(kKeySize, &value);
  if (rv != CKR_OK) {
    return rv;
  }
  SetKey(value->GetValue());
  return CKR_OK;
}

CK_RV C3DESKeyObj::GetBlockSize(const CK_MECHANISM*, CK_ULONG* blockSize) {
  if (blockSize == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  *blockSize = kBlockSize;
  return CKR_OK;
}

void C3DESKeyObj::SetKey(const unsigned char key[24]) {
  mbedtls_des3_set3key_enc(&encrypt_, key);
  mbedtls_des3_set3key_dec(&decrypt_, key);
}

void C3DESKeyObj::EncryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len) {
  for (CK_ULONG offset = 0; offset + kBlockSize <= len; offset += kBlockSize) {
    mbedtls_des3_crypt_ecb(&encrypt_, in + offset, out + offset);
  }
}

void C3DESKeyObj::DecryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len) {
  for (CK_ULONG offset = 0; offset + kBlockSize <= len; offset += kBlockSize) {
    mbedtls_des3_crypt_ecb(&decrypt_, in + offset, out + offset);
  }
}

int C3DESKeyObj::EncryptCBC(const unsigned char* in, unsigned char* out, int len, unsigned char iv[8]) {
  if (len < 0) {
    return MBEDTLS_ERR_DES_INVALID_INPUT_LENGTH;
  }
  return mbedtls_des3_crypt_cbc(&encrypt_, MBEDTLS_DES_ENCRYPT, len, iv, in, out);
}

int C3DESKeyObj::DecryptCBC(const unsigned char* in, unsigned char* out, int len, unsigned char iv[8]) {
  if (len < 0) {
    return MBEDTLS_ERR_DES_INVALID_INPUT_LENGTH;
  }
  return mbedtls_des3_crypt_cbc(&decrypt_, MBEDTLS_DES_DECRYPT, len, iv, in, out);
}
