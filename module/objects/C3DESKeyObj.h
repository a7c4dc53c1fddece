#pragma once

#include "objects/CDESKeyInterface.h"

// A three-key triple-DES key (the first 24 bytes of CKA_VALUE).
class C3DESKeyObj : public CDESKeyInterface {
 public:
  explicit C3DESKeyObj(CK_SLOT_ID slotId = 0);
};
