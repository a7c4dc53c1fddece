#include "objects/CDESKeyObj.h"

CDESKeyObj::CDESKeyObj(CK_SLOT_ID slotId)
    : CDESKeyInterface(slotId, CCipherObj::Algorithm::kDes, kKeySize, {CKM_DES_ECB, CKM_DES_CBC, CKM_DES_CBC_PAD}) {
  SetName("DES Object");
}

CK_RV CDESKeyObj::ApplyDefaultTemplate() { return AddSecretKeyDefaults(CKK_DES); }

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

void CDESKeyObj::SetKey(const unsigned char key[8]) { SetRawKey(key); }
