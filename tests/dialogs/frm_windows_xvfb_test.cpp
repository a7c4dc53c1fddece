// The Frm functions as an application calls them, from worker threads, with the real dialog
// program drawing on the virtual X server and xdotool as the user. The PIN callbacks run
// on the thread that opened the dialog and answer with FrmAlert or FrmCloseWindow.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BR_ROZeroz_TM.h"
#include "DialogTestSupport.h"
#include "XDoTool.h"

namespace {

using talmor::test::SaveDialogShot;
using talmor::test::XDoTool;

constexpr int kPatienceMs = 20000;

// What a PIN callback saw, call by call, and how it answers.
struct CallbackScript {
  std::mutex lock;
  std::vector<std::string> pins;     // the PIN bytes handed on
  std::vector<std::size_t> lengths;  // verify: the length argument
  std::vector<std::string> buffers;  // the whole first bytes of the caller's buffer
  std::vector<std::thread::id> threads;
  std::vector<std::function<void()>> answers;  // one per call; none: no answer
  char buffer[31] = {};
  char oldBuffer[31] = {};
  char newBuffer[31] = {};

  void Answer(std::size_t call) {
    if (call < answers.size() && answers[call]) answers[call]();
  }
};

long VerifyCallback(void* args, char* pin, size_t len) {
  auto* script = static_cast<CallbackScript*>(args);
  std::size_t call;
  {
    std::lock_guard<std::mutex> hold(script->lock);
    script->pins.emplace_back(pin, len);
    script->lengths.push_back(len);
    script->buffers.emplace_back(pin, strnlen(pin, sizeof script->buffer));
    script->threads.push_back(std::this_thread::get_id());
    call = script->pins.size() - 1;
  }
  script->Answer(call);
  return 0;
}

long ChangeCallback(void* args, char* oldPin, char* newPin) {
  auto* script = static_cast<CallbackScript*>(args);
  std::size_t call;
  {
    std::lock_guard<std::mutex> hold(script->lock);
    script->pins.emplace_back(std::string(oldPin, strnlen(oldPin, 31)) + "/" + std::string(newPin, strnlen(newPin, 31)));
    script->threads.push_back(std::this_thread::get_id());
    call = script->pins.size() - 1;
  }
  script->Answer(call);
  return 0;
}

// A Frm call on a worker thread of its own; its result and thread id.
struct Worker {
  explicit Worker(std::function<long()> call)
      : result(std::async(std::launch::async, [this, call] {
          id = std::this_thread::get_id();
          return call();
        })) {}
  // A test that failed half-way leaves its dialogs open: they are ended so the call returns.
  ~Worker() {
    if (!StillRunning()) return;
    for (unsigned slot = 0; slot < 16; ++slot) FrmCloseWindow(slot);
    XDoTool::EscapeAll();
  }
  bool Done() { return result.wait_for(std::chrono::milliseconds(kPatienceMs)) == std::future_status::ready; }
  bool StillRunning() {
    return result.valid() && result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
  }
  std::thread::id id;
  std::future<long> result;
};

class FrmWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    talmor::test::TestApplication();
    ASSERT_TRUE(XDoTool::WaitForWindowCount(0));
  }
  void TearDown() override { EXPECT_TRUE(XDoTool::WaitForWindowCount(0)); }
};

TEST_F(FrmWindows, VerifyHandsTypedPinsToTheCallingThreadUntilTheCallerCloses) {
  CallbackScript script;
  const unsigned slot = 7;
  script.answers = {[&] { FrmAlert(slot, 2, 3); }, [&] { FrmCloseWindow(slot); }};
  Worker worker([&] { return FrmVerifyPin(slot, 2052, VerifyCallback, &script, script.buffer, sizeof script.buffer); });

  ASSERT_NE(XDoTool::WaitForWindow("验证密码"), "");
  ASSERT_TRUE(XDoTool::Type("12345678"));
  SaveDialogShot("verify_2052");
  ASSERT_TRUE(XDoTool::Key("Return"));
  // The wrong-PIN alert over the dialog, then the dialog again with the PIN still typed.
  ASSERT_TRUE(XDoTool::WaitForWindowCount(2));
  SaveDialogShot("verify_alert_2052");
  ASSERT_TRUE(XDoTool::Key("Return"));
  ASSERT_TRUE(XDoTool::WaitForWindowCount(1));
  ASSERT_TRUE(XDoTool::Key("BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace"));
  ASSERT_TRUE(XDoTool::Type("654321"));
  ASSERT_TRUE(XDoTool::Key("Return"));

  ASSERT_TRUE(worker.Done());
  EXPECT_EQ(worker.result.get(), 0);
  ASSERT_EQ(script.pins.size(), 2u);
  EXPECT_EQ(script.pins[0], "12345678");
  EXPECT_EQ(script.lengths, (std::vector<std::size_t>{8, 6}));
  // The buffer is not cleared between two tries: the length says what counts.
  EXPECT_EQ(script.buffers[1], "65432178");
  EXPECT_EQ(script.threads, (std::vector<std::thread::id>{worker.id, worker.id}));
}

