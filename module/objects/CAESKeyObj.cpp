/*
 * Adds int-length CBC calls and raw 16-byte key setup to the shared block-cipher key, fixed to
 * AES.
 */
#include "objects/CAESKeyObj.h"

CAESKeyObj::CAESKeyObj(CK_SLOT_ID slotId) : CBlockCipherKeyObj(slotId, CCipherObj::Algorithm::kAes) {}

void CAESKeyObj::EncryptCBC(const unsigned char* in, unsigned char* out, int len, unsigned char iv[16]) {
  // A negative length would turn into a huge unsigned one in the cast.
  if (len >= 0) {
    RunCipher(CCipherObj::Mode::kCbc, true, in, out, static_cast<CK_ULONG>(len), iv);
  }
}

void CAESKeyObj::DecryptCBC(const unsigned char* in, unsigned char* out, int len, unsigned char iv[16]) {
  if (len >= 0) {
    RunCipher(CCipherObj::Mode::kCbc, false, in, out, static_cast<CK_ULONG>(len), iv);
  }
}

CK_RV CAESKeyObj::SetKey(const unsigned char* key, CK_ULONG len) {
  // Narrower than the attribute path, whose table row allows up to 32 bytes.
  constexpr CK_ULONG kRawKeySize = 16;
  if (key == nullptr || len != kRawKeySize) return CKR_ATTRIBUTE_VALUE_INVALID;
  return PrepareCipher(CCipherObj::Algorithm::kAes, key, len);
}
