// The session's digest, signature and verification engines, with the SM2 user hash in
// front of SM2 messages and the XML transaction-message mode of multi-part signing.

#include <cstring>

#include "api/CSession.h"
#include "api/SessionKeys.h"
#include "api/Sm2UserHash.h"
#include "core/CDigestObj.h"
#include "core/DigestInfo.h"
#include "core/VendorDefs.h"
#include "core/ZeroingAllocator.h"
#include "objects/CP11Obj_RSAPrvKey.h"
#include "objects/CP11Obj_RSAPubKey.h"
#include "tokens/CTokenBase.h"
#include "tokens/Pkcs1.h"

namespace {

constexpr CK_ULONG kSm2SignatureLength = 64;
constexpr CK_ULONG kPkcs1Overhead = 11;
// A multi-part signature whose first part begins so is an XML transaction text, which the
// key receives whole (the bank token shows it before it signs).
constexpr char kXmlMark[] = "<?xml";
constexpr CK_ULONG kXmlMarkLength = sizeof kXmlMark - 1;

bool IsSm2Sign(CK_MECHANISM_TYPE type) { return type == CKM_SM2_SIGN_VERIFY || type == CKM_SM2_SM3_SIGN_VERIFY; }
bool IsRawRsa(CK_MECHANISM_TYPE type) { return type == CKM_RSA_PKCS || type == CKM_RSA_X_509; }
bool IsHashAndSign(CK_MECHANISM_TYPE type) { return FindDigestInfo(type) != nullptr; }
bool HasParameter(const CK_MECHANISM& mechanism) {
  return mechanism.pParameter != nullptr || mechanism.ulParameterLen != 0;
}
bool HasValue(const CP11ObjBase& object, CK_ATTRIBUTE_TYPE type) {
  const CP11ObjAttr* attr = object.GetAttribute(type);
  return attr != nullptr && attr->GetLength() != 0;
}
bool BadInput(const unsigned char* data, CK_ULONG len) { return data == nullptr && len != 0; }

}  // namespace

// --- Digest ------------------------------------------------------------------------------

CK_RV CSession::DigestInit(const CK_MECHANISM* mechanism) {
  const CK_RV admitted = AdmitOperation(OP_DIGEST);
  if (admitted != CKR_OK) return admitted;
  OperationState& st = Operations();
  // A new digest replaces the running one, also when its mechanism turns out unusable.
  st.digest.reset();
  EndOperation(OP_DIGEST);
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  std::unique_ptr<CDigestObj> digest = CDigestObj::Create(mechanism->mechanism);
  if (!digest) return CKR_MECHANISM_INVALID;
  digest->Init();
  st.digest = std::move(digest);
  st.digestUpdated = false;
  BeginOperation(OP_DIGEST);
  return CKR_OK;
}

CK_RV CSession::Digest(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen) {
  OperationState& st = Operations();
  if ((GetActiveOperations() & OP_DIGEST) == 0 || !st.digest) return CKR_OPERATION_NOT_INITIALIZED;
  // What the updates fed stays for C_DigestFinal.
  if (st.digestUpdated) return CKR_OPERATION_ACTIVE;
  if (outLen == nullptr || BadInput(in, len)) {
    AbortOperation(OP_DIGEST);
    return CKR_ARGUMENTS_BAD;
  }
  const CK_ULONG length = static_cast<CK_ULONG>(st.digest->GetLength());
  if (out == nullptr) {
    *outLen = length;
    return CKR_OK;
  }
  if (*outLen < length) {
    *outLen = length;
    return CKR_BUFFER_TOO_SMALL;
  }
  // A single-part digest covers its own data only.
  st.digest->Init();
  st.digest->Update(in, len);
  st.digest->Final(out);
  *outLen = length;
  AbortOperation(OP_DIGEST);
  return CKR_OK;
}

