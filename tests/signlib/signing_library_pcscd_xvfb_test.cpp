// The signing library as it ships, whose login value asks the module for the PIN on
// screen, on two cards in the shared pcscd's two readers: every SM_sign opens the real
// PIN window, xdotool types that card's PIN, and OpenSSL checks each signature with the
// certificate of the card that made it; a cancelled window fails the signature.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <string>

#include "DialogTestSupport.h"
#include "XDoTool.h"
#include "signlib/SigningCards.h"
#include "signlib/SigningClient.h"
#include "support/Eventually.h"

namespace talmor::test {
namespace {

constexpr const char* kVerifyTitle = "验证密码";
const Bytes kMessage = {'T', 'r', 'a', 'n', 's', 'f', 'e', 'r', ' ', '7', '5', '.', '2', '0'};

const CardPlan kCardA = {0, "5815A000000000C1", "screen A", "11335577",
                         {{"screen A RSA", {0xC1}, CardKey::kRsa, 1024}, {"screen A SM2", {0xC2}, CardKey::kSm2, 0}}};
const CardPlan kCardB = {1, "5815B000000000D1", "screen B", "22446688",
                         {{"screen B RSA", {0xD1}, CardKey::kRsa, 1024}}};

// Both cards and the library, once for the suite: the cards are prepared before this
// process loads the module.
class SigningOnScreen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!ReaderCard::ServiceRunning()) return;
    a_ = new PreparedCard(kCardA);
    if (!a_->Prepare() || !a_->Card().Pull()) return;
    b_ = new PreparedCard(kCardB);
    if (!b_->Prepare() || !a_->Card().PutBack()) return;
    client_ = new SigningClient(TALMOR_TEST_SIGNLIB);
    if (!client_->Ok() || client_->initialize(nullptr) != 1) return;
    if (client_->getTokenCtx(&slots_, 0) != 2) return;
    for (int i = 0; i < 2; ++i) {
      const CK_TOKEN_INFO* info = client_->name(&slots_[i]);
      if (info != nullptr) contexts_[std::string(reinterpret_cast<const char*>(info->serialNumber), 16)] = &slots_[i];
    }
    ready_ = contexts_.size() == 2;
  }
  static void TearDownTestSuite() {
    if (client_ != nullptr && client_->Ok()) client_->uninitialize(nullptr);
    std::free(slots_);
    delete client_;
    delete b_;
    delete a_;
  }

  void SetUp() override {
    if (!ReaderCard::ServiceRunning()) GTEST_SKIP() << "needs the shared pcscd (ctest fixture)";
    ASSERT_TRUE(ready_) << "the cards or the library did not come up";
    TestApplication();
    ASSERT_TRUE(XDoTool::WaitForWindowCount(0));
  }
  void TearDown() override { EXPECT_TRUE(XDoTool::WaitForWindowCount(0)); }

  static CK_SLOT_ID* Context(const CardPlan& card) { return contexts_[card.serial]; }

  static Bytes ActiveCertificate(CK_SLOT_ID* ctx) {
    int length = 0;
    if (client_->getTokenActiveCertificate(ctx, nullptr, &length) < 1 || length <= 0) return {};
    Bytes der(length);
    if (client_->getTokenActiveCertificate(ctx, der.data(), &length) < 1) return {};
    der.resize(length);
    return der;
  }

  // SM_sign on a worker thread while the user answers the PIN window: types the PIN, or
  // cancels when it is empty. The signature, empty when SM_sign failed.
  static Bytes SignOnScreen(CK_SLOT_ID* ctx, int alg, const std::string& pin) {
    int length = 0;
    if (client_->sign(ctx, kMessage.data(), static_cast<int>(kMessage.size()), alg, nullptr, &length) != 1) {
      ADD_FAILURE() << "no signature length";
      return {};
    }
    Bytes signature(length);
    // The window names the token it asks for, by its label.
    const CK_TOKEN_INFO* info = client_->name(ctx);
    std::string label = info != nullptr ? std::string(reinterpret_cast<const char*>(info->label), 32) : "";
    label.erase(label.find_last_not_of(' ') + 1);
    auto signing = std::async(std::launch::async, [&] {
      return client_->sign(ctx, kMessage.data(), static_cast<int>(kMessage.size()), alg, signature.data(), &length);
    });
    const bool shown = !XDoTool::WaitForWindow(std::string(kVerifyTitle) + " - " + label).empty();
    EXPECT_TRUE(shown) << "no PIN window";
    if (shown && pin.empty()) {
      XDoTool::Key("Escape");
    } else if (shown) {
      XDoTool::Type(pin);
      XDoTool::Key("Return");
    }
    if (signing.wait_for(std::chrono::milliseconds(kPatienceMs)) != std::future_status::ready) {
      XDoTool::EscapeAll();
      ADD_FAILURE() << "SM_sign did not return";
    }
    if (signing.get() != 1) return {};
    signature.resize(length);
    return signature;
  }

  static inline PreparedCard* a_ = nullptr;
  static inline PreparedCard* b_ = nullptr;
  static inline SigningClient* client_ = nullptr;
  static inline CK_SLOT_ID* slots_ = nullptr;
  static inline std::map<std::string, CK_SLOT_ID*> contexts_;
  static inline bool ready_ = false;
};

TEST_F(SigningOnScreen, EachCardSignsAfterItsPinIsTypedIntoTheWindow) {
  struct Case {
    const CardPlan& card;
    int certificate;
    int alg;
  };
  for (const Case& c : {Case{kCardA, 0, kAlgSha1}, Case{kCardB, 0, kAlgMd5}, Case{kCardA, 1, kAlgSm2},
                        Case{kCardB, 0, kAlgSha1}}) {
    SCOPED_TRACE(std::string(c.card.label) + ", certificate " + std::to_string(c.certificate));
    CK_SLOT_ID* ctx = Context(c.card);
    ASSERT_EQ(client_->setTokenActiveCertificate(ctx, c.certificate), 1);
    const Bytes signature = SignOnScreen(ctx, c.alg, c.card.userPin);
    ASSERT_FALSE(signature.empty());
    EXPECT_TRUE(OpenSslVerifies(ActiveCertificate(ctx), c.alg, kMessage, signature));
  }
}

TEST_F(SigningOnScreen, ACancelledPinWindowFailsTheSignature) {
  CK_SLOT_ID* ctx = Context(kCardB);
  ASSERT_EQ(client_->setTokenActiveCertificate(ctx, 0), 1);
  EXPECT_TRUE(SignOnScreen(ctx, kAlgSha1, "").empty());
  // The next one asks again and signs.
  const Bytes signature = SignOnScreen(ctx, kAlgSha1, kCardB.userPin);
  ASSERT_FALSE(signature.empty());
  EXPECT_TRUE(OpenSslVerifies(ActiveCertificate(ctx), kAlgSha1, kMessage, signature));
}

}  // namespace
}  // namespace talmor::test
