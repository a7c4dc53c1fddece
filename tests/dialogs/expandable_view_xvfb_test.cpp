// The expandable window for real on the virtual X server: the soft-keyboard switch grows
// it by the panel's 160 points at its bottom edge, and a window near the screen's bottom
// moves up before it grows. Leaves a screenshot of the window with the keyboard open.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include "DialogTestSupport.h"
#include "controllers/ExpandableViewController.h"
#include "lang/StringTable.h"
#include "views/CustomCursorButton.h"
#include "views/ExpandableView.h"
#include "views/SoftKeyboardView.h"

namespace {

using talmor::test::ProcessEventsUntil;

// A click on the switch's box, where a user clicks it.
void ClickSwitch(ExpandableView& view) {
  QCheckBox* box = view.keyboardSwitch();
  QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
}

struct Typed : PassValueDelegate {
  void passValue(const std::string& text) override { input += text; }
  void backspaceLastInput() override {}
  std::string input;
};

class ExpandableWindowOnScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    talmor::test::TestApplication();
    controller.setLanguageId(2052);
    controller.createKeyboard(&typed);
    view = std::make_unique<ExpandableView>(controller);
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->addWidget(new QLabel(QString::fromStdString(controller.Text(xcask::strings::kVerifyPrompt))));
    view->keyboardSwitch()->setText(QString::fromStdString(controller.Text(xcask::strings::kSoftKeyboardSwitch)));
    layout->addWidget(view->keyboardSwitch());
    view->setMiddleBox(box, 480);
    view->setWindowTitle(QString::fromStdString(controller.Text(xcask::strings::kVerifyPinTitle)));
  }

  Typed typed;
  ExpandableViewController controller;
  std::unique_ptr<ExpandableView> view;
};

TEST_F(ExpandableWindowOnScreen, SwitchGrowsTheWindowBy160WithItsTopEdgeFixed) {
  view->present();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  const QRect before = view->geometry();

  ClickSwitch(*view);
  ASSERT_TRUE(ProcessEventsUntil([&] { return view->geometry().height() == before.height() + 160; }));
  EXPECT_EQ(view->geometry().top(), before.top());
  SoftKeyboardView* panel = view->keyboardPanel();
  ASSERT_TRUE(ProcessEventsUntil([&] { return panel->isVisible(); }));
  EXPECT_EQ(panel->geometry(), QRect(0, before.height(), before.width(), 160));

  // A click on a key of the real panel reaches the dialog with the character it shows.
  QTest::mouseClick(panel->digitKey(4), Qt::LeftButton);
  EXPECT_EQ(typed.input, controller.keyboard()->getNumberKey(4));
  ASSERT_TRUE(ProcessEventsUntil([&] { return view->isActiveWindow(); }));
  const QImage shot = talmor::test::SaveWindowShot(view->winId(), "expandable_view_keyboard");
  EXPECT_EQ(shot.height(), before.height() + 160);

  ClickSwitch(*view);
  ASSERT_TRUE(ProcessEventsUntil([&] { return view->geometry() == before; }));
  EXPECT_FALSE(panel->isVisible());
}

TEST_F(ExpandableWindowOnScreen, NearTheScreenBottomTheWindowMovesUpAndStaysOnScreen) {
  view->present();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  const QRect screen = view->screen()->availableGeometry();
  const QRect low(200, screen.bottom() - view->height() - 20, view->width(), view->height());
  view->setGeometry(low);
  ASSERT_TRUE(ProcessEventsUntil([&] { return view->geometry() == low; }));

  ClickSwitch(*view);
  ASSERT_TRUE(ProcessEventsUntil([&] { return view->geometry().height() == low.height() + 160; }));
  EXPECT_EQ(view->geometry().bottom(), screen.bottom());
  EXPECT_LT(view->geometry().top(), low.top());
  EXPECT_EQ(view->geometry().left(), low.left());
}

}  // namespace
