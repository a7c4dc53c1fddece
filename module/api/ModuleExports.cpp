// The module's function list and the entry points that need no slot: initialisation,
// library information, random bytes, and the functions the module does not support.

#include <p11-kit/pkcs11.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "api/CSession.h"
#include "core/CopyPadded.h"
#include "core/ModuleConfig.h"
#include "api/Prologue.h"
#include "api/QMCSP11Env.h"
#include "platform/CProcessMutex.h"
#include "slots/CSlot.h"
#include "tokens/CTokenBase.h"

namespace {

// Set once a C_Initialize of this process has passed the argument checks: later calls
// do not look at their arguments again.
bool g_argumentsParsed = false;

CK_FUNCTION_LIST g_functionList;

void FillFunctionList() {
  g_functionList = CK_FUNCTION_LIST{
      {2, 20},
      C_Initialize, C_Finalize, C_GetInfo, C_GetFunctionList, C_GetSlotList, C_GetSlotInfo,
      C_GetTokenInfo, C_GetMechanismList, C_GetMechanismInfo, C_InitToken, C_InitPIN, C_SetPIN,
      C_OpenSession, C_CloseSession, C_CloseAllSessions, C_GetSessionInfo, C_GetOperationState,
      C_SetOperationState, C_Login, C_Logout, C_CreateObject, C_CopyObject, C_DestroyObject,
      C_GetObjectSize, C_GetAttributeValue, C_SetAttributeValue, C_FindObjectsInit, C_FindObjects,
      C_FindObjectsFinal, C_EncryptInit, C_Encrypt, C_EncryptUpdate, C_EncryptFinal, C_DecryptInit,
      C_Decrypt, C_DecryptUpdate, C_DecryptFinal, C_DigestInit, C_Digest, C_DigestUpdate, C_DigestKey,
      C_DigestFinal, C_SignInit, C_Sign, C_SignUpdate, C_SignFinal, C_SignRecoverInit, C_SignRecover,
      C_VerifyInit, C_Verify, C_VerifyUpdate, C_VerifyFinal, C_VerifyRecoverInit, C_VerifyRecover,
      C_DigestEncryptUpdate, C_DecryptDigestUpdate, C_SignEncryptUpdate, C_DecryptVerifyUpdate,
      C_GenerateKey, C_GenerateKeyPair, C_WrapKey, C_UnwrapKey, C_DeriveKey, C_SeedRandom,
      C_GenerateRandom, C_GetFunctionStatus, C_CancelFunction, C_WaitForSlotEvent,
  };
}

// How long C_Initialize waits, in all, for the monitor's first passes. A monitor that
// takes longer (a reader that stopped answering holds it inside a card exchange) is left
// to finish on its own: the caller goes on with the slots there are.
constexpr unsigned kMonitorPassPatienceMs = 5000;

unsigned MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<unsigned>(left.count()) : 0;
}

// Waits until the device monitor's first pass of one kind has finished (the monitor
// holds the named mutex until then), at most until the deadline; *late is set when the
// pass had not finished by then.
CK_RV WaitForMonitorPass(const char* suffix, std::chrono::steady_clock::time_point deadline, bool* late) {
  const std::string name = IpcBaseName() + suffix;
  CProcessMutex passDone;
  unsigned long rc = passDone.Open(name);
  for (int retries = 0; rc == kIpcMissing && retries < 4; ++retries) {
    rc = passDone.Open(name);
    usleep(20000);
  }
  if (rc != kIpcOk) return CKR_GENERAL_ERROR;
  rc = passDone.LockWithin(MillisecondsUntil(deadline));
  if (rc == kIpcTimedOut) {
    *late = true;
    return CKR_OK;
  }
  if (rc != kIpcOk) return CKR_GENERAL_ERROR;
  passDone.Unlock();
  return CKR_OK;
}