CK_RV CSession::DigestUpdate(const unsigned char* in, CK_ULONG len) {
  OperationState& st = Operations();
  if ((GetActiveOperations() & OP_DIGEST) == 0 || !st.digest) return CKR_OPERATION_NOT_INITIALIZED;
  if (BadInput(in, len)) {
    AbortOperation(OP_DIGEST);
    return CKR_ARGUMENTS_BAD;
  }
  st.digest->Update(in, len);
  st.digestUpdated = true;
  return CKR_OK;
}

CK_RV CSession::DigestFinal(unsigned char* out, CK_ULONG* outLen) {
  OperationState& st = Operations();
  if ((GetActiveOperations() & OP_DIGEST) == 0 || !st.digest) return CKR_OPERATION_NOT_INITIALIZED;
  if (outLen == nullptr) {
    AbortOperation(OP_DIGEST);
    return CKR_ARGUMENTS_BAD;
  }
  const CK_ULONG length = static_cast<CK_ULONG>(st.digest->GetLength());
  if (out == nullptr) {
    *outLen = length;
    return CKR_OK;
  }
  if (*outLen < length) {
    *outLen = length;
    return CKR_BUFFER_TOO_SMALL;
  }
  st.digest->Final(out);
  *outLen = length;
  AbortOperation(OP_DIGEST);
  return CKR_OK;
}

// --- Signing -----------------------------------------------------------------------------

void CSession::EndSign() {
  OperationState& st = Operations();
  st.signKey = 0;
  st.signMechanism.Clear();
  st.signDigest.reset();
  if ((GetActiveOperations() & OP_SIGN) != 0) ClearContextLogin();
  EndOperation(OP_SIGN);
}

CK_RV CSession::SignInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  const CK_SLOT_ID slotId = GetSlotId();
  if (!SessionKeys::HasSlot(slotId)) return CKR_SESSION_HANDLE_INVALID;
  CP11ObjBase* object = SessionKeys::Find(slotId, key);
  if (object == nullptr || !object->IsPrivate()) return CKR_OBJECT_HANDLE_INVALID;
  if (!SessionKeys::TokenReady(slotId)) return CKR_TOKEN_NOT_PRESENT;
  CK_RV rv = AdmitOperation(OP_SIGN);
  if (rv != CKR_OK) return rv;
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_MECHANISM_TYPE type = mechanism->mechanism;
  auto* privateKey = dynamic_cast<CP11Obj_RSAPrvKey*>(object);
  const bool rsa = IsRawRsa(type) || IsHashAndSign(type);
  if (rsa) {
    if (privateKey == nullptr || object->GetName() != "RSA Private Key Object") return CKR_KEY_HANDLE_INVALID;
  } else if (IsSm2Sign(type)) {
    if (privateKey == nullptr || !SessionKeys::IsSm2KeyType(*object)) return CKR_KEY_HANDLE_INVALID;
  } else {
    return CKR_MECHANISM_INVALID;
  }
  rv = SessionKeys::CheckUsage(*object, CKA_SIGN);
  if (rv != CKR_OK) return rv;
  OperationState& st = Operations();
  rv = st.signMechanism.Assign(mechanism);
  if (rv != CKR_OK) return rv;
  if (rsa) {
    st.xmlMode = false;
    st.xmlMessage.clear();
  }
  st.signKey = key;
  st.signDigest.reset();
  BeginOperation(OP_SIGN);
  return CKR_OK;
}

