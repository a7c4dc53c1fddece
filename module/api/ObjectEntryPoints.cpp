// The entry points that create, destroy, read, change and find objects and that
// generate keys.

#include <p11-kit/pkcs11.h>

#include <initializer_list>

#include "api/CP11SessionManager.h"
#include "api/CSession.h"
#include "api/Prologue.h"
#include "api/QMCSP11Env.h"
#include "objects/CP11ObjAttr.h"
#include "objects/CP11ObjBase.h"
#include "slots/CSlot.h"

namespace {

// The security officer's state does not count as public, so callers test for CKS_RW_SO_FUNCTIONS
// separately.
bool IsPublicState(CK_STATE state) { return state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION; }

// The template pointer must be there when it is said to hold entries.
bool TemplateOk(const CK_ATTRIBUTE* tmpl, CK_ULONG count) { return tmpl != nullptr || count == 0; }

// The opening of most object entry points: initialised module, session, locked slot.
struct ObjectCallScope {
  SessionRef session;
  CSlot* slot = nullptr;
  // Declared last and so destroyed first: the guard lets go of the slot before the session
  // reference is dropped.
  SlotUnlockGuard guard;

  // With initCheck false the call goes straight to the session lookup, and an uninitialised module
  // is not reported as CKR_CRYPTOKI_NOT_INITIALIZED here. The slot stays locked for as long as
  // this object lives, so callers keep it on the stack until their work is done.
  CK_RV Open(CK_SESSION_HANDLE hSession, bool refresh, bool initCheck = true) {
    if (initCheck) {
      const CK_RV rv = CheckInitialized();
      if (rv != CKR_OK) return rv;
    }
    return OpenSessionSlot(hSession, refresh, &session, &slot, guard);
  }

  // A boolean attribute, or the value assumed when the object or attribute is missing.
  bool Flag(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type, bool assumed) {
    CK_BBOOL value = assumed ? CK_TRUE : CK_FALSE;
    // The return code is dropped on purpose: value already holds the assumption, which stands
    // unless the session writes over it.
    session->GetObjectBool(slot, hObject, type, &value);
    return value != CK_FALSE;
  }
};

CK_RV CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                   CK_OBJECT_HANDLE_PTR phObject) {
  ObjectCallScope call;
  const CK_RV rv = call.Open(hSession, true);
  if (rv != CKR_OK) return rv;
  // Arguments are looked at only after the session and slot are open, so a bad session handle is
  // reported ahead of a bad template.
  if (!TemplateValuesOk(pTemplate, ulCount) || phObject == nullptr) return CKR_ARGUMENTS_BAD;
  return call.slot->CreateObject(pTemplate, ulCount, phObject, RightsOf(call.session.get()));
}

CK_RV DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  ObjectCallScope call;
  const CK_RV rv = call.Open(hSession, true);
  if (rv != CKR_OK) return rv;
  // No attribute is tested here; the slot gets the session's rights along with the handle and
  // gives the answer.
  return call.slot->DestroyObject(hObject, RightsOf(call.session.get()));
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                        CK_ULONG ulCount) {
  ObjectCallScope call;
  const CK_RV rv = call.Open(hSession, true);
  if (rv != CKR_OK) return rv;
  const CK_STATE state = call.session->GetState(*call.slot);
  // The security officer does not read objects.
  if (state == CKS_RW_SO_FUNCTIONS) return CKR_SESSION_HANDLE_INVALID;
  if (IsPublicState(state)) {
    CK_BBOOL isPrivate = CK_FALSE;
    // A failed read of the flag is not an error at this point: the call goes on, and
    // GetAttributeValue below gives the result for a handle or attribute that is not there.
    if (call.session->GetObjectBool(call.slot, hObject, CKA_PRIVATE, &isPrivate) == CKR_OK && isPrivate == CK_TRUE) {
      return CKR_USER_NOT_LOGGED_IN;
    }
  }
  // The template goes on without TemplateValuesOk, because in PKCS#11 a null pValue is a
  // legitimate question for the length, and that check would refuse it whenever ulValueLen is not
  // zero.
  return call.session->GetAttributeValue(call.slot, hObject, pTemplate, ulCount);
}

// Any type other than CKC_X_509 is given the attribute certificate list, so the caller must rule
// out further certificate types first, as CheckChanges does.
bool IsChangeableCertificateAttribute(CK_ULONG certificateType, CK_ATTRIBUTE_TYPE type) {
  const std::initializer_list<CK_ATTRIBUTE_TYPE> x509 = {CKA_ID, CKA_ISSUER, CKA_SERIAL_NUMBER};
  const std::initializer_list<CK_ATTRIBUTE_TYPE> attributeCert = {CKA_AC_ISSUER, CKA_ATTR_TYPES, CKA_SERIAL_NUMBER};
  for (CK_ATTRIBUTE_TYPE allowed : certificateType == CKC_X_509 ? x509 : attributeCert) {
    if (allowed == type) return true;
  }
  return false;
}

