#pragma once

#include <openssl/rc2.h>

#include "objects/CSecretKeyObj.h"

// An RC2 key with its effective key bits. Its cipher runs OpenSSL's RC2 ECB and CBC
// routines on the schedule that CryptInit prepares.
class CRC2KeyObj : public CSecretKeyObj {
 public:
  static constexpr CK_ULONG kBlockSize = 8;

  explicit CRC2KeyObj(CK_SLOT_ID slotId);
  ~CRC2KeyObj() override;

  CK_RV CryptInit(const CK_MECHANISM* mechanism) override;
  CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* blockSize) override;
  CK_RV Crypt(CK_MECHANISM_TYPE mechanism, bool encrypt, const unsigned char* in, unsigned char* out, CK_ULONG len,
              unsigned char* iv) override;

  const RC2_KEY* GetSchedule() const { return &schedule_; }

 private:
  RC2_KEY schedule_;
};
