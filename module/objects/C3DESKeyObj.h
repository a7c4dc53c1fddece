#pragma once

#include "objects/CDESKeyInterface.h"

// A three-key triple-DES key (the first 24 bytes of CKA_VALUE).
class C3DESKeyObj : public CDESKeyInterface {
 public:
  static constexpr CK_ULONG kKeySize = 24;

  explicit C3DESKeyObj(CK_SLOT_ID slotId = 0);

  CK_RV ApplyDefaultTemplate() override;
  CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* blockSize) override;

  // Both schedules from 24 raw bytes, without any attribute.
  void SetKey(const unsigned char key[24]);
};
