#pragma once

#include "objects/CDESKeyInterface.h"

// A single-DES key (the first 8 bytes of CKA_VALUE).
class CDESKeyObj : public CDESKeyInterface {
 public:
  static constexpr CK_ULONG kKeySize = 8;

  explicit CDESKeyObj(CK_SLOT_ID slotId = 0);

  CK_RV ApplyDefaultTemplate() override;
  CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* blockSize) override;

  // Both schedules from 8 raw bytes, without any attribute.
  void SetKey(const unsigned char key[8]);
};
