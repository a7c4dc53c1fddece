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

// The same for the calls that start an operation with a mechanism.
template <typename Body>
CK_RV WithMechanism(CK_SESSION_HANDLE hSession, const CK_MECHANISM* mechanism, Body&& body) {
  return WithSession(hSession, [&](CSession& session, CSlot& slot) {
    return MechanismOk(mechanism) ? body(session, slot) : CKR_ARGUMENTS_BAD;
  });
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

// Before a signature is made the remembered login is verified on the token again; when
// the token refuses it the user is asked for the PIN on screen.
CK_RV ConfirmLogin(CSlot& slot) {
  if (slot.VerifyCachedPin() == CKR_OK) return CKR_OK;
  UserPromptBridge prompt(slot.GetSlotId(), slot.GetToken());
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
  rv = LockSlot(slot, guard, false);
  if (rv != CKR_OK) return rv;
  rv = CheckUserSession(*session, *slot);
  // A size query asks nothing of the token or the user.
  if (rv == CKR_OK && pSignature != nullptr) rv = ConfirmLogin(*slot);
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
  return WithMechanism(h, pMechanism, [&](CSession& s, CSlot&) { return s.EncryptInit(pMechanism, hKey); });
}

CK_RV C_Encrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                CK_ULONG_PTR pulEncryptedDataLen) {
  return WithSession(h, [&](CSession& s, CSlot&) {
    return s.Encrypt(pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
  });
}

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                      CK_ULONG_PTR pulEncryptedPartLen) {
  return WithSession(h, [&](CSession& s, CSlot&) {
    return s.EncryptUpdate(pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
  });
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedPartLen) {
  return WithSession(h, [&](CSession& s, CSlot&) { return s.EncryptFinal(pLastEncryptedPart, pulLastEncryptedPartLen); });
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return WithMechanism(h, pMechanism, [&](CSession& s, CSlot& slot) {
    const CK_RV rv = CheckKeyUse(s, slot, hKey);
    return rv != CKR_OK ? rv : s.DecryptInit(pMechanism, hKey);
  });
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
  return WithSession(h, [&](CSession& s, CSlot&) {
    return s.DecryptUpdate(pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
  });
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
  return WithSession(h, [&](CSession& s, CSlot&) { return s.DecryptFinal(pLastPart, pulLastPartLen); });
}

CK_RV C_DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism) {
  return WithMechanism(h, pMechanism, [&](CSession& s, CSlot&) { return s.DigestInit(pMechanism); });
}

CK_RV C_Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
               CK_ULONG_PTR pulDigestLen) {
  return WithSession(h, [&](CSession& s, CSlot&) { return s.Digest(pData, ulDataLen, pDigest, pulDigestLen); });
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return WithSession(h, [&](CSession& s, CSlot&) { return s.DigestUpdate(pPart, ulPartLen); });
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  return WithSession(h, [&](CSession& s, CSlot&) { return s.DigestFinal(pDigest, pulDigestLen); });
}

CK_RV C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return WithMechanism(h, pMechanism, [&](CSession& s, CSlot& slot) {
    const CK_RV rv = CheckKeyUse(s, slot, hKey);
    return rv != CKR_OK ? rv : s.SignInit(pMechanism, hKey);
  });
}

CK_RV C_Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
             CK_ULONG_PTR pulSignatureLen) {
  return Guarded([&] { return Sign(h, pData, ulDataLen, pSignature, pulSignatureLen); });
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return WithSession(h, [&](CSession& s, CSlot&) { return s.SignUpdate(pPart, ulPartLen); });
}

CK_RV C_SignFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  return WithSession(h, [&](CSession& s, CSlot&) { return s.SignFinal(pSignature, pulSignatureLen); });
}

CK_RV C_SignRecoverInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return WithMechanism(h, pMechanism, [&](CSession& s, CSlot&) { return s.SignRecoverInit(pMechanism, hKey); });
}

CK_RV C_SignRecover(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                    CK_ULONG_PTR pulSignatureLen) {
  return WithSession(h, [&](CSession& s, CSlot&) {
    return s.SignRecover(pData, ulDataLen, pSignature, pulSignatureLen);
  });
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return WithMechanism(h, pMechanism, [&](CSession& s, CSlot&) { return s.VerifyInit(pMechanism, hKey); });
}

CK_RV C_Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG ulSignatureLen) {
  return WithSession(h, [&](CSession& s, CSlot&) { return s.Verify(pData, ulDataLen, pSignature, ulSignatureLen); });
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return WithSession(h, [&](CSession& s, CSlot&) { return s.VerifyUpdate(pPart, ulPartLen); });
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return WithSession(h, [&](CSession& s, CSlot&) { return s.VerifyFinal(pSignature, ulSignatureLen); });
}

CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return WithMechanism(h, pMechanism, [&](CSession& s, CSlot&) { return s.VerifyRecoverInit(pMechanism, hKey); });
}

CK_RV C_VerifyRecover(CK_SESSION_HANDLE h, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                      CK_ULONG_PTR pulDataLen) {
  return WithSession(h, [&](CSession& s, CSlot&) {
    return s.VerifyRecover(pSignature, ulSignatureLen, pData, pulDataLen);
  });
}

}  // extern "C"
#pragma GCC visibility pop
