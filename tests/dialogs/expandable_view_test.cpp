// The common base of the dialog windows without a display: how the soft-keyboard panel
// grows and shrinks the window, and the text lookup by id.
#include <gtest/gtest.h>

#include <vector>

#include "controllers/ExpandableViewController.h"

namespace {

// A window that is only its frame on a screen.
struct PlainWindow : ExpandableWindow {
  Frame WindowFrame() const override { return frame; }
  Frame ScreenFrame() const override { return screen; }
  // Keeps every frame in order, so a test can tell a move followed by growth from a single step;
  // the frame field alone shows just the last one.
  void SetWindowFrame(const Frame& f) override {
    frames.push_back(f);
    frame = f;
  }
  void SetPanelShown(bool shown) override { panelShown = shown; }
  void SetSwitchOn(bool on) override { switchOn = on; }

  // Bottom edge at 380 on a screen 1024 high, which leaves ample room for a panel of 160.
  Frame frame{100, 200, 400, 180};
  Frame screen{0, 0, 1280, 1024};
  std::vector<Frame> frames;
  bool panelShown = false;
  bool switchOn = false;
};

// The keyboard needs a receiver for its keys, but these tests press none, so input is dropped.
struct NoInput : PassValueDelegate {
  void passValue(const std::string&) override {}
  void backspaceLastInput() override {}
};

class Expandable : public ::testing::Test {
 protected:
  void SetUp() override {
    controller.setWindow(&window);
    controller.createKeyboard(&input);
  }
  PlainWindow window;
  NoInput input;
  // Declared after the window and the input it is given pointers to, so it is destroyed before
  // them.
  ExpandableViewController controller;
};

TEST_F(Expandable, PanelGrowsTheWindowDownwardsAndShrinksItBack) {
  controller.showKeyBoard(true);
  EXPECT_EQ(controller.panelHeight(), 160);  // no height of its own: 160
  // 180 + 160 = 340, with the top edge still at 200.
  EXPECT_EQ(window.frame, (Frame{100, 200, 400, 340}));
  EXPECT_TRUE(window.panelShown);
  EXPECT_EQ(window.frames.size(), 1u);  // grown in one step: nothing to move
  controller.showKeyBoard(true);       // already shown: nothing changes
  EXPECT_EQ(window.frames.size(), 1u);
  controller.showKeyBoard(false);
  EXPECT_EQ(window.frame, (Frame{100, 200, 400, 180}));
  EXPECT_FALSE(window.panelShown);
}

TEST_F(Expandable, NearTheScreenBottomTheWindowMovesUpFirst) {
  window.frame = {100, 900, 400, 100};  // bottom at 1000 of 1024
  controller.showKeyBoard(true);
  ASSERT_EQ(window.frames.size(), 2u);
  // Growing in place would end at 900 + 100 + 160 = 1160, which is 136 below the screen's 1024, so
  // the top goes from 900 to 764.
  EXPECT_EQ(window.frames[0], (Frame{100, 764, 400, 100}));  // moved up, still its old size
  EXPECT_EQ(window.frames[1], (Frame{100, 764, 400, 260}));  // then grown
  EXPECT_LE(window.frame.bottom(), window.screen.bottom());
  controller.showKeyBoard(false);
  // The window does not return to 900: hiding the panel takes back the height but not the move.
  EXPECT_EQ(window.frame, (Frame{100, 764, 400, 100}));  // shrinks in place
}

TEST_F(Expandable, PanelWithItsOwnHeightAndNewLayoutsAtEveryShowing) {
  ExpandableViewController own;
  PlainWindow w;
  own.setWindow(&w);
  own.createKeyboard(&input, 120);
  own.showKeyBoard(true);
  // 180 plus its own 120, not the default 160.
  EXPECT_EQ(w.frame.height, 300);

  controller.showKeyBoard(true);
  // auto makes copies here, so the first layouts survive the next showing for comparison.
  const auto first = controller.keyboard()->_numberKeys();
  const auto firstLetters = controller.keyboard()->_alphabetKeys();
  controller.showKeyBoard(false);
  controller.showKeyBoard(true);
  // One of the two layouts may by chance come out the same again, so a change in either is enough.
  EXPECT_TRUE(controller.keyboard()->_numberKeys() != first ||
              controller.keyboard()->_alphabetKeys() != firstLetters);
}

TEST_F(Expandable, CloseSafeKeyboardOnlyActsWhenTheSwitchIsOn) {
  controller.closeSafeKB();
  // With the switch off, the window's frame is never set.
  EXPECT_TRUE(window.frames.empty());
  controller.showKeyBoard(true);
  // Set by hand on the window, so the check below can pass only if the controller turns it off
  // through SetSwitchOn.
  window.switchOn = true;
  controller.closeSafeKB();
  EXPECT_FALSE(controller.switchOn());
  EXPECT_FALSE(window.switchOn);
  EXPECT_EQ(window.frame.height, 180);
}

TEST(ExpandableTexts, MissingIdsGiveTheBuiltInText) {
  EXPECT_EQ(ExpandableViewController::setStringValueforKey("fallback", 777, 2052), "fallback");
  // Id 1 is found, so the Chinese text wins over the OK passed in as the fallback.
  EXPECT_EQ(ExpandableViewController::setStringValueforKey("OK", 1, 2052), "确定");
  ExpandableViewController controller;
  controller.setLanguageId(2052);
  EXPECT_EQ(controller.Text(xcask::strings::kPinWrong, {3}), "DEZ-Evuvid 密码错误，您还有 3 次机会。请检查后重新输入。");
  controller.setLanguageId(1033);
  // The numbers fill the text's places in the order given: 6, then 12.
  EXPECT_EQ(controller.Text(xcask::strings::kPinLengthRange, {6, 12}),
            "Enter DEZ-Evuvid password of 6 - 12 characters");
}

TEST(ExpandableTransaction, StockTransactionOnlyFromATruthValue) {
  struct Selection : TransactionSelection {
    std::optional<bool> stockTransaction() const override { return value; }
    // Empty stands for a selection that gives no answer, which must count as false just like a
    // plain false.
    std::optional<bool> value;
  };
  Selection selection;
  ExpandableViewController controller;
  EXPECT_FALSE(controller.showingStockTransaction());  // no controller
  controller.setTransactionController(&selection);
  const std::vector<std::pair<std::optional<bool>, bool>> cases = {{std::nullopt, false}, {false, false}, {true, true}};
  for (const auto& [value, shown] : cases) {
    // Changed after the controller was given the selection, so the answer has to be asked for at
    // each call and not remembered.
    selection.value = value;
    EXPECT_EQ(controller.showingStockTransaction(), shown);
  }
}

}  // namespace
