#pragma once

#include "objects/CSecretKeyObj.h"

// A generic secret: bytes for derivation, never used for a cipher.
class CGenericSKObj : public CSecretKeyObj {
 public:
  explicit CGenericSKObj(CK_SLOT_ID slotId);
  CK_RV CryptInit(const CK_MECHANISM* mechanism) override;
  CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* blockSize) override;
};
