// Entry points whose slots, sessions and objects do not exist yet. Each makes the
// checks that stand before its look-ups and answers with the code for the missing
// slot or session, so applications see an initialised module without tokens.

#include <p11-kit/pkcs11.h>

#include "api/Prologue.h"
#include "api/QMCSP11Env.h"

namespace {

CK_RV SessionLookup(CK_SESSION_HANDLE hSession, bool initCheck) {
  return Guarded([&] {
    if (initCheck) {
      const CK_RV rv = CheckInitialized();
      if (rv != CKR_OK) return rv;
    }
    CSession* session = nullptr;
    CSlot* slot = nullptr;
    return FindSession(hSession, &session, &slot);
  });
}

CK_RV SlotLookup(CK_SLOT_ID slotID, bool initCheck) {
  return Guarded([&] {
    if (initCheck) {
      const CK_RV rv = CheckInitialized();
      if (rv != CKR_OK) return rv;
    }
    return QMCSP11Env::GetInstance().GetSlotManager().GetSlot(slotID) == nullptr ? CKR_SLOT_ID_INVALID : CKR_OK;
  });
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

CK_RV C_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR pulCount) {
  return Guarded([&] {
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_RV rv = CheckInitialized();
    if (rv != CKR_OK) return rv;
    *pulCount = 0;
    return CKR_OK;
  });
}

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR) {
  return Guarded([&] {
    const CK_RV rv = CheckInitialized();
    if (rv != CKR_OK) return rv;
    return QMCSP11Env::GetInstance().GetSlotManager().WaitForSlotEvent(flags, pSlot);
  });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR) { return SlotLookup(slotID, true); }
CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR) { return SlotLookup(slotID, true); }
CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR, CK_ULONG_PTR) { return SlotLookup(slotID, true); }
CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE, CK_MECHANISM_INFO_PTR) {
  return SlotLookup(slotID, true);
}
CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) { return SlotLookup(slotID, false); }
CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) { return SlotLookup(slotID, true); }

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR) {
  if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  return SlotLookup(slotID, true);
}

CK_RV C_CloseSession(CK_SESSION_HANDLE h) { return SessionLookup(h, true); }
CK_RV C_GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR) { return SessionLookup(h, false); }
CK_RV C_InitPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR, CK_ULONG) { return SessionLookup(h, false); }
CK_RV C_SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG) {
  return SessionLookup(h, false);
}
CK_RV C_Login(CK_SESSION_HANDLE h, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG) { return SessionLookup(h, false); }
CK_RV C_Logout(CK_SESSION_HANDLE h) { return SessionLookup(h, false); }

CK_RV C_CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return SessionLookup(h, true);
}
CK_RV C_DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE) { return SessionLookup(h, true); }
CK_RV C_GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
  return SessionLookup(h, true);
}
CK_RV C_SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
  return SessionLookup(h, true);
}
CK_RV C_FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR, CK_ULONG) { return SessionLookup(h, true); }
CK_RV C_FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR, CK_ULONG, CK_ULONG_PTR) {
  return SessionLookup(h, true);
}
CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE h) { return SessionLookup(h, true); }
CK_RV C_GenerateKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return SessionLookup(h, false);
}
CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR,
                        CK_ULONG, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR) {
  return SessionLookup(h, true);
}
CK_RV C_WrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR,
                CK_ULONG_PTR) {
  return SessionLookup(h, true);
}
CK_RV C_UnwrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG,
                  CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return SessionLookup(h, true);
}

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
