/*
 * Carries out the private operations of RSA and SM2 keys and imports such keys into the token. A
 * token key is named to the token by its key spec; an RSA session key computes with evp_, built
 * from numbers_ or, failing that, from the attributes. Sign and the RSA decryptions find the token
 * first, then branch on IsTokenObject, and the software branch must pass EnsurePrivateKey before
 * it uses evp_. They leave the token's answer in lastTokenResult_, so FailureCode has to be asked
 * before the next operation clears it. Writing a key empties its private attributes, so a check
 * has to come before the write.
 */
#include "objects/CP11Obj_RSAPrvKey.h"

#include <cstring>

#include "core/VendorDefs.h"
#include "crypto/CDigestObj.h"
#include "crypto/DigestInfo.h"
#include "crypto/Pkcs1.h"
#include "objects/AttributeTemplate.h"
#include "tokens/CTokenBase.h"

namespace {

// An SM2 private key: a 256-bit scalar.
constexpr CK_ULONG kSm2ScalarSize = 32;

// The order matters: RsaImportParts fills parts[i] from entry i and gives entry 0 the full modulus
// width, and WriteRsaKey hands parts[0] to parts[5] to the token in this order.
constexpr CK_ATTRIBUTE_TYPE kPrivateParts[] = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,      CKA_PRIME_2,
                                               CKA_EXPONENT_1,       CKA_EXPONENT_2,   CKA_COEFFICIENT};

// Runs a function when the scope ends, whichever way it is left.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(f) {}
  ~ScopeExit() { f_(); }
  // Copying is ruled out because a copy would run the function a second time at its own end.
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

// An integer attribute as exactly len big-endian bytes (left-padded with zeros), as the
// token takes the private parts. False when the value is empty or does not fit.
bool FixedWidth(const CP11ObjAttr* attr, CK_ULONG len, SecretBytes* out) {
  if (attr == nullptr || attr->GetLength() == 0) {
    return false;
  }
  const unsigned char* value = attr->GetValue();
  CK_ULONG valueLen = attr->GetLength();
  // Leading zeros do not count towards the width. For len 128, a 129-byte value that starts with
  // 00 fits, and a 127-byte value gets one zero in front. An all-zero value becomes len zero
  // bytes.
  while (valueLen > 0 && *value == 0) {
    ++value;
    --valueLen;
  }
  if (valueLen > len) {
    return false;
  }
  out->assign(len, 0);
  std::memcpy(out->data() + (len - valueLen), value, valueLen);
  return true;
}

}  // namespace

CP11Obj_RSAPrvKey::CP11Obj_RSAPrvKey(CK_SLOT_ID slotId, CK_BYTE keySpec) : CP11AsymKeyObj(slotId, keySpec) {
  SetTypeName("RSA Private Key Object");
  AttributeTemplate extra;
  extra.Bool(CKA_ALWAYS_AUTHENTICATE, false).Bool(CKA_WRAP_WITH_TRUSTED, false).Empty(CKA_UNWRAP_TEMPLATE);
  AddExtraAttributes(extra.Data(), extra.Count());
}

CK_RV CP11Obj_RSAPrvKey::ApplyDefaultTemplate() {
  AttributeTemplate defaults;
  AddCommonKeyDefaults(defaults, CKO_PRIVATE_KEY, true, CKK_RSA, false);
  // The key parts start empty, which LoadOptionalPart and RsaImportParts treat the same as absent.
  defaults.Empty(CKA_SUBJECT)
      .Bool(CKA_SENSITIVE, true)
      .Bool(CKA_DECRYPT, true)
      .Bool(CKA_SIGN, true)
      .Bool(CKA_SIGN_RECOVER, true)
      .Bool(CKA_UNWRAP, true)
      .Bool(CKA_EXTRACTABLE, false)
      .Bool(CKA_ALWAYS_SENSITIVE, true)
      .Bool(CKA_NEVER_EXTRACTABLE, true)
      .Empty(CKA_MODULUS)
      .Empty(CKA_PUBLIC_EXPONENT)
      .Empty(CKA_PRIVATE_EXPONENT)
      .Empty(CKA_PRIME_1)
      .Empty(CKA_PRIME_2)
      .Empty(CKA_EXPONENT_1)
      .Empty(CKA_EXPONENT_2)
      .Empty(CKA_COEFFICIENT)
      .Empty(CKA_CONTAINER_NAME)
      .Byte(CKA_KEY_SPEC, kNoKeySpec);
  return AddAttributes(defaults.Data(), defaults.Count());
}

