/*
 * Reads a slot and its token through the module's PKCS#11 functions and runs the session and login
 * on them. setSlotId comes first: it fetches the function table the other calls depend on, then
 * reads slot, token and PIN state in that order, stopping when the slot or token information
 * cannot be had. getSessionHandle opens the session on first need, loginUser goes through it, and
 * the destructor closes it.
 */
#include "Utilities/PKCS11/QMSlot.h"

#include <algorithm>

#include "QMStrings.h"
#include "Utilities/PKCS11/QMMgrCPKCS11.h"

QMSlot::~QMSlot() {
  // A removed token's session is gone already; the module then only refuses the handle.
  if (m_hSession != 0 && m_pFunc != nullptr) m_pFunc->C_CloseSession(m_hSession);
}

void QMSlot::setSlotId(CK_SLOT_ID slotId) {
  m_slotId = slotId;
  QMMgrCPKCS11* loader = QMMgrCPKCS11::getQMMgrCPKCS11Inst();
  m_pFunc = loader != nullptr ? loader->GetP11Func() : nullptr;
  if (m_pFunc == nullptr) return;
  CK_SLOT_INFO info{};
  if (m_pFunc->C_GetSlotInfo(slotId, &info) != CKR_OK) return;
  // PKCS#11 text fields have a fixed width and no terminating NUL, so the length is given
  // explicitly. These two names keep their blank padding.
  m_readerName.assign(reinterpret_cast<const char*>(info.slotDescription), sizeof info.slotDescription);
  m_manufactureId.assign(reinterpret_cast<const char*>(info.manufacturerID), sizeof info.manufacturerID);
  m_slotHardwareVer = info.hardwareVersion;
  m_slotFirmwareVer = info.firmwareVersion;
  m_slotFlags = info.flags;
  // For an empty slot only the slot information is filled in.
  if ((info.flags & CKF_TOKEN_PRESENT) == 0) return;
  m_bTokenPresent = true;
  _readTokenInfo();
}

void QMSlot::_readTokenInfo() {
  m_bTokenRecognized = false;
  if (m_pFunc == nullptr || !m_bTokenPresent) return;
  CK_TOKEN_INFO ti{};
  if (m_pFunc->C_GetTokenInfo(m_slotId, &ti) != CKR_OK) return;
  m_tokenName = removeTrailingBlank(ti.label, sizeof ti.label);
  m_serialNumber = removeTrailingBlank(ti.serialNumber, sizeof ti.serialNumber);
  m_time = removeTrailingBlank(ti.utcTime, sizeof ti.utcTime);
  m_model = removeTrailingBlank(ti.model, sizeof ti.model);
  m_tokenHardwareVer = ti.hardwareVersion;
  m_tokenFirmwareVer = ti.firmwareVersion;
  m_ulTotalPrvMem = ti.ulTotalPrivateMemory;
  m_ulTotalPubMem = ti.ulTotalPublicMemory;
  m_ulFreePrvMem = ti.ulFreePrivateMemory;
  m_ulFreePubMem = ti.ulFreePublicMemory;
  m_ulMaxPinLen = ti.ulMaxPinLen;
  m_ulMinPinLen = ti.ulMinPinLen;
  m_ulMaxRwSessionCount = ti.ulMaxRwSessionCount;
  m_ulRwSessionCount = ti.ulRwSessionCount;
  m_ulMaxSessionCount = ti.ulMaxSessionCount;
  m_ulSessionCount = ti.ulSessionCount;
  m_tokenFlags = ti.flags;
  // Set only after the token information was read; readPinState does nothing without it.
  m_bTokenRecognized = true;
  // Has to follow the assignment of m_tokenFlags, which it falls back on.
  ReadPinStatus();
  CK_MECHANISM_INFO mi{};
  if (m_pFunc->C_GetMechanismInfo(m_slotId, CKM_RSA_PKCS_KEY_PAIR_GEN, &mi) == CKR_OK) {
    m_RsaKeyPairMaxBitsLen = mi.ulMaxKeySize;
    m_RsaKeyPairMinBitsLen = mi.ulMinKeySize;
  }
}

