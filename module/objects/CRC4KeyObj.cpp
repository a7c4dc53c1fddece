#include "objects/CRC4KeyObj.h"

#include <new>

CRC4KeyObj::CRC4KeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId) { SetName("RC4 Object"); }

CK_RV CRC4KeyObj::ApplyDefaultTemplate() { return AddSecretKeyDefaults(CKK_RC4); }

CK_RV CRC4KeyObj::CryptInit(const CK_MECHANISM* mechanism) {
  if (mechanism == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  const CP11ObjAttr* value = nullptr;
  return GetKeyValue(1, &value);
}

CK_RV CRC4KeyObj::GetBlockSize(const CK_MECHANISM*, CK_ULONG* blockSize) {
  if (blockSize == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  *blockSize = 1;
  return CKR_OK;
}

std::unique_ptr<CRC4Stream> CRC4KeyObj::NewStream() const {
  const CP11ObjAttr* value = nullptr;
  if (GetKeyValue(1, &value) != CKR_OK) {
    return nullptr;
  }
  return std::unique_ptr<CRC4Stream>(new (std::nothrow) CRC4Stream(value->GetValue(), value->GetLength()));
}
