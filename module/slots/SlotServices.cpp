/*
 * Keeps one process-wide list of live slots and answers questions about a slot by its id. Each
 * override looks the slot up with Find and forwards to it, or returns a fallback for an unknown
 * id. The mutex guards the list alone and is released before Find returns, so a slot must stay
 * alive for as long as a caller uses the pointer.
 */
#include "slots/SlotServices.h"

#include <algorithm>
#include <mutex>

#include "objects/CStoreBase.h"
#include "slots/CSlot.h"

namespace {

std::mutex g_registryLock;
// Live slots, oldest first. The registry and the services are never destroyed: slots
// unregister from their destructors, which run when the environment goes away at exit,
// after function-local statics made later than the environment are already gone.
std::vector<CSlot*>& Registry() {
  static auto* registry = new std::vector<CSlot*>();
  return *registry;
}

SlotServices& ProcessServices() {
  static auto* services = new SlotServices();
  return *services;
}

}  // namespace

void SlotServices::Register(CSlot* slot) {
  {
    std::lock_guard<std::mutex> hold(g_registryLock);
    Registry().push_back(slot);
  }
  // The slot is listed first, so services installed here can already find it. Services that are
  // already in place are kept.
  if (CSlotServices::Current() == nullptr) CSlotServices::Install(&ProcessServices());
}

void SlotServices::Unregister(CSlot* slot) {
  std::lock_guard<std::mutex> hold(g_registryLock);
  std::vector<CSlot*>& slots = Registry();
  // Takes out each entry holding this pointer; a slot that is not listed changes nothing.
  slots.erase(std::remove(slots.begin(), slots.end(), slot), slots.end());
}

CSlot* SlotServices::Find(CK_SLOT_ID slotId) {
  std::lock_guard<std::mutex> hold(g_registryLock);
  const std::vector<CSlot*>& slots = Registry();
  // The search runs from the newest entry back. With slots A (id 1), B (id 2) and C (id 1), id 1
  // gives C, and A answers again once C is unregistered.
  const auto found = std::find_if(slots.rbegin(), slots.rend(), [&](CSlot* slot) { return slot->GetSlotId() == slotId; });
  return found == slots.rend() ? nullptr : *found;
}

bool SlotServices::HasSlot(CK_SLOT_ID slotId) { return Find(slotId) != nullptr; }

CTokenBase* SlotServices::GetToken(CK_SLOT_ID slotId) {
  CSlot* slot = Find(slotId);
  return slot == nullptr ? nullptr : slot->GetToken();
}

bool SlotServices::HasStore(CK_SLOT_ID slotId) {
  CSlot* slot = Find(slotId);
  return slot != nullptr && slot->GetStore() != nullptr;
}

bool SlotServices::IsUserLoggedIn(CK_SLOT_ID slotId) {
  CSlot* slot = Find(slotId);
  return slot != nullptr && slot->IsUserLoggedIn();
}

std::vector<CP11ObjBase*> SlotServices::GetObjects(CK_SLOT_ID slotId) {
  std::vector<CP11ObjBase*> objects;
  CSlot* slot = Find(slotId);
  if (slot == nullptr) return objects;
  // The pointers handed out are borrowed from the slot's object map and carry no ownership. Empty
  // entries are left out, so callers need no null check.
  for (const auto& [handle, object] : slot->GetObjectMap()) {
    if (object) objects.push_back(object.get());
  }
  return objects;
}

CP11Obj_Container* SlotServices::FindContainerOfObject(CK_SLOT_ID slotId, CK_OBJECT_HANDLE handle) {
  CSlot* slot = Find(slotId);
  return slot == nullptr ? nullptr : slot->FindContainerOfObject(handle);
}

CK_RV SlotServices::FindKeySpecByModulus(CK_SLOT_ID slotId, const unsigned char* modulus, CK_ULONG len,
                                         CK_BYTE* keySpec) {
  CSlot* slot = Find(slotId);
  // An unknown slot counts as a key that was not found, while the allocators below report a
  // missing token.
  return slot == nullptr ? CKR_KEY_HANDLE_INVALID : slot->FindKeySpecByModulus(modulus, len, keySpec);
}

CK_RV SlotServices::AllocateRsaKeySpec(CK_SLOT_ID slotId, CK_BYTE* keySpec) {
  CSlot* slot = Find(slotId);
  return slot == nullptr ? CKR_TOKEN_NOT_PRESENT : slot->AllocateRsaKeySpec(keySpec);
}

CK_RV SlotServices::AllocateSm2KeySpec(CK_SLOT_ID slotId, CK_BYTE* keySpec) {
  CSlot* slot = Find(slotId);
  return slot == nullptr ? CKR_TOKEN_NOT_PRESENT : slot->AllocateSm2KeySpec(keySpec);
}

CK_RV SlotServices::WriteRsaPublicKey(CK_SLOT_ID slotId, CK_BYTE keySpec, const unsigned char* modulus,
                                      CK_ULONG modulusLen, const unsigned char* exponent, CK_ULONG exponentLen) {
  CSlot* slot = Find(slotId);
  // The order decides the error: no slot or no token driver is "not present", a token without a
  // store is "not recognized".
  if (slot == nullptr || slot->GetToken() == nullptr) return CKR_TOKEN_NOT_PRESENT;
  if (slot->GetStore() == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
  return slot->GetStore()->WriteRsaPublicKey(keySpec, modulus, modulusLen, exponent, exponentLen);
}
