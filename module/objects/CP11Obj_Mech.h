#pragma once

#include "objects/CP11ObjBase.h"

// A mechanism object. Its only attribute is CKA_MECHANISM_TYPE, which starts empty.
class CP11Obj_Mech : public CP11ObjBase {
 public:
  explicit CP11Obj_Mech(CK_SLOT_ID slotId);
  CK_RV ApplyDefaultTemplate() override;
};
