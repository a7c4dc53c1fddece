#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QMCertInfo.h"
#include "Utilities/PKCS11/QMSlot.h"
#include "core/VendorInterface.h"

// Results of the token operations, as the sheets map them to their texts.
enum QMStatus : unsigned long {
  kQMStatusOk = 0x8000,            // CKR_OK
  kQMStatusPinIncorrect = 0x8001,  // CKR_PIN_INCORRECT
  kQMStatusRefused = 0x8002,       // any other refusal of the module
  kQMStatusNoInput = 0x8003,       // no PIN given, or no session could be opened
  kQMStatusCancel = 0x8004,        // CKR_CANCEL; for the label change, any failure
  kQMStatusPinLocked = 0x8005,     // CKR_PIN_LOCKED
};

// A token as the window shows it: its own slot snapshot, its certificates with their
// kind, and the application's three token operations. Everything is read once, when
// setSlotId builds it (the PIN state again on the module's PIN events, QMSlot).
class QMToken {
 public:
  static constexpr const char* kSignature = "sig";
  static constexpr const char* kExchange = "exh";

  QMToken() = default;
  QMToken(const QMToken&) = delete;
  QMToken& operator=(const QMToken&) = delete;

  // Reads slot, token and certificates of the slot.
  void setSlotId(CK_SLOT_ID slotId);

  QMSlot* getSlot() const { return m_slot.get(); }
  // The certificates in the order the module found them (certificate number 1, 2 ...).
  const std::vector<std::unique_ptr<QMCertInfo>>& getCertArray() const { return m_certsArray; }
  const QMCertInfo* findCert(const std::string& certKey) const;
  // The token's public and private keys: made empty with the token; the window lists
  // certificates only, so nothing fills them yet.
  const std::vector<CK_OBJECT_HANDLE>& getPubKeyArray() const { return m_pubkeyArray; }
  const std::vector<CK_OBJECT_HANDLE>& getPriKeyArray() const { return m_prikeyArray; }

  // The key of a certificate: slot id, certificate number and kind joined by hyphens.
  static std::string CertKey(CK_SLOT_ID slotId, unsigned long certNum, const std::string& kind);

  // Codes of the user's preferred language, as the module's windows take them.
  static constexpr uint32_t kLanguageTraditionalChinese = 0x80001236;
  static constexpr uint32_t kLanguageSimplifiedChinese = 0x80001235;
  static constexpr uint32_t kLanguageOther = 0x80001234;
  // The first of the user's preferred languages (LANGUAGE, else LC_ALL, LC_MESSAGES,
  // LANG, as gettext reads them).
  static uint32_t getPreferredLanguage();
  // The code of one language tag ("zh_TW.UTF-8", "zh-Hans", "en_US" ...).
  static uint32_t LanguageCode(const std::string& tag);
  // A module result as the sheets see it.
  static unsigned long StatusOf(CK_RV rv);

  // The user PIN's remaining tries as the token reports them; 6 without a session, 0
  // when the token did not report a count.
  long getRetryTimes();
  // Changes the user PIN in the token's public session; a QMStatus code (a null PIN
  // gives kQMStatusNoInput).
  unsigned long changePassword(const std::string* oldPin, const std::string* newPin);
  // Logs the user in on the token's session; a QMStatus code (a null PIN or no session
  // gives kQMStatusNoInput).
  unsigned long login(const std::string* pin);
  // Writes the token label through the vendor table; kQMStatusOk or kQMStatusCancel.
  // Without a login on the slot the user logs in through the module's PIN window for
  // this one write, and is logged out again after it.
  unsigned long changeTokenName(const std::string& label);

 private:
  void initMember();
  void readCerts();
  std::string KindOf(CK_SESSION_HANDLE session, const std::vector<uint8_t>& id);
  void addCert(std::vector<uint8_t> der, const std::string& kind, unsigned long certNum);

  std::unique_ptr<QMSlot> m_slot;
  _AUX_FUNC_LIST* m_pAuxFunc = nullptr;
  CK_FUNCTION_LIST* m_pFunc = nullptr;
  std::vector<std::unique_ptr<QMCertInfo>> m_certsArray;
  std::vector<CK_OBJECT_HANDLE> m_pubkeyArray;
  std::vector<CK_OBJECT_HANDLE> m_prikeyArray;
};
