#pragma once

#include "crypto/Rc2Cipher.h"
#include "objects/CSecretKeyObj.h"

// An RC2 key with its effective key bits. Its cipher runs RC2 ECB and CBC on the
// schedule that CryptInit prepares.
class CRC2KeyObj : public CSecretKeyObj {
 public:
  static constexpr CK_ULONG kBlockSize = 8;

  explicit CRC2KeyObj(CK_SLOT_ID slotId);

  CK_RV CryptInit(const CK_MECHANISM* mechanism) override;
  CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* blockSize) override;
  CK_RV Crypt(CK_MECHANISM_TYPE mechanism, bool encrypt, const unsigned char* in, unsigned char* out, CK_ULONG len,
              unsigned char* iv) override;

  const RC2_KEY* GetSchedule() const { return cipher_.GetSchedule(); }

 private:
  Rc2Cipher cipher_;
};
