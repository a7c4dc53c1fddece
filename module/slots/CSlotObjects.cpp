// The slot's object layer: creation with the class tables and the space check,
// registration, destruction with the certificate index clean-up, container look-ups.
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "core/VendorDefs.h"
#include "objects/AttributeTemplate.h"
#include "objects/C3DESKeyObj.h"
#include "objects/CAESKeyObj.h"
#include "objects/CBuddyPath.h"
#include "objects/CCardKeyObj.h"
#include "objects/CDESKeyObj.h"
#include "objects/CGenericSKObj.h"
#include "objects/CP11Obj_Cert.h"
#include "objects/CP11Obj_Container.h"
#include "objects/CP11Obj_Data.h"
#include "objects/CP11Obj_Mech.h"
#include "objects/CP11Obj_RSAPrvKey.h"
#include "objects/CP11Obj_RSAPubKey.h"
#include "objects/CRC2KeyObj.h"
#include "objects/CRC4KeyObj.h"
#include "objects/CStoreBase.h"
#include "objects/CertIndexTables.h"
#include "objects/StoreChange.h"
#include "slots/CSlot.h"
#include "slots/SlotTemplates.h"
#include "tokens/CTokenBase.h"

namespace {

// Labels of the two certificate index objects: 8 characters and their zero byte.
constexpr char kLocatorTableLabel[] = "3AEBAB25";
constexpr char kLocatorListLabel[] = "3AEBAB26";
constexpr CK_ULONG kIndexLabelSize = 9;
// What the space check counts for each template attribute besides its value.
constexpr CK_ULONG kAttributeOverhead = 24;
// The mechanisms a token must perform on the card to hold SSF33 and SCB2 keys.
constexpr CK_MECHANISM_TYPE kSsf33Mechanism = CKM_SSF33_KEY_GEN;
constexpr CK_MECHANISM_TYPE kScb2Mechanism = CKM_SCB2_KEY_GEN;

// The secret-key class of a key type; null for a type without one.
CP11ObjBase* NewSecretKey(CK_KEY_TYPE keyType, CK_SLOT_ID slotId) {
  switch (keyType) {
    case CKK_GENERIC_SECRET: return new (std::nothrow) CGenericSKObj(slotId);
    case CKK_RC2: return new (std::nothrow) CRC2KeyObj(slotId);
    case CKK_RC4: return new (std::nothrow) CRC4KeyObj(slotId);
    case CKK_DES: return new (std::nothrow) CDESKeyObj(slotId);
    case CKK_DES3: return new (std::nothrow) C3DESKeyObj(slotId);
    case CKK_AES: return new (std::nothrow) CAESKeyObj(slotId);
    case CKK_SSF33: return new (std::nothrow) CSSF33KeyObj(slotId);
    case CKK_SCB2: return new (std::nothrow) CSCB2KeyObj(slotId);
    default: return nullptr;
  }
}

bool IsSecretKeyType(CK_KEY_TYPE keyType) {
  switch (keyType) {
    case CKK_GENERIC_SECRET: case CKK_RC2: case CKK_RC4: case CKK_DES: case CKK_DES3: case CKK_AES:
    case CKK_SSF33: case CKK_SCB2:
      return true;
    default:
      return false;
  }
}

// The card cipher a key type's keys need on the card; 0 for none.
CK_MECHANISM_TYPE CardMechanismOf(CK_KEY_TYPE keyType) {
  if (keyType == CKK_SSF33) return kSsf33Mechanism;
  if (keyType == CKK_SCB2) return kScb2Mechanism;
  return 0;
}

// A data object whose label is one of the index labels (with its zero byte) and possibly
// more: such objects keep wide container members and their reserved directory entries.
bool IsIndexObject(const CP11ObjBase& object, CK_OBJECT_CLASS cls) {
  if (cls != CKO_DATA) return false;
  const CP11ObjAttr* label = object.GetAttribute(CKA_LABEL);
  if (label == nullptr || label->GetValue() == nullptr || label->GetLength() < kIndexLabelSize) return false;
  return std::memcmp(label->GetValue(), kLocatorTableLabel, kIndexLabelSize) == 0 ||
         std::memcmp(label->GetValue(), kLocatorListLabel, kIndexLabelSize) == 0;
}

// Container names are kept with their zero byte in fields shorter than this.
constexpr size_t kMaxContainerName = 270;
// Stores of the older token layout, and what their container-naming data objects'
// labels begin with.
constexpr CK_ULONG kOlderStoreType = 0x10002;
constexpr char kContainerLabelPrefix[] = "NEWKEYSET_";

bool IsOfClass(const CP11ObjBase& object, CK_OBJECT_CLASS wanted) {
  const CP11ObjAttr* cls = object.GetAttribute(CKA_CLASS);
  return cls != nullptr && cls->GetLength() != 0 && cls->GetUlong() == wanted;
}

// The container name a "NEWKEYSET_" label gives (the label's text, up to a zero byte,
// after the prefix); false for any other label and for the prefix alone.
bool ContainerNameOfLabel(const CP11ObjBase& object, std::string* name) {
  const CP11ObjAttr* label = object.GetAttribute(CKA_LABEL);
  if (label == nullptr || label->GetValue() == nullptr) return false;
  const char* text = reinterpret_cast<const char*>(label->GetValue());
  const std::string labelText(text, strnlen(text, label->GetLength()));
  constexpr size_t kPrefixLength = sizeof kContainerLabelPrefix - 1;
  if (labelText.size() <= kPrefixLength || labelText.compare(0, kPrefixLength, kContainerLabelPrefix) != 0) {
    return false;
  }
  *name = labelText.substr(kPrefixLength);
  return true;
}
// The trailing bytes of a CKA_ID that DestroyObjectsWithOtherId leaves out of the comparison.
constexpr CK_ULONG kIdSuffixSize = 2;

std::vector<unsigned char> IdOf(const CP11ObjBase& object) {
  const CP11ObjAttr* id = object.GetAttribute(CKA_ID);
  if (id == nullptr || id->GetValue() == nullptr) return {};
  return std::vector<unsigned char>(id->GetValue(), id->GetValue() + id->GetLength());
}

CK_ULONG SaturatingAdd(CK_ULONG a, CK_ULONG b) {
  return a > std::numeric_limits<CK_ULONG>::max() - b ? std::numeric_limits<CK_ULONG>::max() : a + b;
}

}  // namespace

