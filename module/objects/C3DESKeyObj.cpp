#include "objects/C3DESKeyObj.h"

C3DESKeyObj::C3DESKeyObj(CK_SLOT_ID slotId)
    : CDESKeyInterface(slotId, CCipherObj::Algorithm::kDes3, kKeySize, {CKM_DES3_ECB, CKM_DES3_CBC, CKM_DES3_CBC_PAD}) {
  SetName("3DES Object");
}

CK_RV C3DESKeyObj::ApplyDefaultTemplate() { return AddSecretKeyDefaults(CKK_DES3); }

CK_RV C3DESKeyObj::GetBlockSize(const CK_MECHANISM*, CK_ULONG* blockSize) {
  if (blockSize == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  *blockSize = kBlockSize;
  return CKR_OK;
}

void C3DESKeyObj::SetKey(const unsigned char key[24]) { SetRawKey(key); }
