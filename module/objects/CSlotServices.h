#pragma once

#include <p11-kit/pkcs11.h>

#include <vector>

class CTokenBase;
class CP11ObjBase;
class CP11Obj_Container;

// What the object classes need of the slot that owns them, found by the object's slot
// id. The slot layer implements it over its slots and installs it once; objects reach it
// through Current(). Every call is made under the slot's lock, and the pointers it hands
// out are valid only while that lock is held.
class CSlotServices {
 public:
  virtual ~CSlotServices() = default;

  virtual bool HasSlot(CK_SLOT_ID slotId) = 0;
  // The slot's token driver; null when the slot or its token is missing.
  virtual CTokenBase* GetToken(CK_SLOT_ID slotId) = 0;
  virtual bool HasStore(CK_SLOT_ID slotId) = 0;
  virtual bool IsUserLoggedIn(CK_SLOT_ID slotId) = 0;
  // The slot's objects in the order of its object map.
  virtual std::vector<CP11ObjBase*> GetObjects(CK_SLOT_ID slotId) = 0;
  // The first container (in handle order) whose member list holds the handle, or null.
  virtual CP11Obj_Container* FindContainerOfObject(CK_SLOT_ID slotId, CK_OBJECT_HANDLE handle) = 0;
  // The key spec of an existing RSA key with that modulus; CKR_KEY_HANDLE_INVALID if none.
  virtual CK_RV FindKeySpecByModulus(CK_SLOT_ID slotId, const unsigned char* modulus, CK_ULONG len,
                                     CK_BYTE* keySpec) = 0;
  // The lowest free RSA or SM2 key position.
  virtual CK_RV AllocateRsaKeySpec(CK_SLOT_ID slotId, CK_BYTE* keySpec) = 0;
  virtual CK_RV AllocateSm2KeySpec(CK_SLOT_ID slotId, CK_BYTE* keySpec) = 0;
  // The store's write of an RSA public key to the token.
  virtual CK_RV WriteRsaPublicKey(CK_SLOT_ID slotId, CK_BYTE keySpec, const unsigned char* modulus,
                                  CK_ULONG modulusLen, const unsigned char* exponent, CK_ULONG exponentLen) = 0;

  // The installed services, or null before the slot layer installs them.
  static CSlotServices* Current();
  // Installs the process's services; null removes them.
  static void Install(CSlotServices* services);
};
