/*
 * Keeps the key pairs and certificates of one container as a 24-byte list of handles inside
 * CKA_VALUE. The methods that read the list go through MemberList, so a value of another length
 * counts as having no members, while SetMemberHandle rewrites one position at a time. Members are
 * held by handle, not by pointer: GetMember looks the object up among the owner slot's objects at
 * each call.
 */
#include "objects/CP11Obj_Container.h"

#include <cstring>

#include "core/VendorDefs.h"
#include "objects/AttributeTemplate.h"
#include "objects/CStoreOwner.h"
#include "platform/ByteUtils.h"

CP11Obj_Container::CP11Obj_Container(CK_SLOT_ID slotId) : CP11ObjBase(slotId) { SetTypeName("Container Object"); }

CK_RV CP11Obj_Container::ApplyDefaultTemplate() {
  AttributeTemplate defaults;
  // CKA_VALUE starts empty rather than as 24 zero bytes, so SetMemberHandle answers
  // CKR_TEMPLATE_INCONSISTENT until a full list has been stored.
  defaults.Ulong(CKA_CLASS, CKO_CONTAINER)
      .Bool(CKA_TOKEN, true)
      .Bool(CKA_PRIVATE, false)
      .Empty(CKA_VALUE)
      .Empty(CKA_CONTAINER_NAME);
  return AddAttributes(defaults.Data(), defaults.Count());
}

bool CP11Obj_Container::IsAttributeModifiable(CK_ATTRIBUTE_TYPE type) const {
  return type != CKA_VALUE && type != CKA_CONTAINER_NAME && CP11ObjBase::IsAttributeModifiable(type);
}

const CP11ObjAttr* CP11Obj_Container::MemberList() const {
  const CP11ObjAttr* value = GetAttribute(CKA_VALUE);
  return (value != nullptr && value->GetLength() == kMemberListSize) ? value : nullptr;
}

uint32_t CP11Obj_Container::GetMemberHandle(int position) const {
  const CP11ObjAttr* list = MemberList();
  if (list == nullptr || position < 1 || position > kPositions) {
    return 0;
  }
  // Positions count from 1: position 3 reads bytes 8 to 11.
  return GetLEUInt32(list->GetValue() + 4 * (position - 1));
}

CK_RV CP11Obj_Container::SetMemberHandle(int position, CK_OBJECT_HANDLE handle) {
  CP11ObjAttr* value = GetAttribute(CKA_VALUE);
  if (value == nullptr) {
    return CKR_TEMPLATE_INCOMPLETE;
  }
  if (value->GetLength() != kMemberListSize) {
    return CKR_TEMPLATE_INCONSISTENT;
  }
  if (position < 1 || position > kPositions) {
    return CKR_ARGUMENTS_BAD;
  }
  // The list is patched in a copy and stored whole: position 4 changes bytes 12 to 15 and leaves
  // the other five handles alone.
  unsigned char list[kMemberListSize];
  for (CK_ULONG i = 0; i < kMemberListSize; ++i) {
    list[i] = value->GetValue()[i];
  }
  PutLEUInt32(list + 4 * (position - 1), static_cast<uint32_t>(handle));
  return value->SetValue(list, sizeof(list));
}

int CP11Obj_Container::FindMember(CK_OBJECT_HANDLE handle) const {
  // Without a 24-byte list each position reads as 0, so handle 0 gives 1 here although
  // SetMemberHandle would refuse that position.
  for (int position = 1; position <= kPositions; ++position) {
    if (GetMemberHandle(position) == handle) {
      return position;
    }
  }
  return 0;
}

bool CP11Obj_Container::HasMembers() const {
  const CP11ObjAttr* list = MemberList();
  if (list == nullptr) {
    return false;
  }
  for (CK_ULONG i = 0; i < kMemberListSize; ++i) {
    if (list->GetValue()[i] != 0) {
      return true;
    }
  }
  return false;
}

CP11ObjBase* CP11Obj_Container::GetMember(int position) const {
  const uint32_t handle = GetMemberHandle(position);
  CStoreOwner* slot = GetOwner();
  // Handle 0 is turned away before the search, so an empty position cannot match an object whose
  // own handle is 0.
  if (handle == 0 || slot == nullptr) {
    return nullptr;
  }
  for (CP11ObjBase* object : slot->GetObjects()) {
    if (object != nullptr && object->GetHandle() == handle) {
      return object;
    }
  }
  return nullptr;
}

std::string CP11Obj_Container::GetName() const {
  const CP11ObjAttr* name = GetAttribute(CKA_CONTAINER_NAME);
  if (name == nullptr || name->GetLength() <= 1) {
    return {};
  }
  const char* text = reinterpret_cast<const char*>(name->GetValue());
  // The stored length bounds the scan, so a name without a terminating zero is not read past its
  // end.
  return std::string(text, strnlen(text, name->GetLength()));
}

bool CP11Obj_Container::GetMembers(unsigned char out[kMemberListSize], CK_ULONG* length) const {
  const CP11ObjAttr* list = MemberList();
  if (list == nullptr || out == nullptr || length == nullptr) {
    return false;
  }
  std::memcpy(out, list->GetValue(), kMemberListSize);
  *length = kMemberListSize;
  return true;
}
