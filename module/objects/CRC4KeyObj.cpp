/*
 * Checks RC4 keys and creates key streams from them. Sessions get separate streams through
 * NewStream, while SetKey and the three-argument Crypt share rawStream_, whose position advances
 * from call to call.
 */
#include "objects/CRC4KeyObj.h"

#include <limits>
#include <new>

namespace {
// The stream takes the whole value, of any length but none.
constexpr CSecretKeyObj::KeyLengths kKeyLengths{1, std::numeric_limits<CK_ULONG>::max(), 1, false,
                                                CKR_KEY_SIZE_RANGE};
}  // namespace

CRC4KeyObj::CRC4KeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId, "RC4 Object", CKK_RC4) {}

CK_RV CRC4KeyObj::CryptInit(const CK_MECHANISM* mechanism) {
  if (mechanism == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  KeyBytes key;
  // The bytes are fetched only to validate the key and are not kept; NewStream reads the value
  // again.
  return GetKeyValue(kKeyLengths, &key);
}

CK_RV CRC4KeyObj::GetBlockSize(const CK_MECHANISM*, CK_ULONG* blockSize) { return GiveBlockSize(1, blockSize); }

std::unique_ptr<CRC4Stream> CRC4KeyObj::NewStream() const {
  KeyBytes key;
  if (GetKeyValue(kKeyLengths, &key) != CKR_OK) {
    return nullptr;
  }
  return std::unique_ptr<CRC4Stream>(new (std::nothrow) CRC4Stream(key.data, key.len));
}

void CRC4KeyObj::SetKey(const unsigned char* key, int len) {
  // The old stream goes first, so unusable input or a failed allocation leaves none, and Crypt
  // then returns CKR_GENERAL_ERROR.
  rawStream_.reset();
  if (key == nullptr || len <= 0) return;
  rawStream_.reset(new (std::nothrow) CRC4Stream(key, static_cast<CK_ULONG>(len)));
}

CK_RV CRC4KeyObj::Crypt(const unsigned char* in, unsigned char* out, int len) {
  if (!rawStream_ || len < 0) return CKR_GENERAL_ERROR;
  return rawStream_->Crypt(in, out, static_cast<CK_ULONG>(len));
}
