// The vendor auxiliary functions: token formatting and erasing, label, PIN and token
// status, idle logout time, the extended event wait, slot locking across calls and raw
// commands.

#include <p11-kit/pkcs11.h>

#include <map>

#include "api/CP11SessionManager.h"
#include "api/CSession.h"
#include "api/Prologue.h"
#include "api/QMCSP11Env.h"
#include "core/VendorInterface.h"
#include "objects/CStoreBase.h"
#include "slots/CSlot.h"
#include "slots/SlotEventNotice.h"
#include "tokens/CTokenBase.h"

namespace {

// Runs work on the slot and its store under the slot's lock: an unknown slot gives
// CKR_SLOT_ID_INVALID, a token that is not present, accepted and driven (checked after
// the refresh when one is asked for) CKR_TOKEN_NOT_PRESENT.
template <typename Work>
CK_RV OnReadyStore(CK_SLOT_ID slotID, bool refreshFirst, Work work) {
  CSlot* slot = nullptr;
  SlotUnlockGuard guard;
  const CK_RV rv = OpenSlot(slotID, false, &slot, guard);
  if (rv != CKR_OK) return rv;
  // The refresh only brings the objects up to date; the checks below decide.
  if (refreshFirst) slot->Refresh();
  CStoreBase* store = CheckToken(slot, CKR_TOKEN_NOT_PRESENT) == CKR_OK ? slot->GetStore() : nullptr;
  if (store == nullptr) return CKR_TOKEN_NOT_PRESENT;
  return work(*slot, *store);
}

// Runs work on the slot's token driver under the slot's lock; the token need not be
// accepted. An unknown slot gives CKR_SLOT_ID_INVALID, no driver CKR_TOKEN_NOT_PRESENT.
template <typename Work>
CK_RV OnDriver(CK_SLOT_ID slotID, Work work) {
  CSlot* slot = nullptr;
  SlotUnlockGuard guard;
  const CK_RV rv = OpenSlot(slotID, false, &slot, guard);
  if (rv != CKR_OK) return rv;
  CTokenBase* token = slot->GetToken();
  if (token == nullptr) return CKR_TOKEN_NOT_PRESENT;
  return work(*token);
}

CK_RV FormatToken(CK_SLOT_ID slotID, FormatTokenParams* params) {
  if (params == nullptr) return CKR_ARGUMENTS_BAD;
  CSlot* slot = FindSlot(slotID);
  if (slot == nullptr) return CKR_TOKEN_NOT_PRESENT;
  SlotUnlockGuard guard;
  CK_RV result = LockSlot(slot, guard, false);
  if (result != CKR_OK) return result;
  {
    SlotEventNotice notice(&QMCSP11Env::GetInstance().GetSlotManager(), slotID, kSlotEventFormatBegin, 0, &result,
                           kSlotEventFormatDone, 0, kSlotEventFormatFailed, 0);
    result = slot->FormatToken(params);
  }
  if (result == CKR_OK) QMCSP11Env::GetInstance().GetSlotManager().ClearCachedPin(slotID);
  return result;
}

// The label and the idle logout are saved to the token for every process and user of
// it: changing them needs a login of the user or the SO on the slot.
CK_RV NeedsLogin(const CSlot& slot) {
  return slot.IsUserLoggedIn() || slot.IsSOLoggedIn() ? CKR_OK : CKR_USER_NOT_LOGGED_IN;
}

CK_RV SetTokenLabel(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR label) {
  if (label == nullptr) return CKR_ARGUMENTS_BAD;
  return OnReadyStore(slotID, false, [&](CSlot& slot, CStoreBase& store) {
    const CK_RV rv = NeedsLogin(slot);
    return rv != CKR_OK ? rv : store.SetLabel(reinterpret_cast<const char*>(label));
  });
}

CK_RV GetPinStatus(CK_SLOT_ID slotID, PinStatusRecord* record) {
  if (record == nullptr) return CKR_ARGUMENTS_BAD;
  return OnReadyStore(slotID, true, [&](CSlot& slot, CStoreBase& store) {
    const CK_RV rv = slot.GetToken()->GetPinStatus(record);
    CK_TOKEN_INFO info{};
    if (store.GetTokenInfo(&info) != CKR_OK) info.flags = 0;
    record->flags = info.flags;
    return rv;
  });
}

CK_RV WaitForSlotEventEx(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_ULONG_PTR pEvent, CK_ULONG_PTR pExtra,
                         CK_VOID_PTR pReserved) {
  if (pReserved != nullptr || pSlot == nullptr || pEvent == nullptr || pExtra == nullptr ||
      (flags != 0 && flags != CKF_DONT_BLOCK)) {
    return CKR_ARGUMENTS_BAD;
  }
  const CK_RV rv = CheckInitialized();
  if (rv != CKR_OK) return rv;
  return QMCSP11Env::GetInstance().GetSlotManager().WaitForAuxEvent(flags, pSlot, pEvent, pExtra, nullptr);
}

CK_RV SetLoginTimeout(CK_SLOT_ID slotID, CK_ULONG milliseconds) {
  return OnReadyStore(slotID, false, [&](CSlot& slot, CStoreBase& store) {
    const CK_RV rv = NeedsLogin(slot);
    return rv != CKR_OK ? rv : store.SetLoginTimeout(milliseconds);
  });
}

CK_RV GetLoginTimeout(CK_SLOT_ID slotID, CK_ULONG_PTR pMilliseconds) {
  return OnReadyStore(slotID, false, [&](CSlot&, CStoreBase& store) { return store.GetLoginTimeout(pMilliseconds); });
}

CK_RV GetLoginTimeoutStatus(CK_SLOT_ID slotID, CK_BBOOL confirm, CK_ULONG_PTR pStatus, CK_ULONG_PTR pLen) {
  if (confirm == CK_FALSE || pLen == nullptr) return CKR_ARGUMENTS_BAD;
  CSlot* slot = FindSlot(slotID);
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  if (pStatus == nullptr || *pLen < sizeof(CK_ULONG)) {
    *pLen = sizeof(CK_ULONG);
    return pStatus == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  }
  if (!slot->IsTokenPresent() || !slot->IsTokenRecognized()) return CKR_TOKEN_NOT_PRESENT;
  *pStatus = slot->CheckLoginTimeout();
  return CKR_OK;
}

CK_RV EraseToken(CK_SLOT_ID slotID, CK_BYTE_PTR data, CK_ULONG len) {
  if (data == nullptr || len == 0) return CKR_ARGUMENTS_BAD;
  const CK_RV rv = OnDriver(slotID, [&](CTokenBase& token) {
    CK_RV result = CKR_OK;
    SlotEventNotice notice(&QMCSP11Env::GetInstance().GetSlotManager(), slotID, kSlotEventEraseBegin, 0, &result,
                           kSlotEventEraseDone, 0, kSlotEventEraseFailed, 0);
    result = token.EraseToken(data, len);
    return result;
  });
  if (rv == CKR_OK) QMCSP11Env::GetInstance().GetSlotManager().ClearCachedPin(slotID);
  return rv;
}

CK_RV GetTokenStatus(CK_SLOT_ID slotID, TokenStatusRecord* record) {
  if (record == nullptr) return CKR_ARGUMENTS_BAD;
  return OnDriver(slotID, [&](CTokenBase& token) { return token.GetTokenStatus(record); });
}

// How often each slot was locked across calls by this thread and not yet unlocked.
thread_local std::map<CK_SLOT_ID, unsigned long> t_slotsHeldAcrossCalls;

// Keeps the slot locked after returning, for the calling thread, until E_UnlockSlot.
CK_RV LockSlotAcrossCalls(CK_SLOT_ID slotID) {
  CSlot* slot = FindSlot(slotID);
  if (slot == nullptr) return CKR_TOKEN_NOT_PRESENT;
  const CK_RV rv = slot->Lock();
  if (rv == CKR_OK) ++t_slotsHeldAcrossCalls[slotID];
  return rv;
}

CK_RV SendRawApdu(CK_SLOT_ID slotID, CK_BYTE_PTR command, CK_ULONG commandLen, CK_BYTE_PTR response,
                  CK_ULONG_PTR pResponseLen, CK_ULONG smKind, CK_BYTE_PTR key, CK_ULONG keyLen) {
  CSlot* slot = FindSlot(slotID);
  if (slot == nullptr) return CKR_TOKEN_NOT_PRESENT;
  SlotUnlockGuard guard;
  const CK_RV rv = LockSlot(slot, guard, false);
  if (rv != CKR_OK) return rv;
  return slot->SendRawApdu(command, commandLen, response, pResponseLen, static_cast<unsigned int>(smKind), key,
                           keyLen);
}

CK_RV UnlockSlotAcrossCalls(CK_SLOT_ID slotID) {
  CSlot* slot = FindSlot(slotID);
  if (slot == nullptr) return CKR_TOKEN_NOT_PRESENT;
  // Only a lock this thread kept is released: from any other thread the call would end
  // a transaction that another thread is in the middle of.
  const auto held = t_slotsHeldAcrossCalls.find(slotID);
  if (held == t_slotsHeldAcrossCalls.end()) return CKR_OK;
  if (--held->second == 0) t_slotsHeldAcrossCalls.erase(held);
  slot->Unlock();
  return CKR_OK;
}

CK_RV GetPinRetryCount(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_ULONG_PTR pCount) {
  SessionRef session;
  CSlot* slot = nullptr;
  CK_RV rv = FindSession(hSession, &session, &slot);
  if (rv != CKR_OK) return rv;
  if (slot->GetToken() == nullptr) return CKR_TOKEN_NOT_PRESENT;
  if (pCount == nullptr) return CKR_ARGUMENTS_BAD;
  // The SO's PIN or the user's (a context-specific login is the user's): no other PIN
  // exists whose count could be answered.
  if (userType != CKU_SO && userType != CKU_USER && userType != CKU_CONTEXT_SPECIFIC) return CKR_ARGUMENTS_BAD;
  // The count is read from the token, which needs the slot like every other command.
  SlotUnlockGuard guard;
  rv = LockSessionSlot(*session, slot, guard, false);
  if (rv != CKR_OK) return rv;
  CTokenBase* token = slot->GetToken();
  if (token == nullptr) return CKR_TOKEN_NOT_PRESENT;
  return token->GetPinRetryCount(userType, pCount);
}

// The entries' C calling surface: each runs its work inside the catch-all.
CK_RV E_FormatToken(CK_SLOT_ID slotID, FormatTokenParams* params) {
  return Guarded([&] { return FormatToken(slotID, params); });
}
CK_RV E_SetTokenLabel(CK_SLOT_ID slotID, CK_ULONG, CK_ULONG, CK_ULONG, CK_UTF8CHAR_PTR label) {
  return Guarded([&] { return SetTokenLabel(slotID, label); });
}
CK_RV E_GetPinStatus(CK_SLOT_ID slotID, PinStatusRecord* record) {
  return Guarded([&] { return GetPinStatus(slotID, record); });
}
CK_RV E_WaitForSlotEventEx(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_ULONG_PTR pEvent, CK_ULONG_PTR pExtra,
                           CK_VOID_PTR pReserved) {
  return Guarded([&] { return WaitForSlotEventEx(flags, pSlot, pEvent, pExtra, pReserved); });
}
CK_RV E_Reserved4() { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV E_SetLoginTimeout(CK_SLOT_ID slotID, CK_ULONG milliseconds) {
  return Guarded([&] { return SetLoginTimeout(slotID, milliseconds); });
}
CK_RV E_GetLoginTimeout(CK_SLOT_ID slotID, CK_ULONG_PTR pMilliseconds) {
  return Guarded([&] { return GetLoginTimeout(slotID, pMilliseconds); });
}
CK_RV E_GetLoginTimeoutStatus(CK_SLOT_ID slotID, CK_BBOOL confirm, CK_ULONG_PTR pStatus, CK_ULONG_PTR pLen) {
  return Guarded([&] { return GetLoginTimeoutStatus(slotID, confirm, pStatus, pLen); });
}
CK_RV E_EraseToken(CK_SLOT_ID slotID, CK_BYTE_PTR data, CK_ULONG len) {
  return Guarded([&] { return EraseToken(slotID, data, len); });
}
CK_RV E_GetTokenStatus(CK_SLOT_ID slotID, TokenStatusRecord* record) {
  return Guarded([&] { return GetTokenStatus(slotID, record); });
}
CK_RV E_LockSlot(CK_SLOT_ID slotID) {
  return Guarded([&] { return LockSlotAcrossCalls(slotID); });
}
CK_RV E_SendRawApdu(CK_SLOT_ID slotID, CK_BYTE_PTR command, CK_ULONG commandLen, CK_BYTE_PTR response,
                    CK_ULONG_PTR pResponseLen, CK_ULONG smKind, CK_BYTE_PTR key, CK_ULONG keyLen) {
  return Guarded([&] { return SendRawApdu(slotID, command, commandLen, response, pResponseLen, smKind, key, keyLen); });
}
CK_RV E_UnlockSlot(CK_SLOT_ID slotID) {
  return Guarded([&] { return UnlockSlotAcrossCalls(slotID); });
}
CK_RV E_Reserved17() { return CKR_OK; }
CK_RV E_GetPinRetryCount(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_ULONG_PTR pCount) {
  return Guarded([&] { return GetPinRetryCount(hSession, userType, pCount); });
}

// Built once by the compiler and never written again: a client may keep the pointer
// while other threads ask for the list.
const _AUX_FUNC_LIST kAuxFunctionList = {
    {1, 0},
    E_FormatToken,
    E_SetTokenLabel,
    E_GetPinStatus,
    E_WaitForSlotEventEx,
    E_Reserved4,
    E_SetLoginTimeout,
    E_GetLoginTimeout,
    E_GetLoginTimeoutStatus,
    E_EraseToken,
    E_GetTokenStatus,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    E_LockSlot,
    E_SendRawApdu,
    E_UnlockSlot,
    E_Reserved17,
    E_GetPinRetryCount,
    nullptr,
};

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

CK_RV E_GetAuxFunctionList(_AUX_FUNC_LIST** ppList) {
  if (ppList == nullptr) return CKR_ARGUMENTS_BAD;
  *ppList = const_cast<_AUX_FUNC_LIST*>(&kAuxFunctionList);
  return CKR_OK;
}

}  // extern "C"
#pragma GCC visibility pop
