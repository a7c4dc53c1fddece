/*
 * Runs SSF33 encryption and decryption on the token with a key value kept in this object.
 * CryptInit checks the token and mechanism and copies the key into key_, which the ECB and CBC
 * methods then send with each call, so it has to succeed before they are used. The token is looked
 * up again for each operation.
 */
#include "objects/CSSF33KeyObj.h"

#include <mbedtls/platform_util.h>

#include <cstring>

#include "core/VendorDefs.h"
#include "objects/CSlotServices.h"
#include "tokens/CTokenBase.h"

namespace {
constexpr CSecretKeyObj::BlockMechanisms kMechanisms{CKM_SSF33_ECB, CKM_SSF33_CBC, CKM_SSF33_CBC_PAD};
}  // namespace

CSSF33KeyObj::CSSF33KeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId) { SetName("SSF33 Obj"); }

// Wipes the key copy with a call that the optimiser will not drop, since key_ stays filled after
// an operation ends.
CSSF33KeyObj::~CSSF33KeyObj() { mbedtls_platform_zeroize(key_, sizeof(key_)); }

CK_RV CSSF33KeyObj::ApplyDefaultTemplate() { return AddSecretKeyDefaults(CKK_SSF33); }

CK_RV CSSF33KeyObj::CryptInit(const CK_MECHANISM* mechanism) {
  CTokenBase* token = nullptr;
  CK_RV rv = GetCardToken(false, &token);
  if (rv != CKR_OK) {
    return rv;
  }
  // The ECB mechanism is the test for the cipher as a whole, so CBC requests also depend on it.
  if (!token->IsHardwareMechanism(CKM_SSF33_ECB)) {
    return CKR_MECHANISM_INVALID;
  }
  if (mechanism == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  switch (mechanism->mechanism) {
    case CKM_SSF33_ECB:
      break;
    case CKM_SSF33_CBC:
    case CKM_SSF33_CBC_PAD:
      // Both CBC forms must bring an IV of one block; a missing or wrongly sized one is reported
      // as CKR_MECHANISM_INVALID.
      if (!HasParameter(mechanism, kBlockSize)) {
        return CKR_MECHANISM_INVALID;
      }
      break;
    default:
      return CKR_MECHANISM_INVALID;
  }
  const CP11ObjAttr* value = nullptr;
  rv = GetKeyValue(kKeySize, &value);
  if (rv != CKR_OK) {
    return rv;
  }
  // Reached only after every check has passed, so a failed CryptInit leaves the earlier key in
  // place. The copy takes exactly kKeySize bytes, with no shorter form.
  std::memcpy(key_, value->GetValue(), kKeySize);
  return CKR_OK;
}

CK_RV CSSF33KeyObj::GetBlockSize(const CK_MECHANISM*, CK_ULONG* blockSize) {
  if (blockSize == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  *blockSize = kBlockSize;
  return CKR_OK;
}

CK_RV CSSF33KeyObj::EncryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len) {
  CTokenBase* token = nullptr;
  const CK_RV rv = GetCardToken(true, &token);
  return rv != CKR_OK ? rv : token->Ssf33Ecb(kAlgorithmId, key_, kKeySize, in, out, len, true, true);
}

CK_RV CSSF33KeyObj::DecryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len) {
  CTokenBase* token = nullptr;
  const CK_RV rv = GetCardToken(true, &token);
  // Differs from EncryptECB only in the direction flag, false for decryption.
  return rv != CKR_OK ? rv : token->Ssf33Ecb(kAlgorithmId, key_, kKeySize, in, out, len, false, true);
}

CK_RV CSSF33KeyObj::EncryptCBC(const unsigned char* in, unsigned char* out, CK_ULONG len, unsigned char iv[16]) {
  CTokenBase* token = nullptr;
  const CK_RV rv = GetCardToken(true, &token);
  // The IV travels with each call, next to the key, so the token gets both for every piece of
  // data.
  return rv != CKR_OK ? rv : token->Ssf33CbcEncrypt(kAlgorithmId, key_, kKeySize, iv, in, out, len);
}

CK_RV CSSF33KeyObj::DecryptCBC(const unsigned char* in, unsigned char* out, CK_ULONG len, unsigned char iv[16]) {
  CTokenBase* token = nullptr;
  const CK_RV rv = GetCardToken(true, &token);
  return rv != CKR_OK ? rv : token->Ssf33CbcDecrypt(kAlgorithmId, key_, kKeySize, iv, in, out, len);
}

CK_RV CSSF33KeyObj::Crypt(CK_MECHANISM_TYPE mechanism, bool encrypt, const unsigned char* in, unsigned char* out,
                          CK_ULONG len, unsigned char* iv) {
  return CryptOnCard(*this, kMechanisms, mechanism, encrypt, in, out, len, iv);
}
