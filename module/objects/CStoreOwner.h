#pragma once

#include <p11-kit/pkcs11.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

class CP11ObjBase;
class CP11Obj_Container;
class CTokenBase;

// What a token object store and the slot's objects need of the slot that owns them: the
// slot's id, lock, login state, object map, token and key positions, and a way to tell
// the other processes about changes. The slot implements it and hands itself to its
// store and to every object it makes; both call it only under the slot's lock, and the
// pointers it hands out are valid only while that lock is held.
class CStoreOwner {
 public:
  // The slot's objects by handle; the slot owns them, the store walks and edits the map.
  using ObjectMap = std::map<CK_OBJECT_HANDLE, std::unique_ptr<CP11ObjBase>>;

  virtual ~CStoreOwner() = default;

  virtual CK_SLOT_ID GetSlotId() const = 0;
  // The slot's cross-process lock, recursive for the calling thread: 0 or CKR_CANT_LOCK.
  virtual CK_RV Lock() = 0;
  virtual void Unlock() = 0;
  virtual ObjectMap& GetObjectMap() = 0;
  virtual bool IsUserLoggedIn() const = 0;
  // Ends the login; the slot tells its store to reload the private area next time.
  virtual CK_RV Logout() = 0;
  // Broadcasts a slot event about this slot to the other processes.
  virtual void PostSlotEvent(CK_ULONG code, CK_ULONG extra) = 0;
  // The parameter the slot hands to the token's InitPin (no driver reads it).
  virtual const std::vector<unsigned char>* GetInitPinParam() const { return nullptr; }

  // The slot's token driver; null while no token is attached.
  virtual CTokenBase* GetToken() const = 0;
  // Whether the token's object store is loaded.
  virtual bool HasStore() const = 0;
  // The slot's objects in the order of its object map.
  virtual std::vector<CP11ObjBase*> GetObjects();
  // The key position of an existing RSA key with that modulus; CKR_KEY_HANDLE_INVALID if none.
  virtual CK_RV FindKeySpecByModulus(const unsigned char* modulus, CK_ULONG len, CK_BYTE* keySpec) = 0;
  // The lowest free RSA or SM2 key position.
  virtual CK_RV AllocateRsaKeySpec(CK_BYTE* keySpec) = 0;
  virtual CK_RV AllocateSm2KeySpec(CK_BYTE* keySpec) = 0;
  // The store's write of an RSA public key to the token: CKR_TOKEN_NOT_PRESENT without a
  // token, CKR_TOKEN_NOT_RECOGNIZED without a store.
  virtual CK_RV WriteRsaPublicKey(CK_BYTE keySpec, const unsigned char* modulus, CK_ULONG modulusLen,
                                  const unsigned char* exponent, CK_ULONG exponentLen) = 0;

  // The first container in handle order whose name equals the text, letters compared
  // without regard to case; null when none.
  virtual CP11Obj_Container* FindContainerByName(const std::string& name);
  // The first container in handle order that lists the handle; null when none.
  virtual CP11Obj_Container* FindContainerOfObject(CK_OBJECT_HANDLE handle);
  // Whether two container names are one: the same letters, case aside.
  static bool SameContainerName(const std::string& a, const std::string& b);

 protected:
  // The first container in handle order with that name, letters compared with or
  // without regard to case; null when none.
  CP11Obj_Container* FindContainerNamed(const std::string& name, bool ignoreCase);
};
