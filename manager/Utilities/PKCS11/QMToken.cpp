/*
 * Builds a token's picture from a PKCS#11 module and runs the PIN, login and label operations on
 * it. setSlotId must come first: it drops the old state, fetches the module's two function tables
 * and reads the certificates, each classified through the public key that shares its id. The
 * operations work on the slot's session and turn module results into QMStatus codes; before
 * setSlotId they find null pointers and answer with a fixed code instead of calling the module.
 * Two guards end searches and on-screen logins on every return path.
 */
#include "Utilities/PKCS11/QMToken.h"

#include <QLocale>
#include <QString>
#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "Utilities/PKCS11/QMMgrCPKCS11.h"
#include "core/VendorInterface.h"

namespace {

// Ends a search on every path, also after a refused C_FindObjectsInit.
class FindObjectsGuard {
 public:
  FindObjectsGuard(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session) : f_(functions), session_(session) {}
  // A session holds one object search at a time: one left open would make the next
  // C_FindObjectsInit fail with CKR_OPERATION_ACTIVE.
  ~FindObjectsGuard() { f_->C_FindObjectsFinal(session_); }
  FindObjectsGuard(const FindObjectsGuard&) = delete;
  FindObjectsGuard& operator=(const FindObjectsGuard&) = delete;

 private:
  CK_FUNCTION_LIST* f_;
  CK_SESSION_HANDLE session_;
};

// The one object a search finds next, or CK_INVALID_HANDLE.
CK_OBJECT_HANDLE NextObject(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session) {
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  CK_ULONG found = 0;
  // The end of the search (found is 0) and a failed call look the same to the caller, so a loop
  // over this function stops on either.
  if (f->C_FindObjects(session, &object, 1, &found) != CKR_OK || found != 1) return CK_INVALID_HANDLE;
  return object;
}

// A user login the module takes on screen: the placeholder PIN makes the module ask the
// user for the PIN in its own window. A login this guard made ends with it; a login that
// was there before is left alone.
class OnScreenLoginGuard {
 public:
  OnScreenLoginGuard(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session) : f_(functions), session_(session) {
    CK_UTF8CHAR placeholder[sizeof kOnScreenPinPlaceholder];
    // C_Login takes a non-const pointer, so it gets a local copy rather than the shared constant.
    std::copy(std::begin(kOnScreenPinPlaceholder), std::end(kOnScreenPinPlaceholder), placeholder);
    const CK_RV rv = f_->C_Login(session_, CKU_USER, placeholder, sizeof placeholder);
    // Kept apart from loggedIn_ because PKCS#11 shares the login among all of the application's
    // sessions with the token: logging out after CKR_USER_ALREADY_LOGGED_IN would end a login that
    // other code relies on.
    loggedInHere_ = rv == CKR_OK;
    loggedIn_ = loggedInHere_ || rv == CKR_USER_ALREADY_LOGGED_IN;
  }
  ~OnScreenLoginGuard() {
    if (loggedInHere_) f_->C_Logout(session_);
  }
  OnScreenLoginGuard(const OnScreenLoginGuard&) = delete;
  OnScreenLoginGuard& operator=(const OnScreenLoginGuard&) = delete;

  bool loggedIn() const { return loggedIn_; }

 private:
  CK_FUNCTION_LIST* f_;
  CK_SESSION_HANDLE session_;
  bool loggedInHere_ = false;
  bool loggedIn_ = false;
};

}  // namespace

// Frees the slot and the certificates, so pointers handed out by getSlot and findCert are invalid
// afterwards.
void QMToken::initMember() {
  m_slot.reset();
  m_pAuxFunc = nullptr;
  m_pFunc = nullptr;
  m_certsArray.clear();
  m_pubkeyArray.clear();
  m_prikeyArray.clear();
}

void QMToken::setSlotId(CK_SLOT_ID slotId) {
  initMember();
  // The slot must exist before readCerts, which takes its session from it. It also stays when no
  // loader is found; the function tables are then null and the certificate list empty.
  m_slot = std::make_unique<QMSlot>();
  m_slot->setSlotId(slotId);
  QMMgrCPKCS11* loader = QMMgrCPKCS11::getQMMgrCPKCS11Inst();
  if (loader == nullptr) return;
  m_pFunc = loader->GetP11Func();
  m_pAuxFunc = loader->GetP11AuxFunc();
  readCerts();
}

