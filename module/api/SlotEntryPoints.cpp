// The entry points that list and describe slots, tokens and mechanisms, wait for slot
// events, initialise tokens, set and change PINs, and log in and out.

#include <p11-kit/pkcs11.h>

#include <cstring>

#include "api/CP11SessionManager.h"
#include "api/CSession.h"
#include "api/Prologue.h"
#include "api/QMCSP11Env.h"
#include "core/ModuleConfig.h"
#include "core/VendorInterface.h"
#include "crypto/SecureWipe.h"
#include "objects/CStoreBase.h"
#include "slots/CSlot.h"
#include "slots/SlotEventNotice.h"
#include "tokens/CTokenBase.h"
#include "tokens/UserPromptBridge.h"

namespace {

// The warning bits that describe used-up tries of the user PIN. InitPIN clears them together,
// since a newly set PIN starts without failed tries.
constexpr CK_FLAGS kUserPinStateFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;

// A PIN buffer that is wiped when it goes out of scope.
struct PinBuffer {
  unsigned char bytes[31] = {};
  CK_ULONG length = 0;
  ~PinBuffer() { SecureWipe(bytes, sizeof bytes); }
};

// Read-only and read/write sessions count alike here and in IsUserState. The security officer's
// state belongs to neither, so callers test CKS_RW_SO_FUNCTIONS on its own.
bool IsPublicState(CK_STATE state) { return state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION; }
bool IsUserState(CK_STATE state) { return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS; }

// Both ends are inclusive: with limits 6 and 16, lengths 6 and 16 pass while 5 and 17 fail. A null
// PIN of length 0 passes only where the minimum is 0.
bool WithinLimits(CK_ULONG length, uint32_t minimum, uint32_t maximum) {
  return length >= minimum && length <= maximum;
}

// The session look-up of the PIN entry points: an unknown session, then its slot, then
// the token checks, each with its own code.
struct PinCallScope {
  // Members are destroyed in reverse order, so the guard goes before this reference does: the
  // session outlives the hold on its slot.
  SessionRef session;
  CSlot* slot = nullptr;
  CK_STATE state = CKS_RO_PUBLIC_SESSION;
  SlotUnlockGuard guard;
  // Filled by Open under the slot's lock and meaningful only while infoRead is true; otherwise its
  // flags must not reach the token.
  CK_TOKEN_INFO info{};
  bool infoRead = false;

  // Call this once, before using any other member: the remaining methods rely on slot and infoRead
  // as set here. After CKR_OK the slot stays locked until the scope object is destroyed, and on
  // failure the caller just returns the code.
  CK_RV Open(CK_SESSION_HANDLE hSession) {
    QMCSP11Env& env = QMCSP11Env::GetInstance();
    session = env.GetSessionManager().GetSession(hSession);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    slot = env.GetSlotManager().GetSlot(session->GetSlotId());
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    state = session->GetState(*slot);
    CK_RV rv = CheckToken(slot, CKR_TOKEN_NOT_PRESENT);
    if (rv != CKR_OK) return rv;
    rv = guard.Lock(slot);
    if (rv != CKR_OK) return rv;
    // A failed refresh or read is not an error here; a failed read only keeps the flags
    // below from being written back, since they would replace the token's real ones.
    slot->Refresh();
    // The store is fetched after the refresh and may still be null; infoRead then stays false and
    // the call goes on without token information.
    CStoreBase* store = slot->GetStore();
    infoRead = store != nullptr && store->GetTokenInfo(&info) == CKR_OK;
    return CKR_OK;
  }

  // The user PIN's limits: those C_SetPIN applies, and those of the token information,
  // which C_Login applies, when it could be read.
  bool FitsUserPinLimits(CK_ULONG length) const {
    // Both pairs of limits must admit the length. If the configuration allowed 6 to 16 and the
    // token information 8 to 12, a length of 7 would pass the first test and fail the second.
    // Without token information the configuration decides alone.
    const ModuleConfig& config = GetModuleConfig();
    if (!WithinLimits(length, config.userPinMinLength, config.userPinMaxLength)) return false;
    return !infoRead || (length >= info.ulMinPinLen && length <= info.ulMaxPinLen);
  }

  // Replaces the token's flags as a whole, so callers derive the new value from info.flags. When
  // the information was not read, nothing is written and CKR_OK is returned, which keeps a PIN
  // change from being reported as failed for that reason.
  CK_RV WriteFlags(CK_FLAGS flags) {
    CStoreBase* store = slot->GetStore();
    if (!infoRead || store == nullptr) return CKR_OK;
    return store->SetTokenFlags(static_cast<uint32_t>(flags));
  }
};

CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  const CK_RV rv = CheckInitialized();
  if (rv != CKR_OK) return rv;
  // Comparing with CK_FALSE makes every nonzero value, not just CK_TRUE, ask for slots with a
  // token.
  return QMCSP11Env::GetInstance().GetSlotManager().GetSlotList(tokenPresent != CK_FALSE, pSlotList, pulCount);
}

