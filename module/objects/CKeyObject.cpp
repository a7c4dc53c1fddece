#include "objects/CKeyObject.h"

#include "objects/AttributeTemplate.h"

void CKeyObject::AddCommonKeyDefaults(AttributeTemplate& defaults, CK_OBJECT_CLASS keyClass, bool isPrivate,
                                      CK_KEY_TYPE keyType, bool derive) {
  defaults.Ulong(CKA_CLASS, keyClass)
      .Bool(CKA_TOKEN, false)
      .Bool(CKA_PRIVATE, isPrivate)
      .Bool(CKA_MODIFIABLE, true)
      .Empty(CKA_LABEL)
      .Ulong(CKA_KEY_TYPE, keyType)
      .Empty(CKA_ID)
      .Empty(CKA_START_DATE)
      .Empty(CKA_END_DATE)
      .Bool(CKA_DERIVE, derive)
      .Bool(CKA_LOCAL, false);
}
