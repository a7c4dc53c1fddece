// The prompt bridge against a scripted dialog framework and a scripted token: what each
// token answer to a PIN entered in a dialog makes of the dialog and of the result, the
// button poller's verdicts with and without a display, and the close that must reach a
// press-confirm window even when the verdict comes before the window is up.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/VendorDefs.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/ScriptedToken.h"
#include "support/frm/FakeFrm.h"
#include "tokens/TokenSlot.h"
#include "tokens/UserPromptBridge.h"

namespace talmor::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

constexpr CK_SLOT_ID kSlot = 7;

// What the token saw of one PIN verification.
struct PinSeen {
  std::string pin;
  bool digest;
  CK_ULONG userType;
  std::thread::id thread;
};

struct TokenAnswer {
  CK_RV rv;
  uint16_t sw;
};

// The slot the bridge is made for: its token's label, its token, and the PINs it was
// asked to remember.
struct TestSlot : TokenSlot {
  CK_SLOT_ID GetSlotId() const override { return kSlot; }
  CTokenBase* GetToken() const override { return token; }
  std::string TokenLabel() override { return label; }
  void RememberPin(const unsigned char* pin, CK_ULONG length) override {
    remembered.emplace_back(reinterpret_cast<const char*>(pin), length);
  }
  CTokenBase* token = nullptr;
  std::string label;
  std::vector<std::string> remembered;
};

class PromptBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeFrm::Get().Reset();
    // The poller reads quickly here; a wait that nothing ends gives up soon.
    UserPromptBridge::SetButtonTiming(1ms, 500ms);
  }
  void TearDown() override {
    UserPromptBridge::SetButtonTiming(0ms, 0ms);
    FakeFrm::Get().Reset();
  }

  // The token answers the verifications in order.
  void AnswerVerifications(std::vector<TokenAnswer> answers) {
    answers_ = std::move(answers);
    token_.verifyPin = [this](bool digest, CK_ULONG userType, const unsigned char* pin, unsigned long len,
                              uint16_t* sw) {
      seen_.push_back({std::string(reinterpret_cast<const char*>(pin), len), digest, userType,
                       std::this_thread::get_id()});
      const TokenAnswer answer = seen_.size() <= answers_.size() ? answers_[seen_.size() - 1] : TokenAnswer{5, 0};
      *sw = answer.sw;
      return answer.rv;
    };
  }
  // The button answers these states in order, then repeats the last one.
  void AnswerButton(std::vector<Bytes> states, CK_RV failure = CKR_OK) {
    buttonStates_ = std::move(states);
    token_.getButtonState = [this, failure](unsigned char* out) {
      const size_t i = std::min(reads_++, buttonStates_.size() - 1);
      if (failure != CKR_OK && i == buttonStates_.size() - 1) return failure;
      std::memcpy(out, buttonStates_[i].data(), buttonStates_[i].size());
      return CKR_OK;
    };
  }

  ScriptedToken token_;
  TestSlot slot_;
  std::vector<TokenAnswer> answers_;
  std::vector<PinSeen> seen_;
  std::vector<Bytes> buttonStates_;
  size_t reads_ = 0;
};

// --- The verify-PIN dialog --------------------------------------------------------------------