CK_RV CSession::SignWithKey(const unsigned char* message, CK_ULONG len, unsigned char* out, CK_ULONG* outLen,
                            bool isMessage) {
  OperationState& st = Operations();
  auto* key = dynamic_cast<CP11Obj_RSAPrvKey*>(SessionKeys::Find(GetSlotId(), st.signKey));
  const CK_MECHANISM view = st.signMechanism.View();
  static const unsigned char kEmpty = 0;
  const bool ok = key != nullptr && key->Sign(&view, message == nullptr ? &kEmpty : message, len, out, outLen, isMessage);
  return ok ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CSession::FindSm2PublicPoint(CK_OBJECT_HANDLE signKey, unsigned char point[65]) {
  const CK_SLOT_ID slotId = GetSlotId();
  auto* key = dynamic_cast<CP11AsymKeyObj*>(SessionKeys::Find(slotId, signKey));
  if (key == nullptr) return CKR_KEY_HANDLE_INVALID;
  auto usable = [](const CP11ObjBase& object) {
    const CP11ObjAttr* modulus = object.GetAttribute(CKA_MODULUS);
    return modulus != nullptr && modulus->GetLength() == kSm2PointLength && modulus->GetValue()[0] == 0x04
               ? modulus
               : nullptr;
  };
  // Z binds the signature to the signer's own public key: the point the private key
  // holds, else the public key at the same key position.
  const CP11ObjAttr* found = usable(*key);
  if (found == nullptr && key->GetKeySpec() != CP11AsymKeyObj::kNoKeySpec) {
    for (CP11ObjBase* object : SessionKeys::Objects(slotId)) {
      auto* candidate = dynamic_cast<CP11Obj_RSAPubKey*>(object);
      if (candidate == nullptr || !SessionKeys::IsSm2KeyType(*candidate) ||
          candidate->GetKeySpec() != key->GetKeySpec()) {
        continue;
      }
      found = usable(*candidate);
      if (found != nullptr) break;
    }
  }
  if (found == nullptr) return CKR_GENERAL_ERROR;
  std::memcpy(point, found->GetValue(), kSm2PointLength);
  return CKR_OK;
}

CK_RV CSession::Sign(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen, bool isMessage) {
  OperationState& st = Operations();
  if ((GetActiveOperations() & OP_SIGN) == 0 || st.signKey == 0) return CKR_OPERATION_NOT_INITIALIZED;
  auto fail = [this](CK_RV rv) {
    EndSign();
    return rv;
  };
  const CK_SLOT_ID slotId = GetSlotId();
  if (!SessionKeys::HasSlot(slotId)) return fail(CKR_SESSION_HANDLE_INVALID);
  if (!SessionKeys::TokenReady(slotId)) return fail(CKR_DEVICE_ERROR);
  if (outLen == nullptr) return fail(CKR_ARGUMENTS_BAD);
  auto* key = dynamic_cast<CP11Obj_RSAPrvKey*>(SessionKeys::Find(slotId, st.signKey));
  if (key == nullptr) return fail(CKR_KEY_HANDLE_INVALID);
  CK_RV rv = SessionKeys::CheckLogin(*key, HasContextLogin());
  if (rv != CKR_OK) return fail(rv);

  const CK_MECHANISM_TYPE type = st.signMechanism.Type();
  const bool sm2 = IsSm2Sign(type);
  if (!sm2 && !IsRawRsa(type) && !IsHashAndSign(type)) return fail(CKR_MECHANISM_INVALID);
  const CK_ULONG needed = sm2 ? kSm2SignatureLength : key->GetModulusSize();
  if (needed == 0) return fail(CKR_KEY_SIZE_RANGE);
  if (out == nullptr) {
    *outLen = needed;
    return CKR_OK;
  }
  if (*outLen < needed) {
    *outLen = needed;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (sm2 && in == nullptr) return fail(CKR_DATA_INVALID);
  if (BadInput(in, len)) return fail(CKR_ARGUMENTS_BAD);
  // PKCS#1 type 1 needs at least eight padding bytes besides its three fixed ones; a raw
  // block holds at most the modulus's length.
  if (type == CKM_RSA_PKCS && len + kPkcs1Overhead > needed) return fail(CKR_DATA_LEN_RANGE);
  if (type == CKM_RSA_X_509 && len > needed) return fail(CKR_DATA_LEN_RANGE);

  if (type == CKM_RSA_X_509) {
    // The raw private operation on the data right-aligned in a modulus-sized block.
    static const unsigned char kEmpty = 0;
    rv = key->Decrypt(in == nullptr ? &kEmpty : in, len, out, outLen) ? CKR_OK : CKR_GENERAL_ERROR;
    EndSign();
    return rv;
  }
  if (!sm2) {
    rv = SignWithKey(in, len, out, outLen, isMessage);
    EndSign();
    return rv;
  }
  unsigned char point[kSm2PointLength];
  rv = FindSm2PublicPoint(st.signKey, point);
  if (rv != CKR_OK) return fail(rv);
  SecretBytes message(kSm2ZLength + len);
  ComputeSm2Z(point, kSm2PointLength, message.data());
  if (len != 0) std::memcpy(message.data() + kSm2ZLength, in, len);
  rv = SignWithKey(message.data(), message.size(), out, outLen, isMessage);
  EndSign();
  return rv;
}

CK_RV CSession::SignUpdate(const unsigned char* in, CK_ULONG len) {
  OperationState& st = Operations();
  if ((GetActiveOperations() & OP_SIGN) == 0 || st.signKey == 0) return CKR_OPERATION_NOT_INITIALIZED;
  auto fail = [this](CK_RV rv) {
    EndSign();
    return rv;
  };
  if (BadInput(in, len)) return fail(CKR_ARGUMENTS_BAD);
  CP11ObjBase* key = SessionKeys::Find(GetSlotId(), st.signKey);
  if (key == nullptr) return fail(CKR_KEY_HANDLE_INVALID);
  CK_RV rv = SessionKeys::CheckLogin(*key, HasContextLogin());
  if (rv != CKR_OK) return fail(rv);
  const DigestInfoEntry* entry = FindDigestInfo(st.signMechanism.Type());
  // The other mechanisms sign in one part only (C_Sign).
  if (entry == nullptr) return fail(CKR_FUNCTION_NOT_SUPPORTED);
  const bool first = !st.signDigest;
  if (first) {
    st.signDigest = CDigestObj::Create(entry->digestMechanism);
    if (!st.signDigest) return fail(CKR_HOST_MEMORY);
    // Only a text that is XML from its first byte is handed over whole: the signature
    // then covers exactly the bytes that were fed.
    st.xmlMode = len >= kXmlMarkLength && std::memcmp(in, kXmlMark, kXmlMarkLength) == 0;
    st.xmlMessage.clear();
  }
  if (st.xmlMode) st.xmlMessage.insert(st.xmlMessage.end(), in, in + len);
  st.signDigest->Update(in, len);
  return CKR_OK;
}

CK_RV CSession::SignFinal(unsigned char* out, CK_ULONG* outLen) {
  OperationState& st = Operations();
  if ((GetActiveOperations() & OP_SIGN) == 0 || st.signKey == 0) return CKR_OPERATION_NOT_INITIALIZED;
  auto fail = [this](CK_RV rv) {
    EndSign();
    return rv;
  };
  const CK_SLOT_ID slotId = GetSlotId();
  if (outLen == nullptr) return fail(CKR_ARGUMENTS_BAD);
  if (!SessionKeys::HasSlot(slotId)) return fail(CKR_SESSION_HANDLE_INVALID);
  if (!SessionKeys::TokenReady(slotId)) return fail(CKR_DEVICE_ERROR);
  auto* key = dynamic_cast<CP11Obj_RSAPrvKey*>(SessionKeys::Find(slotId, st.signKey));
  if (key == nullptr) return fail(CKR_KEY_HANDLE_INVALID);
  const CK_MECHANISM_TYPE type = st.signMechanism.Type();
  const DigestInfoEntry* entry = FindDigestInfo(type);
  if (entry == nullptr) return fail(CKR_MECHANISM_INVALID);
  const CK_ULONG needed = key->GetModulusSize();
  if (needed == 0) return fail(CKR_KEY_SIZE_RANGE);
  if (out == nullptr) {
    *outLen = needed;
    return CKR_OK;
  }
  if (*outLen < needed) {
    *outLen = needed;
    return CKR_BUFFER_TOO_SMALL;
  }
  // Without any update the signature covers the empty message.
  if (!st.signDigest) {
    st.signDigest = CDigestObj::Create(entry->digestMechanism);
    if (!st.signDigest) return fail(CKR_HOST_MEMORY);
  }
  CK_ULONG prefix = 0;
  CK_ULONG total = 0;
  unsigned char* digestInfo = DigestInfoBuffer(type, &prefix, &total);
  if (digestInfo == nullptr) return fail(CKR_GENERAL_ERROR);
  st.signDigest->Final(digestInfo + prefix);
  CK_RV rv = CKR_OK;
  if (st.xmlMode) {
    rv = SignWithKey(st.xmlMessage.data(), st.xmlMessage.size(), out, outLen, true);
    if (rv == CKR_OK) st.xmlMode = false;
  } else if (type == CKM_MD2_RSA_PKCS) {
    // The drivers take an MD2 hash only inside its DigestInfo.
    rv = SignWithKey(digestInfo, total, out, outLen, false);
  } else {
    rv = SignWithKey(digestInfo + prefix, total - prefix, out, outLen, false);
  }
  EndSign();
  return rv;
}

CK_RV CSession::SignRecoverInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  const CK_SLOT_ID slotId = GetSlotId();
  if (!SessionKeys::HasSlot(slotId)) return CKR_SESSION_HANDLE_INVALID;
  CP11ObjBase* object = SessionKeys::Find(slotId, key);
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  if (!SessionKeys::TokenReady(slotId)) return CKR_TOKEN_NOT_PRESENT;
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (HasParameter(*mechanism)) return CKR_MECHANISM_PARAM_INVALID;
  CK_RV rv = AdmitOperation(OP_SIGN);
  if (rv != CKR_OK) return rv;
  if (!IsRawRsa(mechanism->mechanism)) return CKR_MECHANISM_INVALID;
  auto* privateKey = dynamic_cast<CP11Obj_RSAPrvKey*>(object);
  if (privateKey == nullptr || object->GetName() != "RSA Private Key Object") return CKR_KEY_HANDLE_INVALID;
  rv = SessionKeys::CheckUsage(*object, CKA_SIGN_RECOVER);
  if (rv != CKR_OK) return rv;
  CTokenBase* token = SessionKeys::Token(slotId);
  if (token != nullptr && token->IsHardwareMechanism(CKM_RSA_PKCS_KEY_PAIR_GEN)) {
    if (!object->IsTokenObject()) return CKR_TEMPLATE_INCONSISTENT;
  } else {
    for (CK_ATTRIBUTE_TYPE part : {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
                                   CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT}) {
      if (!HasValue(*object, part)) return CKR_GENERAL_ERROR;
    }
  }
  OperationState& st = Operations();
  const CK_MECHANISM bare{mechanism->mechanism, nullptr, 0};
  rv = st.signMechanism.Assign(&bare);
  if (rv != CKR_OK) return rv;
  st.signKey = key;
  st.signDigest.reset();
  BeginOperation(OP_SIGN);
  return CKR_OK;
}

CK_RV CSession::SignRecover(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen) {
  OperationState& st = Operations();
  if ((GetActiveOperations() & OP_SIGN) == 0 || st.signKey == 0) return CKR_OPERATION_NOT_INITIALIZED;
  auto fail = [this](CK_RV rv) {
    EndSign();
    return rv;
  };
  const CK_SLOT_ID slotId = GetSlotId();
  if (!SessionKeys::HasSlot(slotId)) return fail(CKR_SESSION_HANDLE_INVALID);
  if (!SessionKeys::TokenReady(slotId)) return fail(CKR_DEVICE_ERROR);
  if (outLen == nullptr || BadInput(in, len)) return fail(CKR_ARGUMENTS_BAD);
  auto* key = dynamic_cast<CP11Obj_RSAPrvKey*>(SessionKeys::Find(slotId, st.signKey));
  if (key == nullptr) return fail(CKR_KEY_HANDLE_INVALID);
  CK_RV rv = SessionKeys::CheckLogin(*key, HasContextLogin());
  if (rv != CKR_OK) return fail(rv);
  const CK_MECHANISM_TYPE type = st.signMechanism.Type();
  if (!IsRawRsa(type)) return fail(CKR_MECHANISM_INVALID);
  const CK_ULONG size = key->GetModulusSize();
  if (size == 0) return fail(CKR_KEY_SIZE_RANGE);
  if (out == nullptr) {
    *outLen = size;
    return CKR_OK;
  }
  if (*outLen < size) {
    *outLen = size;
    return CKR_BUFFER_TOO_SMALL;
  }
  const CK_ULONG most = type == CKM_RSA_PKCS ? size - kPkcs1Overhead : size;
  if (size <= kPkcs1Overhead || len > most) return fail(CKR_DATA_LEN_RANGE);
  if (type == CKM_RSA_PKCS) {
    rv = SignWithKey(in, len, out, outLen, true);
  } else {
    static const unsigned char kEmpty = 0;
    rv = key->Decrypt(in == nullptr ? &kEmpty : in, len, out, outLen) ? CKR_OK : CKR_SIGNATURE_INVALID;
  }
  EndSign();
  return rv;
}

// --- Verification ------------------------------------------------------------------------

void CSession::EndVerify() {
  OperationState& st = Operations();
  st.verifyKey = 0;
  st.verifyMechanism.Clear();
  st.verifyDigest.reset();
  EndOperation(OP_VERIFY);
}

namespace {

// The public key of a verify operation: an RSA public key object with its modulus and
// exponent, or the code that refuses it.
CK_RV VerifyKeyOf(CP11ObjBase* object, CP11Obj_RSAPubKey** key) {
  auto* publicKey = dynamic_cast<CP11Obj_RSAPubKey*>(object);
  if (publicKey == nullptr || object->GetName() != "RSA Public Key Object") return CKR_KEY_HANDLE_INVALID;
  if (!HasValue(*object, CKA_MODULUS) || !HasValue(*object, CKA_PUBLIC_EXPONENT)) return CKR_GENERAL_ERROR;
  *key = publicKey;
  return CKR_OK;
}

}  // namespace

CK_RV CSession::VerifyInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  const CK_SLOT_ID slotId = GetSlotId();
  if (!SessionKeys::HasSlot(slotId)) return CKR_SESSION_HANDLE_INVALID;
  CP11ObjBase* object = SessionKeys::Find(slotId, key);
  if (object == nullptr || object->IsPrivate()) return CKR_OBJECT_HANDLE_INVALID;
  if (!SessionKeys::TokenReady(slotId)) return CKR_TOKEN_NOT_PRESENT;
  CK_RV rv = AdmitOperation(OP_VERIFY);
  if (rv != CKR_OK) return rv;
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (!IsRawRsa(mechanism->mechanism) && !IsHashAndSign(mechanism->mechanism)) return CKR_MECHANISM_INVALID;
  CP11Obj_RSAPubKey* publicKey = nullptr;
  rv = VerifyKeyOf(object, &publicKey);
  if (rv == CKR_OK) rv = SessionKeys::CheckUsage(*object, CKA_VERIFY);
  if (rv != CKR_OK) return rv;
  OperationState& st = Operations();
  rv = st.verifyMechanism.Assign(mechanism);
  if (rv != CKR_OK) return rv;
  st.verifyKey = key;
  st.verifyDigest.reset();
  BeginOperation(OP_VERIFY);
  return CKR_OK;
}

