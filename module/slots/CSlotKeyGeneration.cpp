// The slot's key generation: secret keys with random values, RSA key pairs on the card
// or in software, SM2 key pairs on the card, and the key positions they take.
#include <cstring>
#include <functional>
#include <initializer_list>
#include <new>
#include <vector>

#include "core/VendorDefs.h"
#include "crypto/RandomBytes.h"
#include "crypto/ZeroingAllocator.h"
#include "objects/CP11Obj_RSAPrvKey.h"
#include "objects/CP11Obj_RSAPubKey.h"
#include "objects/CStoreBase.h"
#include "objects/ContainerName.h"
#include "objects/StoreChange.h"
#include "slots/CSlot.h"
#include "slots/SlotEventNotice.h"
#include "slots/SlotTemplates.h"
#include "tokens/CTokenBase.h"

namespace {

struct SecretKeyMechanism {
  CK_MECHANISM_TYPE mechanism;
  CK_KEY_TYPE keyType;
  // The length of a key of the type; 0 for the types of many lengths, whose template
  // must give CKA_VALUE_LEN.
  CK_ULONG defaultLength;
};
constexpr SecretKeyMechanism kSecretKeyMechanisms[] = {
    {CKM_RC2_KEY_GEN, CKK_RC2, 0},
    {CKM_RC4_KEY_GEN, CKK_RC4, 0},
    {CKM_DES_KEY_GEN, CKK_DES, 8},
    {CKM_DES2_KEY_GEN, CKK_DES2, 16},
    {CKM_DES3_KEY_GEN, CKK_DES3, 24},
    {CKM_GENERIC_SECRET_KEY_GEN, CKK_GENERIC_SECRET, 0},
    {CKM_AES_KEY_GEN, CKK_AES, 0},
    {CKM_SSF33_KEY_GEN, CKK_SSF33, 16},
    {CKM_SCB2_KEY_GEN, CKK_SCB2, 32},
};

// The template may repeat what the mechanism makes, never contradict it: an AES key
// generator does not make a "DES" key of 16 bytes.
CK_RV CheckGeneratedKind(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_KEY_TYPE keyType) {
  CK_ULONG value = 0;
  bool present = false;
  CK_RV rv = SlotTemplates::GetUlong(tmpl, count, CKA_CLASS, &value, &present);
  if (rv != CKR_OK) return rv;
  if (present && value != CKO_SECRET_KEY) return CKR_TEMPLATE_INCONSISTENT;
  rv = SlotTemplates::GetUlong(tmpl, count, CKA_KEY_TYPE, &value, &present);
  if (rv != CKR_OK) return rv;
  return present && value != keyType ? CKR_TEMPLATE_INCONSISTENT : CKR_OK;
}

// The value length the template asks for, or the type's own; CKR_TEMPLATE_INCOMPLETE
// when a type of many lengths is not given one.
CK_RV GeneratedLength(const CK_ATTRIBUTE* tmpl, CK_ULONG count, const SecretKeyMechanism& row, CK_ULONG* length) {
  bool present = false;
  const CK_RV rv = SlotTemplates::GetUlong(tmpl, count, CKA_VALUE_LEN, length, &present);
  if (rv != CKR_OK) return rv;
  if (present) return CKR_OK;
  if (row.defaultLength == 0) return CKR_TEMPLATE_INCOMPLETE;
  *length = row.defaultLength;
  return CKR_OK;
}

// An SCB2 key carries random bytes only in its first 16; the 16 after them are zero.
constexpr CK_ULONG kScb2RandomPart = 16;
constexpr CK_ULONG kScb2ZeroEnd = 32;
// No key class takes more; a larger CKA_VALUE_LEN would only make the module allocate it.
constexpr CK_ULONG kMaxSecretKeyLength = 0x10000;
// On-card RSA generation uses 65537 when the template names no exponent.
constexpr unsigned char kDefaultExponent[] = {0x01, 0x00, 0x01};
// The buffers that the token's public-key reads are given.
constexpr unsigned long kPublicReadSize = 256;
constexpr unsigned long kSecondReadSize = 100;

bool IsCardCipherMechanism(CK_MECHANISM_TYPE mechanism) {
  return mechanism == CKM_SSF33_KEY_GEN || mechanism == CKM_SCB2_KEY_GEN;
}

bool IsKeyClass(CK_ULONG cls) { return cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY; }

CK_BYTE KeySpecOf(const CP11ObjBase& object) {
  const auto* key = dynamic_cast<const CP11AsymKeyObj*>(&object);
  return key == nullptr ? CP11AsymKeyObj::kNoKeySpec : key->GetKeySpec();
}

// The lowest position below count that no key takes.
CK_RV LowestFree(const std::vector<bool>& taken, CK_BYTE* keySpec) {
  for (size_t index = 0; index < taken.size(); ++index) {
    if (taken[index]) continue;
    *keySpec = static_cast<CK_BYTE>(index);
    return CKR_OK;
  }
  return CKR_DEVICE_MEMORY;
}

CK_RV SetTrue(CP11ObjBase* object, CK_ATTRIBUTE_TYPE type) {
  const CK_BBOOL yes = CK_TRUE;
  return SlotTemplates::SetBytes(object, type, &yes, sizeof yes);
}

// Bytes behind a container name that nothing else names.
constexpr size_t kFreshNameBytes = 20;

bool HasText(const CP11ObjBase& object, CK_ATTRIBUTE_TYPE type) {
  const CP11ObjAttr* attr = object.GetAttribute(type);
  return attr != nullptr && attr->GetValue() != nullptr && attr->GetLength() != 0;
}

// A container name of more than its terminating NUL.
bool HasContainerName(const CP11ObjBase& object) {
  const CP11ObjAttr* name = object.GetAttribute(CKA_CONTAINER_NAME);
  return name != nullptr && name->GetValue() != nullptr && name->GetLength() > 1 && name->GetValue()[0] != 0;
}

const CP11ObjAttr* FirstText(std::initializer_list<const CP11ObjBase*> objects, CK_ATTRIBUTE_TYPE type) {
  for (const CP11ObjBase* object : objects) {
    if (HasText(*object, type)) return object->GetAttribute(type);
  }
  return nullptr;
}

// A number attribute that was given as an application's 8-byte CK_ULONG.
bool WideUlong(const CP11ObjBase& object, CK_ATTRIBUTE_TYPE type, CK_ULONG* value) {
  const CP11ObjAttr* attr = object.GetAttribute(type);
  if (attr == nullptr || attr->GetValue() == nullptr || attr->GetLength() != sizeof(CK_ULONG)) return false;
  std::memcpy(value, attr->GetValue(), sizeof(CK_ULONG));
  return true;
}

// What the card gives back of a generated pair's public key, each part with the length the
// card reports: the modulus and the exponent of an RSA key, the point and a second part
// (unused) of an SM2 key.
struct CardPublicKey {
  explicit CardPublicKey(unsigned long secondRoom) : secondLen(secondRoom) {}
  unsigned char first[kPublicReadSize] = {};
  unsigned char second[kPublicReadSize] = {};
  unsigned long firstLen = kPublicReadSize;
  unsigned long secondLen;
};

// Runs a generation on the card between the begin event and its outcome, which tell the
// other processes that a generation runs and how it ended.
CK_RV GenerateUnderNotice(SlotHost* host, CK_SLOT_ID slotId, const std::function<CK_RV()>& generate) {
  CK_RV rv = CKR_GENERAL_ERROR;
  SlotEventNotice notice(host, slotId, kSlotEventKeyGenBegin, 0, &rv, kSlotEventKeyGenDone, 0, kSlotEventKeyGenFailed, 0);
  rv = generate();
  return rv;
}

// Both halves of a pair generated on the card take the public key read back (the exponent
// only with withExponent) and the pair's position.
CK_RV TakeCardPublicKey(const CardPublicKey& read, bool withExponent, CK_BYTE keySpec, CP11AsymKeyObj* publicKey,
                        CP11AsymKeyObj* privateKey) {
  // The card reports the lengths; never take more than the buffers hold.
  if (read.firstLen > sizeof read.first || (withExponent && read.secondLen > sizeof read.second)) {
    return CKR_DEVICE_ERROR;
  }
  for (CP11AsymKeyObj* key : {publicKey, privateKey}) {
    CK_RV rv = SlotTemplates::SetBytes(key, CKA_MODULUS, read.first, read.firstLen);
    if (rv == CKR_OK && withExponent) {
      rv = SlotTemplates::SetBytes(key, CKA_PUBLIC_EXPONENT, read.second, read.secondLen);
    }
    if (rv != CKR_OK) return rv;
  }
  publicKey->SetKeySpec(keySpec);
  privateKey->SetKeySpec(keySpec);
  return CKR_OK;
}

// A big-endian number as its significant bytes.
std::vector<unsigned char> WithoutLeadingZeros(const unsigned char* number, size_t len) {
  size_t skip = 0;
  while (skip < len && number[skip] == 0) ++skip;
  return std::vector<unsigned char>(number + skip, number + len);
}

}  // namespace

