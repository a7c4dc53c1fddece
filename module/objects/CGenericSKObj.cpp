/*
 * Holds a secret that takes no cipher mechanism: CryptInit refuses a non-null one, and with null
 * only checks that CKA_VALUE exists.
 */
#include "objects/CGenericSKObj.h"

CGenericSKObj::CGenericSKObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId, "General Secret Object", CKK_GENERIC_SECRET) {}

CK_RV CGenericSKObj::CryptInit(const CK_MECHANISM* mechanism) {
  if (mechanism != nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  return GetAttribute(CKA_VALUE) == nullptr ? CKR_TEMPLATE_INCOMPLETE : CKR_OK;
}

CK_RV CGenericSKObj::GetBlockSize(const CK_MECHANISM*, CK_ULONG*) { return CKR_GENERAL_ERROR; }