// --- Creation -------------------------------------------------------------------------------------

CK_RV CSlot::CreateObject(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* handle,
                          SessionRights session) {
  if (!token_) return CKR_TOKEN_NOT_PRESENT;
  if (!store_) return CKR_TOKEN_NOT_RECOGNIZED;
  if (handle == nullptr || (tmpl == nullptr && count != 0)) return CKR_ARGUMENTS_BAD;
  *handle = 0;
  if (SlotTemplates::HasRepeatedType(tmpl, count)) return CKR_TEMPLATE_INCONSISTENT;

  CK_ULONG cls = 0;
  bool hasClass = false;
  CK_RV rv = SlotTemplates::GetUlong(tmpl, count, CKA_CLASS, &cls, &hasClass);
  if (rv != CKR_OK) return rv;
  if (!hasClass) return CKR_TEMPLATE_INCONSISTENT;
  rv = SlotTemplates::RefuseProvenance(tmpl, count);
  if (rv != CKR_OK) return rv;
  const bool readOnly = !session.readWrite;
  bool asked = false;
  rv = SlotTemplates::GetBool(tmpl, count, CKA_TOKEN, false, &asked);
  if (rv != CKR_OK) return rv;
  if (readOnly && asked) return CKR_SESSION_READ_ONLY;

  std::unique_ptr<CP11ObjBase> object;
  rv = MakeObjectOfClass(cls, tmpl, count, &object);
  if (rv == CKR_OK) rv = SlotTemplates::CheckComplete(cls, tmpl, count);
  if (rv != CKR_OK) return rv;
  // Whether the object will be a token object and private: what the template says, else
  // what its class gives by default. A key's material reaches the card as soon as the
  // template is applied, so every check comes first.
  bool isToken = false, isPrivate = false;
  rv = SlotTemplates::GetBool(tmpl, count, CKA_TOKEN, object->IsTokenObject(), &isToken);
  if (rv == CKR_OK) rv = SlotTemplates::GetBool(tmpl, count, CKA_PRIVATE, object->IsPrivate(), &isPrivate);
  if (rv != CKR_OK) return rv;
  if (readOnly && isToken) return CKR_SESSION_READ_ONLY;
  if (isPrivate && !IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
  if (isToken) {
    rv = CheckFreeSpace(tmpl, count, isPrivate);
    if (rv == CKR_OK) rv = RefreshTokenObjects();
    if (rv != CKR_OK) return rv;
  }
  rv = ApplyCreationTemplate(cls, object.get(), tmpl, count);
  // A session key computes in software: parts that do not make a key are refused now,
  // not at its first use.
  if (rv == CKR_OK && cls == CKO_PRIVATE_KEY && !object->IsTokenObject()) {
    auto* key = static_cast<CP11Obj_RSAPrvKey*>(object.get());
    if (!key->IsSm2Key() && !key->HasUsableRsaParts()) rv = CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // A key given from outside was not made here.
  if (rv == CKR_OK) rv = SlotTemplates::SetProvenance(object.get(), false);
  if (rv == CKR_OK && object->IsTokenObject()) rv = WriteTokenKeyMaterial(cls, object.get());
  if (rv != CKR_OK) return rv;

  if (!object->IsTokenObject()) {
    object->SetOwningSession(session.owner);
    CP11ObjBase* added = AddObject(std::move(object));
    if (added == nullptr) return CKR_GENERAL_ERROR;
    *handle = added->GetHandle();
    return CKR_OK;
  }

  CP11ObjBase* added = AddObject(std::move(object));
  if (added == nullptr) return CKR_GENERAL_ERROR;
  const CK_OBJECT_HANDLE created = added->GetHandle();
  const bool index = IsIndexObject(*added, cls);
  // The object, its container and its record reach the token together or not at all.
  StoreChange change(store_.get());
  rv = index ? store_->CreateObject64(added) : store_->CreateObject(added);
  if (rv == CKR_OK) rv = change.Commit();
  if (rv != CKR_OK) {
    RemoveObject(created);
    return rv;
  }
  *handle = created;
  return CKR_OK;
}

CK_RV CSlot::MakeObjectOfClass(CK_OBJECT_CLASS cls, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                               std::unique_ptr<CP11ObjBase>* out) {
  CP11ObjBase* made = nullptr;
  CK_ULONG subtype = 0;
  bool present = false;
  CK_RV rv = CKR_OK;
  switch (cls) {
    case CKO_DATA:
      made = new (std::nothrow) CP11Obj_Data(slotId_);
      break;
    case CKO_CERTIFICATE:
      rv = SlotTemplates::GetUlong(tmpl, count, CKA_CERTIFICATE_TYPE, &subtype, &present);
      if (rv != CKR_OK) return rv;
      if (!present) return CKR_TEMPLATE_INCONSISTENT;
      if (subtype != CKC_X_509) return CKR_ATTRIBUTE_VALUE_INVALID;
      made = new (std::nothrow) CP11Obj_Cert(slotId_);
      break;
    case CKO_PUBLIC_KEY:
      made = new (std::nothrow) CP11Obj_RSAPubKey(slotId_, CP11AsymKeyObj::kNoKeySpec);
      break;
    case CKO_PRIVATE_KEY:
      made = new (std::nothrow) CP11Obj_RSAPrvKey(slotId_, CP11AsymKeyObj::kNoKeySpec);
      break;
    case CKO_SECRET_KEY: {
      rv = SlotTemplates::GetUlong(tmpl, count, CKA_KEY_TYPE, &subtype, &present);
      if (rv != CKR_OK) return rv;
      if (!present) return CKR_TEMPLATE_INCONSISTENT;
      std::unique_ptr<CP11ObjBase> key;
      rv = MakeSecretKeyObject(subtype, &key);
      if (rv != CKR_OK) return rv;
      made = key.release();
      break;
    }
    case CKO_MECHANISM:
      made = new (std::nothrow) CP11Obj_Mech(slotId_);
      break;
    default:
      // Classes 5 and 6, and every vendor class (key containers included).
      return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (made == nullptr) return CKR_HOST_MEMORY;
  out->reset(made);
  made->SetOwner(this);
  rv = made->ApplyDefaultTemplate();
  if (rv != CKR_OK) out->reset();
  return rv;
}

CK_RV CSlot::MakeSecretKeyObject(CK_KEY_TYPE keyType, std::unique_ptr<CP11ObjBase>* out) {
  if (!IsSecretKeyType(keyType)) return CKR_ATTRIBUTE_TYPE_INVALID;
  const CK_MECHANISM_TYPE cardMechanism = CardMechanismOf(keyType);
  if (cardMechanism != 0 && (!token_ || !token_->IsHardwareMechanism(cardMechanism))) return CKR_DEVICE_ERROR;
  out->reset(NewSecretKey(keyType, slotId_));
  if (!*out) return CKR_HOST_MEMORY;
  (*out)->SetOwner(this);
  return CKR_OK;
}

CK_RV CSlot::ApplyCreationTemplate(CK_OBJECT_CLASS cls, CP11ObjBase* object, const CK_ATTRIBUTE* tmpl,
                                   CK_ULONG count) {
  switch (cls) {
    case CKO_CERTIFICATE:
      return static_cast<CP11Obj_Cert*>(object)->ApplyTemplate(tmpl, count);
    case CKO_PUBLIC_KEY: {
      // A token key's material reaches the card later, once every check has passed
      // (WriteTokenKeyMaterial).
      const CK_RV rv = object->UpdateAttributes(tmpl, count);
      if (rv != CKR_OK) return rv;
      const CP11ObjAttr* modulus = object->GetAttribute(CKA_MODULUS);
      if (modulus == nullptr) return CKR_OK;
      const CK_ULONG bits = 8 * modulus->GetLength();
      return SlotTemplates::SetUlong(object, CKA_MODULUS_BITS, bits);
    }
    default:
      return object->UpdateAttributes(tmpl, count);
  }
}

CK_RV CSlot::WriteTokenKeyMaterial(CK_OBJECT_CLASS cls, CP11ObjBase* object) {
  if (cls != CKO_PUBLIC_KEY && cls != CKO_PRIVATE_KEY) return CKR_OK;
  auto* key = static_cast<CP11AsymKeyObj*>(object);
  // The card is written first and the store after it: whatever the store would refuse
  // (no name, no room) is refused before the card is touched.
  CK_RV rv = key->CheckKeyMaterial();
  if (rv == CKR_OK) rv = store_->CheckCreateObjects({key});
  if (rv == CKR_OK) rv = key->WriteKeyMaterial();
  return rv;
}

CK_RV CSlot::CheckFreeSpace(const CK_ATTRIBUTE* tmpl, CK_ULONG count, bool isPrivate) {
  CK_ULONG needed = 0;
  for (CK_ULONG i = 0; i < count; ++i) {
    needed = SaturatingAdd(needed, SaturatingAdd(kAttributeOverhead, tmpl[i].ulValueLen));
  }
  CK_TOKEN_INFO info{};
  if (store_->GetTokenInfo(&info) != CKR_OK) return CKR_DEVICE_ERROR;
  const CK_ULONG available = isPrivate ? info.ulFreePrivateMemory : info.ulFreePublicMemory;
  return needed > available ? CKR_DEVICE_MEMORY : CKR_OK;
}

// --- Registration and look-up ---------------------------------------------------------------------

CK_RV CSlot::RefreshTokenObjects() { return store_ ? store_->LoadObjects() : CKR_TOKEN_NOT_RECOGNIZED; }

CP11ObjBase* CSlot::AddObject(std::unique_ptr<CP11ObjBase> object) {
  if (!object) return nullptr;
  // An object the slot keeps reaches its token and objects through it.
  object->SetOwner(this);
  if (object->GetHandle() == 0) {
    if (object->IsTokenObject()) {
      // The store picks the next handle from the map: it must hold what the other
      // processes made, or two objects would share one record id.
      if (RefreshTokenObjects() != CKR_OK || store_->AllocateHandle(object.get()) != CKR_OK) return nullptr;
    } else {
      if (object->SetHandle(nextSessionHandle_) != CKR_OK) return nullptr;
      ++nextSessionHandle_;
    }
  }
  auto [entry, inserted] = objects_.try_emplace(object->GetHandle());
  if (!inserted) return nullptr;
  entry->second = std::move(object);
  return entry->second.get();
}

CP11ObjBase* CSlot::FindObject(CK_OBJECT_HANDLE handle) {
  const auto found = objects_.find(handle);
  return found == objects_.end() ? nullptr : found->second.get();
}

const CP11ObjBase* CSlot::FindObject(CK_OBJECT_HANDLE handle) const {
  const auto found = objects_.find(handle);
  return found == objects_.end() ? nullptr : found->second.get();
}

void CSlot::RemoveObject(CK_OBJECT_HANDLE handle) { objects_.erase(handle); }

void CSlot::DropAllObjects() { objects_.clear(); }

CK_RV CSlot::UpdateTokenObject(CP11ObjBase* object) {
  if (!store_) return CKR_TOKEN_NOT_RECOGNIZED;
  return store_->UpdateObject(object);
}

// --- Destruction ---------------------------------------------------------------------------------------

CK_RV CSlot::DestroyObject(CK_OBJECT_HANDLE handle, SessionRights session) {
  if (!token_) return CKR_TOKEN_NOT_PRESENT;
  const auto found = objects_.find(handle);
  if (found == objects_.end()) return CKR_OBJECT_HANDLE_INVALID;
  if (!found->second) {
    objects_.erase(found);
    return CKR_OBJECT_HANDLE_INVALID;
  }
  CP11ObjBase* object = found->second.get();
  if (object->IsTokenObject() && !session.readWrite) return CKR_SESSION_READ_ONLY;
  if (object->IsPrivate() && !IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
  if (!object->IsTokenObject()) {
    objects_.erase(found);
    return CKR_OK;
  }
  if (!store_) return CKR_TOKEN_NOT_RECOGNIZED;
  // The index clean-up, the record and the container reach the token as one change: a
  // destroy that fails leaves the object, and one that answers CKR_OK has happened.
  StoreChange change(store_.get());
  CK_RV rv = CKR_OK;
  if (object->GetTypeName() == "Certificate Object") rv = CleanCertificateIndexes(object);
  if (rv == CKR_OK) rv = store_->DestroyObject(object);
  if (rv == CKR_OK) rv = change.Commit();
  if (rv != CKR_OK) return rv;
  PostSlotEvent(kSlotEventObjectRemoved, handle);
  RemoveObject(handle);
  return CKR_OK;
}

// Takes the certificate out of the index objects that locate certificate values in the
// public area by {position, length}.
CK_RV CSlot::CleanCertificateIndexes(CP11ObjBase* certificate) {
  auto* path = dynamic_cast<CBuddyPath*>(certificate->GetPath());
  CK_ULONG valueOffset = 0, valueLength = 0;
  if (path == nullptr || !certificate->GetValueLocation(&valueOffset, &valueLength)) return CKR_GENERAL_ERROR;
  const uint32_t position = static_cast<uint32_t>(path->GetIndex() + valueOffset);
  const uint32_t length = static_cast<uint32_t>(valueLength);

  auto findIndex = [this](const char* label) -> CP11ObjBase* {
    CP11ObjBase probe(slotId_);
    CK_ATTRIBUTE entry{CKA_LABEL, const_cast<char*>(label), kIndexLabelSize};
    if (probe.AddAttributes(&entry, 1) != CKR_OK) return nullptr;
    for (const auto& [handle, object] : objects_) {
      if (object && object->IsTokenObject() && object->MatchTemplate(probe)) return object.get();
    }
    return nullptr;
  };

  if (CP11ObjBase* table = findIndex(kLocatorTableLabel)) {
    unsigned char bytes[CertIndexTables::kLocatorTableSize] = {};
    CK_ATTRIBUTE value{CKA_VALUE, bytes, sizeof bytes};
    if (table->GetAttributeValue(&value, 1) == CKR_OK) {
      const int entry = CertIndexTables::FindLocator(bytes, position, length);
      if (entry >= 0) {
        std::memset(bytes + entry * CertIndexTables::kLocatorEntrySize, 0, CertIndexTables::kLocatorEntrySize);
      }
      CK_RV rv = table->SetAttribute(CKA_VALUE, bytes, sizeof bytes);
      if (rv == CKR_OK) rv = store_->UpdateIndexObject(table, true);
      if (rv != CKR_OK) return rv;
    }
  }
  if (CP11ObjBase* list = findIndex(kLocatorListLabel)) {
    const CP11ObjAttr* attr = list->GetAttribute(CKA_VALUE);
    if (attr == nullptr || attr->GetValue() == nullptr || attr->GetLength() == 0) return CKR_OK;
    std::vector<unsigned char> value(attr->GetValue(), attr->GetValue() + attr->GetLength());
    if (!CertIndexTables::CutListEntry(&value, position, length)) return CKR_OK;
    CK_RV rv = list->SetAttribute(CKA_VALUE, value.data(), value.size());
    if (rv == CKR_OK) rv = store_->UpdateIndexObject(list, false);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

// --- Containers ---------------------------------------------------------------------------------------

CP11Obj_Container* CSlot::FindContainerByName(const std::string& name) {
  if (!store_ || !token_) return nullptr;
  if (RebuildContainers() != CKR_OK) return nullptr;
  return CStoreOwner::FindContainerByName(name);
}

// Stores of the older token layout keep no container objects: a "NEWKEYSET_" data object
// names each container, and the slot makes the containers from those names. The module's
// own store (type 0x20001) keeps its containers, so nothing is rebuilt on it.
CK_RV CSlot::RebuildContainers() {
  if (!store_) return CKR_DEVICE_REMOVED;
  if (!HasOlderLayoutStore()) return CKR_OK;
  std::vector<std::string> names;
  for (const auto& [handle, object] : objects_) {
    std::string name;
    if (object != nullptr && IsOfClass(*object, CKO_DATA) && ContainerNameOfLabel(*object, &name)) {
      names.push_back(name);
    }
  }
  for (const std::string& name : names) {
    if (FindContainerNamed(name, true) != nullptr) continue;  // by the look-up's letter rule
    std::unique_ptr<CP11Obj_Container> made;
    const CK_RV rv = NewNamedContainer(name, &made);
    if (rv != CKR_OK) return rv;
    if (AddObject(std::move(made)) == nullptr) return CKR_GENERAL_ERROR;
  }
  return CKR_OK;
}

bool CSlot::HasOlderLayoutStore() const { return store_ && store_->GetStoreType() == kOlderStoreType; }

CK_RV CSlot::NewNamedContainer(const std::string& name, std::unique_ptr<CP11Obj_Container>* container) {
  std::unique_ptr<CP11Obj_Container> made(new (std::nothrow) CP11Obj_Container(slotId_));
  if (!made) return CKR_HOST_MEMORY;
  made->SetOwner(this);
  CK_RV rv = made->ApplyDefaultTemplate();
  // An empty member list of the width the store links members into.
  const unsigned char noMembers[CP11Obj_Container::kMemberListSize] = {};
  if (rv == CKR_OK) rv = made->SetAttribute(CKA_VALUE, noMembers, sizeof noMembers);
  if (rv == CKR_OK) rv = made->SetAttribute(CKA_CONTAINER_NAME, name.c_str(), name.size() + 1);
  if (rv == CKR_OK) *container = std::move(made);
  return rv;
}

CK_RV CSlot::CreateContainer(const std::string& name, CP11Obj_Container** container) {
  if (container == nullptr) return CKR_ARGUMENTS_BAD;
  *container = nullptr;
  if (name.size() >= kMaxContainerName) return CKR_DATA_LEN_RANGE;
  if (name.empty() || name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) {
    return CKR_ARGUMENTS_BAD;
  }
  if (!token_ || !tokenPresent_) return CKR_TOKEN_NOT_PRESENT;
  if (!store_) return CKR_TOKEN_NOT_RECOGNIZED;

  std::unique_ptr<CP11Obj_Container> made;
  CK_RV rv = NewNamedContainer(name, &made);
  if (rv == CKR_OK) rv = CreateContainerLabelObject(made.get());
  if (rv != CKR_OK) return rv;
  CP11ObjBase* added = AddObject(std::move(made));
  if (added == nullptr) return CKR_GENERAL_ERROR;
  const CK_OBJECT_HANDLE handle = added->GetHandle();
  rv = store_->SaveObject(added);
  if (rv != CKR_OK) {
    RemoveObject(handle);
    return rv;
  }
  *container = static_cast<CP11Obj_Container*>(added);
  return CKR_OK;
}

// A label object names its container as containers are looked up: letter case aside, so
// that the label of a container destroyed by another spelling of its name goes with it
// and the container is not made again from it.
CP11ObjBase* CSlot::FindContainerLabelObject(const std::string& name) {
  for (const auto& [handle, object] : objects_) {
    if (object == nullptr || !IsOfClass(*object, CKO_DATA)) continue;
    std::string labelled;
    if (ContainerNameOfLabel(*object, &labelled) && SameContainerName(labelled, name)) return object.get();
  }
  return nullptr;
}

CK_RV CSlot::CreateContainerLabelObject(CP11Obj_Container* container) {
  if (container == nullptr) return CKR_ARGUMENTS_BAD;
  if (!HasOlderLayoutStore()) return CKR_OK;
  const std::string name = container->GetName();
  if (FindContainerLabelObject(name) != nullptr) return CKR_OK;
  const std::string label = kContainerLabelPrefix + name;
  AttributeTemplate tmpl;
  tmpl.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Bytes(CKA_LABEL, label.data(), label.size());
  std::unique_ptr<CP11ObjBase> made;
  CK_RV rv = MakeObjectOfClass(CKO_DATA, tmpl.Data(), tmpl.Count(), &made);
  if (rv == CKR_OK) rv = ApplyCreationTemplate(CKO_DATA, made.get(), tmpl.Data(), tmpl.Count());
  if (rv != CKR_OK) return rv;
  CP11ObjBase* added = AddObject(std::move(made));
  if (added == nullptr) return CKR_GENERAL_ERROR;
  const CK_OBJECT_HANDLE handle = added->GetHandle();
  rv = store_->CreateObject(added);
  if (rv != CKR_OK) RemoveObject(handle);
  return rv;
}

bool CSlot::DestroyContainerLabelObject(const std::string& name) {
  if (!HasOlderLayoutStore() || objects_.empty()) return false;
  CP11ObjBase* label = FindContainerLabelObject(name);
  if (label == nullptr || store_->DestroyObject(label) != CKR_OK) return false;
  const CK_OBJECT_HANDLE handle = label->GetHandle();
  PostSlotEvent(kSlotEventObjectRemoved, handle);
  RemoveObject(handle);
  return true;
}

CK_RV CSlot::DestroyContainerByName(const std::string& name) {
  if (!store_) return CKR_GENERAL_ERROR;
  // The members go with the container: a private one only with the user logged in.
  if (CP11Obj_Container* container = FindContainerByName(name)) {
    for (int position = 1; position <= CP11Obj_Container::kPositions; ++position) {
      const CP11ObjBase* member = FindObject(container->GetMemberHandle(position));
      if (member != nullptr && member->IsPrivate() && !IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
    }
  }
  DestroyContainerLabelObject(name);
  return store_->DestroyContainer(name);
}

bool CSlot::ContainerNameExists(const std::string& name) { return FindContainerNamed(name, false) != nullptr; }

CK_RV CSlot::CreateContainerFromTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                         std::unique_ptr<CP11Obj_Container>* container) {
  if (container == nullptr || (tmpl == nullptr && count != 0)) return CKR_ARGUMENTS_BAD;
  std::unique_ptr<CP11Obj_Container> made(new (std::nothrow) CP11Obj_Container(slotId_));
  if (!made) return CKR_HOST_MEMORY;
  made->SetOwner(this);
  CK_RV rv = made->ApplyDefaultTemplate();
  if (rv == CKR_OK) rv = made->UpdateAttributes(tmpl, count);
  if (rv != CKR_OK) return rv;
  *container = std::move(made);
  return CKR_OK;
}

CK_RV CSlot::DestroyEach(const std::vector<CK_OBJECT_HANDLE>& handles) {
  for (const CK_OBJECT_HANDLE handle : handles) {
    // A container may have gone with its last member meanwhile.
    if (FindObject(handle) == nullptr) continue;
    const CK_RV rv = DestroyObject(handle, {});
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV CSlot::DestroyObjectsWithSameId(CK_OBJECT_HANDLE handle) {
  const CP11ObjBase* object = FindObject(handle);
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  const std::vector<unsigned char> id = IdOf(*object);
  if (id.empty()) return CKR_TEMPLATE_INCOMPLETE;
  // The whole identifiers are compared: one that only begins like this one is another.
  std::vector<CK_OBJECT_HANDLE> matching;
  for (const auto& [key, candidate] : objects_) {
    if (candidate && IdOf(*candidate) == id) matching.push_back(key);
  }
  return DestroyEach(matching);
}

CK_RV CSlot::DestroyObjectsWithOtherId(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  if (tmpl == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
  const CK_ATTRIBUTE* given = nullptr;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (tmpl[i].type == CKA_ID) given = &tmpl[i];
  }
  if (given == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  if (given->pValue == nullptr && given->ulValueLen != 0) return CKR_ARGUMENTS_BAD;
  if (given->ulValueLen < kIdSuffixSize) return CKR_ATTRIBUTE_VALUE_INVALID;
  const auto* bytes = static_cast<const unsigned char*>(given->pValue);
  const std::vector<unsigned char> reference(bytes, bytes + given->ulValueLen - kIdSuffixSize);
  std::vector<CK_OBJECT_HANDLE> others;
  for (const auto& [key, candidate] : objects_) {
    if (!candidate) continue;
    std::vector<unsigned char> id = IdOf(*candidate);
    if (id.empty()) continue;
    id.resize(id.size() > kIdSuffixSize ? id.size() - kIdSuffixSize : 0);
    if (id != reference) others.push_back(key);
  }
  return DestroyEach(others);
}

CK_RV CSlot::ReloadStore(bool publicPart) {
  if (!token_) return CKR_TOKEN_NOT_PRESENT;
  if (!store_) return CKR_TOKEN_NOT_RECOGNIZED;
  return store_->Reload(publicPart);
}

bool CSlot::RemoveObject(CP11ObjBase* object) {
  if (object == nullptr) return false;
  const auto found = objects_.find(object->GetHandle());
  if (found == objects_.end() || found->second.get() != object) return false;
  objects_.erase(found);
  return true;
}
