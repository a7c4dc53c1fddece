/*
 * Stands in for a slot by keeping objects in a map by handle and passing store work to the
 * attached CBuddyStore, if there is one. Add sets the owner, gets a handle for token objects and
 * files the object; the key spec methods then search the attributes of what the map holds. Lock
 * and Unlock must be paired by the caller, as the other methods do not take the lock themselves.
 */
#include "support/FakeStoreSlot.h"

#include <cstring>
#include <set>

#include "core/VendorDefs.h"
#include "objects/CP11ObjBase.h"

namespace talmor::test {

FakeStoreSlot::FakeStoreSlot(CK_SLOT_ID slotId, CTokenBase* token) : slotId_(slotId), token_(token) {}

// The objects point back to this slot as their owner, so they go while its other members still
// exist.
FakeStoreSlot::~FakeStoreSlot() { objects.clear(); }

// As the module's slot does, the store is set right after a writer that died before it
// looks at it.
CK_RV FakeStoreSlot::Lock() {
  lock_.lock();
  if (store_ != nullptr) store_->RecoverInterruptedChange();
  return CKR_OK;
}

void FakeStoreSlot::Unlock() { lock_.unlock(); }

CK_RV FakeStoreSlot::Logout() {
  loggedIn = false;
  ++logouts;
  if (store_ != nullptr) store_->InvalidatePrivate();
  return CKR_OK;
}

CK_RV FakeStoreSlot::FindKeySpecByModulus(const unsigned char* modulus, CK_ULONG len, CK_BYTE* keySpec) {
  for (const auto& [handle, object] : objects) {
    const CP11ObjAttr* n = object->GetAttribute(CKA_MODULUS);
    const CP11ObjAttr* spec = object->GetAttribute(CKA_KEY_SPEC);
    // Lengths are compared before memcmp so that it stays within the stored value. An object whose
    // key spec is 0xFF is passed over.
    if (n != nullptr && spec != nullptr && spec->GetLength() == 1 && n->GetLength() == len &&
        std::memcmp(n->GetValue(), modulus, len) == 0 && spec->GetValue()[0] != 0xFF) {
      *keySpec = spec->GetValue()[0];
      return CKR_OK;
    }
  }
  return CKR_KEY_HANDLE_INVALID;
}

// Gives the lowest number from 0 to 7 that no object carries: with 0, 1 and 3 in use it gives 2.
// Nothing is reserved, so the answer stays the same until an object with that key spec is in the
// map.
CK_RV FakeStoreSlot::AllocateRsaKeySpec(CK_BYTE* keySpec) {
  std::set<CK_BYTE> used;
  for (const auto& [handle, object] : objects) {
    const CP11ObjAttr* spec = object->GetAttribute(CKA_KEY_SPEC);
    if (spec != nullptr && spec->GetLength() == 1) used.insert(spec->GetValue()[0]);
  }
  for (CK_BYTE candidate = 0; candidate < 8; ++candidate) {
    if (used.count(candidate) == 0) {
      *keySpec = candidate;
      return CKR_OK;
    }
  }
  return CKR_DEVICE_MEMORY;
}

CK_RV FakeStoreSlot::WriteRsaPublicKey(CK_BYTE keySpec, const unsigned char* modulus, CK_ULONG modulusLen,
                                       const unsigned char* exponent, CK_ULONG exponentLen) {
  if (store_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  return store_->WriteRsaPublicKey(keySpec, modulus, modulusLen, exponent, exponentLen);
}

CP11ObjBase* FakeStoreSlot::Add(std::unique_ptr<CP11ObjBase> object) {
  object->SetOwner(this);
  // The handle is the map's key, so it has to be assigned before the object is filed. Objects that
  // are not token objects keep the handle they came with.
  if (object->IsTokenObject() && (store_ == nullptr || store_->AllocateHandle(object.get()) != CKR_OK)) {
    return nullptr;
  }
  CP11ObjBase* raw = object.get();
  // A handle already in the map refuses the newcomer, which is destroyed because the slot has
  // taken ownership of it.
  return objects.emplace(raw->GetHandle(), std::move(object)).second ? raw : nullptr;
}

CP11ObjBase* FakeStoreSlot::Find(CK_OBJECT_HANDLE handle) const {
  const auto found = objects.find(handle);
  return found == objects.end() ? nullptr : found->second.get();
}

}  // namespace talmor::test