// 2 and 5 are the private key positions of the encryption and the signing pair in a container's
// member list.
int CP11Obj_RSAPrvKey::GetContainerIndex() const { return ContainerIndexBy(CKA_DECRYPT, 2, 5); }

// The setters fill numbers_ one integer at a time. Once n, e and d are there, EnsurePrivateKey can
// build the key from them without reading the attributes.
bool CP11Obj_RSAPrvKey::SetPrivateExponent(const CP11ObjAttr* attr) {
  return LoadMpiFromAttribute(&numbers_.d, attr);
}
bool CP11Obj_RSAPrvKey::SetPrime1(const CP11ObjAttr* attr) { return LoadMpiFromAttribute(&numbers_.p, attr); }
bool CP11Obj_RSAPrvKey::SetPrime2(const CP11ObjAttr* attr) { return LoadMpiFromAttribute(&numbers_.q, attr); }
bool CP11Obj_RSAPrvKey::SetExponent1(const CP11ObjAttr* attr) { return LoadMpiFromAttribute(&numbers_.dp, attr); }
bool CP11Obj_RSAPrvKey::SetExponent2(const CP11ObjAttr* attr) { return LoadMpiFromAttribute(&numbers_.dq, attr); }
bool CP11Obj_RSAPrvKey::SetCoefficient(const CP11ObjAttr* attr) { return LoadMpiFromAttribute(&numbers_.qp, attr); }

// The getters export from numbers_, not from the attributes, so they show what a setter or a load
// last stored.
bool CP11Obj_RSAPrvKey::GetPrivateExponent(SecretBytes* out) const { return ExportNumber(numbers_.d, out); }
bool CP11Obj_RSAPrvKey::GetPrime1(SecretBytes* out) const { return ExportNumber(numbers_.p, out); }
bool CP11Obj_RSAPrvKey::GetPrime2(SecretBytes* out) const { return ExportNumber(numbers_.q, out); }
bool CP11Obj_RSAPrvKey::GetExponent1(SecretBytes* out) const { return ExportNumber(numbers_.dp, out); }
bool CP11Obj_RSAPrvKey::GetExponent2(SecretBytes* out) const { return ExportNumber(numbers_.dq, out); }
bool CP11Obj_RSAPrvKey::GetCoefficient(SecretBytes* out) const { return ExportNumber(numbers_.qp, out); }

bool CP11Obj_RSAPrvKey::LoadOptionalPart(BigNum* number, CK_ATTRIBUTE_TYPE type) {
  const CP11ObjAttr* attr = GetAttribute(type);
  if (attr != nullptr && attr->GetLength() != 0) {
    return LoadMpiFromAttribute(number, attr);
  }
  // A part that has gone from the attributes must leave the integers too, and evp_ goes with it
  // because it may have been built with the old value. When the integer was not set, evp_ stays as
  // it is.
  if (*number != nullptr) {
    number->reset();
    evp_.reset();
  }
  return true;
}