CK_RV GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  CSlot* slot = nullptr;
  SlotUnlockGuard guard;
  const CK_RV rv = OpenInitializedSlot(slotID, false, &slot, guard);
  if (rv != CKR_OK) return rv;
  return slot->GetSlotInfo(pInfo);
}

CK_RV GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  CSlot* slot = nullptr;
  SlotUnlockGuard guard;
  CK_RV rv = OpenInitializedSlot(slotID, false, &slot, guard);
  if (rv != CKR_OK) return rv;
  // The order decides the answer: an absent token or driver is reported first, and only then a
  // token that is not recognised or has no store ready.
  if (slot->GetToken() == nullptr || !slot->IsTokenPresent()) return CKR_TOKEN_NOT_PRESENT;
  if (!slot->IsTokenRecognized() || !slot->IsStoreReady()) return CKR_TOKEN_NOT_RECOGNIZED;
  // Unlike the PIN calls, this one ends when the refresh fails, so the application is not handed
  // information that may be out of date.
  rv = slot->Refresh();
  if (rv != CKR_OK) return rv;
  CStoreBase* store = slot->GetStore();
  if (store == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
  return store->GetTokenInfo(pInfo);
}

CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
  // The flags are compared as a whole, so CKF_DONT_BLOCK combined with any other bit is refused.
  if (pReserved != nullptr || pSlot == nullptr || (flags != 0 && flags != CKF_DONT_BLOCK)) return CKR_ARGUMENTS_BAD;
  const CK_RV rv = CheckInitialized();
  if (rv != CKR_OK) return rv;
  // No slot guard is taken on this path: a wait that blocks must not keep other calls from a slot.
  return QMCSP11Env::GetInstance().GetSlotManager().WaitForSlotEvent(flags, pSlot);
}

// The mechanism queries read the driver, which a removal on another thread deletes:
// they hold the slot like every other call that uses the driver.
CK_RV OpenMechanismSlot(CK_SLOT_ID slotID, CSlot** slot, SlotUnlockGuard& guard) {
  const CK_RV rv = OpenInitializedSlot(slotID, false, slot, guard);
  if (rv != CKR_OK) return rv;
  // The guard belongs to the caller, so the slot remains locked when this check fails and is
  // released as the caller returns. After CKR_OK the callers use GetToken() without a null test of
  // their own.
  return CheckToken(*slot, CKR_TOKEN_NOT_PRESENT);
}

CK_RV GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
  if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  CSlot* slot = nullptr;
  SlotUnlockGuard guard;
  const CK_RV rv = OpenMechanismSlot(slotID, &slot, guard);
  if (rv != CKR_OK) return rv;
  // Only the count pointer is checked above; a null list is passed on, as an application sends it
  // to learn the count first.
  return slot->GetToken()->GetMechanismList(pMechanismList, pulCount);
}

CK_RV GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  CSlot* slot = nullptr;
  SlotUnlockGuard guard;
  const CK_RV rv = OpenMechanismSlot(slotID, &slot, guard);
  if (rv != CKR_OK) return rv;
  return slot->GetToken()->GetMechanismInfo(type, pInfo);
}

// The PIN must be non-empty here, whereas InitPIN and SetPIN leave length 0 to their limits.
CK_RV InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) {
  if (pPin == nullptr || ulPinLen == 0 || pLabel == nullptr) return CKR_ARGUMENTS_BAD;
  CSlot* slot = nullptr;
  SlotUnlockGuard guard;
  CK_RV result = OpenSlot(slotID, false, &slot, guard);
  if (result != CKR_OK) return result;
  // The label field is exactly 32 bytes, blank padded and without a terminator.
  unsigned char label[33] = {};
  // Reads 32 bytes whatever the label's real length, so the application must supply the full
  // padded field. The 33rd byte of the copy stays zero and ends the string.
  std::memcpy(label, pLabel, 32);
  {
    // Posts the begin event now and the outcome before the slot is unlocked.
    SlotEventNotice notice(&QMCSP11Env::GetInstance().GetSlotManager(), slotID, kSlotEventInitTokenBegin, 0,
                           &result, kSlotEventInitTokenDone, 0, kSlotEventInitTokenFailed, 0);
    // The notice holds the address of result and reads the outcome from there when the block ends.
    // The code must therefore be stored in this very variable, not in a new one.
    result = slot->InitToken(pPin, ulPinLen, label);
  }
  // A login remembered from before the initialisation no longer fits the token. After a failure it
  // is left alone.
  if (result == CKR_OK) QMCSP11Env::GetInstance().GetSlotManager().ClearCachedPin(slotID);
  return result;
}

