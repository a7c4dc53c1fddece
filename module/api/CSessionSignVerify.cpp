// The session's digest, signature and verification engines, with the SM2 user hash in
// front of SM2 messages and the XML transaction-message mode of multi-part signing.

#include <cstring>
#include <optional>

#include "api/CSession.h"
#include "api/SessionKeys.h"
#include "api/Sm2UserHash.h"
#include "core/VendorDefs.h"
#include "crypto/CDigestObj.h"
#include "crypto/DigestInfo.h"
#include "crypto/Pkcs1.h"
#include "crypto/ZeroingAllocator.h"
#include "objects/CP11Obj_RSAPrvKey.h"
#include "objects/CP11Obj_RSAPubKey.h"
#include "tokens/CTokenBase.h"

namespace {

// Computes digests, signatures and verifications in one part or several, plus the two recover
// variants. An init call finds the key, checks login, admission, mechanism and usage as its
// operation needs, then stores a mechanism copy and the key handle and sets the OP_ bit; later
// calls look the key up again from that handle. Signing and sign-recover share one KeyOperation,
// verification and verify-recover the other. Parts are fed into a digest that the final call
// completes behind a DigestInfo prefix. Nearly every exit goes through EndSign, EndVerify or
// AbortOperation, which release this state, while length answers return directly and leave the
// operation running.
constexpr CK_ULONG kSm2SignatureLength = 64;
// The bytes a PKCS#1 type 1 block spends besides its data: a 256-byte modulus leaves room for 245
// bytes.
constexpr CK_ULONG kPkcs1Overhead = 11;
// A multi-part signature whose first part begins so is an XML transaction text, which the
// key receives whole (the bank token shows it before it signs).
constexpr char kXmlMark[] = "<?xml";
// sizeof counts the terminating zero of the literal, so 6 - 1 gives the 5 characters to compare.
constexpr CK_ULONG kXmlMarkLength = sizeof kXmlMark - 1;

bool IsSm2Sign(CK_MECHANISM_TYPE type) { return type == CKM_SM2_SIGN_VERIFY || type == CKM_SM2_SM3_SIGN_VERIFY; }
bool IsRawRsa(CK_MECHANISM_TYPE type) { return type == CKM_RSA_PKCS || type == CKM_RSA_X_509; }
// The DigestInfo table alone decides what counts as hash-and-sign. Code that has ruled out the two
// raw RSA mechanisms after IsRsaSign may therefore use the table entry without a null check.
bool IsHashAndSign(CK_MECHANISM_TYPE type) { return FindDigestInfo(type) != nullptr; }
bool IsRsaSign(CK_MECHANISM_TYPE type) { return IsRawRsa(type) || IsHashAndSign(type); }
// A pointer without a length, or a length without a pointer, already counts as a parameter.
bool HasParameter(const CK_MECHANISM& mechanism) {
  return mechanism.pParameter != nullptr || mechanism.ulParameterLen != 0;
}
// An attribute that is present but empty counts as missing.
bool HasValue(const CP11ObjBase& object, CK_ATTRIBUTE_TYPE type) {
  const CP11ObjAttr* attr = object.GetAttribute(type);
  return attr != nullptr && attr->GetLength() != 0;
}
// A null pointer with length 0 is a valid empty input; only a null pointer that claims bytes is
// refused.
bool BadInput(const unsigned char* data, CK_ULONG len) { return data == nullptr && len != 0; }

// The class alone does not tell an RSA key, because SM2 signing keys are CP11Obj_RSAPrvKey objects
// too (see SignInit), so the type name must match as well.
bool IsRsaPrivateKey(CP11ObjBase& object) {
  return dynamic_cast<CP11Obj_RSAPrvKey*>(&object) != nullptr && object.GetTypeName() == "RSA Private Key Object";
}

// The PKCS#11 output rule: a null output asks for the length, a short one is told it, and
// either way the operation goes on. Empty when the output takes the result.
std::optional<CK_RV> LengthAnswer(const unsigned char* out, CK_ULONG* outLen, CK_ULONG needed) {
  // outLen is dereferenced here, so callers must have refused a null one before. With needed 32, a
  // null output gets CKR_OK and 32, a 20-byte output gets CKR_BUFFER_TOO_SMALL and 32, and a
  // 32-byte output lets the caller go on.
  if (out != nullptr && *outLen >= needed) return std::nullopt;
  *outLen = needed;
  return out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
}

// The digest the parts of a multi-part hash-and-sign operation go into, made at its first
// use (without any part it is the digest of the empty message); null when it cannot be made.
CDigestObj* PartDigest(CSession::KeyOperation& op, const DigestInfoEntry& entry) {
  // An existing digest is kept, so later parts add to the earlier ones. The object belongs to op
  // and goes when the operation ends or a new one starts.
  if (!op.digest) op.digest = CDigestObj::Create(entry.digestMechanism);
  return op.digest.get();
}

}  // namespace

