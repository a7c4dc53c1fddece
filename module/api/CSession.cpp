/*
 * Implements one session's operation bookkeeping, object search and attribute access. Running
 * operations are bits in the atomic active_, which AdmitOperation tests against a table of
 * permitted companions. A search copies the slot's handles in FindObjectsInit, filters them while
 * FindObjects hands them out, and ends in FindObjectsFinal, with findLock_ held in each. The
 * session keeps a slot id and a look-up instead of a slot pointer; the search and attribute
 * methods take the slot from their caller.
 */
#include "api/CSession.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

#include "core/VendorDefs.h"
#include "crypto/CDigestObj.h"
#include "crypto/DigestInfo.h"
#include "crypto/ZeroingAllocator.h"
#include "objects/AttributeSnapshot.h"
#include "objects/CStoreBase.h"
#include "objects/CStoreOwner.h"
#include "objects/StoreChange.h"
#include "slots/CSlot.h"

namespace {

// The hash-and-sign mechanisms whose DigestInfo a session keeps ready.
constexpr CK_MECHANISM_TYPE kDigestInfoMechanisms[] = {
    CKM_MD2_RSA_PKCS,    CKM_MD5_RSA_PKCS,    CKM_SHA1_RSA_PKCS,   CKM_SHA224_RSA_PKCS,
    CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS,
};

// Which running operations a new one may join: it is refused when something runs and
// none of its companions is among it.
CK_ULONG Companions(CK_ULONG operation) {
  // The table is not symmetric, so the order of starting matters: encryption may join a running
  // search, but a search may not join a running encryption.
  switch (operation) {
    case CSession::OP_FIND:
      return CSession::OP_DATA;
    case CSession::OP_ENCRYPT:
      return ~0UL;
    case CSession::OP_DECRYPT:
      return CSession::OP_DIGEST | CSession::OP_VERIFY | CSession::OP_DATA;
    case CSession::OP_DIGEST:
      return CSession::OP_ENCRYPT | CSession::OP_DECRYPT | CSession::OP_DATA;
    case CSession::OP_SIGN:
      return CSession::OP_ENCRYPT;
    case CSession::OP_VERIFY:
      return CSession::OP_DECRYPT | CSession::OP_DATA;
    default:
      // Any other operation is admitted only when nothing runs.
      return 0;
  }
}

}  // namespace

CSession::KeyOperation::KeyOperation() = default;
CSession::KeyOperation::~KeyOperation() = default;
CSession::OperationState::OperationState() = default;
CSession::OperationState::~OperationState() = default;

CSession::CSession(CK_SLOT_ID slotId, SlotLookup lookup)
    : slotId_(slotId), lookup_(std::move(lookup)), findTemplate_(slotId) {
  for (CK_MECHANISM_TYPE mechanism : kDigestInfoMechanisms) {
    const DigestInfoEntry* entry = FindDigestInfo(mechanism);
    // A mechanism without an entry gets no buffer, and DigestInfoBuffer later returns null for it.
    if (entry == nullptr) continue;
    // The length covers prefix and hash: for SHA-256, 19 + 32 = 51. The bytes behind the prefix
    // start as zero.
    DigestInfoSlot slot{mechanism, entry->prefixLength, entry->prefixLength + entry->hashLength, {}};
    std::memcpy(slot.bytes, entry->prefix, entry->prefixLength);
    digestInfos_.push_back(slot);
  }
}

CSession::~CSession() = default;

// Looked up again on each call, so the session holds no slot pointer that could go stale.
CStoreOwner* CSession::GetSlot() const { return lookup_ ? lookup_(slotId_) : nullptr; }

CTokenBase* CSession::GetToken() const {
  CStoreOwner* slot = GetSlot();
  return slot == nullptr ? nullptr : slot->GetToken();
}

CK_STATE CSession::GetState(const CSlot& slot) const {
  if (readWrite_) {
    // The security officer's login is considered for read-write sessions alone, because PKCS#11
    // has no such state for read-only ones.
    if (slot.IsSOLoggedIn()) return CKS_RW_SO_FUNCTIONS;
    return slot.IsUserLoggedIn() ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
  }
  return slot.IsUserLoggedIn() ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
}

CK_RV CSession::GetSessionInfo(const CSlot* slot, CK_SESSION_INFO* info) const {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  if (slot == nullptr) return CKR_TOKEN_NOT_PRESENT;
  info->slotID = slotId_;
  info->state = GetState(*slot);
  info->flags = CKF_SERIAL_SESSION | (readWrite_ ? CKF_RW_SESSION : 0);
  info->ulDeviceError = 0;
  return CKR_OK;
}

