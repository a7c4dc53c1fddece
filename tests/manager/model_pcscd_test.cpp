// The manager's model against the built module and the simulator's card in the suite's
// pcscd: the token and its certificates as the window shows them, the PIN and label
// operations with their result codes, and the slot monitor following the card.
//
// Each test loads the module once and finalises it at its end, as the application does;
// ctest runs every test in a process of its own.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QString>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ManagerTestCard.h"
#include "QMAppDelegate.h"
#include "QMNameFormatter.h"
#include "QMNodeData.h"
#include "Utilities/PKCS11/QMMgrCPKCS11.h"
#include "Utilities/PKCS11/QMSlotMgr.h"
#include "Utilities/PKCS11/QMToken.h"
#include "support/Eventually.h"

using talmor::test::Eventually;
using talmor::test::manager::kFactoryPin;
using talmor::test::manager::kUserPin;
using talmor::test::manager::LoginState;
using talmor::test::manager::ManagerCardTest;
using talmor::test::manager::ReadFile;
using talmor::test::manager::RunProgram;

namespace {

// What `openssl x509` says of a certificate: serial and dates as the window writes them.
struct OracleTexts {
  std::string serial, notBefore, notAfter;
};

std::string OracleDate(const std::string& line) {
  // "notBefore=Dec 16 12:00:00 2025 GMT"
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"(=(\w{3}) +(\d+) [\d:]+ (\d{4}))"))) return "?";
  for (int i = 0; i < 12; ++i) {
    if (m[1].str() == kMonths[i])
      return m[3].str() + "-" + std::to_string(i + 1) + "-" + std::to_string(std::stoi(m[2]));
  }
  return "?";
}

OracleTexts Oracle(const std::string& der, const std::string& work) {
  const std::string out = work + "/oracle.txt";
  std::remove(out.c_str());
  RunProgram({"openssl", "x509", "-inform", "DER", "-in", der, "-noout", "-serial", "-startdate", "-enddate"}, out);
  const std::string text = ReadFile(out);
  OracleTexts o;
  std::smatch m;
  if (std::regex_search(text, m, std::regex("serial=([0-9A-F]+)"))) o.serial = m[1];
  if (std::regex_search(text, m, std::regex("notBefore=[^\n]*"))) o.notBefore = OracleDate(m[0]);
  if (std::regex_search(text, m, std::regex("notAfter=[^\n]*"))) o.notAfter = OracleDate(m[0]);
  return o;
}

class ManagerModel : public ManagerCardTest {
 protected:
  void TearDown() override {
    QMMgrCPKCS11::removeQMMgrCPKCS11();
    ManagerCardTest::TearDown();
  }

  // The application's loader on the built module, and the slot holding the card.
  CK_SLOT_ID LoadModule() {
    QMMgrCPKCS11::setModulePath(TALMOR_TEST_MODULE_PATH);
    QMMgrCPKCS11* loader = QMMgrCPKCS11::getQMMgrCPKCS11Inst();
    EXPECT_NE(loader, nullptr) << QMMgrCPKCS11::lastLoadError();
    if (loader == nullptr) return 0;
    functions_ = loader->GetP11Func();
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    EXPECT_EQ(functions_->C_GetSlotList(CK_TRUE, &slot, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    return slot;
  }

  std::unique_ptr<QMToken> Token(CK_SLOT_ID slot) {
    auto token = std::make_unique<QMToken>();
    token->setSlotId(slot);
    return token;
  }

  CK_RV Login(CK_SLOT_ID slot, const std::string& pin) {
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = functions_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) return rv;
    rv = functions_->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                             pin.size());
    functions_->C_CloseSession(session);
    return rv;
  }

  CK_FUNCTION_LIST* functions_ = nullptr;
};

