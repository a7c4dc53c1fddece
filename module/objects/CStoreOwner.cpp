/*
 * Default lookups over the slot's object map, which the implementing slot supplies through
 * GetObjectMap. The container searches walk the map in ascending handle order, filter entries
 * through AsContainer and stop at the first match, so the lowest handle wins.
 */
#include "objects/CStoreOwner.h"

#include <cctype>

#include "core/VendorDefs.h"
#include "objects/CP11Obj_Container.h"

namespace {

// Checks the class attribute before the cast, so callers can pass any map entry, even an empty
// one, and simply skip a null result.
CP11Obj_Container* AsContainer(const std::unique_ptr<CP11ObjBase>& object) {
  if (!object) return nullptr;
  const CP11ObjAttr* cls = object->GetAttribute(CKA_CLASS);
  if (cls == nullptr || cls->GetUlong() != CKO_CONTAINER) return nullptr;
  return dynamic_cast<CP11Obj_Container*>(object.get());
}

}  // namespace

bool CStoreOwner::SameContainerName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: toupper is undefined for negative char values, which bytes above 127 can
    // be.
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::vector<CP11ObjBase*> CStoreOwner::GetObjects() {
  std::vector<CP11ObjBase*> objects;
  for (const auto& [handle, object] : GetObjectMap()) {
    if (object) objects.push_back(object.get());
  }
  return objects;
}

CP11Obj_Container* CStoreOwner::FindContainerByName(const std::string& name) {
  return FindContainerNamed(name, true);
}

CP11Obj_Container* CStoreOwner::FindContainerNamed(const std::string& name, bool ignoreCase) {
  if (name.empty()) return nullptr;
  for (const auto& [handle, object] : GetObjectMap()) {
    CP11Obj_Container* container = AsContainer(object);
    if (container == nullptr) continue;
    const CP11ObjAttr* value = container->GetAttribute(CKA_VALUE);
    // A container whose CKA_VALUE is missing or empty is passed over, even if its name would
    // match.
    if (value == nullptr || value->GetLength() == 0) continue;
    const std::string own = container->GetName();
    if (!own.empty() && (ignoreCase ? SameContainerName(own, name) : own == name)) return container;
  }
  return nullptr;
}

CP11Obj_Container* CStoreOwner::FindContainerOfObject(CK_OBJECT_HANDLE handle) {
  // Zero is PKCS#11's invalid handle, so it belongs to no container.
  if (handle == 0) return nullptr;
  for (const auto& [key, object] : GetObjectMap()) {
    CP11Obj_Container* container = AsContainer(object);
    if (container != nullptr && container->FindMember(handle) != 0) return container;
  }
  return nullptr;
}
