#pragma once

#include <string>

#include "objects/CP11ObjBase.h"

// The vendor key container: a token object whose CKA_VALUE lists up to two key pairs and
// their certificates as six u32 handles in host order, by position: 1 public key,
// 2 private key, 3 certificate of the encryption pair; 4, 5, 6 the same for the signing
// pair; 0 marks an empty position. Members share the container's CKA_CONTAINER_NAME.
class CP11Obj_Container : public CP11ObjBase {
 public:
  static constexpr int kPositions = 6;
  static constexpr CK_ULONG kMemberListSize = 4 * kPositions;

  explicit CP11Obj_Container(CK_SLOT_ID slotId);
  CK_RV ApplyDefaultTemplate() override;
  // The member list and the name are the store's to keep.
  bool IsAttributeModifiable(CK_ATTRIBUTE_TYPE type) const override;

  // The handle at a position 1..6; 0 when empty, outside 1..6, or without a 24-byte list.
  uint32_t GetMemberHandle(int position) const;
  // Writes the low 32 bits of the handle at the position. No list: CKR_TEMPLATE_INCOMPLETE;
  // a list that is not 24 bytes: CKR_TEMPLATE_INCONSISTENT; a position outside 1..6:
  // CKR_ARGUMENTS_BAD.
  CK_RV SetMemberHandle(int position, CK_OBJECT_HANDLE handle);
  // The first position holding the handle (0 finds the first empty one), or 0.
  int FindMember(CK_OBJECT_HANDLE handle) const;
  // True when the list is 24 bytes and not all zero.
  bool HasMembers() const;
  // The object of the container's slot at a position; null for an empty position, a
  // handle the slot does not hold, or a slot that is gone. Call it under the slot's lock.
  CP11ObjBase* GetMember(int position) const;
  // The container's name: CKA_CONTAINER_NAME up to its first zero byte when it is longer
  // than one byte, else the empty string. (GetTypeName gives the class's type name.)
  std::string GetName() const;
  // Copies the 24-byte member list into out and sets *length to 24; false without a
  // 24-byte list or without somewhere to put it.
  bool GetMembers(unsigned char out[kMemberListSize], CK_ULONG* length) const;

 private:
  const CP11ObjAttr* MemberList() const;
};