CK_RV InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  if (pPin == nullptr && ulPinLen != 0) return CKR_ARGUMENTS_BAD;
  PinCallScope call;
  CK_RV rv = call.Open(hSession);
  if (rv != CKR_OK) return rv;
  // Only the security officer may set the user PIN this way, so a logged-in user gets the same
  // refusal as a public session.
  if (call.state != CKS_RW_SO_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
  // A PIN the user could neither log in with nor change would lock the user out.
  if (!call.FitsUserPinLimits(ulPinLen)) return CKR_PIN_LEN_RANGE;
  rv = call.slot->GetToken()->InitPin(call.slot->GetInitPinParam(), pPin, ulPinLen);
  if (rv != CKR_OK) return rv;
  // Starts from the flags just read, so unrelated bits survive. For example 0x4040D, with the PIN
  // locked, becomes 0xC040D once the to-be-changed bit is added and 0x8040D once the three state
  // bits are masked out.
  const CK_FLAGS flags = (call.info.flags | CKF_USER_PIN_TO_BE_CHANGED) & ~kUserPinStateFlags;
  const CK_RV result = call.WriteFlags(flags);
  // The remembered login goes before the others hear of the new PIN.
  call.slot->ClearEncryptedPin();
  SlotEventNotice changed(&QMCSP11Env::GetInstance().GetSlotManager(), call.session->GetSlotId(),
                          kSlotEventPinChanged, 0);
  // The PIN is already set on the token by now: an error from writing the flags is reported, but
  // nothing is rolled back, and the remembered login has been dropped either way.
  return result;
}

CK_RV SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
             CK_ULONG ulNewLen) {
  if ((pOldPin == nullptr && ulOldLen != 0) || (pNewPin == nullptr && ulNewLen != 0)) return CKR_ARGUMENTS_BAD;
  PinCallScope call;
  CK_RV rv = call.Open(hSession);
  if (rv != CKR_OK) return rv;
  const ModuleConfig& config = GetModuleConfig();
  CK_USER_TYPE userType = CKU_USER;
  // The session's state selects whose PIN changes: the security officer's when that role is logged
  // in, otherwise the user's, for which a read/write public session is enough. Both lengths are
  // checked before the driver is called, so an old PIN of impossible length never reaches the
  // card.
  if (call.state == CKS_RW_SO_FUNCTIONS) {
    if (!WithinLimits(ulNewLen, config.soPinMinLength, config.soPinMaxLength) ||
        !WithinLimits(ulOldLen, config.soPinMinLength, config.soPinMaxLength)) {
      return CKR_PIN_LEN_RANGE;
    }
    userType = CKU_SO;
  } else if (call.state == CKS_RW_USER_FUNCTIONS || call.state == CKS_RW_PUBLIC_SESSION) {
    if (!WithinLimits(ulNewLen, config.userPinMinLength, config.userPinMaxLength) ||
        !WithinLimits(ulOldLen, config.userPinMinLength, config.userPinMaxLength)) {
      return CKR_PIN_LEN_RANGE;
    }
  } else {
    // What is left are the read-only states, public as well as user.
    return CKR_SESSION_READ_ONLY;
  }
  CTokenBase* token = call.slot->GetToken();
  uint16_t statusWord = 0;
  rv = token->ChangePin(userType, pOldPin, ulOldLen, pNewPin, ulNewLen, &statusWord);
  // Read after the attempt, so that the flags reflect what the driver learned from it, and before
  // anything else talks to the token.
  const CK_FLAGS driverFlags = token->GetTokenFlags();
  if (rv != CKR_OK) {
    // The result of this write is dropped on purpose: the caller needs the code of the failed
    // change, not that of the bookkeeping after it.
    call.WriteFlags(CSlot::FlagsAfterPinFailure(call.info.flags, driverFlags, rv, userType));
    // An answer that did not say what the card did may hide a change the card made: a
    // remembered old PIN would then only use up tries.
    if (rv == CKR_DEVICE_ERROR) call.slot->ClearEncryptedPin();
    // Any failed change ends the login on the slot, for the security officer as for the user; the
    // application has to log in again.
    call.slot->Logout();
    return rv;
  }
  call.slot->ClearEncryptedPin();
  SlotEventNotice changed(&QMCSP11Env::GetInstance().GetSlotManager(), call.session->GetSlotId(),
                          kSlotEventPinChanged, 0);
  return call.WriteFlags(CSlot::FlagsAfterPinChange(call.info.flags, userType));
}