TEST_F(ManagerModel, TheTokenWithItsCertificatesAndTheirKinds) {
  struct Written {
    std::string der, kind, shownSubject;
  };
  std::vector<Written> written = {
      {card_->AddCertificate("/C=CN/O=Talmor Bank/CN=Alice Sign", "01", true, false), "sig", "Alice Sign"},
      // The common name before the organisation: the organisation is the name shown.
      {card_->AddCertificate("/C=CN/CN=Alice Exchange/O=Talmor Bank", "02", true, true), "exh", "Talmor Bank"},
      // No public key beside it, and a validity that ends after 2049 (GeneralizedTime).
      {card_->AddCertificate("/CN=王小明", "03", false, false, {"-days", "40000"}), "exh", "王小明"},
  };
  for (const Written& w : written) ASSERT_FALSE(w.der.empty()) << card_->Log();
  const CK_SLOT_ID slot = LoadModule();
  std::unique_ptr<QMToken> token = Token(slot);

  const QMSlot* snapshot = token->getSlot();
  EXPECT_TRUE(snapshot->isTokenPresent());
  EXPECT_TRUE(snapshot->isTokenRecognized());
  EXPECT_FALSE(snapshot->isNeedChangePassword());
  EXPECT_EQ(snapshot->getTokenName(), "talmor test");
  EXPECT_EQ(snapshot->getSerialNumber(), "5815000000000001");  // the simulator's card
  EXPECT_FALSE(snapshot->isUserPinLocked());
  EXPECT_EQ(snapshot->getUserTriesLeft(), 6);
  // The key arrays come empty with the token: the window lists certificates only.
  EXPECT_TRUE(token->getPubKeyArray().empty());
  EXPECT_TRUE(token->getPriKeyArray().empty());

  // Numbered 1, 2, 3 in the module's order; each found again by its key.
  const auto& certs = token->getCertArray();
  ASSERT_EQ(certs.size(), written.size());
  std::vector<std::string> shownNodes;
  for (size_t i = 0; i < certs.size(); ++i) {
    const QMCertInfo& cert = *certs[i];
    EXPECT_EQ(cert.getCertNum(), i + 1);
    const std::string key = QMToken::CertKey(slot, i + 1, cert.getCertType());
    EXPECT_EQ(key, std::to_string(slot) + "-" + std::to_string(i + 1) + "-" + cert.getCertType());
    EXPECT_EQ(token->findCert(key), &cert);
    const auto match = std::find_if(written.begin(), written.end(), [&](const Written& w) {
      const std::string der = ReadFile(w.der);
      return std::vector<uint8_t>(der.begin(), der.end()) == cert.getCertData();
    });
    ASSERT_NE(match, written.end()) << "certificate " << i + 1 << " is none of those written";
    EXPECT_EQ(cert.getCertType(), match->kind) << match->shownSubject;
    EXPECT_EQ(cert.getSubjectName(), match->shownSubject);
    EXPECT_EQ(cert.getIssureName(), match->shownSubject) << "self-signed";
    const OracleTexts oracle = Oracle(match->der, card_->Work());
    EXPECT_EQ(cert.getSerialNumber(), oracle.serial);
    EXPECT_EQ(cert.getNotBefore(), oracle.notBefore);
    EXPECT_EQ(cert.getNotAfter(), oracle.notAfter);
    shownNodes.push_back(match->shownSubject + "-" + match->kind);
  }

  QMNodeData::TokenMap tokens;
  tokens[slot] = std::move(token);
  const auto roots = QMNodeData::rootNodes(tokens);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0]->returnStr(), "talmor test");
  EXPECT_TRUE(roots[0]->isContainer());
  ASSERT_EQ(roots[0]->numberOfChildren(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const QMNodeData& child = *roots[0]->childrenNodes()[i];
    EXPECT_EQ(child.returnStr(), shownNodes[i]);
    EXPECT_FALSE(child.isContainer());
    EXPECT_NE(tokens[slot]->findCert(child.getCertIndex()), nullptr);
  }
  EXPECT_EQ(tokens[slot]->findCert(roots[0]->getCertIndex()), nullptr) << "a token node names no certificate";
}

