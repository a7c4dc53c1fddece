#pragma once

// The steps with which the entry points that act on a session or a slot begin. Each
// returns CKR_OK or the code that ends the call.

#include <p11-kit/pkcs11.h>

#include <exception>
#include <memory>

#include "api/SlotUnlockGuard.h"
#include "tokens/DeviceRemovalScope.h"

class CSession;
class CSlot;
class QMCSP11Env;

// Runs an entry point's implementation; an escaping exception becomes CKR_GENERAL_ERROR,
// and a device error caused by a card pulled out during the call CKR_DEVICE_REMOVED.
template <typename Body>
CK_RV Guarded(Body&& body) noexcept {
  try {
    DeviceRemovalScope removal;
    return removal.Translate(body());
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

// The environment (built and initialised on first use) and whether C_Initialize has run.
CK_RV CheckInitialized();

// A session as an entry point holds it: it stays alive until the call returns, also
// when another thread closes it meanwhile.
using SessionRef = std::shared_ptr<CSession>;

// The environment's slot of that id, without locking; null when there is none.
CSlot* FindSlot(CK_SLOT_ID id);

// Session and its slot, without locking: CKR_SESSION_HANDLE_INVALID when either is gone.
CK_RV FindSession(CK_SESSION_HANDLE handle, SessionRef* session, CSlot** slot);

// Locks the slot into the guard and, when asked, brings its objects up to date.
CK_RV LockSlot(CSlot* slot, SlotUnlockGuard& guard, bool refresh);

// The same for a call of a session: CKR_SESSION_HANDLE_INVALID when the session's token
// went (and maybe another came) while the call waited for the slot.
CK_RV LockSessionSlot(const CSession& session, CSlot* slot, SlotUnlockGuard& guard, bool refresh);

// The whole session prologue: look-ups, lock, guard, optional refresh.
CK_RV OpenSessionSlot(CK_SESSION_HANDLE handle, bool refresh, SessionRef* session, CSlot** slot,
                      SlotUnlockGuard& guard);

// The slot prologue: CKR_SLOT_ID_INVALID for an unknown id, then lock and guard.
CK_RV OpenSlot(CK_SLOT_ID id, bool refresh, CSlot** slot, SlotUnlockGuard& guard);

// The initialisation check, then the slot prologue.
CK_RV OpenInitializedSlot(CK_SLOT_ID id, bool refresh, CSlot** slot, SlotUnlockGuard& guard);

// The token checks: present, accepted and driven. CKR_OK or the given code.
CK_RV CheckToken(CSlot* slot, CK_RV whenMissing);

// Pointers and lengths of an application's structures must agree before anything reads
// them: a template that says it holds entries has them, and every entry that gives a
// length has its value; a mechanism that gives a parameter length has its parameter.
// (A null mechanism passes here: the callers answer it themselves.)
bool TemplateValuesOk(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
bool MechanismOk(const CK_MECHANISM* mechanism);
