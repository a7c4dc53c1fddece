#pragma once

#include "objects/CP11ObjBase.h"

class AttributeTemplate;

// A key object: prepares itself for a cipher mechanism and tells its block size.
class CKeyObject : public CP11ObjBase {
 public:
  using CP11ObjBase::CP11ObjBase;

  // Checks the mechanism (and its parameter) against the key and prepares the key's
  // schedules from CKA_VALUE; a failure leaves the previous preparation as it was.
  virtual CK_RV CryptInit(const CK_MECHANISM* mechanism) = 0;
  virtual CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* blockSize) = 0;
  // The key material, its type and size, where it sits on the token and how it came to
  // be stay as the key was made.
  bool IsAttributeModifiable(CK_ATTRIBUTE_TYPE type) const override;

 protected:
  // The RSA (and SM2) key material: modulus, public exponent and the private parts.
  static bool IsAsymmetricKeyPart(CK_ATTRIBUTE_TYPE type);
  // The first eleven entries every key class's default table begins with: class, token,
  // private, modifiable, label, key type, id, start and end date, derive, local.
  static void AddCommonKeyDefaults(AttributeTemplate& defaults, CK_OBJECT_CLASS keyClass, bool isPrivate,
                                   CK_KEY_TYPE keyType, bool derive);
};