// The refusals of C_Login that depend on who is logged in already.
CK_RV CheckLoginState(CK_USER_TYPE userType, CK_STATE state, CK_SLOT_ID slotId) {
  if (userType == CKU_SO) {
    // Tested before the state, so an open read-only session is the reported reason even when
    // somebody is logged in already.
    if (QMCSP11Env::GetInstance().GetSessionManager().HasReadOnlySession(slotId)) {
      return CKR_SESSION_READ_ONLY_EXISTS;
    }
    if (state == CKS_RW_SO_FUNCTIONS) return CKR_USER_ALREADY_LOGGED_IN;
    if (IsUserState(state)) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    return CKR_OK;
  }
  if (userType == CKU_USER) {
    if (state == CKS_RW_SO_FUNCTIONS) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    if (IsUserState(state)) return CKR_USER_ALREADY_LOGGED_IN;
    return CKR_OK;
  }
  return CKR_ARGUMENTS_BAD;
}

// The key of the one operation a context-specific login is for: the active operations
// must be exactly one encryption, decryption or signature.
CK_RV ContextKey(const CSession& session, CK_OBJECT_HANDLE* key) {
  // Compared for equality rather than bit by bit: two operations at once match none of the three
  // values and are refused just like no operation at all.
  const CK_ULONG active = session.GetActiveOperations();
  if (active != CSession::OP_ENCRYPT && active != CSession::OP_DECRYPT && active != CSession::OP_SIGN) {
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  *key = session.OperationKey(active);
  return CKR_OK;
}

// Matches the leading bytes only, so a longer PIN that begins with the placeholder counts too. The
// length test keeps memcmp inside the application's buffer. The security officer's PIN is never
// taken as a placeholder.
bool IsPlaceholder(CK_USER_TYPE userType, const CK_UTF8CHAR* pin, CK_ULONG length) {
  if (userType != CKU_USER && userType != CKU_CONTEXT_SPECIFIC) return false;
  if (pin == nullptr || length < sizeof kOnScreenPinPlaceholder) return false;
  return std::memcmp(pin, kOnScreenPinPlaceholder, sizeof kOnScreenPinPlaceholder) == 0;
}

// The user PIN taken on screen: first the slot's remembered login, then the dialog.
CK_RV LoginOnScreen(CSession& session, CSlot& slot, CK_USER_TYPE userType) {
  CSlotManager& slots = QMCSP11Env::GetInstance().GetSlotManager();
  const CK_SLOT_ID slotId = session.GetSlotId();
  // Starts as a failure, so that without a usable remembered PIN the dialog below runs.
  CK_RV rv = CKR_CANCEL;
  {
    // This inner block ends before the dialog opens, so the clear PIN is wiped by then instead of
    // staying in memory while the user types.
    PinBuffer remembered;
    slots.GetCachedPin(slotId, remembered.bytes, &remembered.length);
    if (remembered.length > 0 && remembered.length <= sizeof remembered.bytes) {
      rv = slot.Login(userType, remembered.bytes, remembered.length);
      // A remembered PIN that failed is forgotten at once; trying it again on the next login would
      // use up another try. The user is then asked instead of being shown the error.
      if (rv != CKR_OK) slot.ClearEncryptedPin();
    }
  }
  if (rv != CKR_OK) {
    UserPromptBridge bridge(&slot, slot.GetToken());
    rv = bridge.VerifyPin(UserPromptBridge::kLanguage);
    if (rv != CKR_OK) return rv;
    // The bridge has verified the PIN itself, so the slot is only told of the login; slot.Login is
    // not run again.
    rv = slot.SetLoggedIn(userType);
  }
  if (rv == CKR_OK && userType == CKU_CONTEXT_SPECIFIC) session.SetContextLogin();
  return rv;
}

CK_RV LoginWithPin(CSession& session, CSlot& slot, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG len) {
  const CK_SLOT_ID slotId = session.GetSlotId();
  CSlotManager& slots = QMCSP11Env::GetInstance().GetSlotManager();
  const CK_RV rv = slot.Login(userType, pPin, len);
  // Each outcome takes one branch. A locked PIN has its own event and is not also announced as a
  // failed login. An unrecognised token, a length out of range and bad arguments raise no event.
  if (rv == CKR_PIN_LOCKED) {
    SlotEventNotice locked(&slots, slotId, kSlotEventPinLocked, 0);
  } else if (rv != CKR_OK && rv != CKR_TOKEN_NOT_RECOGNIZED && rv != CKR_PIN_LEN_RANGE && rv != CKR_ARGUMENTS_BAD) {
    SlotEventNotice failed(&slots, slotId, kSlotEventLoginFailed, 0);
  } else if (rv == CKR_OK && userType != CKU_SO) {
    // Only a PIN that has just worked is remembered, and never the security officer's.
    // LoginOnScreen draws on it later.
    slots.SetCachedPin(slotId, pPin, len);
    if (userType == CKU_CONTEXT_SPECIFIC) session.SetContextLogin();
  }
  return rv;
}

// Refusals that need no card come first, then the lock, then the PIN. The unlocked look-up is why
// LockSessionSlot follows: it notices a token that went while the call waited.
CK_RV Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  if (pPin == nullptr && ulPinLen != 0) return CKR_ARGUMENTS_BAD;
  SessionRef session;
  CSlot* slot = nullptr;
  CK_RV rv = FindSession(hSession, &session, &slot);
  if (rv != CKR_OK) return rv;
  if (slot->GetToken() == nullptr) return CKR_TOKEN_NOT_PRESENT;
  const CK_STATE state = session->GetState(*slot);
  if (userType != CKU_CONTEXT_SPECIFIC) {
    rv = CheckLoginState(userType, state, session->GetSlotId());
    if (rv != CKR_OK) return rv;
  } else {
    // Only the verdict matters here; the handle is fetched anew under the lock, since the
    // operation may have changed by then.
    CK_OBJECT_HANDLE unused = 0;
    rv = ContextKey(*session, &unused);
    if (rv != CKR_OK) return rv;
  }
  SlotUnlockGuard guard;
  rv = LockSessionSlot(*session, slot, guard, false);
  if (rv != CKR_OK) return rv;
  if (userType == CKU_CONTEXT_SPECIFIC) {
    // The key is looked up under the lock: another thread may have destroyed it.
    CK_OBJECT_HANDLE keyHandle = 0;
    ContextKey(*session, &keyHandle);
    const CP11ObjBase* key = slot->FindObject(keyHandle);
    if (key == nullptr) return CKR_KEY_HANDLE_INVALID;
    // A key that is not private needs no login to compute, so the context login is granted without
    // looking at the PIN.
    if (!key->IsPrivate()) {
      session->SetContextLogin();
      return CKR_OK;
    }
  }
  if (IsPlaceholder(userType, pPin, ulPinLen)) return LoginOnScreen(*session, *slot, userType);
  return LoginWithPin(*session, *slot, userType, pPin, ulPinLen);
}

