// UIWrap beneath the Frm functions: changeUPinThread (a change-PIN dialog for the slot and
// language of the latest request, with nobody behind it to check the PINs), new PIN buffers
// for an open dialog, and the token's name in the windows' titles. The real dialog program
// draws on the virtual X server and xdotool is the user. UIWrap is reached through the
// static framework library, since the shared one shows only the Frm functions.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <ostream>
#include <string>

#include "DialogTestSupport.h"
#include "ManagedDisplay.h"
#include "XDoTool.h"
#include "framework/UIWrap.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"

namespace {

using talmor::test::ChildProcess;
using talmor::test::ManagedDisplay;
using talmor::test::kPatienceMs;
using talmor::test::SaveDialogShot;
using talmor::test::XDoTool;

// The latest request as the framework records it: the slot and language of the newest
// window it opened. A waiting window records them, returns at once and is closed again.
void RecordRequest(uint32_t slot, long lang) {
  UIWrap& wrap = UIWrap::getUIWrap();
  wrap.showWaitControll("busy", slot, lang);
  wrap.closeWindow(slot);
}

// changeUPinThread on a worker thread of its own. A test that failed half-way leaves the
// dialog open: it is ended so that the worker returns.
struct ChangeDialogRun {
  ChangeDialogRun() : result(std::async(std::launch::async, [] { return UIWrap::getUIWrap().changeUPinThread(); })) {}
  ~ChangeDialogRun() {
    if (!result.valid() || result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return;
    XDoTool::EscapeAll();
  }
  // The result; -1 when the dialog is still open after the test's patience.
  long Result() {
    if (result.wait_for(std::chrono::milliseconds(kPatienceMs)) != std::future_status::ready) return -1;
    return result.get();
  }
  std::future<long> result;
};

struct Request {
  uint32_t slot;
  long lang;
  const char* title;  // the change dialog's title in that language
};

void PrintTo(const Request& request, std::ostream* os) { *os << "slot " << request.slot << ", " << request.lang; }

class ChangeUPinThread : public ::testing::TestWithParam<Request> {
 protected:
  void SetUp() override {
    talmor::test::TestApplication();
    ASSERT_TRUE(XDoTool::WaitForWindowCount(0));
    RecordRequest(GetParam().slot, GetParam().lang);
    ASSERT_TRUE(XDoTool::WaitForWindowCount(0));
  }
  void TearDown() override {
    EXPECT_TRUE(XDoTool::WaitForWindowCount(0));
    EXPECT_EQ(UIWrap::getUIWrap().openDialogs(), 0u);
  }

