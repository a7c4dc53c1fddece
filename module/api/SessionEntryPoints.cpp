// The entry points that open, close and describe sessions.

#include <p11-kit/pkcs11.h>

#include "api/CP11SessionManager.h"
#include "api/CSession.h"
#include "api/Prologue.h"
#include "api/QMCSP11Env.h"
#include "objects/CStoreBase.h"
#include "slots/CSlot.h"

namespace {

// Flags are tested first and the result pointer only after the slot has been opened, so an
// uninitialised module or an unknown slot is reported ahead of a null phSession.
CK_RV OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_SESSION_HANDLE_PTR phSession) {
  if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_ARGUMENTS_BAD;
  CSlot* slot = nullptr;
  SlotUnlockGuard guard;
  CK_RV rv = OpenInitializedSlot(slotID, false, &slot, guard);
  if (rv != CKR_OK) return rv;
  if (phSession == nullptr) return CKR_ARGUMENTS_BAD;
  if (!slot->IsTokenPresent()) return CKR_TOKEN_NOT_PRESENT;
  if (!slot->IsTokenRecognized()) return CKR_TOKEN_NOT_RECOGNIZED;
  if (slot->GetToken() == nullptr) return CKR_TOKEN_NOT_PRESENT;
  // A token without the store (never formatted) has nothing to load: it is not one of ours
  // yet, as C_GetTokenInfo says too.
  if (!slot->IsStoreReady()) return CKR_TOKEN_NOT_RECOGNIZED;
  // The refresh must precede the test below: it brings the slot's objects up to date, and the
  // store pointer is fetched afterwards, so the test judges the token as it is now.
  rv = slot->Refresh();
  if (rv != CKR_OK) return rv;
  const CStoreBase* store = slot->GetStore();
  if (store == nullptr || !store->IsTokenInitialized()) return CKR_TOKEN_NOT_RECOGNIZED;
  CP11SessionManager& sessions = QMCSP11Env::GetInstance().GetSessionManager();
  // While the security officer is logged in, a read-only session is refused if the slot has a
  // read/write session; a request with CKF_RW_SESSION passes this test.
  if (slot->IsSOLoggedIn() && (flags & CKF_RW_SESSION) == 0 && sessions.CountSlotRwSessions(slotID) > 0) {
    return CKR_SESSION_READ_WRITE_SO_EXISTS;
  }
  // The guard still holds the slot here, so a login or logout through another session cannot slip
  // in between the test above and the opening.
  return sessions.OpenSession(slotID, flags, phSession);
}

CK_RV CloseSession(CK_SESSION_HANDLE hSession) {
  const CK_RV rv = CheckInitialized();
  if (rv != CKR_OK) return rv;
  return QMCSP11Env::GetInstance().GetSessionManager().CloseSession(hSession);
}

CK_RV CloseAllSessions(CK_SLOT_ID slotID) {
  CSlot* slot = nullptr;
  SlotUnlockGuard guard;
  const CK_RV rv = OpenInitializedSlot(slotID, false, &slot, guard);
  if (rv != CKR_OK) return rv;
  // The slot stays locked while its sessions go, so a call already working under that lock
  // finishes first.
  return QMCSP11Env::GetInstance().GetSessionManager().CloseAllSessions(slotID);
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  QMCSP11Env& env = QMCSP11Env::GetInstance();
  const SessionRef session = env.GetSessionManager().GetSession(hSession);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  return session->GetSessionInfo(env.GetSlotManager().GetSlot(session->GetSlotId()), pInfo);
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

// The application pointer and the notify callback are accepted and dropped: no callback is ever
// registered from here.
CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR phSession) {
  return Guarded([&] { return OpenSession(slotID, flags, phSession); });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  return Guarded([&] { return CloseSession(hSession); });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  return Guarded([&] { return CloseAllSessions(slotID); });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  return Guarded([&] { return GetSessionInfo(hSession, pInfo); });
}

}  // extern "C"
#pragma GCC visibility pop
