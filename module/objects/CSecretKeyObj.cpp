/*
 * Shared base work for symmetric keys: filling the default attributes, picking the usable bytes of
 * CKA_VALUE, checking block mechanisms and driving the software cipher. GetKeyValue selects bytes
 * of the kind PrepareCipher turns into the engine held in cipher_. CryptOwnMechanism then maps a
 * mechanism to a mode and goes through RunCipher to that engine, so PrepareCipher must have
 * succeeded before data can be processed. Ciphers that run on the token get their driver from
 * GetCardToken instead.
 */
#include "objects/CSecretKeyObj.h"

#include "objects/AttributeTemplate.h"
#include "objects/CStoreOwner.h"

CSecretKeyObj::CSecretKeyObj(CK_SLOT_ID slotId, const char* name, CK_KEY_TYPE keyType)
    : CKeyObject(slotId), keyType_(keyType) {
  SetTypeName(name);
  AttributeTemplate extra;
  extra.Bool(CKA_WRAP_WITH_TRUSTED, false).Empty(CKA_UNWRAP_TEMPLATE).Empty(CKA_WRAP_TEMPLATE).Empty(CKA_CHECK_VALUE);
  AddExtraAttributes(extra.Data(), extra.Count());
}

CSecretKeyObj::~CSecretKeyObj() = default;

CK_RV CSecretKeyObj::Crypt(CK_MECHANISM_TYPE, bool, const unsigned char*, unsigned char*, CK_ULONG, unsigned char*) {
  return CKR_MECHANISM_INVALID;
}

bool CSecretKeyObj::BlockMode(const BlockMechanisms& own, CK_MECHANISM_TYPE mechanism, CCipherObj::Mode* mode) {
  if (mechanism == own.ecb) {
    *mode = CCipherObj::Mode::kEcb;
    return true;
  }
  // CBC and CBC_PAD share one mode because this layer handles whole blocks only; padding is left
  // to the caller.
  if (mechanism == own.cbc || mechanism == own.cbcPad) {
    *mode = CCipherObj::Mode::kCbc;
    return true;
  }
  return false;
}

CK_RV CSecretKeyObj::PrepareCipher(CCipherObj::Algorithm algorithm, const unsigned char* key, CK_ULONG len) {
  // Every session's operations prepare the key before each use: an unchanged key keeps
  // its engine and the schedules already computed.
  if (cipher_ && cipher_->HasKey(algorithm, key, len)) {
    return CKR_OK;
  }
  // Built in a local first, so cipher_ is replaced only when the new engine exists.
  std::unique_ptr<CCipherObj> cipher = CCipherObj::Create(algorithm, key, len);
  if (!cipher) {
    return CKR_HOST_MEMORY;
  }
  cipher_ = std::move(cipher);
  return CKR_OK;
}

CK_RV CSecretKeyObj::RunCipher(CCipherObj::Mode mode, bool encrypt, const unsigned char* in, unsigned char* out,
                               CK_ULONG len, unsigned char* iv) {
  if (!cipher_) {
    return CKR_GENERAL_ERROR;
  }
  return cipher_->Crypt(mode, encrypt, in, out, len, iv);
}

CK_RV CSecretKeyObj::ApplyDefaultTemplate() {
  const bool generic = keyType_ == CKK_GENERIC_SECRET;
  AttributeTemplate defaults;
  AddCommonKeyDefaults(defaults, CKO_SECRET_KEY, true, keyType_, generic);
  defaults.Bool(CKA_SENSITIVE, false)
      .Bool(CKA_ENCRYPT, !generic)
      .Bool(CKA_DECRYPT, !generic)
      .Bool(CKA_SIGN, false)
      .Bool(CKA_VERIFY, false)
      .Bool(CKA_WRAP, false)
      .Bool(CKA_UNWRAP, false)
      .Bool(CKA_EXTRACTABLE, true)
      .Bool(CKA_ALWAYS_SENSITIVE, false)
      .Bool(CKA_NEVER_EXTRACTABLE, false)
      .Empty(CKA_VALUE)
      .Empty(CKA_VALUE_LEN);
  return AddAttributes(defaults.Data(), defaults.Count());
}

CK_RV CSecretKeyObj::GetKeyValue(const KeyLengths& lengths, KeyBytes* key) const {
  const CP11ObjAttr* attr = GetAttribute(CKA_VALUE);
  if (attr == nullptr) {
    return CKR_TEMPLATE_INCOMPLETE;
  }
  const CK_ULONG length = attr->GetLength();
  // The lower bound is tested first because the lengths are unsigned and the subtraction would
  // wrap. With shortest 16, longest 32 and step 8, a length of 24 passes (8 % 8 is 0) and 20 does
  // not (4 % 8 is 4); 40 is cut to 32 when cutsLonger is set. step must not be zero.
  if (length >= lengths.shortest && length <= lengths.longest && (length - lengths.shortest) % lengths.step == 0) {
    key->len = length;
  } else if (lengths.cutsLonger && length > lengths.longest) {
    key->len = lengths.longest;
  } else {
    return lengths.refusal;
  }
  // A borrowed pointer: KeyBytes frees nothing. On every error return key is left as it was.
  key->data = attr->GetValue();
  return CKR_OK;
}

CK_RV CSecretKeyObj::CheckBlockMechanism(const BlockMechanisms& own, CK_ULONG blockSize,
                                         const CK_MECHANISM& mechanism) {
  CCipherObj::Mode mode = CCipherObj::Mode::kEcb;
  if (!BlockMode(own, mechanism.mechanism, &mode)) {
    return CKR_MECHANISM_INVALID;
  }
  if (mode == CCipherObj::Mode::kCbc && (mechanism.pParameter == nullptr || mechanism.ulParameterLen != blockSize)) {
    return CKR_MECHANISM_INVALID;
  }
  return CKR_OK;
}

CK_RV CSecretKeyObj::GiveBlockSize(CK_ULONG size, CK_ULONG* blockSize) {
  if (blockSize == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  *blockSize = size;
  return CKR_OK;
}

CK_RV CSecretKeyObj::GetCardToken(bool needLogin, CTokenBase** token) const {
  CStoreOwner* slot = GetOwner();
  // A missing owner and a missing token end in the same answer, and a token found here proves slot
  // is not null for the login test below.
  CTokenBase* found = slot == nullptr ? nullptr : slot->GetToken();
  if (found == nullptr) {
    return CKR_DEVICE_REMOVED;
  }
  if (needLogin && IsPrivate() && !slot->IsUserLoggedIn()) {
    return CKR_USER_NOT_LOGGED_IN;
  }
  *token = found;
  return CKR_OK;
}

CK_RV CSecretKeyObj::CryptOwnMechanism(const BlockMechanisms& own, CK_MECHANISM_TYPE mechanism, bool encrypt,
                                       const unsigned char* in, unsigned char* out, CK_ULONG len, unsigned char* iv) {
  CCipherObj::Mode mode = CCipherObj::Mode::kEcb;
  if (!BlockMode(own, mechanism, &mode)) {
    return CKR_MECHANISM_INVALID;
  }
  return RunCipher(mode, encrypt, in, out, len, iv);
}

void CSecretKeyObj::RunWholeBlocksEcb(bool encrypt, const unsigned char* in, unsigned char* out, CK_ULONG len) {
  if (cipher_) {
    // Rounds len down to whole blocks: with 16-byte blocks, 40 becomes 32 and the last 8 bytes are
    // not passed on. ECB chains nothing, hence no IV.
    cipher_->Crypt(CCipherObj::Mode::kEcb, encrypt, in, out, len - len % cipher_->GetBlockSize(), nullptr);
  }
}