// A caller whose buffer is shorter than the dialog's own limit gives its true length: the
// field takes no more than that, and nothing is written past it.
TEST_F(FrmWindows, VerifyWritesNoFurtherThanTheCallersBufferReaches) {
  constexpr std::size_t kShort = 8;
  constexpr unsigned char kGuard = 0xA5;
  // The guard reaches past the 31 bytes the recording callback reads of a buffer.
  struct {
    char pin[kShort];
    unsigned char guard[32];
  } buffer;
  std::memset(buffer.pin, 0, sizeof buffer.pin);
  std::memset(buffer.guard, kGuard, sizeof buffer.guard);
  CallbackScript script;
  const unsigned slot = 11;
  script.answers = {[&] { FrmCloseWindow(slot); }};
  Worker worker([&] { return FrmVerifyPin(slot, 1033, VerifyCallback, &script, buffer.pin, kShort); });

  ASSERT_NE(XDoTool::WaitForWindow("Verify password"), "");
  ASSERT_TRUE(XDoTool::Type("Zh4ngW3i2024"));  // twelve characters, the dialog's own limit
  SaveDialogShot("verify_short_buffer_1033");
  ASSERT_TRUE(XDoTool::Key("Return"));
  ASSERT_TRUE(worker.Done());
  EXPECT_EQ(worker.result.get(), 0);
  EXPECT_EQ(script.pins, std::vector<std::string>{"Zh4ngW3i"});
  EXPECT_EQ(script.lengths, std::vector<std::size_t>{kShort});
  EXPECT_EQ(std::string(buffer.pin, kShort), "Zh4ngW3i");
  for (const unsigned char b : buffer.guard) EXPECT_EQ(b, kGuard);
}

// A buffer too short for the shortest PIN (6) can never be given one: the request ends
// at once as cancelled, with no window and no callback.
TEST_F(FrmWindows, VerifyWithABufferTooShortForAnyPinShowsNothingAndAnswersCancelled) {
  char buffer[8] = {};
  CallbackScript script;
  for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
    EXPECT_EQ(FrmVerifyPin(1, 2052, VerifyCallback, &script, buffer, length), 15) << length;
    EXPECT_TRUE(XDoTool::DialogWindows().empty());
  }
  EXPECT_TRUE(script.pins.empty());
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '\0'));
}

TEST_F(FrmWindows, VerifyEndsWith15OnCancelAnd0AfterTheLockedAlert) {
  CallbackScript cancelled;
  Worker first(
      [&] { return FrmVerifyPin(1, 1033, VerifyCallback, &cancelled, cancelled.buffer, sizeof cancelled.buffer); });
  ASSERT_NE(XDoTool::WaitForWindow("Verify password"), "");
  ASSERT_TRUE(XDoTool::Type("abc"));
  SaveDialogShot("verify_1033");
  ASSERT_TRUE(XDoTool::Key("Escape"));
  ASSERT_TRUE(first.Done());
  EXPECT_EQ(first.result.get(), 15);
  EXPECT_TRUE(cancelled.pins.empty());

  CallbackScript locked;
  locked.answers = {[] { FrmAlert(1, 1, 0); }};
  Worker second([&] { return FrmVerifyPin(1, 1033, VerifyCallback, &locked, locked.buffer, sizeof locked.buffer); });
  ASSERT_NE(XDoTool::WaitForWindow("Verify password"), "");
  ASSERT_TRUE(XDoTool::Type("999999"));
  ASSERT_TRUE(XDoTool::Key("Return"));
  ASSERT_TRUE(XDoTool::WaitForWindowCount(2));
  SaveDialogShot("verify_locked_1033");
  ASSERT_TRUE(XDoTool::Key("Return"));
  ASSERT_TRUE(second.Done());
  EXPECT_EQ(second.result.get(), 0);
  EXPECT_EQ(locked.pins, std::vector<std::string>{"999999"});
}