TEST_F(PromptBridgeTest, EachTokenAnswerToAnEnteredPinSettlesTheDialogAsItShould) {
  struct Case {
    const char* what;
    TokenAnswer answer;
    CK_RV callbackResult;  // the bridge result right after the callback
    int alertFlag;         // 0: none
    int alertTries;
    bool closed;
    CK_RV verifyResult;  // after the user cancels whatever stays open
  };
  const Case cases[] = {
      {"accepted", {CKR_OK, 0x9000}, CKR_OK, 0, 0, true, CKR_OK},
      {"cancelled on the token", {CKR_CANCEL, 0x6F89}, CKR_CANCEL, 0, 0, true, CKR_CANCEL},
      {"refused by the token", {CKR_VENDOR_6F87, 0x6F87}, CKR_VENDOR_6F87, 0, 0, true, CKR_VENDOR_6F87},
      {"locked", {CKR_PIN_LOCKED, 0x6983}, CKR_PIN_LOCKED, 1, 0, false, CKR_PIN_LOCKED},
      {"wrong, no tries left", {CKR_PIN_INCORRECT, 0x63C0}, CKR_PIN_INCORRECT, 1, 0, false, CKR_PIN_INCORRECT},
      {"wrong, three tries left", {CKR_PIN_INCORRECT, 0x63C3}, CKR_PIN_INCORRECT, 2, 3, false, CKR_CANCEL},
      {"wrong, five tries left", {CKR_PIN_INCORRECT, 0x63C5}, CKR_PIN_INCORRECT, 2, 5, false, CKR_CANCEL},
      {"wrong without a count", {CKR_PIN_INCORRECT, 0x6A80}, CKR_CANCEL, 0, 0, false, CKR_CANCEL},
      {"wrong with more tries than the alert shows", {CKR_PIN_INCORRECT, 0x63C9}, CKR_CANCEL, 0, 0, false, CKR_CANCEL},
      {"device failure", {CKR_DEVICE_ERROR, 0xFFFF}, CKR_GENERAL_ERROR, 0, 0, true, CKR_GENERAL_ERROR},
      {"PIN length refused", {CKR_PIN_LEN_RANGE, 0x6700}, CKR_GENERAL_ERROR, 0, 0, true, CKR_GENERAL_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFrm& frm = FakeFrm::Get();
    frm.Reset();
    frm.SetDisplay(true);
    frm.TypePins({"135790"});
    seen_.clear();
    AnswerVerifications({c.answer});

    slot_.remembered.clear();
    UserPromptBridge bridge(&slot_, &token_);
    EXPECT_EQ(bridge.VerifyPin(2052), c.verifyResult);

    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].pin, "135790");
    EXPECT_EQ(slot_.remembered, c.answer.rv == CKR_OK ? std::vector<std::string>{"135790"} : std::vector<std::string>{})
        << "only a PIN the token accepted becomes the slot's remembered login";
    EXPECT_TRUE(seen_[0].digest);
    EXPECT_EQ(seen_[0].userType, CKU_USER);
    EXPECT_EQ(seen_[0].thread, std::this_thread::get_id()) << "the callback runs on the thread that asked";
    EXPECT_EQ(frm.CallbackResults(), std::vector<long>{static_cast<long>(c.callbackResult)});
    const auto dialogs = frm.CallsOf("FrmVerifyPin");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].slotId, kSlot);
    EXPECT_EQ(dialogs[0].langId, 2052);
    const auto alerts = frm.CallsOf("FrmAlert");
    const auto closes = frm.CallsOf("FrmCloseWindow");
    if (c.alertFlag == 0) {
      EXPECT_TRUE(alerts.empty());
    } else {
      ASSERT_EQ(alerts.size(), 1u);
      EXPECT_EQ(alerts[0].flag, c.alertFlag);
      EXPECT_EQ(alerts[0].retryTimes, c.alertTries);
      EXPECT_EQ(alerts[0].slotId, kSlot);
      EXPECT_TRUE(alerts[0].hit);
    }
    ASSERT_EQ(closes.size(), c.closed ? 1u : 0u);
    if (c.closed) {
      EXPECT_EQ(closes[0].slotId, kSlot);
      EXPECT_TRUE(closes[0].hit);
      EXPECT_EQ(closes[0].thread, std::this_thread::get_id());
    }
  }
}

TEST_F(PromptBridgeTest, AWrongPinThenTheRightOneLogsIn) {
  FakeFrm& frm = FakeFrm::Get();
  frm.SetDisplay(true);
  frm.TypePins({"99999999", "1234"});
  AnswerVerifications({{CKR_PIN_INCORRECT, 0x63C2}, {CKR_OK, 0x9000}});

  UserPromptBridge bridge(&slot_, &token_);
  EXPECT_EQ(bridge.VerifyPin(2052), CKR_OK);
  ASSERT_EQ(seen_.size(), 2u);
  // The dialog leaves the longer first PIN's tail in the buffer; the length decides.
  EXPECT_EQ(seen_[1].pin, "1234");
  ASSERT_EQ(frm.CallsOf("FrmAlert").size(), 1u);
  EXPECT_EQ(frm.CallsOf("FrmAlert")[0].retryTimes, 2);
  EXPECT_EQ(frm.CallsOf("FrmCloseWindow").size(), 1u);
}