bool CP11Obj_RSAPrvKey::LoadPrivateKey() {
  if (IsSm2Key()) {
    return false;
  }
  // The primes are optional: without them the key computes with d alone. The CRT values
  // are always derived from the primes, never taken from the attributes.
  const bool loaded = LoadPublicKey() && LoadOptionalPart(&numbers_.d, CKA_PRIVATE_EXPONENT) &&
                      LoadOptionalPart(&numbers_.p, CKA_PRIME_1) && LoadOptionalPart(&numbers_.q, CKA_PRIME_2);
  if (!loaded) {
    // Some integers may have been replaced before the failure, so a key built earlier must not
    // outlive them.
    evp_.reset();
    return false;
  }
  // A key that holds only the public half cannot sign or decrypt and is replaced. A private one
  // that is still here after the loads above is kept, which saves building it again for each
  // operation.
  if (evp_ == nullptr || !evp_->IsPrivate()) {
    evp_ = EvpRsaKey::FromPrivate(numbers_);
  }
  return evp_ != nullptr;
}

bool CP11Obj_RSAPrvKey::HasUsableRsaParts() { return !IsSm2Key() && EnsurePrivateKey(); }

bool CP11Obj_RSAPrvKey::EnsurePrivateKey() {
  if (IsSm2Key()) {
    return false;
  }
  // An existing private key is reused without comparing it with the attributes; CryptInit goes
  // through LoadPrivateKey instead, which reads them again.
  if (evp_ != nullptr && evp_->IsPrivate()) {
    return true;
  }
  // Integers set one by one, or generated, come before the attributes.
  if (numbers_.n != nullptr && numbers_.e != nullptr && numbers_.d != nullptr) {
    // When these integers do not make a key, the attributes get their turn in LoadPrivateKey
    // instead of the call failing here.
    evp_ = EvpRsaKey::FromPrivate(numbers_);
    if (evp_ != nullptr) {
      return true;
    }
  }
  return LoadPrivateKey();
}

CK_RV CP11Obj_RSAPrvKey::CryptInit(const CK_MECHANISM* mechanism) {
  const CK_RV rv = CheckCryptMechanism(mechanism);
  if (rv != CKR_OK) {
    return rv;
  }
  // A token key computes on the token; SM2 keys never compute in software.
  if (IsTokenObject() || IsSm2Key()) {
    return CKR_OK;
  }
  return LoadPrivateKey() ? CKR_OK : CKR_GENERAL_ERROR;
}

void CP11Obj_RSAPrvKey::WipePrivateAttributes() {
  for (CK_ATTRIBUTE_TYPE type : kPrivateParts) {
    if (CP11ObjAttr* attr = GetAttribute(type)) {
      // The attribute stays in the object with length 0, so a later RsaImportParts answers
      // CKR_TEMPLATE_INCONSISTENT.
      attr->SetValue(nullptr, 0);
    }
  }
}