  // Waits for the change dialog in the request's language and checks that it stands on
  // the dialog stack under the request's slot, where a close for that slot finds it.
  void ExpectDialogOfTheRequest() {
    ASSERT_NE(XDoTool::WaitForWindow(GetParam().title), "");
    // The window shows a moment before its dialog goes on the stack.
    UIWrap& wrap = UIWrap::getUIWrap();
    ASSERT_TRUE(talmor::test::Eventually([&] { return wrap.openDialogs() == 1; }));
    const std::shared_ptr<DialogSession> dialog = wrap.getCurrentClassByKey(GetParam().slot);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->kind(), DialogSession::Kind::kChange);
  }
};

TEST_P(ChangeUPinThread, AcceptedOkClosesTheWindowWith0AndEscapeCancelsWith15) {
  const std::string language = std::to_string(GetParam().lang);
  {
    ChangeDialogRun run;
    ExpectDialogOfTheRequest();
    ASSERT_TRUE(XDoTool::Type("20190417"));
    ASSERT_TRUE(XDoTool::Key("Tab"));
    ASSERT_TRUE(XDoTool::Type("83920561"));
    ASSERT_TRUE(XDoTool::Key("Tab"));
    ASSERT_TRUE(XDoTool::Type("83920561"));
    SaveDialogShot("change_thread_" + language);
    ASSERT_TRUE(XDoTool::Key("Return"));
    ASSERT_EQ(run.Result(), 0);
    EXPECT_TRUE(XDoTool::WaitForWindowCount(0));
    EXPECT_EQ(UIWrap::getUIWrap().openDialogs(), 0u);
  }
  {
    ChangeDialogRun run;
    ExpectDialogOfTheRequest();
    ASSERT_TRUE(XDoTool::Type("20190417"));
    ASSERT_TRUE(XDoTool::Key("Escape"));
    EXPECT_EQ(run.Result(), 15);
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, ChangeUPinThread,
                         ::testing::Values(Request{3, 1033, "DEZ-Evuvid password"},
                                           Request{12, 2052, "DEZ-Evuvid 密码"}),
                         [](const ::testing::TestParamInfo<Request>& info) {
                           return "Slot" + std::to_string(info.param.slot) + "Lang" + std::to_string(info.param.lang);
                         });

// Where no window can open the dialog answers as cancelled and leaves nothing on the stack:
// without a display, and with a display named that does not answer. Each in a process of
// its own, whose exit status is the answer (100: something left on the stack).
TEST(ChangeUPinThreadWithoutWindow, AnswersCancelled) {
  for (const char* display : {static_cast<const char*>(nullptr), ":7391"}) {
    ChildProcess child([display] {
      talmor::test::UseOnlyDisplay(display);
      UIWrap& wrap = UIWrap::getUIWrap();
      RecordRequest(3, 1033);
      const long answer = wrap.changeUPinThread();
      return wrap.openDialogs() == 0 ? static_cast<int>(answer) : 100;
    });
    EXPECT_EQ(child.Wait(), 15) << (display != nullptr ? display : "no display");
  }
}

// What the PIN callbacks of one dialog saw: the buffer each PIN came in and the PIN. The
// first PIN gets new buffers for the next and a wrong-PIN alert; the second closes.
struct BufferSwap {
  uint32_t slot = 9;
  char verifyA[31] = {}, verifyB[31] = {};
  char oldA[31] = {}, newA[31] = {}, oldB[31] = {}, newB[31] = {};
  std::vector<std::pair<const char*, std::string>> seen;
  bool swapped = false;
};

long VerifyThenSwap(void* args, char* pin, size_t len) {
  auto* swap = static_cast<BufferSwap*>(args);
  swap->seen.emplace_back(pin, std::string(pin, len));
  UIWrap& wrap = UIWrap::getUIWrap();
  if (swap->seen.size() == 1) {
    swap->swapped = wrap.userPin(swap->slot, swap->verifyB) && !wrap.oldPinNewPin(swap->slot, swap->oldB, swap->newB);
    wrap.alertMsg(swap->slot, 2, 4);
  } else {
    wrap.closeWindow(swap->slot);
  }
  return 0;
}

long ChangeThenSwap(void* args, char* oldPin, char* newPin) {
  auto* swap = static_cast<BufferSwap*>(args);
  swap->seen.emplace_back(oldPin, std::string(oldPin, strnlen(oldPin, 31)) + "/" + std::string(newPin, strnlen(newPin, 31)));
  swap->seen.emplace_back(newPin, "");
  UIWrap& wrap = UIWrap::getUIWrap();
  if (swap->seen.size() == 2) {
    swap->swapped = wrap.oldPinNewPin(swap->slot, swap->oldB, swap->newB) && !wrap.userPin(swap->slot, swap->verifyB);
    wrap.alertMsg(swap->slot, 2, 4);
  } else {
    wrap.closeWindow(swap->slot);
  }
  return 0;
}

// Dismisses the wrong-PIN alert over the dialog.
void DismissAlert() {
  ASSERT_TRUE(XDoTool::WaitForWindowCount(2));
  ASSERT_TRUE(XDoTool::Key("Return"));
  ASSERT_TRUE(XDoTool::WaitForWindowCount(1));
}

TEST(PinBuffers, AnOpenDialogsNextPinGoesToTheBuffersGivenMeanwhile) {
  talmor::test::TestApplication();
  ASSERT_TRUE(XDoTool::WaitForWindowCount(0));
  UIWrap& wrap = UIWrap::getUIWrap();
  BufferSwap verify;
  EXPECT_FALSE(wrap.userPin(verify.slot, verify.verifyB)) << "no dialog open";
  {
    auto run = std::async(std::launch::async, [&] {
      return wrap.verifyPin(verify.slot, 1033, VerifyThenSwap, &verify, verify.verifyA, sizeof verify.verifyA);
    });
    ASSERT_NE(XDoTool::WaitForWindow("Verify password"), "");
    ASSERT_TRUE(XDoTool::Type("246801"));
    ASSERT_TRUE(XDoTool::Key("Return"));
    DismissAlert();
    ASSERT_TRUE(XDoTool::Type("3"));
    ASSERT_TRUE(XDoTool::Key("Return"));
    ASSERT_EQ(run.wait_for(std::chrono::milliseconds(kPatienceMs)), std::future_status::ready);
    EXPECT_EQ(run.get(), 0);
  }
  EXPECT_TRUE(verify.swapped);
  using Seen = std::vector<std::pair<const char*, std::string>>;
  EXPECT_EQ(verify.seen, (Seen{{verify.verifyA, "246801"}, {verify.verifyB, "2468013"}}));
  EXPECT_STREQ(verify.verifyA, "246801") << "the first buffer is left as it was";

  BufferSwap change;
  {
    auto run = std::async(std::launch::async, [&] {
      return wrap.changeUPin(change.slot, 1033, ChangeThenSwap, &change, change.oldA, change.newA);
    });
    ASSERT_NE(XDoTool::WaitForWindow("DEZ-Evuvid password"), "");
    for (const char* step : {"111111", "Tab", "222222", "Tab", "222222", "Return"}) {
      ASSERT_TRUE(std::string(step) == "Tab" || std::string(step) == "Return" ? XDoTool::Key(step) : XDoTool::Type(step));
    }
    DismissAlert();
    // The alert put the focus in the old PIN's field.
    ASSERT_TRUE(XDoTool::Key("BackSpace"));
    ASSERT_TRUE(XDoTool::Type("3"));
    ASSERT_TRUE(XDoTool::Key("Return"));
    ASSERT_EQ(run.wait_for(std::chrono::milliseconds(kPatienceMs)), std::future_status::ready);
    EXPECT_EQ(run.get(), 0);
  }
  EXPECT_TRUE(change.swapped);
  ASSERT_EQ(change.seen.size(), 4u);
  EXPECT_EQ(change.seen[0], (std::pair<const char*, std::string>{change.oldA, "111111/222222"}));
  EXPECT_EQ(change.seen[1].first, change.newA);
  EXPECT_EQ(change.seen[2], (std::pair<const char*, std::string>{change.oldB, "111113/222222"}));
  EXPECT_EQ(change.seen[3].first, change.newB);
  EXPECT_STREQ(change.oldA, "111111");
  EXPECT_TRUE(XDoTool::WaitForWindowCount(0));
  EXPECT_EQ(wrap.openDialogs(), 0u);
}

// The windows opened for a slot carry its token's name in their titles, as the window
// manager shows them; a slot without a name, or named blank, shows the title alone.
TEST(TokenNames, WindowTitlesNameTheTokenOfTheirSlot) {
  talmor::test::TestApplication();
  ManagedDisplay wm;
  ASSERT_TRUE(wm.available()) << "the xvfb fixture names no display with a window manager";
  ASSERT_TRUE(XDoTool::WaitForWindowCount(0));
  UIWrap& wrap = UIWrap::getUIWrap();
  EXPECT_EQ(FrmSetTokenName(4, "Payroll \xE5\xB7\xA5\xE8\xB5\x84\xE5\x8D\xA1                "), 0);  // padded as a label
  struct Case {
    uint32_t slot;
    long lang;
    const char* title;
    const char* shot;  // null: none
  };
  for (const Case& c : {Case{4, 2052, "\xE9\xAA\x8C\xE8\xAF\x81\xE5\xAF\x86\xE7\xA0\x81 - Payroll \xE5\xB7\xA5\xE8\xB5\x84\xE5\x8D\xA1",
                             "openbox_verify_named_token"},
                        Case{4, 1033, "Verify password - Payroll \xE5\xB7\xA5\xE8\xB5\x84\xE5\x8D\xA1", nullptr},
                        Case{5, 1033, "Verify password", nullptr}}) {
    SCOPED_TRACE(c.title);
    char pin[31] = {};
    auto run = std::async(std::launch::async,
                          [&] { return wrap.verifyPin(c.slot, c.lang, nullptr, nullptr, pin, sizeof pin); });
    const std::string window = XDoTool::WaitForWindow(c.title);
    EXPECT_NE(window, "");
    if (c.shot != nullptr && !window.empty()) {
      // Title bar included.
      const QRect area = wm.WindowRect(static_cast<uint32_t>(std::stoul(window))).adjusted(-8, -32, 8, 8);
      wm.Grab(area).save(QString::fromStdString(talmor::test::ScreenshotPath(c.shot)));
    }
    ASSERT_TRUE(XDoTool::Key("Escape"));
    ASSERT_EQ(run.wait_for(std::chrono::milliseconds(kPatienceMs)), std::future_status::ready);
    EXPECT_EQ(run.get(), 15);
    ASSERT_TRUE(XDoTool::WaitForWindowCount(0));
  }
  EXPECT_EQ(FrmSetTokenName(4, "   "), 0);
  wrap.showWaitControll("busy", 4, 1033);
  std::string title;
  const std::vector<std::string> windows = XDoTool::DialogWindows();
  ASSERT_EQ(windows.size(), 1u);
  ASSERT_TRUE(XDoTool::Run({"getwindowname", windows[0]}, &title));
  EXPECT_EQ(title.find("Payroll"), std::string::npos) << title;
  wrap.closeWindow(4);
  EXPECT_TRUE(XDoTool::WaitForWindowCount(0));
}

}  // namespace