CK_RV Logout(CK_SESSION_HANDLE hSession) {
  SessionRef session;
  CSlot* slot = nullptr;
  SlotUnlockGuard guard;
  const CK_RV rv = OpenSessionSlot(hSession, false, &session, &slot, guard);
  if (rv != CKR_OK) return rv;
  // Comes before the state test, so the remembered PIN is dropped even when the call then answers
  // CKR_USER_NOT_LOGGED_IN.
  slot->ClearEncryptedPin();
  if (IsPublicState(session->GetState(*slot))) return CKR_USER_NOT_LOGGED_IN;
  slot->Logout();
  return CKR_OK;
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

// The bodies here and below capture by reference, which holds because Guarded runs them before it
// returns; no argument is kept for later.
CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  return Guarded([&] { return GetSlotList(tokenPresent, pSlotList, pulCount); });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  return Guarded([&] { return GetSlotInfo(slotID, pInfo); });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  return Guarded([&] { return GetTokenInfo(slotID, pInfo); });
}

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
  return Guarded([&] { return WaitForSlotEvent(flags, pSlot, pReserved); });
}

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
  return Guarded([&] { return GetMechanismList(slotID, pMechanismList, pulCount); });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  return Guarded([&] { return GetMechanismInfo(slotID, type, pInfo); });
}

CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) {
  return Guarded([&] { return InitToken(slotID, pPin, ulPinLen, pLabel); });
}

CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return Guarded([&] { return InitPIN(hSession, pPin, ulPinLen); });
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
               CK_ULONG ulNewLen) {
  return Guarded([&] { return SetPIN(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen); });
}

// An exception thrown further down unwinds the stack before Guarded answers, so the slot guard and
// any PinBuffer are destroyed on that path as well.
CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return Guarded([&] { return Login(hSession, userType, pPin, ulPinLen); });
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  return Guarded([&] { return Logout(hSession); });
}

}  // extern "C"
#pragma GCC visibility pop
