#include "objects/CGenericSKObj.h"

CGenericSKObj::CGenericSKObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId) { SetName("General Secret Object"); }

CK_RV CGenericSKObj::ApplyDefaultTemplate() { return AddSecretKeyDefaults(CKK_GENERIC_SECRET, true); }

CK_RV CGenericSKObj::CryptInit(const CK_MECHANISM* mechanism) {
  if (mechanism != nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  return GetAttribute(CKA_VALUE) == nullptr ? CKR_TEMPLATE_INCOMPLETE : CKR_OK;
}

CK_RV CGenericSKObj::GetBlockSize(const CK_MECHANISM*, CK_ULONG*) { return CKR_GENERAL_ERROR; }
