// Entry points of the cryptographic operations, not built yet. Each makes the checks
// that stand before its session look-up and answers with the look-up's code, or
// CKR_FUNCTION_NOT_SUPPORTED once the session exists.

#include <p11-kit/pkcs11.h>

#include "api/Prologue.h"
#include "api/QMCSP11Env.h"

namespace {

// Shared body of the entry points below. Both session and slot are filled only because FindSession
// wants somewhere to put them; neither is used afterwards, no slot lock is taken and no operation
// state is kept.
CK_RV SessionLookup(CK_SESSION_HANDLE hSession, bool initCheck) {
  return Guarded([&] {
    // The initialisation check has to come first: with initCheck set, a call on an uninitialised
    // module reports that code even when its handle is bad too. Without it, whatever FindSession
    // answers is the first code the caller can see.
    if (initCheck) {
      const CK_RV rv = CheckInitialized();
      if (rv != CKR_OK) return rv;
    }
    SessionRef session;
    CSlot* slot = nullptr;
    const CK_RV found = FindSession(hSession, &session, &slot);
    // A failed look-up keeps its own code, so a bad handle stays distinguishable from an operation
    // that has no implementation.
    return found != CKR_OK ? found : CKR_FUNCTION_NOT_SUPPORTED;
  });
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

// The wrapping pair passes true, unlike the calls from C_EncryptInit on. The unnamed parameters
// are never read, so null pointers make no difference and the length behind the last one stays as
// the caller set it.
CK_RV C_WrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR,
                CK_ULONG_PTR) {
  return SessionLookup(h, true);
}
// No object is created here, and the caller's new-key handle is left unwritten.
CK_RV C_UnwrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG,
                  CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return SessionLookup(h, true);
}

// From here on the calls pass false and go straight to the session look-up. An Init call records
// nothing in the session, so a later Update or Final gives the same answer whether or not Init
// came before it.
CK_RV C_EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return SessionLookup(h, false); }
CK_RV C_Encrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return SessionLookup(h, false);
}
CK_RV C_EncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return SessionLookup(h, false);
}
CK_RV C_EncryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG_PTR) { return SessionLookup(h, false); }
CK_RV C_DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return SessionLookup(h, false); }
CK_RV C_Decrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return SessionLookup(h, false);
}
CK_RV C_DecryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return SessionLookup(h, false);
}
CK_RV C_DecryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG_PTR) { return SessionLookup(h, false); }
// Digest calls take no key, yet still need an existing session to get as far as
// CKR_FUNCTION_NOT_SUPPORTED.
CK_RV C_DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR) { return SessionLookup(h, false); }
CK_RV C_Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return SessionLookup(h, false);
}
CK_RV C_DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG) { return SessionLookup(h, false); }
CK_RV C_DigestFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG_PTR) { return SessionLookup(h, false); }
CK_RV C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return SessionLookup(h, false); }
CK_RV C_Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return SessionLookup(h, false);
}
CK_RV C_SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG) { return SessionLookup(h, false); }
CK_RV C_SignFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG_PTR) { return SessionLookup(h, false); }
CK_RV C_SignRecoverInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return SessionLookup(h, false); }
CK_RV C_SignRecover(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return SessionLookup(h, false);
}
CK_RV C_VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return SessionLookup(h, false); }
// The signature length is passed by value in the verify calls, so there is no output to leave
// unset.
CK_RV C_Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG) { return SessionLookup(h, false); }
CK_RV C_VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG) { return SessionLookup(h, false); }
CK_RV C_VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG) { return SessionLookup(h, false); }
CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return SessionLookup(h, false);
}
CK_RV C_VerifyRecover(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return SessionLookup(h, false);
}

}  // extern "C"
#pragma GCC visibility pop