TEST_F(PromptBridgeTest, NoLoginWithoutAPinTheTokenAccepted) {
  FakeFrm& frm = FakeFrm::Get();
  AnswerVerifications({{CKR_OK, 0x9000}});
  {
    SCOPED_TRACE("no display: the dialog answers as cancelled");
    UserPromptBridge bridge(&slot_, &token_);
    EXPECT_EQ(bridge.VerifyPin(2052), CKR_CANCEL);
  }
  {
    SCOPED_TRACE("the dialog closed without a cancellation and without any PIN");
    frm.SetDisplay(true);
    frm.SetPinDialogEnd(0);
    UserPromptBridge bridge(&slot_, &token_);
    EXPECT_EQ(bridge.VerifyPin(2052), CKR_CANCEL);
  }
  {
    SCOPED_TRACE("a bridge without a token");
    frm.TypePins({"1234"});
    frm.SetPinDialogEnd(15);
    UserPromptBridge bridge(&slot_, nullptr);
    EXPECT_EQ(bridge.VerifyPin(2052), CKR_CANCEL);
    EXPECT_EQ(frm.CallbackResults().back(), static_cast<long>(CKR_TOKEN_NOT_PRESENT));
  }
  EXPECT_TRUE(seen_.empty());
  {
    SCOPED_TRACE("a cancellation after a refused PIN");
    frm.TypePins({"1234"});
    AnswerVerifications({{CKR_PIN_INCORRECT, 0x63C4}});
    UserPromptBridge bridge(&slot_, &token_);
    EXPECT_EQ(bridge.VerifyPin(2052), CKR_CANCEL);
  }
}

// --- The change-PIN and set-PIN dialogs ----------------------------------------------------------

TEST_F(PromptBridgeTest, ChangeDialogPassesBothPinsAndSettlesByTheTokensAnswer) {
  struct Case {
    const char* what;
    TokenAnswer answer;
    CK_RV result;
    int alertFlag;
  };
  const Case cases[] = {
      {"changed", {CKR_OK, 0x9000}, CKR_OK, 0},
      {"device failure", {CKR_DEVICE_ERROR, 0xFFFF}, CKR_DEVICE_ERROR, 0},
      {"refused", {CKR_VENDOR_6F87, 0x6F87}, CKR_VENDOR_6F87, 0},
      {"wrong old PIN, last try", {CKR_PIN_INCORRECT, 0x63C1}, CKR_CANCEL, 2},
      {"locked", {CKR_PIN_LOCKED, 0x6983}, CKR_PIN_LOCKED, 1},
      {"new PIN refused", {CKR_PIN_LEN_RANGE, 0x6700}, CKR_GENERAL_ERROR, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFrm& frm = FakeFrm::Get();
    frm.Reset();
    frm.SetDisplay(true);
    frm.TypePinPairs({{"", "11112222"}, {"1234", "87654321"}});
    std::vector<std::string> changes;
    token_.changePin = [&](CK_ULONG userType, const unsigned char* oldPin, unsigned long oldLen,
                           const unsigned char* newPin, unsigned long newLen, uint16_t* sw) {
      EXPECT_EQ(userType, CKU_USER);
      changes.push_back(std::string(reinterpret_cast<const char*>(oldPin), oldLen) + "/" +
                        std::string(reinterpret_cast<const char*>(newPin), newLen));
      *sw = c.answer.sw;
      return c.answer.rv;
    };
    UserPromptBridge bridge(&slot_, &token_);
    EXPECT_EQ(bridge.ChangeUserPin(2052), c.result);
    EXPECT_EQ(changes, std::vector<std::string>{"1234/87654321"}) << "an empty old PIN goes nowhere";
    const auto alerts = frm.CallsOf("FrmAlert");
    ASSERT_EQ(alerts.size(), c.alertFlag == 0 ? 0u : 1u);
    if (c.alertFlag != 0) {
      EXPECT_EQ(alerts[0].flag, c.alertFlag);
    }
  }
}

TEST_F(PromptBridgeTest, SetDialogHandsTheNewPinToTheCaller) {
  FakeFrm& frm = FakeFrm::Get();
  frm.SetDisplay(true);
  frm.TypePins({"24681357"});
  UserPromptBridge bridge(&slot_, &token_);
  unsigned char pin[31];
  std::memset(pin, 0xEE, sizeof pin);
  unsigned long length = 0;
  ASSERT_EQ(bridge.SetPin(pin, &length, 2052), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pin), length), "24681357");
  EXPECT_EQ(pin[8], 0xEE) << "no terminator is added";
  EXPECT_EQ(bridge.SetPin(pin, &length, 2052), CKR_CANCEL) << "the user cancels the second dialog";
}

