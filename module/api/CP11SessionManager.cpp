#include "api/CP11SessionManager.h"

#include <set>
#include <utility>

#include "api/CP11Session.h"
#include "api/SlotUnlockGuard.h"
#include "slots/CSlot.h"

CP11SessionManager::CP11SessionManager(SlotLookup lookup) : lookup_(std::move(lookup)) {}

CP11SessionManager::~CP11SessionManager() = default;

CK_RV CP11SessionManager::OpenSession(CK_SLOT_ID slotId, CK_FLAGS flags, CK_SESSION_HANDLE* handle) {
  if (handle == nullptr) return CKR_ARGUMENTS_BAD;
  // The session sees its slot as its keys need it.
  auto session = std::make_shared<CP11Session>(slotId, [lookup = lookup_](CK_SLOT_ID id) -> CStoreOwner* {
    return lookup(id);
  });
  session->SetReadWrite((flags & CKF_RW_SESSION) != 0);
  // The caller holds the slot: its token stays what it is until the session is in.
  if (CSlot* slot = lookup_(slotId)) session->SetAttachment(slot->GetAttachment());
  const CK_SESSION_HANDLE made = MakeSessionHandle(session.get());
  {
    std::lock_guard<std::mutex> hold(lock_);
    sessions_.emplace(made, std::move(session));
  }
  *handle = made;
  return CKR_OK;
}

CK_RV CP11SessionManager::CloseSession(CK_SESSION_HANDLE handle) {
  const SessionRef session = GetSession(handle);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  const CK_SLOT_ID slotId = session->GetSlotId();
  CSlot* slot = lookup_(slotId);
  // The logout of the slot's last session changes the slot, so it runs under the
  // slot's lock like every other change; the map's lock is taken inside it. A slot
  // whose lock cannot be had (its holder stuck in the reader, or one that never held a
  // token) is logged out when it is next taken.
  SlotUnlockGuard guard(slot);
  bool others = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Another thread may have closed it while this one waited for the slot.
    if (sessions_.erase(handle) == 0) return CKR_SESSION_HANDLE_INVALID;
    // Sessions of a token that went do not keep the slot's login.
    EraseEndedSessions();
    for (const auto& [unused, open] : sessions_) {
      if (open->GetSlotId() == slotId) {
        others = true;
        break;
      }
    }
  }
  if (others) return CKR_OK;
  if (slot == nullptr) return CKR_GENERAL_ERROR;
  if (!guard.Held()) {
    slot->LogoutWhenFree();
    return CKR_OK;
  }
  return slot->Logout();
}

void CP11SessionManager::EraseSlotSessions(CK_SLOT_ID slotId) {
  std::lock_guard<std::mutex> hold(lock_);
  std::erase_if(sessions_, [slotId](const auto& entry) { return entry.second->GetSlotId() == slotId; });
}

CK_RV CP11SessionManager::CloseAllSessions(CK_SLOT_ID slotId) {
  EraseSlotSessions(slotId);
  CSlot* slot = lookup_(slotId);
  return slot == nullptr ? CKR_GENERAL_ERROR : slot->Logout();
}

void CP11SessionManager::CloseEverySession() {
  std::set<CK_SLOT_ID> slotIds;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& [unused, session] : sessions_) slotIds.insert(session->GetSlotId());
  }
  for (const CK_SLOT_ID slotId : slotIds) {
    CSlot* slot = lookup_(slotId);
    const bool held = slot != nullptr && slot->LockWithin(kFinalizeSlotWaitMs) == CKR_OK;
    SlotUnlockGuard guard(held ? slot : nullptr, std::adopt_lock);
    if (held || slot == nullptr) {
      CloseAllSessions(slotId);
      continue;
    }
    EraseSlotSessions(slotId);
    slot->LogoutWhenFree();
  }
}

CP11SessionManager::SessionRef CP11SessionManager::GetSession(CK_SESSION_HANDLE handle) const {
  std::lock_guard<std::mutex> hold(lock_);
  EraseEndedSessions();
  const auto found = sessions_.find(handle);
  return found == sessions_.end() ? nullptr : found->second;
}

bool CP11SessionManager::IsLive(const CSession& session) const {
  // A slot the look-up does not know keeps its sessions: closing them is what is left.
  const CSlot* slot = lookup_(session.GetSlotId());
  return slot == nullptr || slot->GetAttachment() == session.GetAttachment();
}

void CP11SessionManager::EraseEndedSessions() const {
  std::erase_if(sessions_, [this](const auto& entry) { return !IsLive(*entry.second); });
}

CK_ULONG CP11SessionManager::CountSlotSessions(CK_SLOT_ID slotId) const {
  std::lock_guard<std::mutex> hold(lock_);
  EraseEndedSessions();
  CK_ULONG count = 0;
  for (const auto& [unused, session] : sessions_) count += session->GetSlotId() == slotId ? 1 : 0;
  return count;
}

CK_ULONG CP11SessionManager::CountSlotRwSessions(CK_SLOT_ID slotId) const {
  std::lock_guard<std::mutex> hold(lock_);
  EraseEndedSessions();
  CK_ULONG count = 0;
  for (const auto& [unused, session] : sessions_) {
    count += session->GetSlotId() == slotId && session->IsReadWrite() ? 1 : 0;
  }
  return count;
}

bool CP11SessionManager::HasReadOnlySession(CK_SLOT_ID slotId) const {
  std::lock_guard<std::mutex> hold(lock_);
  EraseEndedSessions();
  for (const auto& [unused, session] : sessions_) {
    if (session->GetSlotId() == slotId && !session->IsReadWrite()) return true;
  }
  return false;
}

CK_RV CP11SessionManager::SetSlotSessionStates(CK_SLOT_ID slotId, bool soLoggedIn, bool userLoggedIn) {
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& [unused, session] : sessions_) {
    if (session->GetSlotId() != slotId) continue;
    if (!session->IsReadWrite()) {
      session->SetSessionState(userLoggedIn ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION);
    } else if (soLoggedIn) {
      session->SetSessionState(CKS_RW_SO_FUNCTIONS);
    } else if (userLoggedIn) {
      session->SetSessionState(CKS_RW_USER_FUNCTIONS);
    }
  }
  return CKR_OK;
}
