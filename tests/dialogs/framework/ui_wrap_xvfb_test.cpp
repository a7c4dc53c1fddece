// UIWrap::changeUPinThread: a change-PIN dialog for the slot and language of the latest
// request, with nobody behind it to check the PINs. The real dialog program draws it on the
// virtual X server and xdotool is the user. UIWrap is reached through the static framework
// library, since the shared one shows only the Frm functions.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <ostream>
#include <string>

#include "DialogTestSupport.h"
#include "XDoTool.h"
#include "framework/UIWrap.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"

namespace {

using talmor::test::ChildProcess;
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

}  // namespace
