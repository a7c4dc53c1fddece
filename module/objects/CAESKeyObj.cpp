#include "objects/CAESKeyObj.h"

namespace {

constexpr CSecretKeyObj::BlockMechanisms kMechanisms{CKM_AES_ECB, CKM_AES_CBC, CKM_AES_CBC_PAD};

}  // namespace

CAESKeyObj::CAESKeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId) { SetName("AES Object"); }

CK_RV CAESKeyObj::ApplyDefaultTemplate() { return AddSecretKeyDefaults(CKK_AES); }

CK_RV CAESKeyObj::CryptInit(const CK_MECHANISM* mechanism) {
  if (mechanism == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  switch (mechanism->mechanism) {
    case CKM_AES_ECB:
      break;
    case CKM_AES_CBC:
    case CKM_AES_CBC_PAD:
      if (!HasParameter(mechanism, kBlockSize)) {
        return CKR_MECHANISM_INVALID;
      }
      break;
    default:
      return CKR_MECHANISM_INVALID;
  }
  const CP11ObjAttr* value = nullptr;
  const CK_RV rv = GetKeyValue(16, &value);
  if (rv != CKR_OK) {
    return rv;
  }
  const CK_ULONG len = value->GetLength();
  if (len != 16 && len != 24 && len != 32) {
    return CKR_KEY_SIZE_RANGE;
  }
  return PrepareCipher(CCipherObj::Algorithm::kAes, value->GetValue(), len);
}

CK_RV CAESKeyObj::GetBlockSize(const CK_MECHANISM*, CK_ULONG* blockSize) {
  if (blockSize == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  *blockSize = kBlockSize;
  return CKR_OK;
}

CK_RV CAESKeyObj::Crypt(CK_MECHANISM_TYPE mechanism, bool encrypt, const unsigned char* in, unsigned char* out,
                        CK_ULONG len, unsigned char* iv) {
  return CryptOwnMechanism(kMechanisms, mechanism, encrypt, in, out, len, iv);
}

void CAESKeyObj::EncryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len) {
  RunWholeBlocksEcb(true, in, out, len);
}

void CAESKeyObj::DecryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len) {
  RunWholeBlocksEcb(false, in, out, len);
}

void CAESKeyObj::EncryptCBC(const unsigned char* in, unsigned char* out, int len, unsigned char iv[16]) {
  if (len >= 0) {
    RunCipher(CCipherObj::Mode::kCbc, true, in, out, static_cast<CK_ULONG>(len), iv);
  }
}

void CAESKeyObj::DecryptCBC(const unsigned char* in, unsigned char* out, int len, unsigned char iv[16]) {
  if (len >= 0) {
    RunCipher(CCipherObj::Mode::kCbc, false, in, out, static_cast<CK_ULONG>(len), iv);
  }
}