// --- Digest ------------------------------------------------------------------------------

CK_RV CSession::DigestInit(const CK_MECHANISM* mechanism) {
  const CK_RV admitted = AdmitOperation(OP_DIGEST);
  if (admitted != CKR_OK) return admitted;
  OperationState& st = Operations();
  // A new digest replaces the running one, also when its mechanism turns out unusable.
  st.digest.reset();
  // The bit goes together with the object, so the error returns below leave no digest marked as
  // running.
  EndOperation(OP_DIGEST);
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  std::unique_ptr<CDigestObj> digest = CDigestObj::Create(mechanism->mechanism);
  if (!digest) return CKR_MECHANISM_INVALID;
  // No digest mechanism takes a parameter.
  if (mechanism->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
  digest->Init();
  st.digest = std::move(digest);
  st.digestUpdated = false;
  BeginOperation(OP_DIGEST);
  return CKR_OK;
}

CK_RV CSession::Digest(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen) {
  OperationState& st = Operations();
  // Both the bit and the object are required, since every use below dereferences the object.
  if ((GetActiveOperations() & OP_DIGEST) == 0 || !st.digest) return CKR_OPERATION_NOT_INITIALIZED;
  // What the updates fed stays for C_DigestFinal.
  if (st.digestUpdated) return CKR_OPERATION_ACTIVE;
  if (outLen == nullptr || BadInput(in, len)) {
    AbortOperation(OP_DIGEST);
    return CKR_ARGUMENTS_BAD;
  }
  const CK_ULONG length = static_cast<CK_ULONG>(st.digest->GetLength());
  // Answered before any data is hashed, so the caller can repeat the call with the same input and
  // a larger buffer.
  if (std::optional<CK_RV> answer = LengthAnswer(out, outLen, length)) return *answer;
  // A single-part digest covers its own data only.
  st.digest->Init();
  st.digest->Update(in, len);
  st.digest->Final(out);
  *outLen = length;
  // Frees the digest object as well as the bit; the next digest has to begin with DigestInit.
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
  // Set for an empty part too, so after any accepted update only DigestFinal can deliver the
  // result.
  st.digestUpdated = true;
  return CKR_OK;
}

CK_RV CSession::DigestKey(CK_OBJECT_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CSession::DigestFinal(unsigned char* out, CK_ULONG* outLen) {
  OperationState& st = Operations();
  if ((GetActiveOperations() & OP_DIGEST) == 0 || !st.digest) return CKR_OPERATION_NOT_INITIALIZED;
  if (outLen == nullptr) {
    AbortOperation(OP_DIGEST);
    return CKR_ARGUMENTS_BAD;
  }
  const CK_ULONG length = static_cast<CK_ULONG>(st.digest->GetLength());
  // Must come before Final, so that a length query leaves the fed data in the digest for the real
  // call.
  if (std::optional<CK_RV> answer = LengthAnswer(out, outLen, length)) return *answer;
  st.digest->Final(out);
  *outLen = length;
  AbortOperation(OP_DIGEST);
  return CKR_OK;
}

// --- What signing and verification share ---------------------------------------------------

CK_RV CSession::FindInitKey(CK_OBJECT_HANDLE key, KeyPrivacy privacy, CP11ObjBase** object) {
  CStoreOwner* slot = GetSlot();
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  *object = SessionKeys::Find(slot, key);
  if (*object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  // A key of the wrong privacy is reported like an unknown handle. *object is already set at this
  // point, so callers may use it only after CKR_OK.
  if (privacy != KeyPrivacy::kAny && (*object)->IsPrivate() != (privacy == KeyPrivacy::kPrivate)) {
    return CKR_OBJECT_HANDLE_INVALID;
  }
  if (!SessionKeys::TokenReady(slot)) return CKR_TOKEN_NOT_PRESENT;
  return CKR_OK;
}

// Any value other than OP_SIGN selects the verification state, so callers must pass one of the two
// bits.
CSession::KeyOperation& CSession::KeyOperationOf(CK_ULONG operation) {
  return operation == OP_SIGN ? Operations().sign : Operations().verify;
}

CK_RV CSession::StartKeyOperation(CK_ULONG operation, const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key) {
  KeyOperation& op = KeyOperationOf(operation);
  // The mechanism is copied because the caller's structure need not outlive the init call. If the
  // copy fails, neither the key nor the operation bit has been changed.
  const CK_RV rv = op.mechanism.Assign(&mechanism);
  if (rv != CKR_OK) return rv;
  op.key = key;
  // Drops the parts of an earlier operation, which would otherwise run into the new digest.
  op.digest.reset();
  BeginOperation(operation);
  return CKR_OK;
}

// Handle 0 stands for no key, as EndKeyOperation leaves it, so the bit alone is not enough.
bool CSession::KeyOperationRuns(CK_ULONG operation) {
  const KeyOperation& op = KeyOperationOf(operation);
  return (GetActiveOperations() & operation) != 0 && op.key != 0;
}

// Releases everything the operation holds and hands rv back unchanged, which lets callers write
// the end of the operation and their return as one statement.
CK_RV CSession::EndKeyOperation(CK_ULONG operation, CK_RV rv) {
  KeyOperation& op = KeyOperationOf(operation);
  op.key = 0;
  op.mechanism.Clear();
  op.digest.reset();
  EndOperation(operation);
  return rv;
}

// --- Signing -----------------------------------------------------------------------------

CK_RV CSession::EndSign(CK_RV rv) {
  // A context-specific login is good for the one signature it was given for.
  if ((GetActiveOperations() & OP_SIGN) != 0) ClearContextLogin();
  // This clears the OP_SIGN bit, so the test above has to come first; ending a signature that does
  // not run keeps the context login.
  return EndKeyOperation(OP_SIGN, rv);
}

// Unlike FindInitKey, which answers CKR_TOKEN_NOT_PRESENT, this reports a token that is not ready
// as CKR_DEVICE_ERROR.
CK_RV CSession::CheckSignToken() const {
  CStoreOwner* slot = GetSlot();
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (!SessionKeys::TokenReady(slot)) return CKR_DEVICE_ERROR;
  return CKR_OK;
}

// Looks the handle up afresh, and the cast also gives null when the handle names an object of
// another class.
CP11Obj_RSAPrvKey* CSession::SignKeyObject() {
  return dynamic_cast<CP11Obj_RSAPrvKey*>(SessionKeys::Find(GetSlot(), Operations().sign.key));
}

bool CSession::SignUsesToken() {
  const CP11Obj_RSAPrvKey* key = SignKeyObject();
  // A key that can no longer be found counts as needing the token.
  return key == nullptr || key->IsTokenObject();
}

CK_RV CSession::LoggedInSignKey(CP11Obj_RSAPrvKey** key) {
  *key = SignKeyObject();
  if (*key == nullptr) return CKR_KEY_HANDLE_INVALID;
  // Passes the context login on, where SignInit passes false: the login is given between the init
  // call and the signature.
  return SessionKeys::CheckLogin(**key, HasContextLogin());
}

unsigned char* CSession::FinishDigestInfo(CK_MECHANISM_TYPE type, CDigestObj& digest, CK_ULONG* prefix,
                                          CK_ULONG* total) {
  // The buffer belongs to the session. prefix is the offset at which the hash is written, and
  // total covers prefix and hash. For a mechanism without a DigestInfo the digest is left
  // unfinished.
  unsigned char* digestInfo = DigestInfoBuffer(type, prefix, total);
  if (digestInfo != nullptr) digest.Final(digestInfo + *prefix);
  return digestInfo;
}

CK_RV CSession::SignInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  CP11ObjBase* object = nullptr;
  CK_RV rv = FindInitKey(key, KeyPrivacy::kPrivate, &object);
  // C_Sign signs only for the logged-in user: a signature it could never finish is not
  // started.
  if (rv == CKR_OK) rv = SessionKeys::CheckLogin(*object, false);
  // Each step runs only while rv is CKR_OK, so object is non-null when CheckLogin uses it, and a
  // refused signature does not reach the stored state of a running one.
  if (rv == CKR_OK) rv = AdmitOperation(OP_SIGN);
  if (rv != CKR_OK) return rv;
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_MECHANISM_TYPE type = mechanism->mechanism;
  const bool rsa = IsRsaSign(type);
  if (rsa) {
    // The key must suit the mechanism: RSA mechanisms take only a key with the RSA type name, SM2
    // mechanisms only one of the same class whose key type is SM2.
    if (!IsRsaPrivateKey(*object)) return CKR_KEY_HANDLE_INVALID;
  } else if (IsSm2Sign(type)) {
    if (dynamic_cast<CP11Obj_RSAPrvKey*>(object) == nullptr || !SessionKeys::IsSm2KeyType(*object)) {
      return CKR_KEY_HANDLE_INVALID;
    }
  } else {
    return CKR_MECHANISM_INVALID;
  }
  rv = SessionKeys::CheckUsage(*object, CKA_SIGN);
  if (rv == CKR_OK) rv = StartKeyOperation(OP_SIGN, *mechanism, key);
  // Only RSA mechanisms need the XML state reset: an SM2 mechanism that gets here has no
  // DigestInfo entry, and SignUpdate and SignFinal refuse it.
  if (rv == CKR_OK && rsa) {
    OperationState& st = Operations();
    st.xmlMode = false;
    st.xmlMessage.clear();
  }
  return rv;
}

CK_RV CSession::SignWithKey(const unsigned char* message, CK_ULONG len, unsigned char* out, CK_ULONG* outLen,
                            bool isMessage) {
  CP11Obj_RSAPrvKey* key = SignKeyObject();
  // A view of the copy kept since the init call, so the caller's mechanism is not needed any more.
  const CK_MECHANISM view = Operations().sign.mechanism.View();
  static const unsigned char kEmpty = 0;
  if (key == nullptr) return CKR_GENERAL_ERROR;
  // An empty message may come as a null pointer; the key then gets the address of a static byte
  // together with the length, so its pointer is non-null.
  const bool ok = key->Sign(&view, message == nullptr ? &kEmpty : message, len, out, outLen, isMessage);
  return ok ? CKR_OK : key->FailureCode();
}

CK_RV CSession::FindSm2PublicPoint(CK_OBJECT_HANDLE signKey, unsigned char point[65]) {
  CStoreOwner* slot = GetSlot();
  auto* key = dynamic_cast<CP11AsymKeyObj*>(SessionKeys::Find(slot, signKey));
  if (key == nullptr) return CKR_KEY_HANDLE_INVALID;
  // Accepts only an uncompressed point of the full length, beginning with 04. The length is tested
  // first, so reading the first byte stays within the value.
  auto usable = [](const CP11ObjBase& object) {
    const CP11ObjAttr* modulus = object.GetAttribute(CKA_MODULUS);
    return modulus != nullptr && modulus->GetLength() == kSm2PointLength && modulus->GetValue()[0] == 0x04
               ? modulus
               : nullptr;
  };
  // Z binds the signature to the signer's own public key: the point the private key
  // holds, else the public key at the same key position.
  const CP11ObjAttr* found = usable(*key);
  // Without a key position there is nothing to match public keys by, and the search is skipped.
  if (found == nullptr && key->GetKeySpec() != CP11AsymKeyObj::kNoKeySpec) {
    for (CP11ObjBase* object : SessionKeys::Objects(slot)) {
      auto* candidate = dynamic_cast<CP11Obj_RSAPubKey*>(object);
      if (candidate == nullptr || !SessionKeys::IsSm2KeyType(*candidate) ||
          candidate->GetKeySpec() != key->GetKeySpec()) {
        continue;
      }
      found = usable(*candidate);
      // A matching public key without a usable point does not end the search; the next one may
      // have it.
      if (found != nullptr) break;
    }
  }
  if (found == nullptr) return CKR_GENERAL_ERROR;
  std::memcpy(point, found->GetValue(), kSm2PointLength);
  return CKR_OK;
}

CK_RV CSession::Sign(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen, bool isMessage) {
  // From here on every return except the length answer goes through EndSign, so a failed attempt
  // needs a new init call.
  if (!KeyOperationRuns(OP_SIGN)) return CKR_OPERATION_NOT_INITIALIZED;
  CK_RV rv = CheckSignToken();
  if (rv != CKR_OK) return EndSign(rv);
  if (outLen == nullptr) return EndSign(CKR_ARGUMENTS_BAD);
  CP11Obj_RSAPrvKey* key = nullptr;
  rv = LoggedInSignKey(&key);
  if (rv != CKR_OK) return EndSign(rv);

  const CK_MECHANISM_TYPE type = Operations().sign.mechanism.Type();
  const bool sm2 = IsSm2Sign(type);
  if (!sm2 && !IsRsaSign(type)) return EndSign(CKR_MECHANISM_INVALID);
  // An SM2 signature has a fixed length, while an RSA signature is as long as the key's modulus.
  const CK_ULONG needed = sm2 ? kSm2SignatureLength : key->GetModulusSize();
  if (needed == 0) return EndSign(CKR_KEY_SIZE_RANGE);
  // Comes before the input checks, so a length query may pass null data.
  if (std::optional<CK_RV> answer = LengthAnswer(out, outLen, needed)) return *answer;
  // SM2 refuses null data even with length 0, whereas the RSA mechanisms accept that as an empty
  // message.
  if (sm2 && in == nullptr) return EndSign(CKR_DATA_INVALID);
  if (BadInput(in, len)) return EndSign(CKR_ARGUMENTS_BAD);
  // PKCS#1 type 1 needs at least eight padding bytes besides its three fixed ones; a raw
  // block holds at most the modulus's length.
  if (type == CKM_RSA_PKCS && len + kPkcs1Overhead > needed) return EndSign(CKR_DATA_LEN_RANGE);
  if (type == CKM_RSA_X_509 && len > needed) return EndSign(CKR_DATA_LEN_RANGE);

  if (type == CKM_RSA_X_509) {
    // The raw private operation on the data right-aligned in a modulus-sized block.
    static const unsigned char kEmpty = 0;
    return EndSign(key->Decrypt(in == nullptr ? &kEmpty : in, len, out, outLen) ? CKR_OK : key->FailureCode());
  }
  // CKM_RSA_PKCS and the hash-and-sign mechanisms pass the data as it came, and isMessage tells
  // the key whether it still has to be hashed.
  if (!sm2) return EndSign(SignWithKey(in, len, out, outLen, isMessage));
  unsigned char point[kSm2PointLength];
  rv = FindSm2PublicPoint(Operations().sign.key, point);
  if (rv != CKR_OK) return EndSign(rv);
  // The key receives Z followed by the caller's data in one buffer. An empty message leaves Z
  // alone, and the copy below is skipped.
  SecretBytes message(kSm2ZLength + len);
  ComputeSm2Z(point, kSm2PointLength, message.data());
  if (len != 0) std::memcpy(message.data() + kSm2ZLength, in, len);
  return EndSign(SignWithKey(message.data(), message.size(), out, outLen, isMessage));
}

CK_RV CSession::SignUpdate(const unsigned char* in, CK_ULONG len) {
  if (!KeyOperationRuns(OP_SIGN)) return CKR_OPERATION_NOT_INITIALIZED;
  if (BadInput(in, len)) return EndSign(CKR_ARGUMENTS_BAD);
  OperationState& st = Operations();
  CP11ObjBase* key = SessionKeys::Find(GetSlot(), st.sign.key);
  if (key == nullptr) return EndSign(CKR_KEY_HANDLE_INVALID);
  const CK_RV rv = SessionKeys::CheckLogin(*key, HasContextLogin());
  if (rv != CKR_OK) return EndSign(rv);
  const DigestInfoEntry* entry = FindDigestInfo(st.sign.mechanism.Type());
  // The other mechanisms sign in one part only (C_Sign).
  if (entry == nullptr) return EndSign(CKR_FUNCTION_NOT_SUPPORTED);
  // Must be read before PartDigest, which creates the digest and so makes every later part a
  // non-first one.
  const bool first = !st.sign.digest;
  CDigestObj* digest = PartDigest(st.sign, *entry);
  if (digest == nullptr) return EndSign(CKR_HOST_MEMORY);
  if (first) {
    // Only a text that is XML from its first byte is handed over whole: the signature
    // then covers exactly the bytes that were fed.
    st.xmlMode = len >= kXmlMarkLength && std::memcmp(in, kXmlMark, kXmlMarkLength) == 0;
    st.xmlMessage.clear();
  }
  // The mode is fixed by the first part alone: feeding "<?x" and then "ml" gives an ordinary
  // signature, and so does an empty first part followed by XML.
  if (st.xmlMode) st.xmlMessage.insert(st.xmlMessage.end(), in, in + len);
  // XML parts are hashed too, because SignFinal completes the digest before it looks at the mode.
  digest->Update(in, len);
  return CKR_OK;
}

CK_RV CSession::SignFinal(unsigned char* out, CK_ULONG* outLen) {
  if (!KeyOperationRuns(OP_SIGN)) return CKR_OPERATION_NOT_INITIALIZED;
  if (outLen == nullptr) return EndSign(CKR_ARGUMENTS_BAD);
  CK_RV rv = CheckSignToken();
  if (rv != CKR_OK) return EndSign(rv);
  CP11Obj_RSAPrvKey* key = SignKeyObject();
  if (key == nullptr) return EndSign(CKR_KEY_HANDLE_INVALID);
  OperationState& st = Operations();
  const CK_MECHANISM_TYPE type = st.sign.mechanism.Type();
  const DigestInfoEntry* entry = FindDigestInfo(type);
  if (entry == nullptr) return EndSign(CKR_MECHANISM_INVALID);
  const CK_ULONG needed = key->GetModulusSize();
  if (needed == 0) return EndSign(CKR_KEY_SIZE_RANGE);
  // Answered before the digest is finished, so the call can be repeated with a buffer of the right
  // size.
  if (std::optional<CK_RV> answer = LengthAnswer(out, outLen, needed)) return *answer;
  // Creates the digest here if SignUpdate was not called, which signs the empty message.
  CDigestObj* digest = PartDigest(st.sign, *entry);
  if (digest == nullptr) return EndSign(CKR_HOST_MEMORY);
  CK_ULONG prefix = 0;
  CK_ULONG total = 0;
  unsigned char* digestInfo = FinishDigestInfo(type, *digest, &prefix, &total);
  if (digestInfo == nullptr) return EndSign(CKR_GENERAL_ERROR);
  if (st.xmlMode) {
    // Here the key gets the collected text itself, with isMessage true; the finished digest is not
    // passed on.
    rv = SignWithKey(st.xmlMessage.data(), st.xmlMessage.size(), out, outLen, true);
    if (rv == CKR_OK) st.xmlMode = false;
  } else if (type == CKM_MD2_RSA_PKCS) {
    // The drivers take an MD2 hash only inside its DigestInfo.
    rv = SignWithKey(digestInfo, total, out, outLen, false);
  } else {
    // Skips the prefix and passes the bare hash: with a 19-byte prefix and a 32-byte hash, total
    // is 51 and the key gets the 32 bytes from offset 19.
    rv = SignWithKey(digestInfo + prefix, total - prefix, out, outLen, false);
  }
  return EndSign(rv);
}

CK_RV CSession::SignRecoverInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  CP11ObjBase* object = nullptr;
  // Takes a key of either privacy and makes no login check here; SignRecover checks the login
  // through LoggedInSignKey before it computes.
  CK_RV rv = FindInitKey(key, KeyPrivacy::kAny, &object);
  if (rv != CKR_OK) return rv;
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (HasParameter(*mechanism)) return CKR_MECHANISM_PARAM_INVALID;
  rv = AdmitOperation(OP_SIGN);
  if (rv != CKR_OK) return rv;
  if (!IsRawRsa(mechanism->mechanism)) return CKR_MECHANISM_INVALID;
  if (!IsRsaPrivateKey(*object)) return CKR_KEY_HANDLE_INVALID;
  rv = SessionKeys::CheckUsage(*object, CKA_SIGN_RECOVER);
  if (rv != CKR_OK) return rv;
  CTokenBase* token = SessionKeys::Token(GetSlot());
  // A token that generates RSA key pairs in hardware works only with keys stored on it. Otherwise,
  // also without a driver, the key object must hold all the RSA components itself.
  if (token != nullptr && token->IsHardwareMechanism(CKM_RSA_PKCS_KEY_PAIR_GEN)) {
    if (!object->IsTokenObject()) return CKR_TEMPLATE_INCONSISTENT;
  } else {
    for (CK_ATTRIBUTE_TYPE part : {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
                                   CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT}) {
      if (!HasValue(*object, part)) return CKR_GENERAL_ERROR;
    }
  }
  return StartKeyOperation(OP_SIGN, *mechanism, key);
}

CK_RV CSession::SignRecover(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen) {
  if (!KeyOperationRuns(OP_SIGN)) return CKR_OPERATION_NOT_INITIALIZED;
  CK_RV rv = CheckSignToken();
  if (rv != CKR_OK) return EndSign(rv);
  if (outLen == nullptr || BadInput(in, len)) return EndSign(CKR_ARGUMENTS_BAD);
  CP11Obj_RSAPrvKey* key = nullptr;
  rv = LoggedInSignKey(&key);
  if (rv != CKR_OK) return EndSign(rv);
  const CK_MECHANISM_TYPE type = Operations().sign.mechanism.Type();
  if (!IsRawRsa(type)) return EndSign(CKR_MECHANISM_INVALID);
  const CK_ULONG size = key->GetModulusSize();
  if (size == 0) return EndSign(CKR_KEY_SIZE_RANGE);
  // The block size is the answer even for a null input, since the input length is checked only
  // afterwards.
  if (std::optional<CK_RV> answer = LengthAnswer(out, outLen, size)) return *answer;
  const CK_ULONG most = type == CKM_RSA_PKCS ? size - kPkcs1Overhead : size;
  // For a modulus shorter than the overhead the subtraction above wraps round; size is tested
  // first, so that value of most does not count.
  if (size <= kPkcs1Overhead || len > most) return EndSign(CKR_DATA_LEN_RANGE);
  // PKCS#1 data takes the normal signing path of the key, while raw data goes through its private
  // operation below.
  if (type == CKM_RSA_PKCS) return EndSign(SignWithKey(in, len, out, outLen, true));
  static const unsigned char kEmpty = 0;
  return EndSign(key->Decrypt(in == nullptr ? &kEmpty : in, len, out, outLen) ? CKR_OK : CKR_SIGNATURE_INVALID);
}

// --- Verification ------------------------------------------------------------------------

CK_RV CSession::EndVerify(CK_RV rv) { return EndKeyOperation(OP_VERIFY, rv); }

// Null when the key has been destroyed since the init call or the handle names an object of
// another class.
CP11Obj_RSAPubKey* CSession::VerifyKeyObject() {
  return dynamic_cast<CP11Obj_RSAPubKey*>(SessionKeys::Find(GetSlot(), Operations().verify.key));
}

namespace {

// The public key of a verify operation: an RSA public key object with its modulus and
// exponent, or the code that refuses it.
CK_RV CheckVerifyKey(CP11ObjBase& object) {
  if (dynamic_cast<CP11Obj_RSAPubKey*>(&object) == nullptr || object.GetTypeName() != "RSA Public Key Object") {
    return CKR_KEY_HANDLE_INVALID;
  }
  // Both public components must be there before an operation starts; an empty value is refused
  // like a missing one.
  if (!HasValue(object, CKA_MODULUS) || !HasValue(object, CKA_PUBLIC_EXPONENT)) return CKR_GENERAL_ERROR;
  return CKR_OK;
}

// What C_Verify and C_VerifyFinal refuse before the key computes, in this order: bad
// arguments, a key gone, a mechanism of the other kind, a signature not of the modulus's
// length.
CK_RV CheckVerifyCall(bool badArguments, CP11Obj_RSAPubKey* key, bool mechanismFits,
                      const unsigned char* signature, CK_ULONG signatureLen) {
  if (badArguments) return CKR_ARGUMENTS_BAD;
  if (key == nullptr) return CKR_KEY_HANDLE_INVALID;
  if (!mechanismFits) return CKR_MECHANISM_INVALID;
  // The null test on key above must come first, because its modulus size is read here. A null
  // signature with length 0 is not a bad argument and ends here with CKR_SIGNATURE_LEN_RANGE.
  if (signature == nullptr || signatureLen != key->GetModulusSize()) return CKR_SIGNATURE_LEN_RANGE;
  return CKR_OK;
}

}  // namespace

CK_RV CSession::VerifyDigest(CP11Obj_RSAPubKey& key, CK_MECHANISM_TYPE type, CDigestObj* digest,
                             const unsigned char* signature, CK_ULONG signatureLen) {
  // Callers pass on what digest creation gave them, so a failed creation is reported here.
  if (digest == nullptr) return CKR_HOST_MEMORY;
  CK_ULONG prefix = 0;
  CK_ULONG total = 0;
  const unsigned char* digestInfo = FinishDigestInfo(type, *digest, &prefix, &total);
  if (digestInfo == nullptr) return CKR_HOST_MEMORY;
  // Checks against the whole DigestInfo, prefix included, unlike SignFinal, which for most
  // mechanisms gives the key the hash alone.
  return key.VerifyPkcs1(signature, signatureLen, digestInfo, total);
}

CK_RV CSession::StartVerify(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, bool recover) {
  CP11ObjBase* object = nullptr;
  CK_RV rv = FindInitKey(key, recover ? KeyPrivacy::kAny : KeyPrivacy::kPublic, &object);
  // A private object is the logged-in user's (verifying knows no context-specific login).
  if (rv == CKR_OK) rv = SessionKeys::CheckLogin(*object, false);
  if (rv == CKR_OK) rv = AdmitOperation(OP_VERIFY);
  if (rv != CKR_OK) return rv;
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (recover && HasParameter(*mechanism)) return CKR_MECHANISM_PARAM_INVALID;
  // Only RSA mechanisms can start a verification, and the recover variant takes only the two raw
  // ones; the SM2 signing mechanisms get CKR_MECHANISM_INVALID.
  const bool fits = recover ? IsRawRsa(mechanism->mechanism) : IsRsaSign(mechanism->mechanism);
  if (!fits) return CKR_MECHANISM_INVALID;
  rv = CheckVerifyKey(*object);
  // Verifying and recovering are separate permissions of the key, so each variant asks for its own
  // attribute.
  if (rv == CKR_OK) rv = SessionKeys::CheckUsage(*object, recover ? CKA_VERIFY_RECOVER : CKA_VERIFY);
  if (rv != CKR_OK) return rv;
  return StartKeyOperation(OP_VERIFY, *mechanism, key);
}

CK_RV CSession::VerifyInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  return StartVerify(mechanism, key, false);
}