// Slot 3, certificate 2 and kind "sig" give "3-2-sig".
std::string QMToken::CertKey(CK_SLOT_ID slotId, unsigned long certNum, const std::string& kind) {
  return std::to_string(slotId) + "-" + std::to_string(certNum) + "-" + kind;
}

const QMCertInfo* QMToken::findCert(const std::string& certKey) const {
  for (const auto& cert : m_certsArray) {
    // m_slot is only touched when there is a certificate, and certificates are only added once
    // setSlotId has made the slot.
    if (CertKey(m_slot->getSlotId(), cert->getCertNum(), cert->getCertType()) == certKey) return cert.get();
  }
  return nullptr;
}

void QMToken::addCert(std::vector<uint8_t> der, const std::string& kind, unsigned long certNum) {
  m_certsArray.push_back(std::make_unique<QMCertInfo>(std::move(der), kind, certNum));
}

void QMToken::readCerts() {
  CK_SESSION_HANDLE session = 0;
  if (m_pFunc == nullptr || m_slot->getSessionHandle(&session) != CKR_OK) return;
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_BBOOL onToken = CK_TRUE;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &certClass, sizeof certClass}, {CKA_TOKEN, &onToken, sizeof onToken}};
  std::vector<std::vector<uint8_t>> values, ids;
  {
    // The block closes this search before KindOf starts its own on the same session; that is why
    // ids and values are collected first and classified afterwards.
    FindObjectsGuard finding(m_pFunc, session);
    if (m_pFunc->C_FindObjectsInit(session, search, 2) == CKR_OK) {
      for (CK_OBJECT_HANDLE cert = NextObject(m_pFunc, session); cert != CK_INVALID_HANDLE;
           cert = NextObject(m_pFunc, session)) {
        // With null value pointers the first call returns only the lengths; the second fills
        // buffers of exactly that size.
        CK_ATTRIBUTE read[] = {{CKA_ID, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
        if (m_pFunc->C_GetAttributeValue(session, cert, read, 2) != CKR_OK) break;
        std::vector<uint8_t> id(read[0].ulValueLen), value(read[1].ulValueLen);
        read[0].pValue = id.data();
        read[1].pValue = value.data();
        if (m_pFunc->C_GetAttributeValue(session, cert, read, 2) != CKR_OK) break;
        ids.push_back(std::move(id));
        values.push_back(std::move(value));
      }
    }
  }
  // ids and values grow together, so index i names the same certificate in both. Numbers start at
  // 1: the first certificate found gets 1.
  for (size_t i = 0; i < values.size(); ++i) addCert(std::move(values[i]), KindOf(session, ids[i]), i + 1);
}

// "sig" when the public key with the certificate's id cannot encrypt; "exh" otherwise,
// also when there is no such key or it cannot be read.
std::string QMToken::KindOf(CK_SESSION_HANDLE session, const std::vector<uint8_t>& id) {
  CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                           {CKA_ID, const_cast<uint8_t*>(id.data()), static_cast<CK_ULONG>(id.size())}};
  FindObjectsGuard finding(m_pFunc, session);
  if (m_pFunc->C_FindObjectsInit(session, search, 2) != CKR_OK) return kExchange;
  const CK_OBJECT_HANDLE key = NextObject(m_pFunc, session);
  if (key == CK_INVALID_HANDLE) return kExchange;
  CK_ATTRIBUTE encrypt = {CKA_ENCRYPT, nullptr, 0};
  // An empty attribute would leave value[0] below without an element, and
  // CK_UNAVAILABLE_INFORMATION is a marker, not a size to allocate.
  if (m_pFunc->C_GetAttributeValue(session, key, &encrypt, 1) != CKR_OK || encrypt.ulValueLen == 0 ||
      encrypt.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
    return kExchange;
  }
  std::vector<uint8_t> value(encrypt.ulValueLen);
  encrypt.pValue = value.data();
  if (m_pFunc->C_GetAttributeValue(session, key, &encrypt, 1) != CKR_OK) return kExchange;
  return value[0] == CK_FALSE ? kSignature : kExchange;
}

long QMToken::getRetryTimes() {
  CK_SESSION_HANDLE session = 0;
  // A missing vendor table gives 6 as well, like a missing session.
  if (m_slot == nullptr || m_slot->getSessionHandle(&session) != CKR_OK || m_pAuxFunc == nullptr) return 6;
  // Starts at 0 because the result code is not looked at: a call refused before it writes a count
  // then answers 0.
  CK_ULONG count = 0;
  m_pAuxFunc->E_GetPinRetryCount(session, CKU_USER, &count);
  return static_cast<long>(count);
}