CK_RV CSession::AdmitOperation(CK_ULONG operation) const {
  // Loaded once, so both tests below judge the same set of operations.
  const CK_ULONG running = active_.load();
  // One companion is enough: with OP_FIND and OP_DATA running, a digest is admitted because of
  // OP_DATA, although OP_FIND is not among its companions.
  if (running != 0 && (running & Companions(operation)) == 0) return CKR_OPERATION_ACTIVE;
  return CKR_OK;
}

CK_RV CSession::SetOperationData(const unsigned char* data, CK_ULONG len) {
  if ((active_.load() & (OP_DECRYPT | OP_SIGN)) != 0) return CKR_OPERATION_ACTIVE;
  if (data == nullptr && len != 0) return CKR_ARGUMENTS_BAD;
  try {
    // The copy is complete before the swap, so running out of memory leaves the earlier data in
    // place.
    SecretBytes copy(data, data + len);
    operationData_.swap(copy);
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  BeginOperation(OP_DATA);
  return CKR_OK;
}

CK_RV CSession::SetSessionState(CK_STATE state) {
  // GetSessionInfo does not report this value; it derives the state from the slot's logins.
  storedState_.store(state);
  return CKR_OK;
}

CK_OBJECT_HANDLE CSession::OperationKey(CK_ULONG operation) const {
  // Expects a single operation bit. A combination passes this test when one of its bits is active,
  // but matches no case below and yields 0, as does an operation that is not running.
  if ((active_.load() & operation) == 0) return 0;
  switch (operation) {
    case OP_ENCRYPT:
      return encryptOp_.KeyHandle();
    case OP_DECRYPT:
      return decryptOp_.KeyHandle();
    case OP_SIGN:
      return state_.sign.key;
    case OP_VERIFY:
      return state_.verify.key;
    default:
      return 0;
  }
}

// Returns the session's own storage, which the caller must not free. The outputs tell where the
// prefix ends and how long prefix and hash are together; both may be null.
unsigned char* CSession::DigestInfoBuffer(CK_MECHANISM_TYPE signMechanism, CK_ULONG* prefixLength,
                                          CK_ULONG* length) {
  for (DigestInfoSlot& slot : digestInfos_) {
    if (slot.signMechanism != signMechanism) continue;
    if (prefixLength != nullptr) *prefixLength = slot.prefixLength;
    if (length != nullptr) *length = slot.length;
    return slot.bytes;
  }
  return nullptr;
}

// --- Find ------------------------------------------------------------------------------

void CSession::EndFind() {
  // The caller holds findLock_, which is not recursive, so it must not be taken again here.
  snapshot_.clear();
  position_ = 0;
  EndOperation(OP_FIND);
}

CK_RV CSession::FindObjectsInit(CSlot* slot, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  std::lock_guard<std::mutex> hold(findLock_);
  // A search runs until C_FindObjectsFinal ends it; it is not silently replaced.
  if ((active_.load() & OP_FIND) != 0) return CKR_OPERATION_ACTIVE;
  // The handles are appended further down, so the snapshot has to be empty first.
  EndFind();
  const CK_RV admitted = AdmitOperation(OP_FIND);
  if (admitted != CKR_OK) return admitted;
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (tmpl == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
  // A template the object model refuses would make the search match something else
  // than the caller asked for, so it ends the find.
  CK_RV rv = CKR_OK;
  if (count == 0) {
    // An empty template sets no condition on attributes.
    findTemplate_.ClearAttributes();
  } else {
    rv = findTemplate_.SetTemplate(tmpl, count);
    if (rv != CKR_OK) return rv;
  }
  const CK_ATTRIBUTE* classEntry = nullptr;
  // Remembered for Visible, which runs in later calls, when the caller's template may be gone.
  templateHasClass_ = CP11ObjBase::FindTemplateAttribute(tmpl, count, CKA_CLASS, &classEntry);
  rv = slot->Refresh();
  if (rv != CKR_OK) return rv;
  // Handles are copied, not objects: an object created later is not part of this search, and one
  // deleted later is skipped when its turn comes.
  for (const auto& entry : slot->GetObjectMap()) snapshot_.push_back(entry.first);
  position_ = 0;
  // Set last, so a failure above leaves no search running and the caller may start again.
  BeginOperation(OP_FIND);
  return CKR_OK;
}

bool CSession::Visible(CSlot& slot, CK_OBJECT_HANDLE handle) const {
  const CP11ObjBase* object = slot.FindObject(handle);
  if (object == nullptr) return false;
  // Judged when the handle is handed out, not when the search began, so a login or logout between
  // two calls changes what the rest of the search shows.
  if (object->IsPrivate() && !slot.IsUserLoggedIn()) return false;
  if (!object->MatchTemplate(findTemplate_)) return false;
  if (templateHasClass_) return true;
  // Containers and mechanism objects are found only by a search that names a class.
  const CP11ObjAttr* objectClass = object->GetAttribute(CKA_CLASS);
  // An object without a class attribute is treated as data and therefore listed.
  const CK_ULONG value = objectClass == nullptr ? CKO_DATA : objectClass->GetUlong();
  return value != CKO_CONTAINER && value != CKO_MECHANISM;
}

CK_RV CSession::FindObjects(CSlot* slot, CK_OBJECT_HANDLE* handles, CK_ULONG maxCount, CK_ULONG* count) {
  std::lock_guard<std::mutex> hold(findLock_);
  if ((active_.load() & OP_FIND) == 0) return CKR_OPERATION_NOT_INITIALIZED;
  if (count == nullptr || (maxCount != 0 && handles == nullptr)) return CKR_ARGUMENTS_BAD;
  *count = 0;
  if (maxCount == 0) return CKR_OK;
  // A caller that looks at the first handle without checking the count finds 0 when there is no
  // match.
  handles[0] = 0;
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  const CK_RV rv = slot->Refresh();
  if (rv != CKR_OK) return rv;
  if (!slot->IsTokenPresent() || !slot->IsTokenRecognized() || slot->GetToken() == nullptr) {
    return CKR_TOKEN_NOT_PRESENT;
  }
  // The position also moves past hidden objects, which this search does not revisit. With five
  // handles, the second hidden, and room for two, the calls return the first and third, then the
  // fourth and fifth, then a count of 0, which marks the end.
  while (position_ < snapshot_.size() && *count < maxCount) {
    const CK_OBJECT_HANDLE handle = snapshot_[position_++];
    if (Visible(*slot, handle)) handles[(*count)++] = handle;
  }
  return CKR_OK;
}

CK_RV CSession::FindObjectsFinal() {
  std::lock_guard<std::mutex> hold(findLock_);
  if ((active_.load() & OP_FIND) == 0) return CKR_OPERATION_NOT_INITIALIZED;
  EndFind();
  return CKR_OK;
}

// --- Attributes ------------------------------------------------------------------------

CK_RV CSession::GetAttributeValue(CSlot* slot, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  const CP11ObjBase* object = slot->FindObject(handle);
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  if (tmpl == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
  return object->GetAttributeValue(tmpl, count);
}

CK_RV CSession::SetAttributeValue(CSlot* slot, CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* tmpl,
                                  CK_ULONG count) {
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  CP11ObjBase* object = slot->FindObject(handle);
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  if (!slot->IsTokenPresent() || !slot->IsTokenRecognized() || slot->GetToken() == nullptr) {
    return CKR_TOKEN_NOT_PRESENT;
  }
  // A read-only session may still change session objects.
  if (object->IsTokenObject() && !readWrite_) return CKR_SESSION_READ_ONLY;
  if (tmpl == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
  // A change that fails anywhere, in the object, in its new record or on its way to the
  // token, leaves every attribute of the object as it was: the store gives the old
  // record back and the snapshot what the record does not hold.
  AttributeSnapshot before;
  // Taken before the first change, since Restore can give back only what was recorded here.
  CK_RV rv = before.Take(*object);
  if (rv != CKR_OK) return rv;
  const bool onToken = object->IsTokenObject();
  CStoreBase* store = onToken ? slot->GetStore() : nullptr;
  // A session object has no store and passes with a null one; a token object cannot be saved
  // without it.
  if (onToken && store == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
  StoreChange change(store);
  rv = object->SetAttributeValue(tmpl, count);
  // Each step runs only if the one before succeeded, so a refused attribute does not reach the
  // token and a failed write is not committed.
  if (rv == CKR_OK && onToken) rv = slot->UpdateTokenObject(object);
  if (rv == CKR_OK) rv = change.Commit();
  if (rv != CKR_OK) before.Restore();
  return rv;
}

CK_RV CSession::GetObjectBool(CSlot* slot, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, CK_BBOOL* value) {
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  const CP11ObjBase* object = slot->FindObject(handle);
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  const CP11ObjAttr* attribute = object->GetAttribute(type);
  // A missing attribute is an error, not false, and leaves the output unwritten.
  if (attribute == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
  *value = attribute->GetBool() != 0 ? CK_TRUE : CK_FALSE;
  return CKR_OK;
}

CK_SESSION_HANDLE MakeSessionHandle(const CSession* session) {
  // XOR with a constant is reversible, so two live sessions cannot share a handle, and a session
  // gets the same one each time. Address 0x1000 gives 0x2A99BE01.
  return static_cast<CK_SESSION_HANDLE>(reinterpret_cast<uintptr_t>(session)) ^ 0x2A99AE01UL;
}

SessionRights RightsOf(const CSession* session) {
  // No session yields a default SessionRights instead of a handle computed from a null address.
  if (session == nullptr) return {};
  return {MakeSessionHandle(session), session->IsReadWrite()};
}