CK_RV CSession::Verify(const unsigned char* in, CK_ULONG len, const unsigned char* signature, CK_ULONG signatureLen) {
  if (!KeyOperationRuns(OP_VERIFY)) return CKR_OPERATION_NOT_INITIALIZED;
  CP11Obj_RSAPubKey* key = VerifyKeyObject();
  const CK_MECHANISM_TYPE type = Operations().verify.mechanism.Type();
  // The key may be null at this point; CheckVerifyCall turns that into an error before the lines
  // below dereference it.
  const CK_RV rv = CheckVerifyCall(BadInput(in, len) || BadInput(signature, signatureLen), key, IsRsaSign(type),
                                   signature, signatureLen);
  if (rv != CKR_OK) return EndVerify(rv);
  if (type == CKM_RSA_PKCS) return EndVerify(key->VerifyPkcs1(signature, signatureLen, in, len));
  if (type == CKM_RSA_X_509) return EndVerify(key->VerifyRaw(signature, signatureLen, in, len));
  // The table entry exists here, since the type passed IsRsaSign and the two raw mechanisms have
  // returned. The digest is a local one, so parts fed by VerifyUpdate do not enter a one-part
  // check.
  std::unique_ptr<CDigestObj> digest = CDigestObj::Create(FindDigestInfo(type)->digestMechanism);
  if (digest) digest->Update(in, len);
  return EndVerify(VerifyDigest(*key, type, digest.get(), signature, signatureLen));
}

