/*
 * Turns session handles and slot ids into locked slots, the steps entry points share before their
 * own work. A session call runs FindSession and then LockSessionSlot; a slot call runs FindSlot
 * and then LockSlot. The caller owns the SlotUnlockGuard, so the lock outlasts these functions,
 * even when the refresh after locking fails.
 */
#include "api/Prologue.h"

#include <utility>

#include "api/CSession.h"
#include "api/QMCSP11Env.h"
#include "slots/CSlot.h"
#include "tokens/CTokenBase.h"

CK_RV CheckInitialized() {
  return QMCSP11Env::GetInstance().GetP11Env().IsInitialized() ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
}

CSlot* FindSlot(CK_SLOT_ID id) { return QMCSP11Env::GetInstance().GetSlotManager().GetSlot(id); }

CK_RV FindSession(CK_SESSION_HANDLE handle, SessionRef* session, CSlot** slot) {
  QMCSP11Env& env = QMCSP11Env::GetInstance();
  SessionRef found = env.GetSessionManager().GetSession(handle);
  // Both outputs are written only once session and slot are found; on failure the caller's
  // variables stay as they were.
  if (found == nullptr) return CKR_SESSION_HANDLE_INVALID;
  CSlot* owner = env.GetSlotManager().GetSlot(found->GetSlotId());
  if (owner == nullptr) return CKR_SESSION_HANDLE_INVALID;
  *session = std::move(found);
  *slot = owner;
  return CKR_OK;
}

CK_RV LockSlot(CSlot* slot, SlotUnlockGuard& guard, bool refresh) {
  const CK_RV locked = guard.Lock(slot);
  if (locked != CKR_OK) return locked;
  // Done only on the path by slot id; LockSessionSlot compares attachments at this point instead.
  slot->RetryFailedConnect();
  return refresh ? slot->Refresh() : CKR_OK;
}

CK_RV LockSessionSlot(const CSession& session, CSlot* slot, SlotUnlockGuard& guard, bool refresh) {
  const CK_RV locked = guard.Lock(slot);
  if (locked != CKR_OK) return locked;
  // Compared once the lock is held and before any refresh: a session from another attachment of
  // the slot is refused as an invalid handle.
  if (session.GetAttachment() != slot->GetAttachment()) return CKR_SESSION_HANDLE_INVALID;
  return refresh ? slot->Refresh() : CKR_OK;
}

CK_RV OpenSessionSlot(CK_SESSION_HANDLE handle, bool refresh, SessionRef* session, CSlot** slot,
                      SlotUnlockGuard& guard) {
  const CK_RV found = FindSession(handle, session, slot);
  if (found != CKR_OK) return found;
  return LockSessionSlot(**session, *slot, guard, refresh);
}

CK_RV OpenSlot(CK_SLOT_ID id, bool refresh, CSlot** slot, SlotUnlockGuard& guard) {
  CSlot* found = FindSlot(id);
  if (found == nullptr) return CKR_SLOT_ID_INVALID;
  *slot = found;
  return LockSlot(found, guard, refresh);
}

CK_RV OpenInitializedSlot(CK_SLOT_ID id, bool refresh, CSlot** slot, SlotUnlockGuard& guard) {
  const CK_RV rv = CheckInitialized();
  if (rv != CKR_OK) return rv;
  return OpenSlot(id, refresh, slot, guard);
}

bool TemplateValuesOk(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  if (tmpl == nullptr) return count == 0;
  for (CK_ULONG i = 0; i < count; ++i) {
    // An entry with a null pValue passes at length 0 and fails at length 4.
    if (tmpl[i].pValue == nullptr && tmpl[i].ulValueLen != 0) return false;
  }
  return true;
}

bool MechanismOk(const CK_MECHANISM* mechanism) {
  return mechanism == nullptr || mechanism->pParameter != nullptr || mechanism->ulParameterLen == 0;
}

CK_RV CheckToken(CSlot* slot, CK_RV whenMissing) {
  // The caller picks the code for an absent or unrecognised token; a lost device has its own.
  if (!slot->IsTokenPresent() || !slot->IsTokenRecognized() || slot->GetToken() == nullptr) return whenMissing;
  // A card that went (or another in its place) is not spoken to; the slot reports it
  // gone and the card in the reader anew.
  if (slot->GetToken()->HasLostDevice()) return CKR_DEVICE_REMOVED;
  return CKR_OK;
}
