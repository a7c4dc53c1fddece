// Entry points of key wrapping and unwrapping.

#include <p11-kit/pkcs11.h>

#include "api/CSession.h"
#include "api/KeyWrapping.h"
#include "api/Prologue.h"
#include "slots/CSlot.h"

namespace {

// The start both calls share: initialised module, a read-write session, its slot locked
// and its objects brought up to date.
template <typename Body>
CK_RV WithWritableSession(CK_SESSION_HANDLE hSession, Body&& body) {
  // The order decides which error wins: initialisation, then the session, then its read-only
  // state, and only then the lock. The guard is declared after session, so it is destroyed first
  // and the lock goes while the session reference is still held. The body's result is computed
  // under that lock.
  return Guarded([&] {
    CK_RV rv = CheckInitialized();
    if (rv != CKR_OK) return rv;
    SessionRef session;
    CSlot* slot = nullptr;
    rv = FindSession(hSession, &session, &slot);
    if (rv != CKR_OK) return rv;
    if (!session->IsReadWrite()) return CKR_SESSION_READ_ONLY;
    SlotUnlockGuard guard;
    rv = LockSessionSlot(*session, slot, guard, true);
    if (rv != CKR_OK) return rv;
    return body(*session, *slot);
  });
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

CK_RV C_WrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
                CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
  return WithWritableSession(h, [&](CSession& session, CSlot& slot) {
    // Arguments are checked inside the body, so session and locking errors take precedence over
    // CKR_ARGUMENTS_BAD.
    if (!MechanismOk(pMechanism)) return CKR_ARGUMENTS_BAD;
    return WrapKey(session, slot, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen);
  });
}

CK_RV C_UnwrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                  CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                  CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  return WithWritableSession(h, [&](CSession& session, CSlot& slot) {
    // The template is examined only once the mechanism has passed, and both failures give the same
    // code. UnwrapKey is reached only when both hold.
    if (!MechanismOk(pMechanism) || !TemplateValuesOk(pTemplate, ulAttributeCount)) return CKR_ARGUMENTS_BAD;
    return UnwrapKey(session, slot, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen, pTemplate,
                     ulAttributeCount, phKey);
  });
}

}  // extern "C"
#pragma GCC visibility pop
