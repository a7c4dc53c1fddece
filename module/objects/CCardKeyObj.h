#pragma once

#include "objects/CSecretKeyObj.h"

// The block ciphers that run on the token only. Each one's value is the algorithm number
// that the token's cipher commands carry.
enum class CardCipher : unsigned long { kSsf33 = 10, kScb2 = 11 };

// A key whose cipher runs on the token: CryptInit copies the key field from CKA_VALUE, and
// every operation sends the field with the data to the token's engine. Lengths are whole
// 16-byte blocks. An SSF33 key is the first 16 bytes of a value of at least 16; an SCB2
// key a 32-byte field: a 32-byte value, or a 16-byte value followed by 16 zero bytes.
template <CardCipher kCipher>
class CCardKeyObj : public CSecretKeyObj {
 public:
  static constexpr CK_ULONG kKeySize = kCipher == CardCipher::kScb2 ? 32 : 16;
  static constexpr CK_ULONG kBlockSize = 16;
  static constexpr unsigned long kAlgorithmId = static_cast<unsigned long>(kCipher);

  explicit CCardKeyObj(CK_SLOT_ID slotId);
  ~CCardKeyObj() override;

  CK_RV CryptInit(const CK_MECHANISM* mechanism) override;
  CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* blockSize) override;
  // Takes a raw key into the key field, without any attribute.
  void SetKey(const unsigned char key[kKeySize]);
  CK_RV Crypt(CK_MECHANISM_TYPE mechanism, bool encrypt, const unsigned char* in, unsigned char* out, CK_ULONG len,
              unsigned char* iv) override;

  // The token's answer; CKR_DEVICE_REMOVED when the token is gone, CKR_USER_NOT_LOGGED_IN
  // for a private key while no user is logged in.
  CK_RV EncryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len);
  CK_RV DecryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len);
  CK_RV EncryptCBC(const unsigned char* in, unsigned char* out, CK_ULONG len, unsigned char iv[16]);
  CK_RV DecryptCBC(const unsigned char* in, unsigned char* out, CK_ULONG len, unsigned char iv[16]);

 private:
  CK_RV RunEcb(bool encrypt, const unsigned char* in, unsigned char* out, CK_ULONG len);
  CK_RV RunCbc(bool encrypt, const unsigned char* in, unsigned char* out, CK_ULONG len, unsigned char iv[16]);

  unsigned char key_[kKeySize] = {};
};

using CSSF33KeyObj = CCardKeyObj<CardCipher::kSsf33>;
using CSCB2KeyObj = CCardKeyObj<CardCipher::kScb2>;

extern template class CCardKeyObj<CardCipher::kSsf33>;
extern template class CCardKeyObj<CardCipher::kScb2>;