CK_RV CP11Obj_RSAPrvKey::RsaImportParts(std::vector<unsigned char>* modulus, SecretBytes parts[6]) {
  const CP11ObjAttr* n = GetAttribute(CKA_MODULUS);
  const CP11ObjAttr* exponent = GetAttribute(CKA_PUBLIC_EXPONENT);
  if (n == nullptr || n->GetLength() == 0 || exponent == nullptr || exponent->GetLength() == 0) {
    return CKR_TEMPLATE_INCONSISTENT;
  }
  if (!LoadPublicKey()) {
    return CKR_TEMPLATE_INCONSISTENT;
  }
  GetModulus(modulus);
  const CK_ULONG modulusLen = modulus->size();
  for (int i = 0; i < 6; ++i) {
    // With a 256-byte modulus the private exponent is made 256 bytes wide, and the primes, the CRT
    // exponents and the coefficient 128 bytes each.
    const CK_ULONG width = i == 0 ? modulusLen : modulusLen / 2;
    const CP11ObjAttr* attr = GetAttribute(kPrivateParts[i]);
    // A missing part is sorted out before FixedWidth, which gives the same false for an empty
    // value and for one that is too long.
    if (attr == nullptr || attr->GetLength() == 0) {
      return CKR_TEMPLATE_INCONSISTENT;
    }
    if (!FixedWidth(attr, width, &parts[i])) {
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
  }
  return CKR_OK;
}

CK_RV CP11Obj_RSAPrvKey::CheckRsaKey() {
  std::vector<unsigned char> n;
  SecretBytes parts[6];
  // The same preparation as in WriteRsaKey with the result dropped: a bad part gives the same
  // error code, but without the import and without the wipe.
  return RsaImportParts(&n, parts);
}

CK_RV CP11Obj_RSAPrvKey::CheckSm2Key() {
  const CK_RV rv = CheckSm2Point();
  if (rv != CKR_OK) {
    return rv;
  }
  const CP11ObjAttr* scalar = GetAttribute(CKA_PRIVATE_EXPONENT);
  if (scalar == nullptr || scalar->GetLength() == 0) {
    return CKR_TEMPLATE_INCONSISTENT;
  }
  // The scalar must be stored as exactly 32 bytes. Unlike the RSA parts it is neither stripped nor
  // padded, so 33 bytes with a leading zero are refused.
  return scalar->GetLength() == kSm2ScalarSize ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

CK_RV CP11Obj_RSAPrvKey::WriteRsaKey() {
  // The private parts go to the token and nowhere else, whatever the outcome.
  ScopeExit wipe([this] { WipePrivateAttributes(); });
  std::vector<unsigned char> n;
  SecretBytes parts[6];
  CK_RV rv = RsaImportParts(&n, parts);
  if (rv != CKR_OK) {
    return rv;
  }
  CTokenBase* token = nullptr;
  rv = TokenForKeyWrite(false, CKR_GENERAL_ERROR, CKR_TOKEN_NOT_PRESENT, &token);
  if (rv != CKR_OK) {
    return rv;
  }
  const CP11ObjAttr* exponent = GetAttribute(CKA_PUBLIC_EXPONENT);
  // The modulus length goes to the token in bits: 256 bytes give 2048.
  return token->ImportRsaPrivateKey(GetKeySpec(), exponent->GetValue(), exponent->GetLength(), 8 * n.size(),
                                    n.data(), parts[0].data(), parts[1].data(), parts[2].data(), parts[3].data(),
                                    parts[4].data(), parts[5].data());
}

CK_RV CP11Obj_RSAPrvKey::WriteSm2Key() {
  ScopeExit wipe([this] { WipePrivateAttributes(); });
  // Both halves are checked before the first reaches the card.
  CK_RV rv = CheckSm2Key();
  if (rv != CKR_OK) {
    return rv;
  }
  const CP11ObjAttr* point = GetAttribute(CKA_MODULUS);
  // The scalar cannot be null once CheckSm2Key has passed, and its bytes last through both writes
  // because the wipe runs only on return.
  const CP11ObjAttr* scalar = GetAttribute(CKA_PRIVATE_EXPONENT);
  CTokenBase* token = nullptr;
  rv = TokenForKeyWrite(true, CKR_SLOT_ID_INVALID, CKR_DEVICE_REMOVED, &token);
  if (rv != CKR_OK) {
    return rv;
  }
  rv = token->WriteSm2PrivateKey(GetKeySpec(), scalar->GetValue(), scalar->GetLength());
  if (rv != CKR_OK) {
    return rv;
  }
  return token->WriteSm2PublicKey(GetKeySpec(), point->GetValue(), point->GetLength());
}

// evp_ must already hold the private key, which SignInSoftware ensures, and out must have room for
// a whole block. With a 256-byte key and 51 bytes of data the block is 00 01, 202 bytes of FF, 00,
// then the data.
bool CP11Obj_RSAPrvKey::SignBlock(const unsigned char* data, CK_ULONG len, unsigned char* out) {
  const CK_ULONG size = evp_->Size();
  SecretBytes block(size);
  if (Pkcs1PadType1(block.data(), static_cast<int>(size), data, static_cast<int>(len)) != 1) {
    return false;
  }
  return evp_->Private(block.data(), out);
}

bool CP11Obj_RSAPrvKey::SignOnToken(CTokenBase* token, const CK_MECHANISM* mechanism, const unsigned char* data,
                                    CK_ULONG len, unsigned char* out, CK_ULONG* outLen, bool isMessage) {
  const CK_ULONG size = GetModulusSize();
  unsigned long tokenLen = *outLen;
  CK_RV rv = CKR_OK;
  if (mechanism->mechanism == CKM_RSA_PKCS) {
    CK_MECHANISM recognised{CKM_RSA_PKCS, nullptr, 0};
    CK_ULONG prefix = 0;
    // This finds the digest's own signing mechanism and how many leading bytes to drop. A SHA-256
    // DigestInfo of 51 bytes has a 19-byte prefix, so the token gets the 32-byte hash. Data that
    // is not recognised fails before the token is asked.
    if (RecognizeDigestInfo(data, len, &recognised.mechanism, &prefix) != CKR_OK) {
      return false;
    }
    // The drivers take an MD2 hash only inside its DigestInfo.
    if (recognised.mechanism == CKM_MD2_RSA_PKCS) {
      prefix = 0;
    }
    rv = token->Sign(&recognised, GetKeySpec(), size, data + prefix, len - prefix, out, &tokenLen, false);
  } else {
    rv = token->Sign(const_cast<CK_MECHANISM*>(mechanism), GetKeySpec(), size, data, len, out, &tokenLen,
                     isMessage);
  }
  *outLen = tokenLen;
  // The bool result cannot tell a cancelled button press from another failure, so the code is kept
  // for FailureCode. By now *outLen holds the token's length, on failure too.
  lastTokenResult_ = rv;
  return rv == CKR_OK;
}

CK_RV CP11Obj_RSAPrvKey::FailureCode() const {
  if (lastTokenResult_ == CKR_CANCEL || lastTokenResult_ == CKR_FUNCTION_CANCELED) return CKR_FUNCTION_CANCELED;
  if (lastTokenResult_ == CKR_VENDOR_6F87) return CKR_VENDOR_6F87;
  // This also covers a call that failed before it reached the token or in software, where
  // lastTokenResult_ is still CKR_OK.
  return CKR_GENERAL_ERROR;
}

bool CP11Obj_RSAPrvKey::SignInSoftware(const CK_MECHANISM* mechanism, const unsigned char* data, CK_ULONG len,
                                       unsigned char* out, CK_ULONG* outLen, bool isMessage) {
  if (!EnsurePrivateKey()) {
    return false;
  }
  const CK_ULONG size = evp_->Size();
  // A null out asks only for the length and succeeds. A buffer that is too small gets the needed
  // size as well, but with false and without signing.
  if (out == nullptr) {
    *outLen = size;
    return true;
  }
  if (*outLen < size) {
    *outLen = size;
    return false;
  }
  const CK_MECHANISM_TYPE type = mechanism->mechanism;
  bool signedOk = false;
  if (type == CKM_RSA_PKCS) {
    signedOk = SignBlock(data, len, out);
  } else if (type == CKM_RSA_X_509) {
    CK_ULONG blockLen = size;
    // Decrypt right-aligns the input in the block, so the raw mechanism also takes data shorter
    // than the modulus.
    signedOk = Decrypt(data, len, out, &blockLen);
  } else if (const DigestInfoEntry* entry = FindDigestInfo(type)) {
    // EMSA-PKCS1-v1_5: the DigestInfo of the message's hash, padded and signed.
    SecretBytes digestInfo(entry->prefix, entry->prefix + entry->prefixLength);
    digestInfo.resize(entry->prefixLength + entry->hashLength);
    // Three kinds of input end in the same DigestInfo. For SHA-256 a message is hashed here, a
    // 32-byte input is taken as the hash, and a 51-byte input must begin with the 19-byte prefix
    // and is copied whole. Other input is refused.
    if (isMessage) {
      std::unique_ptr<CDigestObj> digest = CDigestObj::Create(entry->digestMechanism);
      digest->Update(data, len);
      digest->Final(digestInfo.data() + entry->prefixLength);
    } else if (len == entry->hashLength) {
      std::memcpy(digestInfo.data() + entry->prefixLength, data, len);
    } else if (len == digestInfo.size() && std::memcmp(data, entry->prefix, entry->prefixLength) == 0) {
      std::memcpy(digestInfo.data(), data, len);
    } else {
      return false;
    }
    signedOk = SignBlock(digestInfo.data(), digestInfo.size(), out);
  }
  if (signedOk) {
    *outLen = size;
  }
  return signedOk;
}

bool CP11Obj_RSAPrvKey::Sign(const CK_MECHANISM* mechanism, const unsigned char* data, CK_ULONG len,
                             unsigned char* out, CK_ULONG* outLen, bool isMessage) {
  lastTokenResult_ = CKR_OK;
  if (outLen == nullptr || mechanism == nullptr || (data == nullptr && len != 0)) {
    return false;
  }
  CTokenBase* token = FindToken();
  // A token must be found even for a session key, which then computes without using it.
  if (token == nullptr) {
    return false;
  }
  if (IsTokenObject()) {
    return SignOnToken(token, mechanism, data, len, out, outLen, isMessage);
  }
  return SignInSoftware(mechanism, data, len, out, outLen, isMessage);
}

bool CP11Obj_RSAPrvKey::Decrypt(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen) {
  lastTokenResult_ = CKR_OK;
  if (outLen == nullptr || out == nullptr || (in == nullptr && len != 0)) {
    return false;
  }
  CTokenBase* token = FindToken();
  if (token == nullptr) {
    return false;
  }
  const CK_ULONG size = GetModulusSize();
  // The answer is a whole block however short the input is, so the capacity is held against the
  // modulus size and not against len.
  if (size == 0 || len > size || *outLen < size) {
    return false;
  }
  // A 255-byte input for a 256-byte modulus gets one zero byte in front, which keeps its value as
  // a big-endian number. Because the operation reads this copy, in and out may be the same buffer.
  SecretBytes block(size, 0);
  if (len != 0) {
    std::memcpy(block.data() + (size - len), in, len);
  }
  if (IsTokenObject()) {
    return DecryptOnToken(token, block.data(), size, out, *outLen, outLen);
  }
  if (!EnsurePrivateKey() || !IsWholeBlock(size) || !evp_->Private(block.data(), out)) {
    return false;
  }
  *outLen = size;
  return true;
}

bool CP11Obj_RSAPrvKey::DecryptOnToken(CTokenBase* token, const unsigned char* in, CK_ULONG len,
                                        unsigned char* out, unsigned long room, CK_ULONG* outLen) {
  // The capacity comes in room because *outLen need not hold one: DecryptPkcs1 passes a length
  // that is still 0. *outLen is written on failure too.
  unsigned long tokenLen = room;
  lastTokenResult_ = token->RsaDecrypt(GetKeySpec(), in, len, out, &tokenLen);
  *outLen = tokenLen;
  return lastTokenResult_ == CKR_OK;
}

CTokenBase* CP11Obj_RSAPrvKey::TokenForRawCall(const unsigned char* in, const unsigned char* out,
                                               const CK_ULONG* outLen) {
  lastTokenResult_ = CKR_OK;
  if (outLen == nullptr || in == nullptr || out == nullptr) {
    return nullptr;
  }
  return FindToken();
}

bool CP11Obj_RSAPrvKey::RsaPrivate(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen) {
  CTokenBase* token = TokenForRawCall(in, out, outLen);
  if (token == nullptr) {
    return false;
  }
  if (IsTokenObject()) {
    // The input's length doubles as the room for the answer and *outLen is not read, so out must
    // hold len bytes. A token without the raw mechanism in hardware is refused.
    return token->IsHardwareMechanism(CKM_RSA_X_509) && DecryptOnToken(token, in, len, out, len, outLen);
  }
  if (!EnsurePrivateKey() || !IsWholeBlock(len) || !evp_->Private(in, out)) {
    return false;
  }
  *outLen = evp_->Size();
  return true;
}

CK_RV CP11Obj_RSAPrvKey::Sm2Decrypt(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen) {
  if (in == nullptr || outLen == nullptr) {
    return CKR_DATA_INVALID;
  }
  CTokenBase* token = nullptr;
  CK_RV rv = TokenForCardKey(CKR_KEY_HANDLE_INVALID, &token);
  if (rv != CKR_OK) {
    return rv;
  }
  unsigned long tokenLen = *outLen;
  rv = token->Sm2Decrypt(GetKeySpec(), in, len, out, &tokenLen);
  *outLen = tokenLen;
  // The token's code goes straight to the caller and lastTokenResult_ is left alone, so
  // FailureCode tells nothing about this call.
  return rv;
}

namespace {

// The message of a decrypted type-2 block 00 02 PS 00 M into out, when it fits.
bool TakeType2Message(const unsigned char* block, CK_ULONG len, unsigned char* out, CK_ULONG* outLen) {
  if (len < 3 || block[0] != 0x00 || block[1] != 0x02) {
    return false;
  }
  const unsigned char* end = block + len;
  // The search starts behind the 02 because byte 0 is itself zero. In 00 02 A1 B2 00 4D the
  // separator is at index 4 and the message is the single byte 4D.
  const unsigned char* zero = static_cast<const unsigned char*>(std::memchr(block + 2, 0, len - 2));
  if (zero == nullptr) {
    return false;
  }
  const CK_ULONG messageLen = static_cast<CK_ULONG>(end - (zero + 1));
  // Up to here *outLen is the capacity; it becomes the message length only on success. A separator
  // in the last byte gives an empty message, which succeeds with length 0.
  if (messageLen > *outLen) {
    return false;
  }
  if (messageLen != 0) {
    std::memcpy(out, zero + 1, messageLen);
  }
  *outLen = messageLen;
  return true;
}

}  // namespace

bool CP11Obj_RSAPrvKey::DecryptPkcs1(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen) {
  CTokenBase* token = TokenForRawCall(in, out, outLen);
  if (token == nullptr) {
    return false;
  }
  if (IsTokenObject()) {
    // A token that takes the block raw gives it back padded: the padding is removed here.
    if (token->IsHardwareMechanism(CKM_RSA_X_509) || !token->IsHardwareMechanism(CKM_RSA_PKCS)) {
      // The padded block is longer than the message, so it gets its own buffer and out needs room
      // only for the message. A reported length above len is refused, since the padding scan would
      // run past that buffer.
      SecretBytes block(len);
      CK_ULONG blockLen = 0;
      if (!DecryptOnToken(token, in, len, block.data(), len, &blockLen) || blockLen > len) {
        return false;
      }
      return TakeType2Message(block.data(), blockLen, out, outLen);
    }
    // Only a token that has CKM_RSA_PKCS but not CKM_RSA_X_509 in hardware gets here, and its
    // answer is passed on as the message.
    return DecryptOnToken(token, in, len, out, *outLen, outLen);
  }
  if (!EnsurePrivateKey() || !IsWholeBlock(len)) {
    return false;
  }
  SecretBytes block(evp_->Size());
  // The software operation gives the block back with its padding, so the message is taken out in
  // the same way as for a raw token answer.
  return evp_->Private(in, block.data()) && TakeType2Message(block.data(), block.size(), out, outLen);
}