TEST_F(ManagerModel, CertificatesWithoutALabelAreShownByTheirSubjectOrSerial) {
  const std::string named = card_->AddUnlabelledCertificate("/C=CN/O=Talmor Bank/CN=赵六 Zhao Liu", "0A");
  const std::string unnamed = card_->AddUnlabelledCertificate("/C=CN/L=Beijing/serialNumber=110105198001011234", "0B");
  ASSERT_FALSE(named.empty()) << card_->Log();
  ASSERT_FALSE(unnamed.empty()) << card_->Log();
  const CK_SLOT_ID slot = LoadModule();
  QMNodeData::TokenMap tokens;
  tokens[slot] = Token(slot);
  const auto& certs = tokens[slot]->getCertArray();
  ASSERT_EQ(certs.size(), 2u);
  std::map<std::string, std::string> shown;  // the tree's text and the table's
  for (const auto& cert : certs) {
    const QMCertRow row{slot, QMToken::CertKey(slot, cert->getCertNum(), cert->getCertType()), cert.get(), "t"};
    shown[cert->getSerialNumber()] = QMAppDelegate::CellText(row, "CERTIFICATE").toStdString();
  }
  const std::string namedSerial = Oracle(named, card_->Work()).serial;
  const std::string unnamedSerial = Oracle(unnamed, card_->Work()).serial;
  EXPECT_EQ(shown[namedSerial], "赵六 Zhao Liu[" + namedSerial + "]");
  EXPECT_EQ(shown[unnamedSerial], unnamedSerial);
  std::vector<std::string> nodes;
  const auto roots = QMNodeData::rootNodes(tokens);
  for (const auto& child : roots[0]->childrenNodes()) nodes.push_back(child->returnStr());
  std::sort(nodes.begin(), nodes.end());
  std::vector<std::string> expected = {"赵六 Zhao Liu-exh", unnamedSerial + "-exh"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(nodes, expected);
}

TEST_F(ManagerModel, ThePinStateFollowsWrongPinsOfAnotherApplication) {
  const CK_SLOT_ID slot = LoadModule();
  std::unique_ptr<QMToken> token = Token(slot);
  QMSlot* snapshot = token->getSlot();
  ASSERT_EQ(snapshot->getUserTriesLeft(), 6);
  struct Step {
    int wrong;
    long left;
    bool locked;
  } steps[] = {{2, 4, false}, {3, 1, false}, {1, 0, true}, {1, 0, true}};
  for (const Step& step : steps) {
    card_->WrongLogins(step.wrong);
    snapshot->readPinState();
    EXPECT_EQ(snapshot->getUserTriesLeft(), step.left) << card_->Log();
    EXPECT_EQ(snapshot->isUserPinLocked(), step.locked) << step.left;
  }
  // A new snapshot reads the state with the token.
  EXPECT_TRUE(Token(slot)->getSlot()->isUserPinLocked());
  EXPECT_FALSE(card_->LoginElsewhere(kUserPin)) << "locked: the right PIN is refused too";
}

TEST_F(ManagerModel, ATokenWithoutCertificates) {
  const CK_SLOT_ID slot = LoadModule();
  QMNodeData::TokenMap tokens;
  tokens[slot] = Token(slot);
  EXPECT_TRUE(tokens[slot]->getSlot()->isTokenRecognized());
  EXPECT_TRUE(tokens[slot]->getCertArray().empty());
  const auto roots = QMNodeData::rootNodes(tokens);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0]->numberOfChildren(), 0u);
  // A slot without a token is neither present nor recognised.
  std::unique_ptr<QMToken> none = Token(slot + 50);
  EXPECT_FALSE(none->getSlot()->isTokenPresent());
  EXPECT_FALSE(none->getSlot()->isTokenRecognized());
  EXPECT_EQ(none->changeTokenName("no such token"), kQMStatusCancel);
}

