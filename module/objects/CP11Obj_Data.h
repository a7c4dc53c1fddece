#pragma once

#include "objects/CP11ObjBase.h"

// A data object: application bytes with a label, an application name and an object id.
class CP11Obj_Data : public CP11ObjBase {
 public:
  explicit CP11Obj_Data(CK_SLOT_ID slotId);
  CK_RV ApplyDefaultTemplate() override;
};
