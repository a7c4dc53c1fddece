#include "objects/AttributeSnapshot.h"

CK_RV AttributeSnapshot::Take(CP11ObjBase& object) {
  object_ = nullptr;
  const CK_RV rv = object.CopyAttributes(&main_, &extra_);
  if (rv != CKR_OK) {
    main_.clear();
    extra_.clear();
    return rv;
  }
  object_ = &object;
  return CKR_OK;
}

// The copies take the place of the changed attributes, which go with the snapshot: a
// swap of owners, so nothing is allocated or copied on the way back.
void AttributeSnapshot::Restore() {
  if (object_ == nullptr) return;
  object_->SwapAttributes(main_, extra_);
  object_ = nullptr;
  main_.clear();
  extra_.clear();
}