TEST_F(ManagerModel, PinChangesAndTheirResults) {
  const CK_SLOT_ID slot = LoadModule();
  std::unique_ptr<QMToken> token = Token(slot);
  const std::string user = kUserPin, changed = "24682468", wrong = "00000000", shortPin = "12";
  EXPECT_EQ(token->getRetryTimes(), 6);

  EXPECT_EQ(token->changePassword(&user, &changed), kQMStatusOk);
  EXPECT_EQ(Login(slot, changed), CKR_OK);
  EXPECT_EQ(token->changePassword(nullptr, &user), kQMStatusNoInput);
  // Refused for another reason than the PIN: no try is used up.
  EXPECT_EQ(token->changePassword(&changed, &shortPin), kQMStatusRefused);
  EXPECT_EQ(token->getRetryTimes(), 6);

  std::vector<unsigned long> codes;
  std::vector<long> tries;
  for (int i = 0; i < 7; ++i) {
    codes.push_back(token->changePassword(&wrong, &user));
    tries.push_back(token->getRetryTimes());
  }
  // The sixth wrong PIN uses up the last try; from then on the PIN is locked.
  const std::vector<unsigned long> expectedCodes = {kQMStatusPinIncorrect, kQMStatusPinIncorrect, kQMStatusPinIncorrect,
                                                    kQMStatusPinIncorrect, kQMStatusPinIncorrect, kQMStatusPinIncorrect,
                                                    kQMStatusPinLocked};
  EXPECT_EQ(codes, expectedCodes);
  EXPECT_EQ(tries, (std::vector<long>{5, 4, 3, 2, 1, 0, 0}));
  // Locked: the right PIN is refused too.
  EXPECT_EQ(token->changePassword(&changed, &user), kQMStatusPinLocked);
}

TEST_F(ManagerModel, TheForcedChangeFromTheFactoryDefaultPin) {
  ASSERT_TRUE(card_->InitUserPin(kFactoryPin)) << card_->Log();
  const CK_SLOT_ID slot = LoadModule();
  std::unique_ptr<QMToken> token = Token(slot);
  EXPECT_TRUE(token->getSlot()->isNeedChangePassword());
  const std::string factory = kFactoryPin, chosen = "abc12345";
  EXPECT_EQ(token->changePassword(&factory, &chosen), kQMStatusOk);
  EXPECT_FALSE(Token(slot)->getSlot()->isNeedChangePassword());
  EXPECT_EQ(Login(slot, chosen), CKR_OK);
}

