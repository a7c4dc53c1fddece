#pragma once

#include <openssl/rc2.h>

#include "objects/CSecretKeyObj.h"

// An RC2 key with its effective key bits. The session's cipher engine runs OpenSSL's RC2
// ECB and CBC routines on the schedule that CryptInit prepares.
class CRC2KeyObj : public CSecretKeyObj {
 public:
  static constexpr CK_ULONG kBlockSize = 8;

  explicit CRC2KeyObj(CK_SLOT_ID slotId);
  ~CRC2KeyObj() override;

  CK_RV ApplyDefaultTemplate() override;
  CK_RV CryptInit(const CK_MECHANISM* mechanism) override;
  CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* blockSize) override;

  const RC2_KEY* GetSchedule() const { return &schedule_; }

 private:
  RC2_KEY schedule_;
};
