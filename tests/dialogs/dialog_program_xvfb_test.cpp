// The dialog program on the virtual X server, driven over its socket as the framework
// drives it: every kind of window comes up, closes on request and the program ends
// cleanly; unknown requests and a vanished application end it too.
#include <gtest/gtest.h>

#include <string>

#include "DialogTestSupport.h"
#include "XDoTool.h"

namespace {

using talmor::test::DialogProgramRun;
using talmor::test::XDoTool;

constexpr int kPatienceMs = 20000;

std::string Display() { return qgetenv("DISPLAY").toStdString(); }

DialogMessage Next(DialogProgramRun& program) {
  DialogMessage message;
  EXPECT_EQ(program.channel().Receive(message, kPatienceMs), MessageChannel::kReceived);
  return message;
}

TEST(DialogProgramOnScreen, EveryWindowComesUpAndClosesOnRequest) {
  for (const char* kind : {"verify", "set", "change", "trans", "press", "wait"}) {
    DialogProgramRun program(Display().c_str());
    program.channel().Send(DialogMessage(DialogMessage::kOpen, {kind, "1033", "1", "Amount:1.00black"}));
    EXPECT_EQ(Next(program).type(), DialogMessage::kShown) << kind;
    ASSERT_TRUE(XDoTool::WaitForWindowCount(1)) << kind;
    // An alert goes to the PIN dialogs only; the others pass it over.
    program.channel().Send(DialogMessage(DialogMessage::kAlert, {"2", "3"}));
    program.channel().Send(DialogMessage(DialogMessage::kResume));
    program.channel().Send(DialogMessage(DialogMessage::kClose));
    EXPECT_EQ(Next(program).type(), DialogMessage::kClosed) << kind;
    EXPECT_EQ(program.Wait(), 0) << kind;
    ASSERT_TRUE(XDoTool::WaitForWindowCount(0));
  }
}

TEST(DialogProgramOnScreen, UnknownRequestsAndAGoneApplicationEndTheProgram) {
  DialogProgramRun unknown(Display().c_str());
  unknown.channel().Send(DialogMessage(DialogMessage::kOpen, {"format-disk", "1033", "1", ""}));
  EXPECT_EQ(unknown.Wait(), 4);

  DialogProgramRun notOpen(Display().c_str());
  notOpen.channel().Send(DialogMessage(DialogMessage::kClose));
  EXPECT_EQ(notOpen.Wait(), 4);

  DialogProgramRun orphan(Display().c_str());
  orphan.channel().Send(DialogMessage(DialogMessage::kOpen, {"verify", "2052", "1", ""}));
  EXPECT_EQ(Next(orphan).type(), DialogMessage::kShown);
  orphan.Disconnect();
  EXPECT_EQ(orphan.Wait(), 0);
  ASSERT_TRUE(XDoTool::WaitForWindowCount(0));
}

TEST(DialogProgramOnScreen, TheUserCancelsAPinDialog) {
  DialogProgramRun program(Display().c_str());
  program.channel().Send(DialogMessage(DialogMessage::kOpen, {"change", "2052", "1", ""}));
  EXPECT_EQ(Next(program).type(), DialogMessage::kShown);
  ASSERT_NE(XDoTool::WaitForWindow("DEZ-Evuvid 密码"), "");
  ASSERT_TRUE(XDoTool::Type("12"));
  ASSERT_TRUE(XDoTool::Key("Escape"));
  const DialogMessage ended = Next(program);
  EXPECT_EQ(ended.type(), DialogMessage::kResult);
  EXPECT_EQ(ended.number(0, -1), 15);
  EXPECT_EQ(program.Wait(), 0);
}

}  // namespace
