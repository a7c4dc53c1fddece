#pragma once

#include "objects/CDESKeyInterface.h"

// A single-DES key (the first 8 bytes of CKA_VALUE). Its block size follows the
// mechanism: 8 bytes for the block modes, 1 for the stream modes OFB and CFB.
class CDESKeyObj : public CDESKeyInterface {
 public:
  explicit CDESKeyObj(CK_SLOT_ID slotId = 0);

  CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* blockSize) override;
};
