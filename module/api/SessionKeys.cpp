#include "api/SessionKeys.h"

#include "core/VendorDefs.h"
#include "objects/CP11ObjBase.h"
#include "objects/CSlotServices.h"

bool SessionKeys::HasSlot(CK_SLOT_ID slotId) {
  CSlotServices* services = CSlotServices::Current();
  return services != nullptr && services->HasSlot(slotId);
}

CP11ObjBase* SessionKeys::Find(CK_SLOT_ID slotId, CK_OBJECT_HANDLE handle) {
  if (handle == 0) return nullptr;
  for (CP11ObjBase* object : Objects(slotId)) {
    if (object != nullptr && object->GetHandle() == handle) return object;
  }
  return nullptr;
}

std::vector<CP11ObjBase*> SessionKeys::Objects(CK_SLOT_ID slotId) {
  CSlotServices* services = CSlotServices::Current();
  if (services == nullptr) return {};
  return services->GetObjects(slotId);
}

CTokenBase* SessionKeys::Token(CK_SLOT_ID slotId) {
  CSlotServices* services = CSlotServices::Current();
  return services == nullptr ? nullptr : services->GetToken(slotId);
}

bool SessionKeys::TokenReady(CK_SLOT_ID slotId) {
  CSlotServices* services = CSlotServices::Current();
  return services != nullptr && services->GetToken(slotId) != nullptr && services->HasStore(slotId);
}

bool SessionKeys::UserLoggedIn(CK_SLOT_ID slotId) {
  CSlotServices* services = CSlotServices::Current();
  return services != nullptr && services->IsUserLoggedIn(slotId);
}

bool SessionKeys::IsTrue(const CP11ObjBase& object, CK_ATTRIBUTE_TYPE type) {
  const CP11ObjAttr* attr = object.GetAttribute(type);
  return attr != nullptr && attr->GetLength() == 1 && attr->GetBool() == CK_TRUE;
}

CK_RV SessionKeys::CheckUsage(const CP11ObjBase& key, CK_ATTRIBUTE_TYPE usage) {
  return IsTrue(key, usage) ? CKR_OK : CKR_KEY_FUNCTION_NOT_PERMITTED;
}

CK_RV SessionKeys::CheckLogin(const CP11ObjBase& key, bool contextLogin) {
  if (!key.IsPrivate() || contextLogin || UserLoggedIn(key.GetSlotId())) return CKR_OK;
  return CKR_USER_NOT_LOGGED_IN;
}

bool SessionKeys::IsSm2KeyType(const CP11ObjBase& key) {
  const CP11ObjAttr* type = key.GetAttribute(CKA_KEY_TYPE);
  if (type == nullptr || type->GetLength() == 0) return false;
  const CK_ULONG value = type->GetUlong();
  return value == CKK_SM2 || value == CKK_SM2_STORED;
}
