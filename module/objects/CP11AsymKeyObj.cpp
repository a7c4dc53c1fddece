/*
 * Keeps an RSA or SM2 key's attributes, its integers and its place on the token in step. RSA
 * numbers are loaded from the attributes on demand, and the OpenSSL key is built from them once
 * and dropped when a number changes. A new token key gets its attributes first, then a position,
 * then its material is written by the derived class's RSA or SM2 method. Deserialize goes the
 * other way: the stored record gives the position, and the public part is read from the token
 * there. Token access goes through the owner, so the steps that need it fail when the slot or its
 * token is gone.
 */
#include "objects/CP11AsymKeyObj.h"

#include "core/VendorDefs.h"
#include "objects/CP11Obj_Container.h"
#include "objects/CStoreOwner.h"
#include "objects/ContainerName.h"
#include "tokens/CTokenBase.h"

CP11AsymKeyObj::CP11AsymKeyObj(CK_SLOT_ID slotId, CK_BYTE keySpec) : CKeyObject(slotId), keySpec_(keySpec) {}

CP11AsymKeyObj::~CP11AsymKeyObj() = default;

bool CP11AsymKeyObj::IsSm2Key() const {
  const CP11ObjAttr* type = GetAttribute(CKA_KEY_TYPE);
  // Two key type values mark an SM2 key, and both must be accepted wherever the kind is decided.
  return type != nullptr && (type->GetUlong() == CKK_SM2 || type->GetUlong() == CKK_SM2_STORED);
}

// What is left out here is rebuilt by Deserialize where it can be: the public numbers come from
// the token, the container name from the container, and the trusted flag is set for public keys.
bool CP11AsymKeyObj::IsOmittedFromRecord(CK_ATTRIBUTE_TYPE type) const {
  switch (type) {
    case CKA_CONTAINER_NAME:
    case CKA_TRUSTED:
      return true;
    default:
      return IsAsymmetricKeyPart(type) || CKeyObject::IsOmittedFromRecord(type);
  }
}

void CP11AsymKeyObj::SetKeySpec(CK_BYTE keySpec) {
  keySpec_ = keySpec;
  CP11ObjAttr* attr = GetAttribute(CKA_KEY_SPEC);
  // The length is tested before the first byte is read, as an empty attribute may have no buffer.
  // With 0xFF stored, a call with 3 writes 3; a later call with 5 changes only the member.
  if (attr != nullptr && attr->GetLength() != 0 && attr->GetValue()[0] == kNoKeySpec && keySpec != kNoKeySpec) {
    attr->SetValue(&keySpec, 1);
  }
}

bool CP11AsymKeyObj::LoadMpiFromAttribute(BigNum* number, const CP11ObjAttr* attr) {
  if (attr == nullptr) {
    return false;
  }
  BigNum value = BigNumFromBytes(attr->GetValue(), attr->GetLength());
  if (value == nullptr) {
    return false;
  }
  if (BigNumEqual(*number, value)) {
    return true;
  }
  *number = std::move(value);
  evp_.reset();
  return true;
}

bool CP11AsymKeyObj::SetModulus(const CP11ObjAttr* attr) { return LoadMpiFromAttribute(&numbers_.n, attr); }

bool CP11AsymKeyObj::SetPublicExponent(const CP11ObjAttr* attr) { return LoadMpiFromAttribute(&numbers_.e, attr); }

bool CP11AsymKeyObj::GetModulus(std::vector<unsigned char>* out) const { return ExportNumber(numbers_.n, out); }

bool CP11AsymKeyObj::GetPublicExponent(std::vector<unsigned char>* out) const {
  return ExportNumber(numbers_.e, out);
}

bool CP11AsymKeyObj::LoadPublicKey() {
  return SetModulus(GetAttribute(CKA_MODULUS)) && SetPublicExponent(GetAttribute(CKA_PUBLIC_EXPONENT));
}