CK_RV Initialize(CK_VOID_PTR pInitArgs) {
  QMCSP11Env& env = QMCSP11Env::GetInstance();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMonitorPassPatienceMs);
  bool late = false;
  CK_RV rv = WaitForMonitorPass(kMonitorUsbPassSuffix, deadline, &late);
  if (rv != CKR_OK) return rv;
  rv = WaitForMonitorPass(kMonitorPcscPassSuffix, deadline, &late);
  if (rv != CKR_OK) return rv;
  if (!g_argumentsParsed) {
    rv = env.GetP11Env().ParseInitArgs(static_cast<CK_C_INITIALIZE_ARGS*>(pInitArgs));
    if (rv != CKR_OK) return rv;
    g_argumentsParsed = true;
  }
  {
    ScopedLock<P11Mutex> hold(env.GetP11Env().Mutex());
    env.GetSlotManager().OpenWaits();
    rv = env.GetP11Env().IncrementInitCount();
  }
  // The monitor may run in another process, up to a pass behind the readers: the
  // caller's first slot list must show the cards that are in them now. A monitor that
  // is stuck in its first pass will not catch up; waiting for it again gains nothing.
  if (rv == CKR_OK && !late) env.GetSlotManager().WaitForReadersInStep();
  return rv;
}

CK_RV Finalize(CK_VOID_PTR pReserved) {
  if (pReserved != nullptr) return CKR_ARGUMENTS_BAD;
  QMCSP11Env& env = QMCSP11Env::GetInstance();
  if (!env.GetP11Env().IsInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  ScopedLock<P11Mutex> hold(env.GetP11Env().Mutex());
  const CK_RV rv = env.GetP11Env().DecrementInitCount();
  if (env.GetP11Env().IsInitialized()) {
    env.GetSlotManager().WakeWaiters();
    return rv;
  }
  // The process's last initialisation ends: the running event waits end, and the
  // sessions (and so the logins) with them, so a later C_Initialize starts afresh.
  env.GetSlotManager().CloseWaits();
  env.GetSessionManager().CloseEverySession();
  return rv;
}

CK_RV GetInfo(CK_INFO_PTR pInfo) {
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_RV rv = CheckInitialized();
  if (rv != CKR_OK) return rv;
  const ModuleConfig& config = GetModuleConfig();
  std::memset(pInfo, 0, sizeof *pInfo);
  pInfo->cryptokiVersion = {2, 20};
  CopyPadded(pInfo->manufacturerID, config.libraryManufacturer, sizeof pInfo->manufacturerID);
  CopyPadded(pInfo->libraryDescription, config.libraryDescription, sizeof pInfo->libraryDescription);
  pInfo->flags = 0;
  pInfo->libraryVersion = {1, 20};
  return CKR_OK;
}

// The slot is taken for one piece of what the token gives at a time, not for the whole
// request: other sessions' calls, of this process and of others, run between the pieces
// of a long one.
CK_RV GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) {
  if (pRandomData == nullptr || ulRandomLen == 0) return CKR_ARGUMENTS_BAD;
  CK_RV rv = CheckInitialized();
  if (rv != CKR_OK) return rv;
  for (CK_ULONG done = 0; done < ulRandomLen;) {
    SessionRef session;
    CSlot* slot = nullptr;
    SlotUnlockGuard guard;
    rv = OpenSessionSlot(hSession, done == 0, &session, &slot, guard);
    if (rv != CKR_OK) return rv;
    if (CheckToken(slot, CKR_GENERAL_ERROR) != CKR_OK) return CKR_GENERAL_ERROR;
    CTokenBase* token = slot->GetToken();
    const CK_ULONG piece = std::min<CK_ULONG>(token->GetRandomPieceSize(), ulRandomLen - done);
    rv = token->GenerateRandom(pRandomData + done, piece);
    if (rv != CKR_OK) return rv;
    done += piece;
  }
  return CKR_OK;
}

// The module's random bytes come from the token and the system's generator, neither of
// which takes a seed: a seed is accepted and not used, for a session that is there.
CK_RV SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed) {
  if (pSeed == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_RV rv = CheckInitialized();
  if (rv != CKR_OK) return rv;
  SessionRef session;
  CSlot* slot = nullptr;
  return FindSession(hSession, &session, &slot);
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  FillFunctionList();
  *ppFunctionList = &g_functionList;
  return CKR_OK;
}

CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  return Guarded([&] { return Initialize(pInitArgs); });
}

CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  return Guarded([&] { return Finalize(pReserved); });
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  return Guarded([&] { return GetInfo(pInfo); });
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) {
  return Guarded([&] { return GenerateRandom(hSession, pRandomData, ulRandomLen); });
}

CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG) {
  return Guarded([&] { return SeedRandom(hSession, pSeed); });
}

// Not supported: answered at once, without building the environment.
CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_GetObjectSize(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV C_DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                  CK_OBJECT_HANDLE_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV C_CancelFunction(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }

}  // extern "C"
#pragma GCC visibility pop