TEST_F(FrmWindows, SetPinShowsItsRuleAlertThenWritesTheAcceptedPin) {
  char pin[31] = {};
  Worker worker([&] { return FrmSetPin(4, 2052, pin); });
  ASSERT_NE(XDoTool::WaitForWindow("DEZ-Evuvid 初始化 - 设置新密码"), "");
  // Never on the dialog stack: a close for its slot reaches nothing.
  FrmCloseWindow(4);
  ASSERT_TRUE(XDoTool::Type("123456"));
  ASSERT_TRUE(XDoTool::Key("Tab"));
  ASSERT_TRUE(XDoTool::Type("654321"));
  ASSERT_TRUE(XDoTool::Key("Return"));
  ASSERT_TRUE(XDoTool::WaitForWindowCount(2));  // the entries differ
  SaveDialogShot("set_rule_alert_2052");
  ASSERT_TRUE(XDoTool::Key("Return"));
  ASSERT_TRUE(XDoTool::WaitForWindowCount(1));
  ASSERT_TRUE(XDoTool::Key("BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace"));
  ASSERT_TRUE(XDoTool::Type("123456"));
  ASSERT_TRUE(XDoTool::Key("Return"));
  ASSERT_TRUE(worker.Done());
  EXPECT_EQ(worker.result.get(), 0);
  EXPECT_EQ(std::string(pin), "123456");
}

TEST_F(FrmWindows, ChangePinRulesThenTheCallerAlertsAndCloses) {
  CallbackScript script;
  const unsigned slot = 9;
  script.answers = {[&] { FrmAlert(slot, 2, 2); }, [&] { FrmCloseWindow(slot); }};
  Worker worker([&] {
    return FrmChangeUPin(slot, 2052, ChangeCallback, &script, script.oldBuffer, script.newBuffer);
  });
  ASSERT_NE(XDoTool::WaitForWindow("DEZ-Evuvid 密码"), "");
  ASSERT_TRUE(XDoTool::Type("111111"));
  ASSERT_TRUE(XDoTool::Key("Tab"));
  ASSERT_TRUE(XDoTool::Type("111111"));
  ASSERT_TRUE(XDoTool::Key("Tab"));
  ASSERT_TRUE(XDoTool::Type("111111"));
  SaveDialogShot("change_2052");
  ASSERT_TRUE(XDoTool::Key("Return"));
  ASSERT_TRUE(XDoTool::WaitForWindowCount(2));  // new equals old
  ASSERT_TRUE(XDoTool::Key("Return"));
  ASSERT_TRUE(XDoTool::WaitForWindowCount(1));
  // Confirm, then (back one field) the new PIN.
  ASSERT_TRUE(XDoTool::Key("BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace"));
  ASSERT_TRUE(XDoTool::Type("222222"));
  ASSERT_TRUE(XDoTool::Key("shift+Tab"));
  ASSERT_TRUE(XDoTool::Key("BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace"));
  ASSERT_TRUE(XDoTool::Type("222222"));
  ASSERT_TRUE(XDoTool::Key("Return"));
  // The caller's wrong-PIN alert; the focus goes back to the old PIN.
  ASSERT_TRUE(XDoTool::WaitForWindowCount(2));
  SaveDialogShot("change_alert_2052");
  ASSERT_TRUE(XDoTool::Key("Return"));
  ASSERT_TRUE(XDoTool::WaitForWindowCount(1));
  ASSERT_TRUE(XDoTool::Key("BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace"));
  ASSERT_TRUE(XDoTool::Type("333333"));
  ASSERT_TRUE(XDoTool::Key("Return"));
  ASSERT_TRUE(worker.Done());
  EXPECT_EQ(worker.result.get(), 0);
  EXPECT_EQ(script.pins, (std::vector<std::string>{"111111/222222", "333333/222222"}));
  EXPECT_EQ(script.threads, (std::vector<std::thread::id>{worker.id, worker.id}));
}