bool CP11AsymKeyObj::EnsurePublicKey() {
  if (IsSm2Key()) {
    return false;
  }
  // The call also loads the modulus and exponent when the modulus is not known yet, so it must
  // come before the OpenSSL key is built from numbers_.
  if (GetModulusSize() == 0) {
    return false;
  }
  if (evp_ == nullptr) {
    evp_ = EvpRsaKey::FromPublic(numbers_);
  }
  return evp_ != nullptr;
}

// False until EnsurePublicKey or GenerateRsaKey has built the key, whatever the length.
bool CP11AsymKeyObj::IsWholeBlock(CK_ULONG length) const { return evp_ != nullptr && length == evp_->Size(); }

CK_ULONG CP11AsymKeyObj::GetModulusSize() {
  if (IsSm2Key()) {
    const CP11ObjAttr* point = GetAttribute(CKA_MODULUS);
    if (point == nullptr) {
      return 0;
    }
    // Leading zero bytes do not count: a point stored as 00 04 X Y takes 66 bytes and gives 65. A
    // value of zeros alone gives 0, which callers treat as no key.
    CK_ULONG skip = 0;
    while (skip < point->GetLength() && point->GetValue()[skip] == 0) {
      ++skip;
    }
    return point->GetLength() - skip;
  }
  if (BigNumIsZeroOrUnknown(numbers_.n) && !LoadPublicKey()) {
    return 0;
  }
  // The size comes from the number, not from the attribute's length, so leading zeros in the
  // attribute add nothing; a 2048-bit modulus gives 256.
  return static_cast<CK_ULONG>(BigNumLength(numbers_.n));
}