// The first byte of a flag entry of the template; false when it has no value.
bool EntryFlag(const CK_ATTRIBUTE& entry, CK_BBOOL* value) {
  if (entry.pValue == nullptr || entry.ulValueLen == 0) return false;
  *value = *static_cast<const CK_BBOOL*>(entry.pValue);
  return true;
}

// Checks every entry before any is applied; the first refusal ends the call.
CK_RV CheckChanges(ObjectCallScope& call, CK_OBJECT_HANDLE hObject, const CP11ObjBase& object,
                   const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  const CP11ObjAttr* objectClass = object.GetAttribute(CKA_CLASS);
  // An object without a class, or a certificate without a certificate type, cannot be judged by
  // the rules below and is answered like an unknown handle.
  if (objectClass == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  const bool certificate = objectClass->GetUlong() == CKO_CERTIFICATE;
  CK_ULONG certificateType = 0;
  if (certificate) {
    const CP11ObjAttr* type = object.GetAttribute(CKA_CERTIFICATE_TYPE);
    if (type == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    certificateType = type->GetUlong();
  }
  // The assumed values are the permissive ones: an object that lacks these flags counts as not
  // sensitive and extractable, so neither one-way rule in the loop stops a change to it.
  const bool sensitive = call.Flag(hObject, CKA_SENSITIVE, false);
  const bool extractable = call.Flag(hObject, CKA_EXTRACTABLE, true);
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& entry = tmpl[i];
    // What an object is, where it is stored and what its key holds never change: a
    // private flag that flipped would move a token object's record to the other area.
    if (!object.IsAttributeModifiable(entry.type)) return CKR_ATTRIBUTE_READ_ONLY;
    CK_BBOOL value = CK_FALSE;
    if (entry.type == CKA_SENSITIVE || entry.type == CKA_EXTRACTABLE) {
      if (!EntryFlag(entry, &value)) return CKR_ATTRIBUTE_VALUE_INVALID;
      // Both flags move one way only: CKA_SENSITIVE can be set but not cleared, CKA_EXTRACTABLE
      // cleared but not set. Writing the value already held passes, such as true for
      // CKA_EXTRACTABLE on an extractable key. Any non-zero byte counts as true.
      if (entry.type == CKA_SENSITIVE && value == CK_FALSE && sensitive) return CKR_ATTRIBUTE_READ_ONLY;
      if (entry.type == CKA_EXTRACTABLE && value != CK_FALSE && !extractable) return CKR_ATTRIBUTE_READ_ONLY;
    }
    // Certificates face a further, narrower list on top of the tests above. CKA_ID can pass on an
    // X.509 certificate, while CKA_LABEL ends in CKR_ATTRIBUTE_READ_ONLY; on other classes the
    // modifiable test and the flag rules decide alone.
    if (!certificate) continue;
    // Tested per entry, so an empty template is accepted whatever the certificate type.
    if (certificateType != CKC_X_509 && certificateType != CKC_X_509_ATTR_CERT) return CKR_OBJECT_HANDLE_INVALID;
    if (!IsChangeableCertificateAttribute(certificateType, entry.type)) return CKR_ATTRIBUTE_READ_ONLY;
  }
  return CKR_OK;
}

CK_RV SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                        CK_ULONG ulCount) {
  ObjectCallScope call;
  CK_RV rv = call.Open(hSession, true);
  if (rv != CKR_OK) return rv;
  const CK_STATE state = call.session->GetState(*call.slot);
  if (state == CKS_RW_SO_FUNCTIONS) return CKR_SESSION_HANDLE_INVALID;
  // These three tests run from the object's own flag to the session's kind and then its login
  // state, and the first refusal decides the code. An unknown handle passes them on the assumed
  // values (modifiable, not a token object, not private) and is then caught by FindObject below.
  if (!call.Flag(hObject, CKA_MODIFIABLE, true)) return CKR_ATTRIBUTE_READ_ONLY;
  if (call.Flag(hObject, CKA_TOKEN, false) && !call.session->IsReadWrite()) return CKR_SESSION_READ_ONLY;
  if (call.Flag(hObject, CKA_PRIVATE, false) && IsPublicState(state)) return CKR_USER_NOT_LOGGED_IN;
  const CP11ObjBase* object = call.slot->FindObject(hObject);
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  // CheckChanges indexes the template by count, so a null pointer with a non-zero count has to be
  // stopped before it.
  if (!TemplateOk(pTemplate, ulCount)) return CKR_ARGUMENTS_BAD;
  rv = CheckChanges(call, hObject, *object, pTemplate, ulCount);
  if (rv != CKR_OK) return rv;
  // The guard in call still holds the slot, so the checks and the change happen under one lock.
  // Nothing has been applied before this line, so a refused entry leaves the object as it was.
  return call.session->SetAttributeValue(call.slot, hObject, pTemplate, ulCount);
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  ObjectCallScope call;
  const CK_RV rv = call.Open(hSession, true);
  if (rv != CKR_OK) return rv;
  if (!TemplateValuesOk(pTemplate, ulCount)) return CKR_ARGUMENTS_BAD;
  // The slot was refreshed on opening, so the search starts from its current state; the
  // FindObjects calls that follow do not refresh again.
  return call.session->FindObjectsInit(call.slot, pTemplate, ulCount);
}