CK_RV CSession::Verify(const unsigned char* in, CK_ULONG len, const unsigned char* signature, CK_ULONG signatureLen) {
  OperationState& st = Operations();
  if ((GetActiveOperations() & OP_VERIFY) == 0 || st.verifyKey == 0) return CKR_OPERATION_NOT_INITIALIZED;
  auto* key = dynamic_cast<CP11Obj_RSAPubKey*>(SessionKeys::Find(GetSlotId(), st.verifyKey));
  const CK_MECHANISM_TYPE type = st.verifyMechanism.Type();
  CK_RV rv = CKR_OK;
  if (BadInput(in, len) || BadInput(signature, signatureLen)) {
    rv = CKR_ARGUMENTS_BAD;
  } else if (key == nullptr) {
    rv = CKR_KEY_HANDLE_INVALID;
  } else if (!IsRawRsa(type) && !IsHashAndSign(type)) {
    rv = CKR_MECHANISM_INVALID;
  } else if (signature == nullptr || signatureLen != key->GetModulusSize()) {
    rv = CKR_SIGNATURE_LEN_RANGE;
  } else if (type == CKM_RSA_PKCS) {
    rv = key->VerifyPkcs1(signature, signatureLen, in, len);
  } else if (type == CKM_RSA_X_509) {
    rv = key->VerifyRaw(signature, signatureLen, in, len);
  } else {
    const DigestInfoEntry* entry = FindDigestInfo(type);
    std::unique_ptr<CDigestObj> digest = CDigestObj::Create(entry->digestMechanism);
    CK_ULONG prefix = 0;
    CK_ULONG total = 0;
    unsigned char* digestInfo = DigestInfoBuffer(type, &prefix, &total);
    if (!digest || digestInfo == nullptr) {
      rv = CKR_HOST_MEMORY;
    } else {
      digest->Update(in, len);
      digest->Final(digestInfo + prefix);
      rv = key->VerifyPkcs1(signature, signatureLen, digestInfo, total);
    }
  }
  EndVerify();
  return rv;
}

