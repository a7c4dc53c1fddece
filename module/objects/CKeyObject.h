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

 protected:
  // The first eleven entries every key class's default table begins with: class, token,
  // private, modifiable, label, key type, id, start and end date, derive, local.
  static void AddCommonKeyDefaults(AttributeTemplate& defaults, CK_OBJECT_CLASS keyClass, bool isPrivate,
                                   CK_KEY_TYPE keyType, bool derive);
};
