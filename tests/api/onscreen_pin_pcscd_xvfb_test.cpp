// The on-screen PIN through the real module, dialog framework and dialog program, with
// the simulator's card in the shared pcscd and xdotool as the user at the virtual X
// server: C_Login with the placeholder opens the verify-PIN window, a wrong PIN brings
// the alert with the tries left, the right one logs in and is remembered for the other
// processes; C_Sign asks again when the remembered PIN no longer verifies, and the
// signature it then makes verifies with OpenSSL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "DialogTestSupport.h"
#include "XDoTool.h"
#include "core/VendorInterface.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/LoadedModule.h"
#include "support/OpenSslOracle.h"
#include "support/ReaderCard.h"

namespace talmor::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kUserPin = "12345678";
constexpr const char* kSoPin = "87654321";
// The window names the card it asks for by its label.
constexpr const char* kVerifyTitle = "验证密码 - on-screen PIN";

CK_UTF8CHAR* Utf8(const char* text) { return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(text)); }

CK_RV LoginOnScreen(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session) {
  CK_UTF8CHAR placeholder[sizeof kOnScreenPinPlaceholder];
  std::copy(std::begin(kOnScreenPinPlaceholder), std::end(kOnScreenPinPlaceholder), placeholder);
  return p11->C_Login(session, CKU_USER, placeholder, sizeof placeholder);
}

// A module call on a thread of its own, as an application's worker makes it; the test's
// thread plays the user meanwhile.
class Call {
 public:
  explicit Call(std::function<CK_RV()> body) : result_(std::async(std::launch::async, std::move(body))) {}
  ~Call() {
    // A test that stopped half-way leaves its window open: the user closes it.
    if (result_.valid() && result_.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      XDoTool::EscapeAll();
    }
  }
  bool Done() { return result_.wait_for(std::chrono::milliseconds(kPatienceMs)) == std::future_status::ready; }
  CK_RV Result() { return result_.get(); }

 private:
  std::future<CK_RV> result_;
};

// The user at the verify-PIN window: clears what a wrong try left and types a PIN.
void TypeIntoPinWindow(const std::string& pin, bool clearFirst = false) {
  if (clearFirst) ASSERT_TRUE(XDoTool::Key("BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace"));
  ASSERT_TRUE(XDoTool::Type(pin));
  ASSERT_TRUE(XDoTool::Key("Return"));
}

// One card and one module for the suite: the card is formatted while this process has
// no module loaded (a module loaded here runs the device monitor, and the format tool in
// its process would have to wait for this one to see the card).
class OnScreenPin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!ReaderCard::ServiceRunning()) return;
    card_ = new ReaderCard(0);
    if (!card_->Ready() || !card_->Format("on-screen PIN", kSoPin, kUserPin)) return;
    module_ = new LoadedModule();
    if (!module_->Ok() || (*module_)->C_Initialize(nullptr) != CKR_OK) return;
    CK_ULONG count = 1;
    if ((*module_)->C_GetSlotList(CK_TRUE, &slot_, &count) != CKR_OK || count != 1) return;
    ready_ = true;
  }
  static void TearDownTestSuite() {
    if (module_ != nullptr && module_->Ok()) (*module_)->C_Finalize(nullptr);
    delete module_;
    delete card_;
  }

  void SetUp() override {
    if (!ReaderCard::ServiceRunning()) GTEST_SKIP() << "needs the shared pcscd (ctest fixture)";
    ASSERT_TRUE(ready_) << "the card or the module did not come up";
    TestApplication();
    p11_ = module_->Functions();
    ASSERT_EQ(p11_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_), CKR_OK);
    ASSERT_TRUE(XDoTool::WaitForWindowCount(0));
  }
  void TearDown() override {
    if (p11_ != nullptr) p11_->C_CloseAllSessions(slot_);
    EXPECT_TRUE(XDoTool::WaitForWindowCount(0));
  }

  CK_STATE State() {
    CK_SESSION_INFO info{};
    p11_->C_GetSessionInfo(session_, &info);
    return info.state;
  }

  static inline ReaderCard* card_ = nullptr;
  static inline LoadedModule* module_ = nullptr;
  static inline CK_SLOT_ID slot_ = 0;
  static inline bool ready_ = false;
  CK_FUNCTION_LIST* p11_ = nullptr;
  CK_SESSION_HANDLE session_ = 0;
};