CK_RV FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                  CK_ULONG_PTR pulObjectCount) {
  CK_RV rv = CheckInitialized();
  if (rv != CKR_OK) return rv;
  // The session is looked up first: a page asked of a session that is not there is no
  // empty page.
  ObjectCallScope call;
  rv = FindSession(hSession, &call.session, &call.slot);
  if (rv != CKR_OK) return rv;
  // With a null pointer, a request for zero objects succeeds and a request for 10 is
  // CKR_ARGUMENTS_BAD. Either way the slot is not locked and the count is not written.
  if (phObject == nullptr || pulObjectCount == nullptr) return ulMaxObjectCount == 0 ? CKR_OK : CKR_ARGUMENTS_BAD;
  // No refresh between pages, unlike in FindObjectsInit. The lock step still refuses a session
  // whose attachment no longer matches the slot's.
  rv = LockSessionSlot(*call.session, call.slot, call.guard, false);
  if (rv != CKR_OK) return rv;
  return call.session->FindObjects(call.slot, phObject, ulMaxObjectCount, pulObjectCount);
}

// Ending a search needs only the session: the slot is neither locked nor compared with the
// session's attachment, so this call does not wait for a busy slot.
CK_RV FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  const CK_RV rv = CheckInitialized();
  if (rv != CKR_OK) return rv;
  const SessionRef session = QMCSP11Env::GetInstance().GetSessionManager().GetSession(hSession);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  return session->FindObjectsFinal();
}

CK_RV GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                  CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
  ObjectCallScope call;
  // Neither a refresh nor the initialisation check is asked for; the session lookup, the slot lock
  // and the attachment check still run.
  const CK_RV rv = call.Open(hSession, false, false);
  if (rv != CKR_OK) return rv;
  // MechanismOk accepts a null mechanism, so the pointer needs its own test.
  if (pMechanism == nullptr || phKey == nullptr || !MechanismOk(pMechanism) || !TemplateValuesOk(pTemplate, ulCount)) {
    return CKR_ARGUMENTS_BAD;
  }
  return call.slot->GenerateKey(pMechanism, pTemplate, ulCount, phKey, RightsOf(call.session.get()));
}

CK_RV GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                      CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                      CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                      CK_OBJECT_HANDLE_PTR phPrivateKey) {
  CK_RV rv = CheckInitialized();
  if (rv != CKR_OK) return rv;
  QMCSP11Env& env = QMCSP11Env::GetInstance();
  const SessionRef session = env.GetSessionManager().GetSession(hSession);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  // The steps of ObjectCallScope are written out here so that the read-only and login tests can
  // come before the slot is locked: a call refused by them does not wait for the slot or refresh
  // it.
  if (!session->IsReadWrite()) return CKR_SESSION_READ_ONLY;
  CSlot* slot = env.GetSlotManager().GetSlot(session->GetSlotId());
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (!slot->IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
  SlotUnlockGuard guard;
  rv = LockSessionSlot(*session, slot, guard, true);
  if (rv != CKR_OK) return rv;
  // Arguments come last, so a read-only session with a null mechanism gets CKR_SESSION_READ_ONLY
  // and not CKR_ARGUMENTS_BAD.
  if (pMechanism == nullptr || phPublicKey == nullptr || phPrivateKey == nullptr || !MechanismOk(pMechanism) ||
      !TemplateValuesOk(pPublicKeyTemplate, ulPublicKeyAttributeCount) ||
      !TemplateValuesOk(pPrivateKeyTemplate, ulPrivateKeyAttributeCount)) {
    return CKR_ARGUMENTS_BAD;
  }
  return slot->GenerateKeyPair(pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount, pPrivateKeyTemplate,
                               ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey, RightsOf(session.get()));
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

// The exported functions here hand their arguments unchanged to their namesakes in the unnamed
// namespace. New checks belong there, so that they too run inside Guarded.
CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject) {
  return Guarded([&] { return CreateObject(hSession, pTemplate, ulCount, phObject); });
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  return Guarded([&] { return DestroyObject(hSession, hObject); });
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount) {
  return Guarded([&] { return GetAttributeValue(hSession, hObject, pTemplate, ulCount); });
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount) {
  return Guarded([&] { return SetAttributeValue(hSession, hObject, pTemplate, ulCount); });
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return Guarded([&] { return FindObjectsInit(hSession, pTemplate, ulCount); });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                    CK_ULONG_PTR pulObjectCount) {
  return Guarded([&] { return FindObjects(hSession, phObject, ulMaxObjectCount, pulObjectCount); });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  return Guarded([&] { return FindObjectsFinal(hSession); });
}

CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                    CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
  return Guarded([&] { return GenerateKey(hSession, pMechanism, pTemplate, ulCount, phKey); });
}

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                        CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                        CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
  return Guarded([&] {
    return GenerateKeyPair(hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount, pPrivateKeyTemplate,
                           ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey);
  });
}

}  // extern "C"
#pragma GCC visibility pop