// --- Secret keys -----------------------------------------------------------------------------------

CK_RV CSlot::GenerateKey(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                         CK_OBJECT_HANDLE* handle, SessionRights session) {
  if (mechanism == nullptr || handle == nullptr) return CKR_ARGUMENTS_BAD;
  if (SlotTemplates::HasRepeatedType(tmpl, count)) return CKR_TEMPLATE_INCONSISTENT;
  if (IsCardCipherMechanism(mechanism->mechanism) &&
      (!token_ || !token_->IsHardwareMechanism(mechanism->mechanism))) {
    return CKR_MECHANISM_INVALID;
  }
  std::unique_ptr<CP11ObjBase> key;
  CK_RV rv = GenerateSecretKeyObject(mechanism, tmpl, count, &key);
  if (rv != CKR_OK) return rv;
  if (key->IsPrivate() && !IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;

  if (!key->IsTokenObject()) {
    key->SetOwningSession(session.owner);
    CP11ObjBase* added = AddObject(std::move(key));
    if (added == nullptr) return CKR_GENERAL_ERROR;
    *handle = added->GetHandle();
    return CKR_OK;
  }
  if (!session.readWrite) return CKR_SESSION_READ_ONLY;
  if (!store_) return CKR_TOKEN_NOT_RECOGNIZED;
  CP11ObjBase* added = AddObject(std::move(key));
  if (added == nullptr) return CKR_GENERAL_ERROR;
  const CK_OBJECT_HANDLE created = added->GetHandle();
  StoreChange change(store_.get());
  rv = store_->CreateKeyObject(added);
  if (rv == CKR_OK) rv = change.Commit();
  if (rv != CKR_OK) {
    RemoveObject(created);
    return rv;
  }
  *handle = created;
  return CKR_OK;
}

CK_RV CSlot::GenerateSecretKeyObject(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                     std::unique_ptr<CP11ObjBase>* out) {
  if (mechanism == nullptr || out == nullptr) return CKR_ARGUMENTS_BAD;
  const SecretKeyMechanism* row = nullptr;
  for (const SecretKeyMechanism& known : kSecretKeyMechanisms) {
    if (known.mechanism == mechanism->mechanism) row = &known;
  }
  if (row == nullptr) return CKR_MECHANISM_INVALID;

  CK_RV rv = SlotTemplates::RefuseProvenance(tmpl, count);
  if (rv == CKR_OK) rv = CheckGeneratedKind(tmpl, count, row->keyType);
  CK_ULONG length = 0;
  if (rv == CKR_OK) rv = GeneratedLength(tmpl, count, *row, &length);
  if (rv != CKR_OK) return rv;
  if (length > kMaxSecretKeyLength) return CKR_ATTRIBUTE_VALUE_INVALID;
  rv = SlotTemplates::CheckSecretKeyLength(row->keyType, length);
  if (rv != CKR_OK) return rv;
  std::unique_ptr<CP11ObjBase> key;
  rv = MakeSecretKeyObject(row->keyType, &key);
  if (rv != CKR_OK) return rv;
  if (key->ApplyDefaultTemplate() != CKR_OK || key->UpdateAttributes(tmpl, count) != CKR_OK) {
    return CKR_GENERAL_ERROR;
  }
  rv = SlotTemplates::SetProvenance(key.get(), true);
  if (rv != CKR_OK) return rv;
  // The key's CKA_VALUE_LEN tells the length it has, whether the template gave it or not.
  if (key->GetAttribute(CKA_VALUE_LEN) != nullptr) {
    rv = SlotTemplates::SetUlong(key.get(), CKA_VALUE_LEN, length);
    if (rv != CKR_OK) return rv;
  }

  SecretBytes value(length);
  if (length != 0 && genrate_random_bytes(value.data(), static_cast<int>(length)) != static_cast<int>(length)) {
    return CKR_GENERAL_ERROR;
  }
  if (row->keyType == CKK_SCB2) {
    for (CK_ULONG i = kScb2RandomPart; i < kScb2ZeroEnd && i < length; ++i) value[i] = 0;
  }
  if (key->GetAttribute(CKA_VALUE) == nullptr) return CKR_TEMPLATE_INCONSISTENT;
  rv = key->SetAttribute(CKA_VALUE, value.data(), length);
  if (rv != CKR_OK) return rv;
  *out = std::move(key);
  return CKR_OK;
}

// --- Key pairs ---------------------------------------------------------------------------------------

CK_RV CSlot::GenerateKeyPair(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* publicTmpl, CK_ULONG publicCount,
                             const CK_ATTRIBUTE* privateTmpl, CK_ULONG privateCount, CK_OBJECT_HANDLE* publicHandle,
                             CK_OBJECT_HANDLE* privateHandle, SessionRights session) {
  if (!token_) return CKR_TOKEN_NOT_PRESENT;
  if (mechanism == nullptr || publicHandle == nullptr || privateHandle == nullptr) return CKR_ARGUMENTS_BAD;
  // Key positions are chosen against every key on the token, also those that other
  // processes made since this one last looked.
  if (store_) RefreshTokenObjects();

  std::unique_ptr<CP11AsymKeyObj> publicKey, privateKey;
  CK_RV rv = CKR_MECHANISM_INVALID;
  if (mechanism->mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN) {
    rv = GenerateRsaKeyPairObjects(publicTmpl, publicCount, privateTmpl, privateCount, &publicKey, &privateKey);
  } else if (mechanism->mechanism == CKM_SM2_KEY_PAIR_GEN) {
    rv = GenerateSm2KeyPairObjects(publicTmpl, publicCount, privateTmpl, privateCount, &publicKey, &privateKey);
  }
  if (rv != CKR_OK) return rv;

  const CK_SESSION_HANDLE owner = session.owner;
  for (CP11AsymKeyObj* key : {publicKey.get(), privateKey.get()}) {
    if (!key->IsTokenObject()) key->SetOwningSession(owner);
  }
  // Only what this call registered is taken out again.
  CP11ObjBase* privateAdded = AddObject(std::move(privateKey));
  if (privateAdded == nullptr) return CKR_GENERAL_ERROR;
  CP11ObjBase* publicAdded = AddObject(std::move(publicKey));
  if (publicAdded == nullptr) {
    RemoveObject(privateAdded->GetHandle());
    return CKR_GENERAL_ERROR;
  }
  const CK_OBJECT_HANDLE publicCreated = publicAdded->GetHandle();
  const CK_OBJECT_HANDLE privateCreated = privateAdded->GetHandle();
  *publicHandle = publicCreated;
  *privateHandle = privateCreated;
  if (!publicAdded->IsTokenObject() && !privateAdded->IsTokenObject()) return CKR_OK;

  // The slot's objects are rebuilt, when the pair does not reach the token, only once
  // this function is done with the ones it holds.
  StoreChange change(store_.get());
  rv = store_ ? store_->CreateKeyPair(publicAdded, privateAdded) : CKR_TOKEN_NOT_RECOGNIZED;
  if (rv == CKR_OK) rv = change.Commit();
  if (rv != CKR_OK) {
    RemoveObject(publicCreated);
    RemoveObject(privateCreated);
    *publicHandle = 0;
    *privateHandle = 0;
  }
  return rv;
}

CK_RV CSlot::BuildKeyPairObjects(const CK_ATTRIBUTE* publicTmpl, CK_ULONG publicCount,
                                 const CK_ATTRIBUTE* privateTmpl, CK_ULONG privateCount,
                                 std::unique_ptr<CP11AsymKeyObj>* publicKey,
                                 std::unique_ptr<CP11AsymKeyObj>* privateKey) {
  publicKey->reset(new (std::nothrow) CP11Obj_RSAPubKey(slotId_, CP11AsymKeyObj::kNoKeySpec));
  privateKey->reset(new (std::nothrow) CP11Obj_RSAPrvKey(slotId_, CP11AsymKeyObj::kNoKeySpec));
  if (!*publicKey || !*privateKey) return CKR_HOST_MEMORY;
  (*publicKey)->SetOwner(this);
  (*privateKey)->SetOwner(this);
  CK_RV rv = SlotTemplates::RefuseProvenance(publicTmpl, publicCount);
  if (rv == CKR_OK) rv = SlotTemplates::RefuseProvenance(privateTmpl, privateCount);
  if (rv == CKR_OK) rv = (*publicKey)->ApplyDefaultTemplate();
  if (rv == CKR_OK) rv = (*privateKey)->ApplyDefaultTemplate();
  if (rv == CKR_OK) rv = (*publicKey)->UpdateAttributes(publicTmpl, publicCount);
  if (rv == CKR_OK) rv = (*privateKey)->UpdateAttributes(privateTmpl, privateCount);
  if (rv == CKR_OK) rv = SlotTemplates::SetProvenance(publicKey->get(), true);
  if (rv == CKR_OK) rv = SlotTemplates::SetProvenance(privateKey->get(), true);
  return rv;
}

CK_RV CSlot::NameKeyPairContainers(CP11AsymKeyObj* publicKey, CP11AsymKeyObj* privateKey) {
  // A half with a name or a label is named as it always was.
  CP11AsymKeyObj* named = nullptr;
  for (CP11AsymKeyObj* key : {privateKey, publicKey}) {
    if (!HasContainerName(*key) && !HasText(*key, CKA_LABEL)) continue;
    const CK_RV rv = store_->SetDefaultContainerName(key);
    if (rv != CKR_OK) return rv;
    if (named == nullptr) named = key;
  }
  if (named == nullptr) {
    // Applications that label a pair after making it (NSS) give no label: the pair is
    // named after its CKA_ID, else gets a name of its own.
    named = privateKey;
    CK_RV rv = CKR_OK;
    if (const CP11ObjAttr* id = FirstText({privateKey, publicKey}, CKA_ID)) {
      rv = SetContainerNameFromDigest(*named, id->GetValue(), id->GetLength());
    } else {
      unsigned char fresh[kFreshNameBytes];
      if (genrate_random_bytes(fresh, sizeof fresh) != static_cast<int>(sizeof fresh)) return CKR_GENERAL_ERROR;
      rv = SetContainerNameFromDigest(*named, fresh, sizeof fresh);
    }
    if (rv != CKR_OK) return rv;
  }
  // The other half joins the same container.
  const CP11ObjAttr* name = named->GetAttribute(CKA_CONTAINER_NAME);
  for (CP11AsymKeyObj* key : {privateKey, publicKey}) {
    if (HasContainerName(*key)) continue;
    const CK_RV rv = SlotTemplates::SetBytes(key, CKA_CONTAINER_NAME, name->GetValue(), name->GetLength());
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV CSlot::CheckTokenPair(CP11AsymKeyObj* publicKey, CP11AsymKeyObj* privateKey) {
  // The names come from the templates, never from the generated key: they are settled,
  // and the store's room checked, before the card generates into a key position.
  const CK_RV rv = NameKeyPairContainers(publicKey, privateKey);
  return rv != CKR_OK ? rv : store_->CheckCreateObjects({publicKey, privateKey});
}

CK_RV CSlot::GenerateRsaKeyPairObjects(const CK_ATTRIBUTE* publicTmpl, CK_ULONG publicCount,
                                       const CK_ATTRIBUTE* privateTmpl, CK_ULONG privateCount,
                                       std::unique_ptr<CP11AsymKeyObj>* publicKey,
                                       std::unique_ptr<CP11AsymKeyObj>* privateKey) {
  CK_RV rv = BuildKeyPairObjects(publicTmpl, publicCount, privateTmpl, privateCount, publicKey, privateKey);
  if (rv == CKR_OK && ((*publicKey)->IsTokenObject() || (*privateKey)->IsTokenObject())) {
    rv = GenerateTokenPair(false, publicKey->get(), privateKey->get());
  } else if (rv == CKR_OK) {
    rv = GenerateRsaKeyPairInSoftware(publicKey->get(), privateKey->get());
  }
  if (rv != CKR_OK) {
    publicKey->reset();
    privateKey->reset();
  }
  return rv;
}

CK_RV CSlot::GenerateTokenPair(bool sm2, CP11AsymKeyObj* publicKey, CP11AsymKeyObj* privateKey) {
  if (!store_) return CKR_TOKEN_NOT_RECOGNIZED;
  for (CP11AsymKeyObj* key : {publicKey, privateKey}) {
    CK_RV rv = SetTrue(key, CKA_TOKEN);
    if (rv == CKR_OK && sm2) rv = SlotTemplates::SetUlong(key, CKA_KEY_TYPE, CKK_SM2_STORED);
    if (rv != CKR_OK) return rv;
  }
  const CK_RV rv = CheckTokenPair(publicKey, privateKey);
  if (rv != CKR_OK) return rv;
  return sm2 ? GenerateSm2KeyPairOnToken(publicKey, privateKey) : GenerateRsaKeyPairOnToken(publicKey, privateKey);
}

CK_RV CSlot::GenerateRsaKeyPairOnToken(CP11AsymKeyObj* publicKey, CP11AsymKeyObj* privateKey) {
  if (!token_) return CKR_TOKEN_NOT_PRESENT;
  CK_BYTE keySpec = CP11AsymKeyObj::kNoKeySpec;
  CK_RV rv = AllocateRsaKeySpec(&keySpec);
  if (rv != CKR_OK) return rv;
  CK_ULONG bits = 0;
  if (!WideUlong(*publicKey, CKA_MODULUS_BITS, &bits)) return CKR_TEMPLATE_INCONSISTENT;
  const CP11ObjAttr* given = publicKey->GetAttribute(CKA_PUBLIC_EXPONENT);
  if (given == nullptr || given->GetLength() == 0) {
    rv = SlotTemplates::SetBytes(publicKey, CKA_PUBLIC_EXPONENT, kDefaultExponent, sizeof kDefaultExponent);
    if (rv != CKR_OK) return rv;
    given = publicKey->GetAttribute(CKA_PUBLIC_EXPONENT);
  }
  const std::vector<unsigned char> exponent(given->GetValue(), given->GetValue() + given->GetLength());

  CardPublicKey read(kPublicReadSize);
  // An RSA pair is read back before the outcome is told: a pair that cannot be read failed.
  rv = GenerateUnderNotice(host_, slotId_, [&] {
    CK_RV step = token_->CheckAppKind(CTokenBase::kAppStore);
    if (step == CKR_OK) {
      step = token_->GenerateRsaKeyPair(keySpec, keySpec, bits, exponent.data(), exponent.size(), nullptr, nullptr);
    }
    if (step == CKR_OK) {
      step = token_->ReadRsaPublicKey(keySpec, read.first, &read.firstLen, read.second, &read.secondLen, 0);
    }
    return step;
  });
  if (rv != CKR_OK) return rv;
  return TakeCardPublicKey(read, true, keySpec, publicKey, privateKey);
}

CK_RV CSlot::GenerateRsaKeyPairInSoftware(CP11AsymKeyObj* publicKey, CP11AsymKeyObj* privateKey) {
  CK_ULONG bits = 0;
  if (!WideUlong(*publicKey, CKA_MODULUS_BITS, &bits)) return CKR_TEMPLATE_INCONSISTENT;
  // Software keys get no default exponent: the template must name one.
  const CP11ObjAttr* given = publicKey->GetAttribute(CKA_PUBLIC_EXPONENT);
  if (given == nullptr || given->GetValue() == nullptr || given->GetLength() == 0) return CKR_TEMPLATE_INCONSISTENT;

  CP11Obj_RSAPrvKey generated(slotId_, CP11AsymKeyObj::kNoKeySpec);
  if (!generated.GenerateRsaKey(bits, given->GetValue(), given->GetLength())) return CKR_HOST_MEMORY;
  std::vector<unsigned char> modulus, exponent;
  if (!generated.GetModulus(&modulus) || !generated.GetPublicExponent(&exponent)) return CKR_HOST_MEMORY;
  SecretBytes parts[6];
  if (!generated.GetPrivateExponent(&parts[0]) || !generated.GetPrime1(&parts[1]) ||
      !generated.GetPrime2(&parts[2]) || !generated.GetExponent1(&parts[3]) ||
      !generated.GetExponent2(&parts[4]) || !generated.GetCoefficient(&parts[5])) {
    return CKR_HOST_MEMORY;
  }
  for (CP11AsymKeyObj* key : {publicKey, privateKey}) {
    CK_RV rv = SlotTemplates::SetBytes(key, CKA_MODULUS, modulus.data(), modulus.size());
    if (rv == CKR_OK) rv = SlotTemplates::SetBytes(key, CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size());
    if (rv != CKR_OK) return rv;
  }
  const CK_ATTRIBUTE_TYPE types[6] = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,      CKA_PRIME_2,
                                      CKA_EXPONENT_1,       CKA_EXPONENT_2, CKA_COEFFICIENT};
  for (int i = 0; i < 6; ++i) {
    const CK_RV rv = SlotTemplates::SetBytes(privateKey, types[i], parts[i].data(), parts[i].size());
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV CSlot::GenerateSm2KeyPairObjects(const CK_ATTRIBUTE* publicTmpl, CK_ULONG publicCount,
                                       const CK_ATTRIBUTE* privateTmpl, CK_ULONG privateCount,
                                       std::unique_ptr<CP11AsymKeyObj>* publicKey,
                                       std::unique_ptr<CP11AsymKeyObj>* privateKey) {
  CK_RV rv = BuildKeyPairObjects(publicTmpl, publicCount, privateTmpl, privateCount, publicKey, privateKey);
  // SM2 key pairs exist only on the card.
  if (rv == CKR_OK && !(*publicKey)->IsTokenObject() && !(*privateKey)->IsTokenObject()) {
    rv = CKR_FUNCTION_NOT_SUPPORTED;
  }
  if (rv == CKR_OK) rv = GenerateTokenPair(true, publicKey->get(), privateKey->get());
  if (rv != CKR_OK) {
    publicKey->reset();
    privateKey->reset();
  }
  return rv;
}

CK_RV CSlot::GenerateSm2KeyPairOnToken(CP11AsymKeyObj* publicKey, CP11AsymKeyObj* privateKey) {
  if (!token_) return CKR_TOKEN_NOT_PRESENT;
  CK_BYTE keySpec = CP11AsymKeyObj::kNoKeySpec;
  CK_RV rv = AllocateSm2KeySpec(&keySpec);
  if (rv != CKR_OK) return rv;
  rv = GenerateUnderNotice(host_, slotId_, [&] { return token_->GenerateSm2KeyPair(keySpec, keySpec, 0, nullptr, nullptr); });
  if (rv != CKR_OK) return rv;
  // An SM2 pair is read back after the outcome is told.
  CardPublicKey read(kSecondReadSize);
  rv = token_->ReadSm2PublicKey(keySpec, read.first, &read.firstLen, read.second, &read.secondLen);
  if (rv != CKR_OK) return rv;
  return TakeCardPublicKey(read, false, keySpec, publicKey, privateKey);
}

// --- Key positions --------------------------------------------------------------------------------------

CK_RV CSlot::AllocateRsaKeySpec(CK_BYTE* keySpec) {
  if (keySpec == nullptr) return CKR_ARGUMENTS_BAD;
  if (!token_) return CKR_TOKEN_NOT_PRESENT;
  std::vector<bool> taken(token_->GetContainerCount(0), false);
  for (const auto& [handle, object] : objects_) {
    if (!object || !object->IsTokenObject()) continue;
    // Objects hold their class in 4 bytes when read from the token and in 8 when an
    // application gave it: both are the class.
    CK_ULONG cls = 0;
    if (!SlotTemplates::ObjectUlong(*object, CKA_CLASS, &cls)) return CKR_TEMPLATE_INCONSISTENT;
    if (!IsKeyClass(cls)) continue;
    // Every key kind takes its position here, SM2 keys included.
    const CK_BYTE spec = KeySpecOf(*object);
    if (spec < taken.size()) taken[spec] = true;
  }
  return LowestFreePosition(taken, false, keySpec);
}

CK_RV CSlot::AllocateSm2KeySpec(CK_BYTE* keySpec) {
  if (keySpec == nullptr) return CKR_ARGUMENTS_BAD;
  if (!token_) return CKR_TOKEN_NOT_PRESENT;
  std::vector<bool> taken(token_->GetContainerCount(CKM_SM2_KEY_PAIR_GEN), false);
  if (taken.empty()) return CKR_DEVICE_MEMORY;
  for (const auto& [handle, object] : objects_) {
    if (!object || !object->IsTokenObject()) continue;
    CK_ULONG cls = 0, keyType = 0;
    if (!SlotTemplates::ObjectUlong(*object, CKA_CLASS, &cls) ||
        !SlotTemplates::ObjectUlong(*object, CKA_KEY_TYPE, &keyType) || !IsKeyClass(cls)) {
      continue;
    }
    const CK_BYTE spec = KeySpecOf(*object);
    if (spec >= taken.size() || keyType == CKK_RSA) continue;
    if (keyType != CKK_SM2 && keyType != CKK_SM2_STORED) return CKR_TEMPLATE_INCONSISTENT;
    taken[spec] = true;
  }
  return LowestFreePosition(taken, true, keySpec);
}

bool CSlot::HidesPrivateKeys() const { return !IsUserLoggedIn() && store_ && store_->HoldsPrivateRecords(); }

CK_RV CSlot::LowestFreePosition(const std::vector<bool>& taken, bool sm2, CK_BYTE* keySpec) {
  if (!HidesPrivateKeys()) return LowestFree(taken, keySpec);
  // Private records this process cannot read may name keys at any position: a position is
  // free only when the card itself holds no key there either. An RSA position counts as
  // taken by either kind, as in the walk over the objects.
  for (size_t index = 0; index < taken.size(); ++index) {
    if (taken[index]) continue;
    bool held = false;
    CK_RV rv = ProbeCardPosition(sm2, index, &held, nullptr);
    if (rv == CKR_OK && !held && !sm2) rv = ProbeCardPosition(true, index, &held, nullptr);
    if (rv != CKR_OK) return rv;
    if (held) continue;
    *keySpec = static_cast<CK_BYTE>(index);
    return CKR_OK;
  }
  return CKR_DEVICE_MEMORY;
}

CK_RV CSlot::ProbeCardPosition(bool sm2, size_t index, bool* held, std::vector<unsigned char>* publicPart) {
  const CK_RV rv = token_->ProbeKeyPosition(sm2, index, held, publicPart);
  // A card that cannot tell an empty position: only a login shows where the keys are.
  return rv == CKR_FUNCTION_NOT_SUPPORTED ? CKR_USER_NOT_LOGGED_IN : rv;
}

CK_RV CSlot::FindKeySpecByModulus(const unsigned char* modulus, CK_ULONG len, CK_BYTE* keySpec) {
  if (keySpec == nullptr || (modulus == nullptr && len != 0)) return CKR_ARGUMENTS_BAD;
  CP11ObjBase probe(slotId_);
  CK_ATTRIBUTE entry{CKA_MODULUS, const_cast<unsigned char*>(modulus), len};
  if (probe.AddAttributes(&entry, 1) != CKR_OK) return CKR_KEY_HANDLE_INVALID;
  for (const auto& [handle, object] : objects_) {
    if (!object || !object->IsTokenObject() || !object->MatchTemplate(probe)) continue;
    CK_ULONG cls = 0, keyType = 0;
    if (!SlotTemplates::ObjectUlong(*object, CKA_CLASS, &cls) || !IsKeyClass(cls)) continue;
    if (!SlotTemplates::ObjectUlong(*object, CKA_KEY_TYPE, &keyType) || keyType != CKK_RSA) continue;
    *keySpec = KeySpecOf(*object);
    return CKR_OK;
  }
  if (len == 0 || !token_ || !HidesPrivateKeys()) return CKR_KEY_HANDLE_INVALID;
  // The other half may be a private key this process cannot see: the card holds its
  // modulus at its position.
  const std::vector<unsigned char> wanted = WithoutLeadingZeros(modulus, len);
  for (size_t index = 0; index < token_->GetContainerCount(0); ++index) {
    bool held = false;
    std::vector<unsigned char> onCard;
    if (ProbeCardPosition(false, index, &held, &onCard) != CKR_OK || !held) continue;
    if (WithoutLeadingZeros(onCard.data(), onCard.size()) != wanted) continue;
    *keySpec = static_cast<CK_BYTE>(index);
    return CKR_OK;
  }
  return CKR_KEY_HANDLE_INVALID;
}

CK_RV CSlot::WriteRsaPublicKey(CK_BYTE keySpec, const unsigned char* modulus, CK_ULONG modulusLen,
                               const unsigned char* exponent, CK_ULONG exponentLen) {
  if (!token_) return CKR_TOKEN_NOT_PRESENT;
  if (!store_) return CKR_TOKEN_NOT_RECOGNIZED;
  return store_->WriteRsaPublicKey(keySpec, modulus, modulusLen, exponent, exponentLen);
}
