#include "api/CSession.h"

#include <cstdint>
#include <cstring>
#include <iterator>

#include "api/QMCSP11Env.h"
#include "api/VendorDefs.h"
#include "objects/CDigestObj.h"
#include "objects/DigestInfo.h"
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
      return 0;
  }
}

}  // namespace

CSession::OperationState::OperationState() = default;
CSession::OperationState::~OperationState() = default;

CSession::CSession(CK_SLOT_ID slotId) : slotId_(slotId), findTemplate_(slotId) {
  for (CK_MECHANISM_TYPE mechanism : kDigestInfoMechanisms) {
    const DigestInfoEntry* entry = FindDigestInfo(mechanism);
    if (entry == nullptr) continue;
    DigestInfoSlot slot{mechanism, entry->prefixLength, entry->prefixLength + entry->hashLength, {}};
    std::memcpy(slot.bytes, entry->prefix, entry->prefixLength);
    digestInfos_.push_back(slot);
  }
}

CSession::~CSession() = default;


CK_RV CSession::AdmitOperation(CK_ULONG operation) const {
  const CK_ULONG running = active_.load();
  if (running != 0 && (running & Companions(operation)) == 0) return CKR_OPERATION_ACTIVE;
  return CKR_OK;
}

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

CK_SESSION_HANDLE MakeSessionHandle(const CSession* session) {
  return static_cast<CK_SESSION_HANDLE>(reinterpret_cast<uintptr_t>(session)) ^ 0x2A99AE01UL;
}