CK_RV CSession::VerifyUpdate(const unsigned char* in, CK_ULONG len) {
  if (!KeyOperationRuns(OP_VERIFY)) return CKR_OPERATION_NOT_INITIALIZED;
  if (BadInput(in, len)) return EndVerify(CKR_ARGUMENTS_BAD);
  KeyOperation& op = Operations().verify;
  // The key is not used for hashing; the look-up ends the operation at once when its key has been
  // destroyed.
  if (SessionKeys::Find(GetSlot(), op.key) == nullptr) return EndVerify(CKR_KEY_HANDLE_INVALID);
  const DigestInfoEntry* entry = FindDigestInfo(op.mechanism.Type());
  // The other mechanisms verify in one part only (C_Verify).
  if (entry == nullptr) return EndVerify(CKR_FUNCTION_NOT_SUPPORTED);
  CDigestObj* digest = PartDigest(op, *entry);
  if (digest == nullptr) return EndVerify(CKR_HOST_MEMORY);
  digest->Update(in, len);
  return CKR_OK;
}

CK_RV CSession::VerifyFinal(const unsigned char* signature, CK_ULONG signatureLen) {
  if (!KeyOperationRuns(OP_VERIFY)) return CKR_OPERATION_NOT_INITIALIZED;
  KeyOperation& op = Operations().verify;
  CP11Obj_RSAPubKey* key = VerifyKeyObject();
  const CK_MECHANISM_TYPE type = op.mechanism.Type();
  const DigestInfoEntry* entry = FindDigestInfo(type);
  const CK_RV rv = CheckVerifyCall(BadInput(signature, signatureLen), key, entry != nullptr, signature, signatureLen);
  if (rv != CKR_OK) return EndVerify(rv);
  // Without any part PartDigest creates the digest here, and the signature is checked against the
  // empty message. The operation ends whether the signature matches or not.
  return EndVerify(VerifyDigest(*key, type, PartDigest(op, *entry), signature, signatureLen));
}

