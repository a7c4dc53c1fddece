#pragma once

#include <p11-kit/pkcs11.h>

#include <vector>

class CP11ObjBase;
class CStoreOwner;
class CTokenBase;

// How the operation engines reach the objects and the token of a session's slot: the
// slot the session found (CSession::GetSlot), null when it is gone. A key is looked up by
// its handle on every call, so a key destroyed while an operation runs is noticed as
// CKR_KEY_HANDLE_INVALID instead of being used after it was freed. The pointers handed
// out are valid while the caller holds the slot's lock.
class SessionKeys {
 public:
  // The object of that handle in the slot, or null.
  static CP11ObjBase* Find(CStoreOwner* slot, CK_OBJECT_HANDLE handle);
  // The slot's objects in ascending handle order.
  static std::vector<CP11ObjBase*> Objects(CStoreOwner* slot);
  // The token driver, or null when the slot has none.
  static CTokenBase* Token(CStoreOwner* slot);
  // A token is attached, recognised and its store loaded.
  static bool TokenReady(CStoreOwner* slot);

  // A boolean attribute of the object; false when it is absent or empty.
  static bool IsTrue(const CP11ObjBase& object, CK_ATTRIBUTE_TYPE type);
  // The key may serve the function its usage attribute names (CKA_ENCRYPT, CKA_SIGN ...):
  // CKR_OK or CKR_KEY_FUNCTION_NOT_PERMITTED.
  static CK_RV CheckUsage(const CP11ObjBase& key, CK_ATTRIBUTE_TYPE usage);
  // A private key computes only for a logged-in user of its slot or after a
  // context-specific login.
  static CK_RV CheckLogin(const CP11ObjBase& key, bool contextLogin);
  // CKA_KEY_TYPE names SM2 in either of its forms.
  static bool IsSm2KeyType(const CP11ObjBase& key);
};