// --- The button --------------------------------------------------------------------------------

struct ButtonCase {
  const char* what;
  std::vector<Bytes> states;
  CK_RV readFailure;  // the last read fails with this (CKR_OK: it does not)
  CK_RV result;
  uint16_t sw;
};

const ButtonCase kButtonCases[] = {
    {"pressed", {{0x01, 0x90, 0x00}}, CKR_OK, CKR_OK, 0x9000},
    {"pressed after two idle reads", {{0x00, 0x12, 0x34}, {0x00, 0x00, 0x00}, {0x01, 0x90, 0x00}}, CKR_OK, CKR_OK,
     0x9000},
    {"cancelled", {{0x08, 0x6F, 0x89}}, CKR_OK, CKR_CANCEL, 0x6F89},
    {"refused", {{0x04, 0x6F, 0x87}}, CKR_OK, CKR_VENDOR_6F87, 0x6F87},
    {"PIN error", {{0x02, 0x63, 0xC2}}, CKR_OK, CKR_PIN_INCORRECT, 0x63C2},
    {"the press counts before the other bits", {{0x0F, 0x90, 0x00}}, CKR_OK, CKR_OK, 0x9000},
    {"cancel before refusal and PIN error", {{0x0E, 0x6F, 0x89}}, CKR_OK, CKR_CANCEL, 0x6F89},
    // A failed read never turns into success: no status word comes with it.
    {"the button read fails", {{0x00, 0x90, 0x00}, {}}, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, 0xFFFF},
    {"the token never answers", {{0x00, 0x90, 0x00}}, CKR_OK, UserPromptBridge::kButtonWaitExpired, 0xFFFF},
};

TEST_F(PromptBridgeTest, ThePollersVerdictEndsTheWaitWithOrWithoutADisplay) {
  for (const bool display : {true, false}) {
    for (const ButtonCase& c : kButtonCases) {
      SCOPED_TRACE(std::string(c.what) + (display ? ", on a display" : ", without a display"));
      FakeFrm& frm = FakeFrm::Get();
      frm.Reset();
      frm.SetDisplay(display);
      reads_ = 0;
      AnswerButton(c.states, c.readFailure);

      UserPromptBridge bridge(&slot_, &token_);
      uint16_t sw = 0x9000;
      EXPECT_EQ(bridge.PressConfirm("common sign", 2052, &sw), c.result);
      EXPECT_EQ(sw, c.sw);
      EXPECT_GE(reads_, c.states.size());
      EXPECT_EQ(bridge.SlotId(), kSlot);

      const auto windows = frm.CallsOf("FrmPressConfirm");
      ASSERT_EQ(windows.size(), 1u);
      EXPECT_EQ(windows[0].slotId, kSlot) << "the window belongs to the bridge's own slot";
      EXPECT_EQ(windows[0].langId, 2052);
      EXPECT_EQ(windows[0].text, "common sign");
      const auto closes = frm.CallsOf("FrmCloseWindow");
      if (!display) {
        // A verdict can come before the window call has returned: the poller then
        // closes until it has, but there is no window for a close to hit.
        for (const auto& close : closes) EXPECT_FALSE(close.hit) << "a window that never came up is not closed";
        continue;
      }
      // On a busy machine the verdict can come before the window is up: the poller then
      // closes again until the window has gone, and its last close is the one that hits.
      ASSERT_FALSE(closes.empty());
      EXPECT_EQ(closes.back().slotId, kSlot);
      EXPECT_TRUE(closes.back().hit);
      EXPECT_NE(closes.back().thread, std::this_thread::get_id()) << "the poller closes the window";
    }
  }
}