TEST_F(FrmWindows, ChangePinIn1033) {
  CallbackScript script;
  Worker worker([&] { return FrmChangeUPin(2, 1033, ChangeCallback, &script, script.oldBuffer, script.newBuffer); });
  ASSERT_NE(XDoTool::WaitForWindow("DEZ-Evuvid password"), "");
  ASSERT_TRUE(XDoTool::Type("12345"));
  SaveDialogShot("change_1033");
  ASSERT_TRUE(XDoTool::Key("Escape"));
  ASSERT_TRUE(worker.Done());
  EXPECT_EQ(worker.result.get(), 15);
}

TEST_F(FrmWindows, PressConfirmAndTransactionWindowsWaitForACloseFromAnotherThread) {
  const char* transaction =
      "Payee:ACME Trading Company Limited, Shenzhen Branch, Account Services Department\n"
      "Account:6222 0200 1234 5678 901\n"
      "Amount:100.00black\n"
      "金额:壹佰元整black\n"
      "Date:2024-05-01\n";
  for (const long lang : {2052L, 1033L}) {
    const std::string suffix = "_" + std::to_string(lang);
    Worker press([&] { return FrmPressConfirm("common sign", 3, lang); });
    ASSERT_TRUE(XDoTool::WaitForWindowCount(1));
    SaveDialogShot("press_confirm" + suffix);
    EXPECT_TRUE(press.StillRunning());
    std::thread([] { FrmCloseWindow(3); }).join();
    ASSERT_TRUE(press.Done());
    EXPECT_EQ(press.result.get(), 0);
    ASSERT_TRUE(XDoTool::WaitForWindowCount(0));

    Worker trans([&] { return FrmTransInfo(3, lang, transaction); });
    ASSERT_TRUE(XDoTool::WaitForWindowCount(1));
    SaveDialogShot("transaction" + suffix);
    std::thread([] { FrmCloseWindow(3); }).join();
    ASSERT_TRUE(trans.Done());
    EXPECT_EQ(trans.result.get(), 0);
    ASSERT_TRUE(XDoTool::WaitForWindowCount(0));
  }
}

TEST_F(FrmWindows, ClosesAndAlertsReachOnlyTheNewestDialogOfTheirSlot) {
  // The waiting window returns at once and stays.
  EXPECT_EQ(FrmWaitControll("busy", 1, 2052), 0);
  ASSERT_TRUE(XDoTool::WaitForWindowCount(1));
  SaveDialogShot("waiting_2052");
  const std::vector<std::string> waiting = XDoTool::DialogWindows();
  Worker press([] { return FrmPressConfirm("common sign", 2, 1033); });
  ASSERT_TRUE(XDoTool::WaitForWindowCount(2));

  // Slot 1's close leaves slot 2's window, whose caller still waits.
  EXPECT_EQ(FrmAlert(1, 2, 3), 0);  // the waiting window takes no alert
  EXPECT_EQ(FrmCloseWindow(1), 0);
  ASSERT_TRUE(XDoTool::WaitForWindowCount(1));
  EXPECT_NE(XDoTool::DialogWindows(), waiting);
  EXPECT_TRUE(press.StillRunning());
  EXPECT_EQ(FrmCloseWindow(1), 0);  // nothing left for slot 1
  EXPECT_TRUE(press.StillRunning());
  EXPECT_EQ(FrmCloseWindow(2), 0);
  ASSERT_TRUE(press.Done());
  EXPECT_EQ(FrmCloseWindow(2), 0);
}

TEST_F(FrmWindows, AWaitingWindowStaysReachableAfterAPinDialogOfItsSlotEnds) {
  EXPECT_EQ(FrmWaitControll("busy", 5, 1033), 0);
  ASSERT_TRUE(XDoTool::WaitForWindowCount(1));
  CallbackScript script;
  Worker verify([&] { return FrmVerifyPin(5, 1033, VerifyCallback, &script, script.buffer, sizeof script.buffer); });
  ASSERT_NE(XDoTool::WaitForWindow("Verify password"), "");
  ASSERT_TRUE(XDoTool::Key("Escape"));
  ASSERT_TRUE(verify.Done());
  EXPECT_EQ(verify.result.get(), 15);
  ASSERT_TRUE(XDoTool::WaitForWindowCount(1));
  EXPECT_EQ(FrmCloseWindow(5), 0);
  ASSERT_TRUE(XDoTool::WaitForWindowCount(0));
}

}  // namespace
