#include "objects/CRC2KeyObj.h"

#include <cstring>

namespace {
// CK_RC2_CBC_PARAMS: a CK_ULONG of effective bits, then the 8-byte IV.
constexpr CK_ULONG kCbcParamsSize = sizeof(CK_ULONG) + 8;
constexpr CSecretKeyObj::BlockMechanisms kMechanisms{CKM_RC2_ECB, CKM_RC2_CBC, CKM_RC2_CBC_PAD};
// OpenSSL takes at most 128 key bytes: a longer value gives it its first 128.
constexpr CSecretKeyObj::KeyLengths kKeyLengths{1, 128, 1, true, CKR_KEY_SIZE_RANGE};
}  // namespace

CRC2KeyObj::CRC2KeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId, "RC2 Object", CKK_RC2) {}

CK_RV CRC2KeyObj::CryptInit(const CK_MECHANISM* mechanism) {
  if (mechanism == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  KeyBytes key;
  const CK_RV rv = GetKeyValue(kKeyLengths, &key);
  if (rv != CKR_OK) {
    return rv;
  }
  if (mechanism->pParameter == nullptr) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  uint32_t effectiveBits = 0;
  switch (mechanism->mechanism) {
    case CKM_RC2_ECB:
      if (mechanism->ulParameterLen < sizeof(CK_ULONG)) {
        return CKR_MECHANISM_PARAM_INVALID;
      }
      break;
    case CKM_RC2_CBC:
    case CKM_RC2_CBC_PAD:
      if (mechanism->ulParameterLen != kCbcParamsSize) {
        return CKR_MECHANISM_PARAM_INVALID;
      }
      break;
    default:
      return CKR_MECHANISM_INVALID;
  }
  // Both parameter forms begin with the effective bits; its low half is the number.
  std::memcpy(&effectiveBits, mechanism->pParameter, sizeof(effectiveBits));
  // OpenSSL reads 0 or more than 1024 effective bits as 1024.
  cipher_.SetKey(key.data, key.len, static_cast<int>(effectiveBits));
  return CKR_OK;
}

CK_RV CRC2KeyObj::GetBlockSize(const CK_MECHANISM*, CK_ULONG* blockSize) {
  return GiveBlockSize(kBlockSize, blockSize);
}

CK_RV CRC2KeyObj::Crypt(CK_MECHANISM_TYPE mechanism, bool encrypt, const unsigned char* in, unsigned char* out,
                        CK_ULONG len, unsigned char* iv) {
  CCipherObj::Mode mode = CCipherObj::Mode::kEcb;
  if (!BlockMode(kMechanisms, mechanism, &mode)) {
    return CKR_MECHANISM_INVALID;
  }
  if (len % kBlockSize != 0) {
    return CKR_DATA_LEN_RANGE;
  }
  if (len == 0) {
    return CKR_OK;
  }
  if (in == nullptr || out == nullptr || (mode == CCipherObj::Mode::kCbc && iv == nullptr)) {
    return CKR_ARGUMENTS_BAD;
  }
  if (mode == CCipherObj::Mode::kCbc) {
    cipher_.CryptCbc(encrypt, in, out, len, iv);
    return CKR_OK;
  }
  cipher_.CryptEcb(encrypt, in, out, len);
  return CKR_OK;
}