CK_RV CSession::VerifyRecoverInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  return StartVerify(mechanism, key, true);
}

CK_RV CSession::VerifyRecover(const unsigned char* signature, CK_ULONG signatureLen, unsigned char* out,
                              CK_ULONG* outLen) {
  if (!KeyOperationRuns(OP_VERIFY)) return CKR_OPERATION_NOT_INITIALIZED;
  if (signature == nullptr || outLen == nullptr) return EndVerify(CKR_ARGUMENTS_BAD);
  CP11Obj_RSAPubKey* key = VerifyKeyObject();
  if (key == nullptr) return EndVerify(CKR_KEY_HANDLE_INVALID);
  const CK_MECHANISM_TYPE type = Operations().verify.mechanism.Type();
  if (!IsRawRsa(type)) return EndVerify(CKR_MECHANISM_INVALID);
  const CK_ULONG size = key->GetModulusSize();
  if (size == 0 || signatureLen != size) return EndVerify(CKR_SIGNATURE_LEN_RANGE);
  // The recovered length is known only after the public operation, so a length query runs the
  // whole computation, and the call that fetches the data runs it again.
  std::vector<unsigned char> block(size);
  CK_ULONG blockLen = size;
  const CK_RV rv = key->VerifyRecoverRaw(signature, signatureLen, block.data(), &blockLen);
  if (rv != CKR_OK) return EndVerify(rv);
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
    // A result of 0 is valid: it means that an empty message was signed.
    if (got < 0) return EndVerify(CKR_SIGNATURE_INVALID);
    data = message.data();
    dataLen = static_cast<CK_ULONG>(got);
  } else {
    // A raw block has no padding to mark where the data starts, so all leading zero bytes are
    // dropped: 00 00 05 07 gives 05 07. Zeros that began the signed data are lost as well, and an
    // all-zero block gives length 0.
    while (dataLen > 0 && *data == 0) {
      ++data;
      --dataLen;
    }
  }
  // Ends neither the operation nor its key handle, so the caller can come back with the same
  // signature and a larger buffer.
  if (std::optional<CK_RV> answer = LengthAnswer(out, outLen, dataLen)) return *answer;
  if (dataLen != 0) std::memcpy(out, data, dataLen);
  *outLen = dataLen;
  return EndVerify(CKR_OK);
}
