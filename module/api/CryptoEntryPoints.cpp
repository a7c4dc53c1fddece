// Entry points of the encrypt, decrypt, digest, sign and verify functions: the session
// prologue, the checks some of them add, then the session's engine.

#include <p11-kit/pkcs11.h>

#include "api/CSession.h"
#include "api/Prologue.h"
#include "slots/CSlot.h"
#include "tokens/UserPromptBridge.h"

namespace {

// Runs an engine call with the session's slot locked for the whole call.
template <typename Body>
CK_RV WithSession(CK_SESSION_HANDLE hSession, Body&& body) {
  return Guarded([&] {
    SessionRef session;
    CSlot* slot = nullptr;
    SlotUnlockGuard guard;
    const CK_RV rv = OpenSessionSlot(hSession, false, &session, &slot, guard);
    if (rv != CKR_OK) return rv;
    return body(*session, *slot);
  });
}

// How a verification holds its slot: against this process's other threads only.
struct InProcessCalls {
  static void Take(CSlot& slot) { slot.LockInProcess(); }
  static void Give(CSlot& slot) { slot.UnlockInProcess(); }
};

// Runs a verification's engine call. Verifying computes with the key's public numbers in
// this process, whether the key is a session or a token object, and never speaks to the
// token: the other threads of the process are held off (they may change or drop the
// slot's objects), the other processes and the token's idle clock are not concerned.
template <typename Body>
CK_RV WithSessionInProcess(CK_SESSION_HANDLE hSession, Body&& body) {
  return Guarded([&] {
    SessionRef session;
    CSlot* slot = nullptr;
    const CK_RV rv = FindSession(hSession, &session, &slot);
    if (rv != CKR_OK) return rv;
    ScopedLock<CSlot, InProcessCalls> held(slot);
    if (session->GetAttachment() != slot->GetAttachment()) return CKR_SESSION_HANDLE_INVALID;
    return body(*session);
  });
}

template <auto Engine, typename... Args>
CK_RV ForwardVerify(CK_SESSION_HANDLE hSession, Args... args) {
  return WithSessionInProcess(hSession, [&](CSession& session) { return (session.*Engine)(args...); });
}

template <auto Engine>
CK_RV ForwardVerifyInit(CK_SESSION_HANDLE hSession, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  return WithSessionInProcess(hSession, [&](CSession& session) {
    return MechanismOk(mechanism) ? (session.*Engine)(mechanism, key) : CKR_ARGUMENTS_BAD;
  });
}

// The same for the calls that start an operation with a mechanism.
template <typename Body>
CK_RV WithMechanism(CK_SESSION_HANDLE hSession, const CK_MECHANISM* mechanism, Body&& body) {
  return WithSession(hSession, [&](CSession& session, CSlot& slot) {
    return MechanismOk(mechanism) ? body(session, slot) : CKR_ARGUMENTS_BAD;
  });
}

// The entry points that only hand their arguments to the session's engine of the same
// name; those that start an operation check the mechanism pointer first.
template <auto Engine, typename... Args>
CK_RV Forward(CK_SESSION_HANDLE hSession, Args... args) {
  return WithSession(hSession, [&](CSession& session, CSlot&) { return (session.*Engine)(args...); });
}

template <auto Engine, typename... Args>
CK_RV ForwardInit(CK_SESSION_HANDLE hSession, const CK_MECHANISM* mechanism, Args... args) {
  return WithMechanism(hSession, mechanism,
                       [&](CSession& session, CSlot&) { return (session.*Engine)(mechanism, args...); });
}

bool IsUserState(CK_STATE state) { return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS; }

// Decryption and signing are the user's: never the security officer's, and never in a
// public session.
CK_RV CheckUserSession(const CSession& session, const CSlot& slot) {
  const CK_STATE state = session.GetState(slot);
  if (state == CKS_RW_SO_FUNCTIONS) return CKR_USER_TYPE_INVALID;
  return IsUserState(state) ? CKR_OK : CKR_USER_NOT_LOGGED_IN;
}

// C_DecryptInit and C_SignInit: a token key needs the user logged in, a session key not.
CK_RV CheckKeyUse(CSession& session, CSlot& slot, CK_OBJECT_HANDLE key) {
  CK_BBOOL onToken = CK_FALSE;
  const CK_RV rv = session.GetObjectBool(&slot, key, CKA_TOKEN, &onToken);
  if (rv != CKR_OK) return rv;
  const CK_STATE state = session.GetState(slot);
  if (state == CKS_RW_SO_FUNCTIONS) return CKR_USER_TYPE_INVALID;
  if (onToken == CK_TRUE && !IsUserState(state)) return CKR_USER_NOT_LOGGED_IN;
  return CKR_OK;
}

// C_DecryptInit and C_SignInit: the engine sees the key only once its use is allowed.
template <auto Engine>
CK_RV ForwardKeyInit(CK_SESSION_HANDLE hSession, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  return WithMechanism(hSession, mechanism, [&](CSession& session, CSlot& slot) {
    const CK_RV rv = CheckKeyUse(session, slot, key);
    return rv != CKR_OK ? rv : (session.*Engine)(mechanism, key);
  });
}

// Before a signature is made the remembered login is verified on the token again; when
// the token refuses it the user is asked for the PIN on screen.
CK_RV ConfirmLogin(CSlot& slot) {
  const CK_RV cached = slot.VerifyCachedPin();
  if (cached == CKR_OK) return CKR_OK;
  // A card that did not answer, or went, is no reason to ask the user for the PIN; nor is
  // one that another process has seen go already.
  if (cached == CKR_DEVICE_ERROR || cached == CKR_DEVICE_REMOVED) return cached;
  if (!slot.IsAttachmentCurrent()) return CKR_DEVICE_REMOVED;
  UserPromptBridge prompt(&slot, slot.GetToken());
  const CK_RV rv = prompt.VerifyPin(UserPromptBridge::kLanguage);
  if (rv != CKR_OK) return rv;
  return slot.SetLoggedIn(CKU_USER);
}

CK_RV Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
           CK_ULONG_PTR pulSignatureLen) {
  SessionRef session;
  CSlot* slot = nullptr;
  CK_RV rv = FindSession(hSession, &session, &slot);
  if (rv != CKR_OK) return rv;
  if (slot->GetToken() == nullptr) return CKR_TOKEN_NOT_PRESENT;
  SlotUnlockGuard guard;
  rv = LockSessionSlot(*session, slot, guard, false);
  if (rv != CKR_OK) return rv;
  rv = CheckUserSession(*session, *slot);
  // A size query asks nothing of the token or the user, and neither does a session key,
  // which signs in software: the token is not spoken to for it.
  if (rv == CKR_OK && pSignature != nullptr && session->SignUsesToken()) rv = ConfirmLogin(*slot);
  if (rv != CKR_OK) {
    session->AbortOperation(CSession::OP_SIGN);
    return rv;
  }
  return session->Sign(pData, ulDataLen, pSignature, pulSignatureLen, true);
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

CK_RV C_EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return ForwardInit<&CSession::EncryptInit>(h, pMechanism, hKey);
}