CK_RV CP11AsymKeyObj::CheckCryptMechanism(const CK_MECHANISM* mechanism) const {
  if (mechanism == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  const CK_MECHANISM_TYPE type = mechanism->mechanism;
  if (type != CKM_RSA_PKCS && type != CKM_RSA_X_509 && type != CKM_SM2_CRYPT) {
    return CKR_MECHANISM_INVALID;
  }
  if ((type == CKM_SM2_CRYPT) != IsSm2Key()) {
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  return CKR_OK;
}

int CP11AsymKeyObj::ContainerIndexBy(CK_ATTRIBUTE_TYPE usage, int encryptionIndex, int signingIndex) const {
  const CP11ObjAttr* flag = GetAttribute(usage);
  // The flag must be exactly one byte long; an empty one gives 0 just as a missing one does.
  if (flag == nullptr || flag->GetLength() != 1) {
    return 0;
  }
  return flag->GetBool() == CK_TRUE ? encryptionIndex : signingIndex;
}

CK_RV CP11AsymKeyObj::GetBlockSize(const CK_MECHANISM*, CK_ULONG* blockSize) {
  if (blockSize == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  // A key without a modulus has no blocks; its callers must not divide by its size.
  const CK_ULONG size = GetModulusSize();
  if (size == 0) {
    return CKR_GENERAL_ERROR;
  }
  *blockSize = size;
  return CKR_OK;
}

// The exponent arguments are ignored. The old numbers and the old OpenSSL key are dropped first,
// so after a failure the object does not go on computing with its former key.
bool CP11AsymKeyObj::GenerateRsaKey(CK_ULONG bits, const unsigned char*, CK_ULONG) {
  numbers_ = RsaNumbers{};
  evp_.reset();
  // The limit is checked on the full CK_ULONG, before the cast to unsigned could cut a huge value
  // down to an acceptable one.
  if (bits > EvpRsaKey::kMaxGeneratedBits) {
    return false;
  }
  evp_ = EvpRsaKey::Generate(static_cast<unsigned>(bits), &numbers_);
  return evp_ != nullptr;
}

bool CP11AsymKeyObj::PrepareTokenKey(int flag) {
  if (flag == 0 || FindToken() == nullptr) {
    return false;
  }
  // GetModulusSize is called for its loading as much as for its answer; a session key skips it.
  return !IsTokenObject() || GetModulusSize() != 0;
}

CTokenBase* CP11AsymKeyObj::FindToken() const {
  CStoreOwner* slot = GetOwner();
  return slot == nullptr ? nullptr : slot->GetToken();
}

// The token is looked up first, so a session key in a slot without a token gets
// CKR_DEVICE_REMOVED, not notOnToken. The pointer is filled in even when notOnToken is returned.
CK_RV CP11AsymKeyObj::TokenForCardKey(CK_RV notOnToken, CTokenBase** token) const {
  *token = FindToken();
  if (*token == nullptr) {
    return CKR_DEVICE_REMOVED;
  }
  return IsTokenObject() ? CKR_OK : notOnToken;
}

CK_RV CP11AsymKeyObj::ChooseKeySpec(bool sm2) {
  CStoreOwner* slot = GetOwner();
  if (slot == nullptr) {
    return CKR_GENERAL_ERROR;
  }
  const CP11ObjAttr* modulus = GetAttribute(CKA_MODULUS);
  CK_BYTE keySpec = kNoKeySpec;
  // Only an RSA key shares the position of the key with its modulus.
  if (!sm2 && modulus != nullptr &&
      slot->FindKeySpecByModulus(modulus->GetValue(), modulus->GetLength(), &keySpec) == CKR_OK) {
    SetKeySpec(keySpec);
    return CKR_OK;
  }
  const CK_RV rv = sm2 ? slot->AllocateSm2KeySpec(&keySpec) : slot->AllocateRsaKeySpec(&keySpec);
  if (rv != CKR_OK) {
    return rv;
  }
  SetKeySpec(keySpec);
  return CKR_OK;
}

CK_RV CP11AsymKeyObj::ApplyTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  const CK_RV rv = UpdateAttributes(tmpl, count);
  // Whether this is a token key is asked only after the update, because the template itself may
  // set CKA_TOKEN. Attributes already updated are not taken back here when the write fails.
  if (rv != CKR_OK || !IsTokenObject()) {
    return rv;
  }
  return WriteKeyMaterial();
}

CK_RV CP11AsymKeyObj::WriteKeyMaterial() {
  return ByKeyType(&CP11AsymKeyObj::WriteRsaKey, &CP11AsymKeyObj::WriteSm2Key);
}

CK_RV CP11AsymKeyObj::CheckKeyMaterial() {
  return ByKeyType(&CP11AsymKeyObj::CheckRsaKey, &CP11AsymKeyObj::CheckSm2Key);
}

// Checking and writing share this choice, so a key is checked as the same kind it is written as.
// The member pointers name virtual methods, so the call reaches the derived class's override.
CK_RV CP11AsymKeyObj::ByKeyType(CK_RV (CP11AsymKeyObj::*rsa)(), CK_RV (CP11AsymKeyObj::*sm2)()) {
  const CP11ObjAttr* type = GetAttribute(CKA_KEY_TYPE);
  if (type == nullptr) {
    return CKR_DATA_INVALID;
  }
  if (type->GetUlong() == CKK_RSA) {
    return (this->*rsa)();
  }
  return IsSm2Key() ? (this->*sm2)() : CKR_DATA_INVALID;
}

CK_RV CP11AsymKeyObj::CheckSm2Point() const {
  const CP11ObjAttr* point = GetAttribute(CKA_MODULUS);
  if (point == nullptr || point->GetLength() == 0) {
    return CKR_TEMPLATE_INCONSISTENT;
  }
  // The card takes the uncompressed point of the 256-bit curve and nothing else.
  const bool uncompressed = point->GetLength() == kSm2PointSize && point->GetValue()[0] == kSm2PointPrefix;
  return uncompressed ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

CK_RV CP11AsymKeyObj::DeriveContainerName(int mode) {
  return ApplyDefaultContainerName(*this, mode, 1, [this] { return SetContainerNameFromLabel(*this); });
}

CK_RV CP11AsymKeyObj::Deserialize(bool isPublic, const unsigned char* record, CK_ULONG length) {
  CK_RV rv = CKeyObject::Deserialize(isPublic, record, length);
  if (rv != CKR_OK) {
    return rv;
  }
  CStoreOwner* slot = GetOwner();
  if (slot == nullptr || !slot->HasStore()) {
    return CKR_DEVICE_REMOVED;
  }
  CTokenBase* token = slot->GetToken();
  if (token == nullptr) {
    return CKR_DEVICE_REMOVED;
  }
  const CP11ObjAttr* keySpec = GetAttribute(CKA_KEY_SPEC);
  const CP11ObjAttr* keyType = GetAttribute(CKA_KEY_TYPE);
  if (keySpec == nullptr || keyType == nullptr) {
    return CKR_TEMPLATE_INCOMPLETE;
  }
  // GetBool returns the raw first byte, so a stored position of 5 is read as 5; an empty attribute
  // gives 0.
  keySpec_ = keySpec->GetBool();

  unsigned char modulus[kPublicReadSize] = {};
  unsigned char exponent[kPublicReadSize] = {};
  // Each length goes in as the buffer's capacity and comes back as the number of bytes the token
  // reports.
  unsigned long modulusLength = sizeof(modulus);
  unsigned long exponentLength = sizeof(exponent);
  if (keyType->GetUlong() == CKK_RSA) {
    rv = token->ReadRsaPublicKey(keySpec_, modulus, &modulusLength, exponent, &exponentLength, 0);
  } else if (IsSm2Key()) {
    rv = token->ReadSm2PublicKey(keySpec_, modulus, &modulusLength, exponent, &exponentLength);
  } else {
    // Only RSA and SM2 keys have a public part on the token.
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  if (rv != CKR_OK) {
    return rv;
  }
  // The token reports lengths; never take more than the buffers hold.
  if (modulusLength > sizeof(modulus) || exponentLength > sizeof(exponent)) {
    return CKR_DEVICE_ERROR;
  }
  // The record must have left a modulus entry to fill; the token's value replaces it rather than
  // adding an attribute the key class does not have.
  if (GetAttribute(CKA_MODULUS) == nullptr) {
    return CKR_TEMPLATE_INCOMPLETE;
  }
  if ((rv = SetAttribute(CKA_MODULUS, modulus, modulusLength)) != CKR_OK) {
    return rv;
  }
  const CP11ObjAttr* cls = GetAttribute(CKA_CLASS);
  if (cls != nullptr && cls->GetUlong() == CKO_PUBLIC_KEY) {
    // The bit count follows from the bytes read: 256 bytes give 2048. It is kept as a 4-byte
    // number, one of the two sizes a numeric attribute accepts.
    const uint32_t bits = static_cast<uint32_t>(8 * modulusLength);
    if ((rv = SetAttribute(CKA_MODULUS_BITS, &bits, sizeof(bits))) != CKR_OK) {
      return rv;
    }
    const CK_BBOOL trusted = CK_TRUE;
    if ((rv = SetAttribute(CKA_TRUSTED, &trusted, 1)) != CKR_OK) {
      return rv;
    }
  }
  if ((rv = SetAttribute(CKA_PUBLIC_EXPONENT, exponent, exponentLength)) != CKR_OK) {
    return rv;
  }
  CP11Obj_Container* container = slot->FindContainerOfObject(GetHandle());
  // A key outside any container is still complete; it simply takes no container name.
  if (container == nullptr) {
    return CKR_OK;
  }
  const CP11ObjAttr* name = container->GetAttribute(CKA_CONTAINER_NAME);
  if (name == nullptr) {
    return CKR_TEMPLATE_INCOMPLETE;
  }
  return SetAttribute(CKA_CONTAINER_NAME, name->GetValue(), name->GetLength());
}

CK_RV CP11AsymKeyObj::TokenForKeyWrite(bool sm2, CK_RV noSlot, CK_RV noToken, CTokenBase** token) {
  CStoreOwner* slot = GetOwner();
  if (slot == nullptr) {
    return noSlot;
  }
  *token = slot->GetToken();
  // The token is checked before a position is chosen, so none is allocated for a write that cannot
  // happen. Without a slot, *token is not touched.
  if (*token == nullptr) {
    return noToken;
  }
  return ChooseKeySpec(sm2);
}
