/*
 * Stateless look-ups that turn a slot and an object handle into live objects and decide whether a
 * key may be used. Find walks the list that Objects returns, and CheckUsage rests on IsTrue, so a
 * missing usage attribute refuses the key. A null slot yields null, false or an empty list.
 */
#include "api/SessionKeys.h"

#include "core/VendorDefs.h"
#include "objects/CP11ObjBase.h"
#include "objects/CStoreOwner.h"

CP11ObjBase* SessionKeys::Find(CStoreOwner* slot, CK_OBJECT_HANDLE handle) {
  if (handle == 0) return nullptr;
  for (CP11ObjBase* object : Objects(slot)) {
    if (object != nullptr && object->GetHandle() == handle) return object;
  }
  return nullptr;
}

std::vector<CP11ObjBase*> SessionKeys::Objects(CStoreOwner* slot) {
  if (slot == nullptr) return {};
  return slot->GetObjects();
}

CTokenBase* SessionKeys::Token(CStoreOwner* slot) { return slot == nullptr ? nullptr : slot->GetToken(); }

bool SessionKeys::TokenReady(CStoreOwner* slot) {
  return slot != nullptr && slot->GetToken() != nullptr && slot->HasStore();
}

bool SessionKeys::IsTrue(const CP11ObjBase& object, CK_ATTRIBUTE_TYPE type) {
  const CP11ObjAttr* attr = object.GetAttribute(type);
  // The length test comes before the value is read: only a single byte equal to CK_TRUE counts,
  // and a four-byte value is false whatever it holds.
  return attr != nullptr && attr->GetLength() == 1 && attr->GetBool() == CK_TRUE;
}

CK_RV SessionKeys::CheckUsage(const CP11ObjBase& key, CK_ATTRIBUTE_TYPE usage) {
  return IsTrue(key, usage) ? CKR_OK : CKR_KEY_FUNCTION_NOT_PERMITTED;
}

CK_RV SessionKeys::CheckLogin(const CP11ObjBase& key, bool contextLogin) {
  if (!key.IsPrivate() || contextLogin) return CKR_OK;
  const CStoreOwner* slot = key.GetOwner();
  if (slot != nullptr && slot->IsUserLoggedIn()) return CKR_OK;
  return CKR_USER_NOT_LOGGED_IN;
}

bool SessionKeys::IsSm2KeyType(const CP11ObjBase& key) {
  const CP11ObjAttr* type = key.GetAttribute(CKA_KEY_TYPE);
  if (type == nullptr || type->GetLength() == 0) return false;
  const CK_ULONG value = type->GetUlong();
  return value == CKK_SM2 || value == CKK_SM2_STORED;
}
