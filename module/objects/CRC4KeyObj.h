#pragma once

#include <memory>

#include "crypto/CRC4Stream.h"
#include "objects/CSecretKeyObj.h"

// An RC4 key. The key object holds no stream: an operation takes its own stream from
// NewStream after CryptInit, and encryption and decryption are the same operation on it.
class CRC4KeyObj : public CSecretKeyObj {
 public:
  explicit CRC4KeyObj(CK_SLOT_ID slotId);

  CK_RV CryptInit(const CK_MECHANISM* mechanism) override;
  CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* blockSize) override;

  // A fresh key stream from CKA_VALUE as it is now; null when the key has no value.
  std::unique_ptr<CRC4Stream> NewStream() const;

  // The key as a plain cipher engine: SetKey starts a stream of the object's own from raw
  // key bytes (none for no bytes), and each Crypt continues it; CKR_GENERAL_ERROR before
  // SetKey and for a negative length. No operation of a session uses this stream.
  void SetKey(const unsigned char* key, int len);
  using CSecretKeyObj::Crypt;
  CK_RV Crypt(const unsigned char* in, unsigned char* out, int len);

 private:
  std::unique_ptr<CRC4Stream> rawStream_;
};