CK_RV CSession::VerifyUpdate(const unsigned char* in, CK_ULONG len) {
  OperationState& st = Operations();
  if ((GetActiveOperations() & OP_VERIFY) == 0 || st.verifyKey == 0) return CKR_OPERATION_NOT_INITIALIZED;
  auto fail = [this](CK_RV rv) {
    EndVerify();
    return rv;
  };
  if (BadInput(in, len)) return fail(CKR_ARGUMENTS_BAD);
  if (SessionKeys::Find(GetSlotId(), st.verifyKey) == nullptr) return fail(CKR_KEY_HANDLE_INVALID);
  const DigestInfoEntry* entry = FindDigestInfo(st.verifyMechanism.Type());
  // The other mechanisms verify in one part only (C_Verify).
  if (entry == nullptr) return fail(CKR_FUNCTION_NOT_SUPPORTED);
  if (!st.verifyDigest) {
    st.verifyDigest = CDigestObj::Create(entry->digestMechanism);
    if (!st.verifyDigest) return fail(CKR_HOST_MEMORY);
  }
  st.verifyDigest->Update(in, len);
  return CKR_OK;
}

CK_RV CSession::VerifyFinal(const unsigned char* signature, CK_ULONG signatureLen) {
  OperationState& st = Operations();
  if ((GetActiveOperations() & OP_VERIFY) == 0 || st.verifyKey == 0) return CKR_OPERATION_NOT_INITIALIZED;
  auto* key = dynamic_cast<CP11Obj_RSAPubKey*>(SessionKeys::Find(GetSlotId(), st.verifyKey));
  const CK_MECHANISM_TYPE type = st.verifyMechanism.Type();
  const DigestInfoEntry* entry = FindDigestInfo(type);
  CK_RV rv = CKR_OK;
  if (BadInput(signature, signatureLen)) {
    rv = CKR_ARGUMENTS_BAD;
  } else if (key == nullptr) {
    rv = CKR_KEY_HANDLE_INVALID;
  } else if (entry == nullptr) {
    rv = CKR_MECHANISM_INVALID;
  } else if (signature == nullptr || signatureLen != key->GetModulusSize()) {
    rv = CKR_SIGNATURE_LEN_RANGE;
  } else {
    // Without any update the signature is checked over the empty message.
    if (!st.verifyDigest) st.verifyDigest = CDigestObj::Create(entry->digestMechanism);
    CK_ULONG prefix = 0;
    CK_ULONG total = 0;
    unsigned char* digestInfo = DigestInfoBuffer(type, &prefix, &total);
    if (!st.verifyDigest || digestInfo == nullptr) {
      rv = CKR_HOST_MEMORY;
    } else {
      st.verifyDigest->Final(digestInfo + prefix);
      rv = key->VerifyPkcs1(signature, signatureLen, digestInfo, total);
    }
  }
  EndVerify();
  return rv;
}

