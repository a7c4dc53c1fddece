#pragma once

#include <p11-kit/pkcs11.h>

#include "objects/CP11ObjBase.h"

// Every attribute of one object as it was at one moment, kept aside so that a change
// that fails can be taken back whole: the values, the attribute arrays with the values
// their records point at, and which attributes there were at all. The copies own all
// their bytes, so putting them back reads nothing that the change freed.
class AttributeSnapshot {
 public:
  AttributeSnapshot() = default;
  AttributeSnapshot(const AttributeSnapshot&) = delete;
  AttributeSnapshot& operator=(const AttributeSnapshot&) = delete;

  // Copies every attribute of the object as it is now. CKR_HOST_MEMORY when a copy
  // cannot be made; nothing is kept then, and the object is untouched either way.
  CK_RV Take(CP11ObjBase& object);
  // Gives the object back its attributes as they were taken: changed values return,
  // attributes added since go, the private and token flags follow. It cannot fail, and
  // the snapshot is used up. Nothing happens when none was taken.
  void Restore();

 private:
  CP11ObjBase* object_ = nullptr;
  CP11ObjBase::AttributeMap main_;
  CP11ObjBase::AttributeMap extra_;
};
