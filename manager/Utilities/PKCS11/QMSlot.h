#pragma once

#include <p11-kit/pkcs11.h>

#include <string>

// A snapshot of one slot, read once by setSlotId: the slot information and, when a token
// is present, the token information, the user PIN's state and the RSA key-pair size
// range. Only the PIN state is read again (readPinState), since another application can
// lock the PIN while the window shows the token. It also holds the one session through
// which the application's token operations run, opened on first need and closed with the
// snapshot.
class QMSlot {
 public:
  QMSlot() = default;
  ~QMSlot();
  QMSlot(const QMSlot&) = delete;
  QMSlot& operator=(const QMSlot&) = delete;

  void setSlotId(CK_SLOT_ID slotId);

  CK_SLOT_ID getSlotId() const { return m_slotId; }
  const std::string& getReaderName() const { return m_readerName; }
  const std::string& getManufactureId() const { return m_manufactureId; }
  const std::string& getTokenName() const { return m_tokenName; }
  // The name the window shows for the token: its label, or, when the label holds
  // nothing to see (all blanks, empty), a name made from its serial number.
  std::string getDisplayName() const;
  const std::string& getSerialNumber() const { return m_serialNumber; }
  bool isTokenPresent() const { return m_bTokenPresent; }
  bool isTokenRecognized() const { return m_bTokenRecognized; }
  bool isNeedChangePassword() const { return (m_tokenFlags & CKF_USER_PIN_TO_BE_CHANGED) != 0; }
  // Reads the user PIN's state again: the tries the token has left (vendor list), else
  // the token flags. Read with the token and whenever the module reports a PIN event.
  void readPinState();
  // The user PIN takes no more tries: nothing but the bank can unlock it.
  bool isUserPinLocked() const { return m_bUserPinLocked; }
  // The user PIN's tries left as the token reported them; -1 when it did not.
  long getUserTriesLeft() const { return m_lUserTriesLeft; }
  CK_ULONG getRsaKeyPairMaxSize() const { return m_RsaKeyPairMaxBitsLen; }
  CK_ULONG getRsaKeyPairMinSize() const { return m_RsaKeyPairMinBitsLen; }

  // The snapshot's session (read-write, public), opened on the first call. CKR_OK, or the
  // module's refusal; the out value is 0 then.
  CK_RV getSessionHandle(CK_SESSION_HANDLE* session);

  // The application's logins are the user's (never the SO's).
  bool isLoginAsUser() const { return true; }
  // Everything is read by setSlotId; there is nothing more to load.
  bool loadTokenData() const { return true; }
  // Logs the user in through the snapshot's session: the module's answer (CKR_OK only
  // when the token took the PIN).
  CK_RV loginUser(const CK_UTF8CHAR* pin, CK_ULONG ulPinLen);
  // The name is read with the snapshot and never again: a later label shows in a new
  // snapshot, so there is nothing to recall.
  void recallTokenName(const std::string&) {}
  // The session lives as long as the snapshot, which closes it when it goes.
  void closeSessionHandle() {}

  void setIsRefresh(bool refresh) { m_bIsRefresh = refresh; }
  bool isRefresh() const { return m_bIsRefresh; }

  // A blank-padded text field of the token information as the window shows it: the
  // padding (trailing blanks) goes, blanks inside the text stay.
  static std::string removeTrailingBlank(const CK_UTF8CHAR* field, size_t width);
  // The display name rule on its own: the label up to its first NUL, or when that shows
  // nothing, the fallback built from the serial number (or the slot id without one).
  static std::string DisplayName(const std::string& label, const std::string& serialNumber, CK_SLOT_ID slotId);

 private:
  void _readTokenInfo();
  // The user PIN's state from the token flags read last and the token's tries left.
  void ReadPinStatus();

  CK_FUNCTION_LIST* m_pFunc = nullptr;
  CK_SLOT_ID m_slotId = 0;
  std::string m_readerName;
  std::string m_manufactureId;
  CK_VERSION m_slotHardwareVer{};
  CK_VERSION m_slotFirmwareVer{};
  CK_FLAGS m_slotFlags = 0;
  bool m_bTokenPresent = false;
  std::string m_tokenName;
  std::string m_serialNumber;
  std::string m_time;
  std::string m_model;
  CK_VERSION m_tokenHardwareVer{};
  CK_VERSION m_tokenFirmwareVer{};
  CK_ULONG m_ulTotalPrvMem = 0, m_ulTotalPubMem = 0, m_ulFreePrvMem = 0, m_ulFreePubMem = 0;
  CK_ULONG m_ulMaxPinLen = 0, m_ulMinPinLen = 0;
  CK_ULONG m_ulMaxRwSessionCount = 0, m_ulRwSessionCount = 0, m_ulMaxSessionCount = 0, m_ulSessionCount = 0;
  CK_FLAGS m_tokenFlags = 0;
  // What the module does not report keeps these values; nothing in the window reads them.
  CK_ULONG m_RsaKeyPairMaxBitsLen = 512;
  CK_ULONG m_RsaKeyPairMinBitsLen = 2048;
  bool m_bTokenRecognized = false;
  bool m_bUserPinLocked = false;
  long m_lUserTriesLeft = -1;
  bool m_bIsRefresh = false;
  CK_SESSION_HANDLE m_hSession = 0;
};