CK_RV CSession::VerifyRecoverInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  const CK_SLOT_ID slotId = GetSlotId();
  if (!SessionKeys::HasSlot(slotId)) return CKR_SESSION_HANDLE_INVALID;
  CP11ObjBase* object = SessionKeys::Find(slotId, key);
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  if (!SessionKeys::TokenReady(slotId)) return CKR_TOKEN_NOT_PRESENT;
  CK_RV rv = AdmitOperation(OP_VERIFY);
  if (rv != CKR_OK) return rv;
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (HasParameter(*mechanism)) return CKR_MECHANISM_PARAM_INVALID;
  if (!IsRawRsa(mechanism->mechanism)) return CKR_MECHANISM_INVALID;
  CP11Obj_RSAPubKey* publicKey = nullptr;
  rv = VerifyKeyOf(object, &publicKey);
  if (rv == CKR_OK) rv = SessionKeys::CheckUsage(*object, CKA_VERIFY_RECOVER);
  if (rv != CKR_OK) return rv;
  OperationState& st = Operations();
  const CK_MECHANISM bare{mechanism->mechanism, nullptr, 0};
  rv = st.verifyMechanism.Assign(&bare);
  if (rv != CKR_OK) return rv;
  st.verifyKey = key;
  st.verifyDigest.reset();
  BeginOperation(OP_VERIFY);
  return CKR_OK;
}

