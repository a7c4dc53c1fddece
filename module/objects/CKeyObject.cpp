/*
 * Gives key classes their shared attribute rules: what may change after creation, and the defaults
 * a key starts from. The modifiability check passes through two refusals here before the base
 * class is asked, so the base can narrow the result but not reopen a fixed attribute.
 */
#include "objects/CKeyObject.h"

#include "core/VendorDefs.h"
#include "objects/AttributeTemplate.h"

bool CKeyObject::IsAsymmetricKeyPart(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_MODULUS:
    case CKA_MODULUS_BITS:
    case CKA_PUBLIC_EXPONENT:
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
      return true;
    default:
      return false;
  }
}

bool CKeyObject::IsAttributeModifiable(CK_ATTRIBUTE_TYPE type) const {
  switch (type) {
    case CKA_KEY_TYPE:
    case CKA_LOCAL:
    case CKA_KEY_GEN_MECHANISM:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_VALUE:
    case CKA_VALUE_LEN:
    case CKA_KEY_SPEC:
    case CKA_CONTAINER_NAME:
      return false;
    default:
      // The base class is consulted only for a type that neither list fixes.
      return !IsAsymmetricKeyPart(type) && CP11ObjBase::IsAttributeModifiable(type);
  }
}

void CKeyObject::AddCommonKeyDefaults(AttributeTemplate& defaults, CK_OBJECT_CLASS keyClass, bool isPrivate,
                                      CK_KEY_TYPE keyType, bool derive) {
  // A key starts as a modifiable session object that is not local; creation has to override these
  // entries where they differ.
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
