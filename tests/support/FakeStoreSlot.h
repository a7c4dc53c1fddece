#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "objects/CBuddyStore.h"
#include "objects/CStoreOwner.h"

namespace talmor::test {

// A slot as much as a token object store and the object classes need of one: an object
// map, a login flag, a recursive lock and a record of the slot events it was asked to
// post. The objects it holds have it as their owner.
class FakeStoreSlot : public CStoreOwner {
 public:
  FakeStoreSlot(CK_SLOT_ID slotId, CTokenBase* token);
  ~FakeStoreSlot() override;

  // Attaches the store the slot owns (made by the test).
  void SetStore(CBuddyStore* store) { store_ = store; }

  // CStoreOwner
  CK_SLOT_ID GetSlotId() const override { return slotId_; }
  CK_RV Lock() override;
  void Unlock() override;
  ObjectMap& GetObjectMap() override { return objects; }
  bool IsUserLoggedIn() const override { return loggedIn; }
  CK_RV Logout() override;
  void PostSlotEvent(CK_ULONG code, CK_ULONG extra) override { events.emplace_back(code, extra); }
  CTokenBase* GetToken() const override { return token_; }
  bool HasStore() const override { return store_ != nullptr; }
  CK_RV FindKeySpecByModulus(const unsigned char* modulus, CK_ULONG len, CK_BYTE* keySpec) override;
  CK_RV AllocateRsaKeySpec(CK_BYTE* keySpec) override;
  CK_RV AllocateSm2KeySpec(CK_BYTE* keySpec) override { return AllocateRsaKeySpec(keySpec); }
  CK_RV WriteRsaPublicKey(CK_BYTE keySpec, const unsigned char* modulus, CK_ULONG modulusLen,
                          const unsigned char* exponent, CK_ULONG exponentLen) override;

  // Adds an object the way the slot's object layer does: the slot as its owner, a handle
  // from the store, then the map. Returns the object, or null when it was refused.
  CP11ObjBase* Add(std::unique_ptr<CP11ObjBase> object);
  // The map's object of that handle, or null.
  CP11ObjBase* Find(CK_OBJECT_HANDLE handle) const;

  ObjectMap objects;
  bool loggedIn = false;
  int logouts = 0;
  std::vector<std::pair<CK_ULONG, CK_ULONG>> events;

 private:
  CK_SLOT_ID slotId_;
  CTokenBase* token_;
  CBuddyStore* store_ = nullptr;
  std::recursive_mutex lock_;
};

}  // namespace talmor::test