CK_RV CSession::VerifyRecover(const unsigned char* signature, CK_ULONG signatureLen, unsigned char* out,
                              CK_ULONG* outLen) {
  OperationState& st = Operations();
  if ((GetActiveOperations() & OP_VERIFY) == 0 || st.verifyKey == 0) return CKR_OPERATION_NOT_INITIALIZED;
  auto fail = [this](CK_RV rv) {
    EndVerify();
    return rv;
  };
  if (signature == nullptr || outLen == nullptr) return fail(CKR_ARGUMENTS_BAD);
  auto* key = dynamic_cast<CP11Obj_RSAPubKey*>(SessionKeys::Find(GetSlotId(), st.verifyKey));
  if (key == nullptr) return fail(CKR_KEY_HANDLE_INVALID);
  const CK_MECHANISM_TYPE type = st.verifyMechanism.Type();
  if (!IsRawRsa(type)) return fail(CKR_MECHANISM_INVALID);
  const CK_ULONG size = key->GetModulusSize();
  if (size == 0 || signatureLen != size) return fail(CKR_SIGNATURE_LEN_RANGE);
  std::vector<unsigned char> block(size);
  CK_ULONG blockLen = size;
  CK_RV rv = key->VerifyRecoverRaw(signature, signatureLen, block.data(), &blockLen);
  if (rv != CKR_OK) return fail(rv);
  const unsigned char* data = block.data();
  CK_ULONG dataLen = blockLen;
  std::vector<unsigned char> message(size);
  if (type == CKM_RSA_PKCS) {
    // What a PKCS#1 signature recovers is the data behind its type 1 padding; a block
    // without that padding was not signed so.
    const int got = blockLen != size || block[0] != 0
                        ? -1
                        : Pkcs1CheckType1(message.data(), static_cast<int>(size), block.data() + 1,
                                          static_cast<int>(size - 1), static_cast<int>(size));
    if (got < 0) return fail(CKR_SIGNATURE_INVALID);
    data = message.data();
    dataLen = static_cast<CK_ULONG>(got);
  } else {
    while (dataLen > 0 && *data == 0) {
      ++data;
      --dataLen;
    }
  }
  if (out == nullptr) {
    *outLen = dataLen;
    return CKR_OK;
  }
  if (*outLen < dataLen) {
    *outLen = dataLen;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (dataLen != 0) std::memcpy(out, data, dataLen);
  *outLen = dataLen;
  EndVerify();
  return CKR_OK;
}
