#pragma once

#include <p11-kit/pkcs11.h>

#include <vector>

#include "objects/CSlotServices.h"

class CSlot;

// The object classes' way to their slot: every slot of the process registers itself here
// while it lives, and the services find a slot by its id. The services are installed for
// the process when the first slot is made. Should two live slots share an id (only tests
// make such), the one made last answers.
class SlotServices : public CSlotServices {
 public:
  static void Register(CSlot* slot);
  static void Unregister(CSlot* slot);
  // The live slot of that id, or null.
  static CSlot* Find(CK_SLOT_ID slotId);

  bool HasSlot(CK_SLOT_ID slotId) override;
  CTokenBase* GetToken(CK_SLOT_ID slotId) override;
  bool HasStore(CK_SLOT_ID slotId) override;
  bool IsUserLoggedIn(CK_SLOT_ID slotId) override;
  std::vector<CP11ObjBase*> GetObjects(CK_SLOT_ID slotId) override;
  CP11Obj_Container* FindContainerOfObject(CK_SLOT_ID slotId, CK_OBJECT_HANDLE handle) override;
  CK_RV FindKeySpecByModulus(CK_SLOT_ID slotId, const unsigned char* modulus, CK_ULONG len,
                             CK_BYTE* keySpec) override;
  CK_RV AllocateRsaKeySpec(CK_SLOT_ID slotId, CK_BYTE* keySpec) override;
  CK_RV AllocateSm2KeySpec(CK_SLOT_ID slotId, CK_BYTE* keySpec) override;
  CK_RV WriteRsaPublicKey(CK_SLOT_ID slotId, CK_BYTE keySpec, const unsigned char* modulus, CK_ULONG modulusLen,
                          const unsigned char* exponent, CK_ULONG exponentLen) override;
};