TEST_F(OnScreenPin, AWrongPinShowsTheTriesLeftAndTheRightOneLogsIn) {
  Call login([&] { return LoginOnScreen(p11_, session_); });
  ASSERT_NE(XDoTool::WaitForWindow(kVerifyTitle), "");
  SaveDialogShot("onscreen_pin_window");
  TypeIntoPinWindow("11223344");
  // The card refused the PIN with tries left: the alert stands over the PIN window.
  ASSERT_TRUE(XDoTool::WaitForWindowCount(2));
  SaveDialogShot("onscreen_pin_wrong_alert");
  ASSERT_TRUE(XDoTool::Key("Return"));
  ASSERT_TRUE(XDoTool::WaitForWindowCount(1));
  TypeIntoPinWindow(kUserPin, true);
  ASSERT_TRUE(login.Done());
  EXPECT_EQ(login.Result(), CKR_OK);
  EXPECT_EQ(State(), CKS_RW_USER_FUNCTIONS);

  // The PIN is remembered for the slot: another process logs in with the placeholder
  // without any window (it has no display: a window would answer as cancelled).
  const int other = ChildProcess([] {
    unsetenv("DISPLAY");
    LoadedModule module;
    if (!module.Ok() || module->C_Initialize(nullptr) != CKR_OK) return 10;
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    CK_SESSION_HANDLE session = 0;
    if (module->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count != 1) return 11;
    if (module->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return 12;
    const CK_RV rv = LoginOnScreen(module.Functions(), session);
    module->C_Finalize(nullptr);
    return rv == CKR_OK ? 0 : 13;
  }).Wait();
  EXPECT_EQ(other, 0);

  // A logout forgets it; cancelling the window then answers CKR_CANCEL.
  ASSERT_EQ(p11_->C_Logout(session_), CKR_OK);
  Call cancelled([&] { return LoginOnScreen(p11_, session_); });
  ASSERT_NE(XDoTool::WaitForWindow(kVerifyTitle), "");
  ASSERT_TRUE(XDoTool::Key("Escape"));
  ASSERT_TRUE(cancelled.Done());
  EXPECT_EQ(cancelled.Result(), CKR_CANCEL);
  EXPECT_EQ(State(), CKS_RW_PUBLIC_SESSION);
}

TEST_F(OnScreenPin, ASignatureAsksAgainWhenTheRememberedPinNoLongerVerifies) {
  ASSERT_EQ(p11_->C_Login(session_, CKU_USER, Utf8(kUserPin), 8), CKR_OK);
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG bits = 1024;
  CK_BYTE id = 0x51;
  CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1}, {CKA_VERIFY, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits},
                        {CKA_ID, &id, 1}};
  CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_ID, &id, 1}};
  CK_MECHANISM generate = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  ASSERT_EQ(p11_->C_GenerateKeyPair(session_, &generate, pub, 4, priv, 4, &publicKey, &privateKey), CKR_OK);
  Bytes modulus(128), exponent(8);
  CK_ATTRIBUTE parts[] = {{CKA_MODULUS, modulus.data(), modulus.size()},
                          {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()}};
  ASSERT_EQ(p11_->C_GetAttributeValue(session_, publicKey, parts, 2), CKR_OK);
  modulus.resize(parts[0].ulValueLen);
  exponent.resize(parts[1].ulValueLen);

  // A PIN change leaves nothing remembered: the next signature asks for the PIN.
  constexpr const char* kNewPin = "24681357";
  ASSERT_EQ(p11_->C_SetPIN(session_, Utf8(kUserPin), 8, Utf8(kNewPin), 8), CKR_OK);
  const Bytes message = {'P', 'a', 'y', ' ', '4', '2', '.', '0', '0'};
  CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(p11_->C_SignInit(session_, &mechanism, privateKey), CKR_OK);
  Bytes signature(128);
  CK_ULONG length = signature.size();
  Call sign([&] {
    return p11_->C_Sign(session_, const_cast<CK_BYTE*>(message.data()), message.size(), signature.data(), &length);
  });
  ASSERT_NE(XDoTool::WaitForWindow(kVerifyTitle), "");
  TypeIntoPinWindow(kNewPin);
  ASSERT_TRUE(sign.Done());
  ASSERT_EQ(sign.Result(), CKR_OK);
  signature.resize(length);
  const oracle::Pkey key = oracle::RsaPublic(modulus, exponent);
  EXPECT_TRUE(oracle::VerifyPkcs1(key.get(), EVP_sha256(), message, signature));
  EXPECT_EQ(p11_->C_SetPIN(session_, Utf8(kNewPin), 8, Utf8(kUserPin), 8), CKR_OK);
}

}  // namespace
}  // namespace talmor::test