CK_RV C_Encrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                CK_ULONG_PTR pulEncryptedDataLen) {
  return Forward<&CSession::Encrypt>(h, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
}

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                      CK_ULONG_PTR pulEncryptedPartLen) {
  return Forward<&CSession::EncryptUpdate>(h, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedPartLen) {
  return Forward<&CSession::EncryptFinal>(h, pLastEncryptedPart, pulLastEncryptedPartLen);
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return ForwardKeyInit<&CSession::DecryptInit>(h, pMechanism, hKey);
}

CK_RV C_Decrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
                CK_ULONG_PTR pulDataLen) {
  return WithSession(h, [&](CSession& s, CSlot& slot) {
    const CK_RV rv = CheckUserSession(s, slot);
    if (rv != CKR_OK) {
      s.AbortOperation(CSession::OP_DECRYPT);
      return rv;
    }
    return s.Decrypt(pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
  });
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                      CK_ULONG_PTR pulPartLen) {
  return Forward<&CSession::DecryptUpdate>(h, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
  return Forward<&CSession::DecryptFinal>(h, pLastPart, pulLastPartLen);
}

CK_RV C_DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism) {
  return ForwardInit<&CSession::DigestInit>(h, pMechanism);
}

CK_RV C_Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
               CK_ULONG_PTR pulDigestLen) {
  return Forward<&CSession::Digest>(h, pData, ulDataLen, pDigest, pulDigestLen);
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return Forward<&CSession::DigestUpdate>(h, pPart, ulPartLen);
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  return Forward<&CSession::DigestFinal>(h, pDigest, pulDigestLen);
}

CK_RV C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return ForwardKeyInit<&CSession::SignInit>(h, pMechanism, hKey);
}

CK_RV C_Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
             CK_ULONG_PTR pulSignatureLen) {
  return Guarded([&] { return Sign(h, pData, ulDataLen, pSignature, pulSignatureLen); });
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return Forward<&CSession::SignUpdate>(h, pPart, ulPartLen);
}

CK_RV C_SignFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  return Forward<&CSession::SignFinal>(h, pSignature, pulSignatureLen);
}

CK_RV C_SignRecoverInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return ForwardInit<&CSession::SignRecoverInit>(h, pMechanism, hKey);
}

CK_RV C_SignRecover(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                    CK_ULONG_PTR pulSignatureLen) {
  return Forward<&CSession::SignRecover>(h, pData, ulDataLen, pSignature, pulSignatureLen);
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return ForwardVerifyInit<&CSession::VerifyInit>(h, pMechanism, hKey);
}

CK_RV C_Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG ulSignatureLen) {
  return ForwardVerify<&CSession::Verify>(h, pData, ulDataLen, pSignature, ulSignatureLen);
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return ForwardVerify<&CSession::VerifyUpdate>(h, pPart, ulPartLen);
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return ForwardVerify<&CSession::VerifyFinal>(h, pSignature, ulSignatureLen);
}

CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return ForwardVerifyInit<&CSession::VerifyRecoverInit>(h, pMechanism, hKey);
}

CK_RV C_VerifyRecover(CK_SESSION_HANDLE h, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                      CK_ULONG_PTR pulDataLen) {
  return ForwardVerify<&CSession::VerifyRecover>(h, pSignature, ulSignatureLen, pData, pulDataLen);
}

}  // extern "C"
#pragma GCC visibility pop
