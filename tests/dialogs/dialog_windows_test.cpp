// The Qt windows of the dialogs, drawn off screen: keys, pastes and input-method commits
// reach the controller whole through the PIN field; the transaction labels stand where
// the layout puts them; the countdown label follows the clock.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QTest>

#include "DialogTestSupport.h"
#include "PinDialogRecorders.h"
#include "controllers/SetPinController.h"
#include "controllers/VerifyPinController.h"
#include "views/CustomTextField.h"
#include "views/PinDialogWindow.h"
#include "views/PressConfirmWindow.h"
#include "views/TransInfoWindow.h"

namespace {

using talmor::test::RecordingHost;

// Delivers a commit with no preedit text straight to the field. sendEvent returns only after the
// field has handled it, so the event may live on the stack and the text can be checked on the next
// line.
void Commit(QWidget* field, const QString& text) {
  QInputMethodEvent event;
  event.setCommitString(text);
  QCoreApplication::sendEvent(field, &event);
}

class DialogWindows : public ::testing::Test {
 protected:
  // Qt needs the application object before the first widget is built, so it is made here and not
  // in a test body.
  void SetUp() override { talmor::test::TestApplication(); }
  RecordingHost host;
};

TEST_F(DialogWindows, VerifyFieldTakesKeysPastesAndCommitsWholeOrNotAtAll) {
  PinDialogWindow window(std::make_unique<VerifyPinController>(host), 1033);
  window.Show();
  CustomTextField* field = window.field(0);
  QTest::keyClicks(field, "12345");
  // Five characters leave OK disabled; the sixth enables it.
  EXPECT_FALSE(window.okButton()->isEnabled());
  QTest::keyClick(field, '6');
  EXPECT_TRUE(window.okButton()->isEnabled());
  QGuiApplication::clipboard()->setText("7890123");  // 13 bytes in all: refused
  QTest::keySequence(field, QKeySequence::Paste);
  // The refused paste adds nothing at all. Text cut to fit would show here as 123456 followed by
  // some of the pasted digits.
  EXPECT_EQ(field->text(), "123456");
  QGuiApplication::clipboard()->setText("78");
  QTest::keySequence(field, QKeySequence::Paste);
  // The field holds 8 characters after the paste of 78, so these 7 would make 15, while the single
  // 9 after them brings it to 9.
  Commit(field, "9abcdef");  // 15: refused
  Commit(field, "9");
  EXPECT_EQ(field->text(), "123456789");
  QTest::keyClick(field, Qt::Key_Backspace);
  QTest::keyClick(field, Qt::Key_Left);  // the caret stays at the end
  // Backspace left 12345678. Had Left moved the caret, the x would land before the 8 and give
  // 1234567x8.
  QTest::keyClicks(field, "x");
  EXPECT_EQ(field->text(), "12345678x");
  EXPECT_EQ(field->cursorPosition(), 9);
  QTest::keyClick(field, Qt::Key_Return);
  // Comparing the whole list also shows that no earlier key, paste or commit handed anything over.
  EXPECT_EQ(host.handed, std::vector<std::string>{"12345678x"});
  // While the application checks it, Escape does not end the dialog.
  QTest::keyClick(&window, Qt::Key_Escape);
  EXPECT_TRUE(host.ended.empty());
  window.Resume();
  QTest::keyClick(&window, Qt::Key_Escape);
  // Exactly one 15: the Escape before Resume left no entry, and the one after it ended the dialog
  // as cancelled.
  EXPECT_EQ(host.ended, std::vector<int64_t>{15});
  EXPECT_FALSE(window.isVisible());
}

TEST_F(DialogWindows, SetPinTabsThroughItsFieldsAndSoftKeysFollowTheFocus) {
  PinDialogWindow window(std::make_unique<SetPinController>(host), 2052);
  window.Show();
  QApplication::setActiveWindow(&window);
  // A widget has focus only in an active window, so the focus checks below mean nothing until
  // activation has arrived.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  window.field(0)->setFocus();
  QTest::keyClicks(window.field(0), "135790");
  QTest::keyClick(window.field(0), Qt::Key_Tab);
  EXPECT_TRUE(window.field(1)->hasFocus());
  window.controller().showKeyBoard(true);
  SoftKeyboardViewController* keyboard = window.controller().keyboard();
  for (const char digit : std::string("135790")) {
    for (int position = 0; position < 10; ++position) {
      // Digits have no fixed place on the soft keyboard, so each one is found by asking what every
      // position shows. The characters go to field 1 because Tab put the focus there.
      if (keyboard->getNumberKey(position) == std::string(1, digit)) keyboard->NumberKey(position);
    }
  }
  EXPECT_EQ(window.field(1)->text(), "135790");
  QTest::keyClick(window.field(1), Qt::Key_Tab);
  // A disabled button cannot take focus, so this also shows that the two matching entries enabled
  // OK.
  EXPECT_TRUE(window.okButton()->hasFocus());
  QTest::mouseClick(window.okButton(), Qt::LeftButton);
  EXPECT_EQ(host.handed, std::vector<std::string>{"new 135790"});
  EXPECT_EQ(host.ended, std::vector<int64_t>{0});
}

TEST_F(DialogWindows, TransactionLabelsStandWhereTheLayoutPutsThemEveryShowingAnew) {
  TransInfoWindow window("Amount:100.00black\nPayee:ACME\n", 1033);
  window.Show();
  window.Show();  // a second showing has only its own labels
  // The expected places are computed with the window's own measurer, so the test holds whatever
  // fonts the machine has.
  const TransInfoController::Layout layout =
      window.controller().setScreenMsg(TransInfoWindow::LabelMeasurer());
  ASSERT_EQ(window.labels().size(), 4u);
  // Counts the children as well as the list, since labels left over from the first showing could
  // still be parented to the document without being listed.
  EXPECT_EQ(window.document()->findChildren<QLabel*>().size(), 4);
  EXPECT_EQ(window.document()->height(), layout.documentHeight);
  for (std::size_t i = 0; i < layout.labels.size(); ++i) {
    const Frame& f = layout.labels[i].frame;
    const QRect r = window.labels()[i]->geometry();
    // Layout frames measure y from the bottom edge, Qt from the top. In a document 100 high, a
    // frame at y 10 with height 20 has its top at 70.
    EXPECT_EQ(r.topLeft(), QPoint(f.x, layout.documentHeight - f.y - f.height));
    EXPECT_EQ(r.width(), f.width);
    EXPECT_EQ(r.height(), f.height);
    EXPECT_EQ(window.labels()[i]->font().bold(), i < 2);
  }
  EXPECT_EQ(TransInfoWindow::ShownText(*window.labels()[0]), "Amount:");
  EXPECT_EQ(window.windowTitle(), "Please verify transaction details input.");
  window.CloseFromCaller();
  EXPECT_TRUE(window.labels().empty());
}

TEST_F(DialogWindows, CountdownLabelFollowsTheInjectedClock) {
  // The window's clock reads this variable by reference, so adding to it moves time on without
  // waiting.
  std::time_t now = 50;
  PressConfirmWindow window("common sign", 1033, [&] { return now; });
  window.Show();
  EXPECT_EQ(window.countdownLabel()->text(), "180");
  now += 3;
  window.refreshCountdown();
  EXPECT_EQ(window.countdownLabel()->text(), "177");
  // The clock is now 1003 seconds past the start, far beyond the 180 allowed, and the label stops
  // at 0 instead of going negative.
  now += 1000;
  window.refreshCountdown();
  EXPECT_EQ(window.countdownLabel()->text(), "0");
  EXPECT_TRUE(window.messageLabel()->text().startsWith("Please click 'OK'"));
  window.close();  // the user cannot close it
  EXPECT_TRUE(window.isVisible());
  window.CloseFromCaller();
  EXPECT_FALSE(window.isVisible());
}

}  // namespace