TEST_F(ManagerModel, TheLabelChangeShowsInTheNextSnapshot) {
  const CK_SLOT_ID slot = LoadModule();
  std::unique_ptr<QMToken> token = Token(slot);
  // The label is saved to the token for everyone: the module takes it only from a user
  // who is logged in on the slot. Without a login the user is asked on screen; with no
  // display there is no PIN window, the login answers as cancelled and the label stays.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  EXPECT_EQ(token->changeTokenName("Alice  key 2"), kQMStatusCancel);
  EXPECT_EQ(Token(slot)->getSlot()->getTokenName(), "talmor test");
  EXPECT_EQ(LoginState(functions_, slot), CKS_RO_PUBLIC_SESSION);
  // A login that was there before is used, and stays.
  ASSERT_EQ(Login(slot, kUserPin), CKR_OK);
  EXPECT_EQ(token->changeTokenName("Alice  key 2"), kQMStatusOk);
  EXPECT_EQ(LoginState(functions_, slot), CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ(token->getSlot()->getTokenName(), "talmor test") << "a snapshot is read once";
  EXPECT_EQ(Token(slot)->getSlot()->getTokenName(), "Alice  key 2");
  EXPECT_EQ(token->changeTokenName("银行钥匙"), kQMStatusOk);
  EXPECT_EQ(Token(slot)->getSlot()->getTokenName(), "银行钥匙");
}

// The label as another process of the user reads it: C_GetTokenInfo of a program of its
// own, the 32 bytes as they come ("<no token>" when that fails).
std::string LabelInAnotherProcess(const std::string& work) {
  const std::string out = work + "/label.hex";
  std::remove(out.c_str());
  if (RunProgram({TALMOR_TEST_TOKEN_LABEL, TALMOR_TEST_MODULE_PATH}, out) != 0) return "<no token>";
  const std::string hex = ReadFile(out);
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

bool ValidUtf8(const std::string& bytes) { return QString::fromUtf8(bytes).toUtf8().toStdString() == bytes; }

// The longest start of label that keeps whole characters within the token's 32 bytes.
std::string WholeCharacterStart(const std::string& label) {
  std::u32string kept;
  for (char32_t c : QString::fromStdString(label).toStdU32String()) {
    if (QMNameFormatter::TokenBytes(kept + c) > QMNameFormatter::kTokenLabelBytes) break;
    kept += c;
  }
  return QString::fromStdU32String(kept).toStdString();
}

// Each label written through the manager as a logged-in user; after each, another
// process reads the label: valid UTF-8, and a label that fits as it was written. One too
// long for the token is refused (the label stays) or cut at a whole character, and the
// manager's result says which.
class ManagerLabel : public ManagerModel {
 protected:
  void WriteEach(const std::vector<std::string>& labels) {
    const CK_SLOT_ID slot = LoadModule();
    std::unique_ptr<QMToken> token = Token(slot);
    ASSERT_EQ(Login(slot, kUserPin), CKR_OK);  // the token's own session keeps the login
    std::string stored = "talmor test";
    for (const std::string& label : labels) {
      const bool fits = label.size() <= QMNameFormatter::kTokenLabelBytes;
      const unsigned long status = token->changeTokenName(label);
      const std::string field = LabelInAnotherProcess(card_->Work());
      ASSERT_EQ(field.size(), 32u) << field;
      EXPECT_TRUE(ValidUtf8(field)) << label << " left the token with " << field;
      if (fits) {
        EXPECT_EQ(status, kQMStatusOk) << label;
      } else {
        EXPECT_TRUE(status == kQMStatusOk || status == kQMStatusCancel) << label;
      }
      if (status == kQMStatusOk) stored = fits ? label : WholeCharacterStart(label);
      EXPECT_EQ(QMSlot::removeTrailingBlank(reinterpret_cast<const CK_UTF8CHAR*>(field.data()), field.size()),
                stored)
          << "after " << label;
    }
  }
};

TEST_F(ManagerLabel, ALabelThatFitsReadsTheSameInAnotherProcess) {
  WriteEach({
      "北京朝阳支行工商银行01",  // ten Chinese characters and two digits: 32 bytes
      "Zhang Wei 的签名钥匙 #2",
      "钥匙🔑🔑🔑🔑🔑🔑é",  // 32 bytes in characters of 3, 4 and 2 bytes
      std::string(32, 'x'),
      "工行",
  });
}

TEST_F(ManagerLabel, ALabelTooLongForTheTokenIsRefusedOrCutWhole) {
  WriteEach({
      "中国工商银行北京市分行朝阳区支行",  // sixteen Chinese characters, 48 bytes
      "北京朝阳支行工商银行01",
      "北京朝阳支行工商银行行",  // 33 bytes: the last character would be cut in two
      "钥匙🔑🔑🔑🔑🔑🔑🔑",        // 34 bytes
      std::string(33, 'x'),
  });
}

TEST_F(ManagerModel, TheUserLoginAndItsResults) {
  const CK_SLOT_ID slot = LoadModule();
  std::unique_ptr<QMToken> token = Token(slot);
  QMSlot* snapshot = token->getSlot();
  EXPECT_TRUE(snapshot->isLoginAsUser());
  EXPECT_TRUE(snapshot->loadTokenData());
  const std::string user = kUserPin, wrong = "00000000";
  struct Case {
    const std::string* pin;
    int times;
    unsigned long status;
    CK_STATE state;  // as another session of the process sees it afterwards
  } cases[] = {
      {nullptr, 1, kQMStatusNoInput, CKS_RO_PUBLIC_SESSION},
      {&wrong, 1, kQMStatusPinIncorrect, CKS_RO_PUBLIC_SESSION},
      {&user, 1, kQMStatusOk, CKS_RO_USER_FUNCTIONS},
      {&user, 1, kQMStatusRefused, CKS_RO_USER_FUNCTIONS},  // logged in already
  };
  for (const Case& c : cases) {
    for (int i = 0; i < c.times; ++i) EXPECT_EQ(token->login(c.pin), c.status) << (c.pin ? *c.pin : "null");
    EXPECT_EQ(LoginState(functions_, slot), c.state) << (c.pin ? *c.pin : "null");
  }
  // Neither leaves the snapshot: its session and so its login stay, its name too.
  snapshot->recallTokenName("another name");
  snapshot->closeSessionHandle();
  EXPECT_EQ(snapshot->getTokenName(), "talmor test");
  EXPECT_EQ(LoginState(functions_, slot), CKS_RO_USER_FUNCTIONS);

  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(snapshot->getSessionHandle(&session), CKR_OK);
  ASSERT_EQ(functions_->C_Logout(session), CKR_OK);
  std::vector<unsigned long> codes;
  for (int i = 0; i < 7; ++i) codes.push_back(token->login(&wrong));
  EXPECT_EQ(codes.back(), kQMStatusPinLocked) << "the last try used up";
  EXPECT_EQ(token->login(&user), kQMStatusPinLocked);
  EXPECT_EQ(LoginState(functions_, slot), CKS_RO_PUBLIC_SESSION);
  // A slot without a token has no session to log in with.
  EXPECT_EQ(Token(slot + 50)->login(&user), kQMStatusNoInput);
}

// Records what the monitor hands to the window, and on which thread.
class RecordingSink : public QMSlotEventSink {
 public:
  struct Event {
    bool inserted;
    QMSlot* slot;
    std::thread::id thread;
  };
  void insertSlot(QMSlot* slot) override { events.push_back({true, slot, std::this_thread::get_id()}); }
  void removeSlot(QMSlot* slot) override { events.push_back({false, slot, std::this_thread::get_id()}); }
  void pinStateChanged(CK_SLOT_ID slotId) override { pinEvents.emplace_back(slotId, std::this_thread::get_id()); }
  std::vector<Event> events;
  std::vector<std::pair<CK_SLOT_ID, std::thread::id>> pinEvents;
};

bool Pump(const std::function<bool()>& done) {
  return Eventually([&] {
    QCoreApplication::processEvents();
    return done();
  });
}

TEST_F(ManagerModel, TheMonitorFollowsTheCard) {
  int argc = 1;
  char name[] = "manager_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  const CK_SLOT_ID slot = LoadModule();
  RecordingSink sink;
  QMSlotMgr manager(&sink);
  ASSERT_TRUE(manager.startMonitor());

  // The token present at start, reported once (its arrival event repeats it harmlessly).
  ASSERT_TRUE(Pump([&] { return !sink.events.empty(); }));
  ASSERT_TRUE(sink.events[0].inserted);
  QMSlot* stored = sink.events[0].slot;
  ASSERT_EQ(stored, manager.getSlot(slot));
  EXPECT_TRUE(stored->isTokenRecognized());
  EXPECT_EQ(manager.copySlots(), (std::vector<QMSlot*>{stored}));

  const size_t before = sink.events.size();
  ASSERT_TRUE(card_->Pull());
  ASSERT_TRUE(Pump([&] { return sink.events.size() > before && !sink.events.back().inserted; }));
  EXPECT_EQ(sink.events.back().slot, stored) << "removal hands over the stored snapshot";
  const size_t removed = sink.events.size();
  ASSERT_TRUE(card_->PutBack());
  ASSERT_TRUE(Pump([&] { return sink.events.size() > removed && sink.events.back().inserted; }));
  EXPECT_EQ(sink.events.back().slot, stored) << "the slot keeps its first snapshot";

  // Another application's wrong PIN is a PIN event of the slot.
  EXPECT_TRUE(sink.pinEvents.empty());
  card_->WrongLogins(1);
  ASSERT_TRUE(Pump([&] { return !sink.pinEvents.empty(); }));
  EXPECT_EQ(sink.pinEvents[0].first, slot);

  // Every event reached the window on the GUI thread, never on the monitor's.
  for (const RecordingSink::Event& event : sink.events) EXPECT_EQ(event.thread, std::this_thread::get_id());
  for (const auto& event : sink.pinEvents) EXPECT_EQ(event.second, std::this_thread::get_id());

  // Stopping wakes the monitor's wait and joins it; the loader's own initialisation
  // still stands.
  manager.stopMonitor();
  CK_ULONG count = 0;
  EXPECT_EQ(functions_->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
}

}  // namespace