TEST_F(PromptBridgeTest, AVerdictBeforeTheWindowIsUpStillClosesIt) {
  FakeFrm& frm = FakeFrm::Get();
  frm.SetDisplay(true);
  frm.HoldWindows(true);
  AnswerButton({{0x01, 0x90, 0x00}});
  UserPromptBridge bridge(&slot_, &token_);
  auto waiting = std::async(std::launch::async, [&] {
    uint16_t sw = 0;
    return bridge.PressConfirm("common sign", 2052, &sw);
  });
  ASSERT_TRUE(frm.WaitForCall("FrmCloseWindow"));
  EXPECT_FALSE(frm.CallsOf("FrmCloseWindow")[0].hit);
  frm.HoldWindows(false);
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(kPatienceMs)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), CKR_OK);
  EXPECT_TRUE(frm.CallsOf("FrmCloseWindow").back().hit);
}

TEST_F(PromptBridgeTest, TheTransactionWindowWaitsForTheButtonToo) {
  FakeFrm& frm = FakeFrm::Get();
  frm.SetDisplay(true);
  AnswerButton({{0x00, 0x00, 0x00}, {0x08, 0x6F, 0x89}});
  UserPromptBridge bridge(&slot_, &token_);
  EXPECT_EQ(bridge.ShowTransInfo("<T><D/></T>", 2052), CKR_CANCEL);
  ASSERT_EQ(frm.CallsOf("FrmTransInfo").size(), 1u);
  EXPECT_EQ(frm.CallsOf("FrmTransInfo")[0].text, "<T><D/></T>");
  EXPECT_TRUE(frm.CallsOf("FrmCloseWindow").back().hit);

  // The waiting notice returns at once and stays until it is closed.
  uint16_t sw = 0;
  bridge.ShowWaiting("busy", 2052, &sw);
  ASSERT_TRUE(frm.WaitForWindow("FrmWaitControll"));
  bridge.CloseWindow();
  EXPECT_TRUE(frm.CallsOf("FrmCloseWindow").back().hit);
}

// Every window the bridge opens is told the label of its token first, so that with two
// tokens in the user sees which one asks; a token without a label leaves no old name.
TEST_F(PromptBridgeTest, EveryWindowIsToldTheLabelOfItsToken) {
  FakeFrm& frm = FakeFrm::Get();
  UserPromptBridge bridge(&slot_, &token_);
  struct Step {
    const char* label;
    std::function<void()> open;
  };
  unsigned char pin[31];
  unsigned long pinLength = 0;
  uint16_t sw = 0;
  AnswerButton({{0x08, 0x6F, 0x89}});
  const Step steps[] = {
      {"Payroll \xE5\xB7\xA5\xE8\xB5\x84\xE5\x8D\xA1", [&] { bridge.VerifyPin(2052); }},
      {"", [&] { bridge.ChangeUserPin(2052); }},
      {"Company seal", [&] { bridge.SetPin(pin, &pinLength, 2052); }},
      {"Second token", [&] { bridge.ShowTransInfo("<T><D/></T>", 2052); }},
      {"Third", [&] { bridge.PressConfirm("common sign", 2052, &sw); }},
      {"Fourth", [&] { bridge.ShowWaiting("busy", 2052, &sw); }},
  };
  for (const Step& step : steps) {
    slot_.label = step.label;
    step.open();
    EXPECT_EQ(frm.TokenName(kSlot), step.label);
  }
}

// A poller that cannot start would leave the window open for good: no window opens.
TEST_F(PromptBridgeTest, NoWindowWhenThePollerCannotStart) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#else
  FakeFrm::Get().SetDisplay(true);
  AnswerButton({{0x01, 0x90, 0x00}});
  const int status = ChildProcess([&] {
    // No room left for a thread's stack: the default stack is larger than what the
    // process may still map (stacks that earlier threads left for reuse are smaller).
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size_t{1} << 36);
    if (pthread_setattr_default_np(&attr) != 0) return 9;
    pthread_attr_destroy(&attr);
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) return 10;
    std::fclose(statm);
    limit.rlim_cur = pages * sysconf(_SC_PAGESIZE) + (1 << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 11;
    UserPromptBridge bridge(&slot_, &token_);
    uint16_t sw = 0;
    if (bridge.PressConfirm("common sign", 2052, &sw) != CKR_GENERAL_ERROR) return 12;
    if (!FakeFrm::Get().CallsOf("FrmPressConfirm").empty()) return 13;
    return reads_ == 0 ? 0 : 14;
  }).Wait();
  EXPECT_EQ(status, 0);
#endif
}

}  // namespace
}  // namespace talmor::test