unsigned long QMToken::changePassword(const std::string* oldPin, const std::string* newPin) {
  if (oldPin == nullptr || newPin == nullptr) return kQMStatusNoInput;
  CK_SESSION_HANDLE session = 0;
  if (m_slot == nullptr || m_pFunc == nullptr || m_slot->getSessionHandle(&session) != CKR_OK) {
    return kQMStatusNoInput;
  }
  auto bytes = [](const std::string& pin) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())); };
  // In a public session C_SetPIN changes the user PIN. The lengths are passed explicitly, so the
  // PINs need no terminating NUL.
  return StatusOf(m_pFunc->C_SetPIN(session, bytes(*oldPin), oldPin->size(), bytes(*newPin), newPin->size()));
}

unsigned long QMToken::login(const std::string* pin) {
  if (pin == nullptr || m_slot == nullptr || m_pFunc == nullptr) return kQMStatusNoInput;
  CK_SESSION_HANDLE session = 0;
  if (m_slot->getSessionHandle(&session) != CKR_OK) return kQMStatusNoInput;
  return StatusOf(m_slot->loginUser(reinterpret_cast<const CK_UTF8CHAR*>(pin->data()), pin->size()));
}

// Codes without a case of their own, such as CKR_PIN_LEN_RANGE, become kQMStatusRefused.
unsigned long QMToken::StatusOf(CK_RV rv) {
  switch (rv) {
    case CKR_OK:
      return kQMStatusOk;
    case CKR_PIN_INCORRECT:
      return kQMStatusPinIncorrect;
    case CKR_CANCEL:
      return kQMStatusCancel;
    case CKR_PIN_LOCKED:
      return kQMStatusPinLocked;
    default:
      return kQMStatusRefused;
  }
}

uint32_t QMToken::LanguageCode(const std::string& tag) {
  // "zh_TW.UTF-8@variant" names the language zh_TW.
  const std::string name = tag.substr(0, tag.find_first_of(".@"));
  // Checked after the cut, so "C.UTF-8" counts as "C" and gives kLanguageOther.
  if (name.empty() || name == "C" || name == "POSIX") return kLanguageOther;
  const QLocale locale(QString::fromStdString(name));
  if (locale.language() != QLocale::Chinese) return kLanguageOther;
  // "zh_TW" resolves to the traditional script; plain "zh" and "zh-Hans" give the simplified code,
  // as does Chinese in any other script.
  return locale.script() == QLocale::TraditionalHanScript ? kLanguageTraditionalChinese : kLanguageSimplifiedChinese;
}

uint32_t QMToken::getPreferredLanguage() {
  for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    // An empty variable counts as unset, and the search goes on to the next one.
    if (value == nullptr || *value == '\0') continue;
    const std::string list = value;
    // LANGUAGE may hold a list: from "zh_TW:en" only "zh_TW" is used. Without a colon, find
    // returns npos and the whole value stays.
    return LanguageCode(list.substr(0, list.find(':')));
  }
  return kLanguageOther;
}

unsigned long QMToken::changeTokenName(const std::string& label) {
  if (m_slot == nullptr || m_pAuxFunc == nullptr) return kQMStatusCancel;
  std::string text = label;  // NUL-terminated copy for the module
  auto write = [&] {
    return m_pAuxFunc->E_SetTokenLabel(m_slot->getSlotId(), 0, 0, 0, reinterpret_cast<CK_UTF8CHAR_PTR>(text.data()));
  };
  CK_RV rv = write();
  CK_SESSION_HANDLE session = 0;
  // Only a missing login is worth a second try; every other result, success included, is final
  // here.
  if (rv != CKR_USER_NOT_LOGGED_IN || m_pFunc == nullptr || m_slot->getSessionHandle(&session) != CKR_OK) {
    return rv == CKR_OK ? kQMStatusOk : kQMStatusCancel;
  }
  // The module takes a label only from a logged-in user: the user logs in on screen, and
  // a cancelled or failed login leaves the label as it was.
  OnScreenLoginGuard login(m_pFunc, session);
  // Without a login rv keeps CKR_USER_NOT_LOGGED_IN, which the return below turns into
  // kQMStatusCancel. The guard logs out only after the write.
  if (login.loggedIn()) rv = write();
  return rv == CKR_OK ? kQMStatusOk : kQMStatusCancel;
}