void QMSlot::readPinState() {
  if (m_pFunc == nullptr || !m_bTokenRecognized) return;
  CK_TOKEN_INFO ti{};
  // If this read fails, the earlier flags stay and the token's counter is still asked.
  if (m_pFunc->C_GetTokenInfo(m_slotId, &ti) == CKR_OK) m_tokenFlags = ti.flags;
  ReadPinStatus();
}

void QMSlot::ReadPinStatus() {
  // This answer stands whenever the counter below cannot be read.
  m_bUserPinLocked = (m_tokenFlags & CKF_USER_PIN_LOCKED) != 0;
  // The token's own counter is the truth: the flags are only what the module saw last.
  QMMgrCPKCS11* loader = QMMgrCPKCS11::getQMMgrCPKCS11Inst();
  _AUX_FUNC_LIST* aux = loader != nullptr ? loader->GetP11AuxFunc() : nullptr;
  PinStatusRecord status{};
  // A maximum of zero counts as no report; otherwise an unfilled record, with zero tries left,
  // would show the PIN as locked.
  if (aux == nullptr || aux->E_GetPinStatus(m_slotId, &status) != CKR_OK || status.userMaxTries == 0) {
    m_lUserTriesLeft = -1;
    return;
  }
  m_lUserTriesLeft = status.userTriesLeft;
  // The counter overrules the flag both ways: 3 tries left clear a set flag, and 0 marks the PIN
  // locked even if the flag was clear.
  m_bUserPinLocked = status.userTriesLeft == 0;
}

std::string QMSlot::getDisplayName() const { return DisplayName(m_tokenName, m_serialNumber, m_slotId); }

std::string QMSlot::DisplayName(const std::string& label, const std::string& serialNumber, CK_SLOT_ID slotId) {
  // Without a NUL, find returns npos and substr takes the whole label.
  const std::string name = label.substr(0, label.find('\0'));
  // Only blanks and tabs count as invisible. A blank label with serial number "123" becomes "123
  // (no name)"; with no serial number either, slot 2 becomes "Slot 2 (no name)".
  const bool visible = std::any_of(name.begin(), name.end(), [](char c) { return c != ' ' && c != '\t'; });
  if (visible) return name;
  if (!serialNumber.empty()) return QMLocalized("Unnamed USB Key %1").arg(QString::fromStdString(serialNumber)).toStdString();
  return QMLocalized("Unnamed USB Key in slot %1").arg(slotId).toStdString();
}

CK_RV QMSlot::getSessionHandle(CK_SESSION_HANDLE* session) {
  if (session == nullptr) return CKR_ARGUMENTS_BAD;
  *session = 0;
  if (m_pFunc == nullptr) return CKR_GENERAL_ERROR;
  if (m_hSession == 0) {
    const CK_RV rv =
        m_pFunc->C_OpenSession(m_slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &m_hSession);
    if (rv != CKR_OK) {
      // Zero stands for no session, so the next call tries to open one again.
      m_hSession = 0;
      return rv;
    }
  }
  *session = m_hSession;
  return CKR_OK;
}

CK_RV QMSlot::loginUser(const CK_UTF8CHAR* pin, CK_ULONG ulPinLen) {
  if (pin == nullptr) return CKR_ARGUMENTS_BAD;
  CK_SESSION_HANDLE session = 0;
  const CK_RV rv = getSessionHandle(&session);
  if (rv != CKR_OK) return rv;
  // C_Login takes a non-const pointer, hence the cast. Its result is passed on unchanged.
  return m_pFunc->C_Login(session, isLoginAsUser() ? CKU_USER : CKU_SO, const_cast<CK_UTF8CHAR_PTR>(pin), ulPinLen);
}

std::string QMSlot::removeTrailingBlank(const CK_UTF8CHAR* field, size_t width) {
  // Walks back from the end of the field: "My Key" padded to 32 bytes ends at 6, and a field of
  // nothing but padding reaches 0 and gives an empty string.
  size_t end = width;
  while (end > 0 && (field[end - 1] == ' ' || field[end - 1] == '\0')) --end;
  return std::string(reinterpret_cast<const char*>(field), end);
}
