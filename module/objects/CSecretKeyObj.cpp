#include "objects/CSecretKeyObj.h"

#include "objects/AttributeTemplate.h"
#include "objects/CSlotServices.h"

CSecretKeyObj::CSecretKeyObj(CK_SLOT_ID slotId) : CKeyObject(slotId) {
  AttributeTemplate extra;
  extra.Bool(CKA_WRAP_WITH_TRUSTED, false).Empty(CKA_UNWRAP_TEMPLATE).Empty(CKA_WRAP_TEMPLATE).Empty(CKA_CHECK_VALUE);
  AddExtraAttributes(extra.Data(), extra.Count());
}

CK_RV CSecretKeyObj::AddSecretKeyDefaults(CK_KEY_TYPE keyType, bool generic) {
  AttributeTemplate defaults;
  AddCommonKeyDefaults(defaults, CKO_SECRET_KEY, true, keyType, generic);
  defaults.Bool(CKA_SENSITIVE, false)
      .Bool(CKA_ENCRYPT, !generic)
      .Bool(CKA_DECRYPT, !generic)
      .Bool(CKA_SIGN, false)
      .Bool(CKA_VERIFY, false)
      .Bool(CKA_WRAP, false)
      .Bool(CKA_UNWRAP, false)
      .Bool(CKA_EXTRACTABLE, true)
      .Bool(CKA_ALWAYS_SENSITIVE, false)
      .Bool(CKA_NEVER_EXTRACTABLE, false)
      .Empty(CKA_VALUE)
      .Empty(CKA_VALUE_LEN);
  return AddAttributes(defaults.Data(), defaults.Count());
}

CK_RV CSecretKeyObj::GetKeyValue(CK_ULONG minLength, const CP11ObjAttr** value) const {
  const CP11ObjAttr* attr = GetAttribute(CKA_VALUE);
  if (attr == nullptr) {
    return CKR_TEMPLATE_INCOMPLETE;
  }
  if (attr->GetLength() < minLength || attr->GetLength() == 0) {
    return CKR_KEY_SIZE_RANGE;
  }
  *value = attr;
  return CKR_OK;
}

bool CSecretKeyObj::HasParameter(const CK_MECHANISM* mechanism, CK_ULONG len) {
  return mechanism->pParameter != nullptr && mechanism->ulParameterLen == len;
}

CK_RV CSecretKeyObj::GetCardToken(bool needLogin, CTokenBase** token) const {
  CSlotServices* services = CSlotServices::Current();
  CTokenBase* found = services == nullptr ? nullptr : services->GetToken(GetSlotId());
  if (found == nullptr) {
    return CKR_DEVICE_REMOVED;
  }
  if (needLogin && IsPrivate() && !services->IsUserLoggedIn(GetSlotId())) {
    return CKR_USER_NOT_LOGGED_IN;
  }
  *token = found;
  return CKR_OK;
}
