/*
 * Runs SCB2 encryption and decryption on the token while the key value is held in this object.
 * CryptInit checks the token, the mechanism and the key length, then stores the key in key_. The
 * ECB and CBC methods send that field with each call, so CryptInit or SetKey has to come before
 * them. Each method looks up the token anew rather than keeping a pointer to it.
 */
#include "objects/CSCB2KeyObj.h"

#include <mbedtls/platform_util.h>

#include <cstring>

#include "core/VendorDefs.h"
#include "objects/CSlotServices.h"
#include "tokens/CTokenBase.h"

namespace {
constexpr CSecretKeyObj::BlockMechanisms kMechanisms{CKM_SCB2_ECB, CKM_SCB2_CBC, CKM_SCB2_CBC_PAD};
}  // namespace

CSCB2KeyObj::CSCB2KeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId) { SetName("SCB2 Obj"); }

// The key field outlives single operations, so it is wiped here; mbedtls_platform_zeroize is used
// because a plain memset on a dying object may be optimised away.
CSCB2KeyObj::~CSCB2KeyObj() { mbedtls_platform_zeroize(key_, sizeof(key_)); }

CK_RV CSCB2KeyObj::ApplyDefaultTemplate() { return AddSecretKeyDefaults(CKK_SCB2); }

CK_RV CSCB2KeyObj::CryptInit(const CK_MECHANISM* mechanism) {
  CTokenBase* token = nullptr;
  const CK_RV rv = GetCardToken(false, &token);
  if (rv != CKR_OK) {
    return rv;
  }
  // Support for the ECB mechanism stands for the whole cipher: the CBC forms are also refused when
  // the token lacks it.
  if (!token->IsHardwareMechanism(CKM_SCB2_ECB)) {
    return CKR_MECHANISM_INVALID;
  }
  if (mechanism == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  switch (mechanism->mechanism) {
    case CKM_SCB2_ECB:
      break;
    case CKM_SCB2_CBC:
    case CKM_SCB2_CBC_PAD:
      // CBC needs an IV of one block, 16 bytes, as the parameter; ECB's parameter is not looked
      // at.
      if (!HasParameter(mechanism, kBlockSize)) {
        return CKR_MECHANISM_INVALID;
      }
      break;
    default:
      return CKR_MECHANISM_INVALID;
  }
  const CP11ObjAttr* value = GetAttribute(CKA_VALUE);
  if (value == nullptr) {
    return CKR_TEMPLATE_INCOMPLETE;
  }
  if (value->GetLength() != kKeySize && value->GetLength() != kKeySize / 2) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  // Starting from zeros lets a 16-byte value fill the first half and leaves the second half zero,
  // while a 32-byte value fills it all. SetKey copies all 32 bytes, so it must be given the
  // full-size buffer and not the attribute's own bytes. The local copy is wiped as soon as it has
  // been stored.
  unsigned char key[kKeySize] = {};
  std::memcpy(key, value->GetValue(), value->GetLength());
  SetKey(key);
  mbedtls_platform_zeroize(key, sizeof(key));
  return CKR_OK;
}

CK_RV CSCB2KeyObj::GetBlockSize(const CK_MECHANISM*, CK_ULONG* blockSize) {
  if (blockSize == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  *blockSize = kBlockSize;
  return CKR_OK;
}

void CSCB2KeyObj::SetKey(const unsigned char key[32]) { std::memcpy(key_, key, kKeySize); }

CK_RV CSCB2KeyObj::EncryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len) {
  // Empty input is refused along with partial blocks: 0 and 20 bytes fail, 32 bytes pass as two
  // blocks.
  if (len == 0 || len % kBlockSize != 0) {
    return CKR_ARGUMENTS_BAD;
  }
  CTokenBase* token = nullptr;
  const CK_RV rv = GetCardToken(true, &token);
  return rv != CKR_OK ? rv : token->Scb2Ecb(kAlgorithmId, key_, kKeySize, in, out, len, true, true);
}

CK_RV CSCB2KeyObj::DecryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len) {
  CTokenBase* token = nullptr;
  const CK_RV rv = GetCardToken(true, &token);
  // Same token call as EncryptECB; the false selects decryption.
  return rv != CKR_OK ? rv : token->Scb2Ecb(kAlgorithmId, key_, kKeySize, in, out, len, false, true);
}

CK_RV CSCB2KeyObj::EncryptCBC(const unsigned char* in, unsigned char* out, CK_ULONG len, unsigned char iv[16]) {
  CTokenBase* token = nullptr;
  const CK_RV rv = GetCardToken(true, &token);
  return rv != CKR_OK ? rv : token->Scb2CbcEncrypt(kAlgorithmId, key_, kKeySize, iv, in, out, len);
}

CK_RV CSCB2KeyObj::DecryptCBC(const unsigned char* in, unsigned char* out, CK_ULONG len, unsigned char iv[16]) {
  CTokenBase* token = nullptr;
  const CK_RV rv = GetCardToken(true, &token);
  return rv != CKR_OK ? rv : token->Scb2CbcDecrypt(kAlgorithmId, key_, kKeySize, iv, in, out, len);
}

CK_RV CSCB2KeyObj::Crypt(CK_MECHANISM_TYPE mechanism, bool encrypt, const unsigned char* in, unsigned char* out,
                         CK_ULONG len, unsigned char* iv) {
  return CryptOnCard(*this, kMechanisms, mechanism, encrypt, in, out, len, iv);
}
