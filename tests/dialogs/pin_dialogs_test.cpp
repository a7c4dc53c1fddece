// The verify, set and change PIN dialogs without a display: what the fields take, when OK
// is enabled, the rules and their alerts, what reaches the application, and how each
// dialog ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PinDialogRecorders.h"
#include "controllers/ChangeUserPinController.h"
#include "controllers/SetPinController.h"
#include "controllers/VerifyPinController.h"

namespace {

using talmor::test::RecordingHost;
using talmor::test::RecordingView;

template <typename Controller>
struct Dialog {
  explicit Dialog(int64_t language = 1033) : controller(host) { Start(language); }
  // The verify dialog for an application whose buffer takes pinLimit bytes.
  Dialog(int64_t language, std::size_t pinLimit) : controller(host, pinLimit) { Start(language); }
  void Start(int64_t language) {
    controller.setView(&view);
    controller.Promptlet(language);
  }
  // Types each piece into a field as the keyboard, a paste or an input method offers it.
  void Type(int field, const std::vector<std::string>& pieces) {
    for (const auto& p : pieces) controller.textOffered(field, p);
  }
  void TypeFocused(int field, const std::string& text) {
    controller.fieldFocused(field, true);
    controller.textOffered(field, text);
    controller.fieldFocused(field, false);
  }
  RecordingHost host;
  RecordingView view;
  Controller controller;
};

constexpr const char* kLengthRefusal = "Enter DEZ-Evuvid password of 6 - 12 characters";
constexpr const char* kCharacterRefusal = "Only letters, digits and keyboard symbols are allowed";

TEST(VerifyPinDialog, FieldTakesWholePiecesUpToTwelveCharactersAndSaysWhyItRefuses) {
  struct Case {
    std::vector<std::string> pieces;
    std::string shown;
    bool ok;
    std::string refusal;  // at the field after the last piece
  };
  const Case cases[] = {
      {{"1", "2", "3", "4", "5"}, "12345", false, ""},
      {{"1", "2", "3", "4", "5", "6"}, "123456", true, ""},
      {{"123456789012", "3"}, "123456789012", true, kLengthRefusal},  // a thirteenth character
      {{"1234567890123"}, "", false, kLengthRefusal},                 // a paste too long: refused whole
      {{"12345678901", "ab"}, "12345678901", true, kLengthRefusal},   // not cut to fit
      {{"12345678901", "ab", "c"}, "12345678901c", true, ""},         // the next that fits clears it
      {{"1234", "56"}, "123456", true, ""},                           // an input method's commit whole
      {{"1234", "\xE5\xAF\x86\xE7\xA0\x81"}, "1234", false, kCharacterRefusal},  // two Chinese characters
      {{"\xE5\xAF\x86\xE7\xA0\x81"}, "", false, kCharacterRefusal},  // 6 bytes, yet no PIN
      {{"pass", "\xC3\xA9"}, "pass", false, kCharacterRefusal},
      {{"12\n34"}, "", false, kCharacterRefusal},  // control characters
      {{"P@ss w0rd!~"}, "P@ss w0rd!~", true, ""},  // symbols and the blank are keyboard characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pieces.back());
    Dialog<VerifyPinController> d;
    d.Type(0, c.pieces);
    EXPECT_EQ(d.view.fields[0], c.shown);
    EXPECT_EQ(d.controller.cache(0).Joined(), c.shown);
    EXPECT_EQ(d.view.ok, c.ok);
    EXPECT_EQ(d.view.refusals[0], c.refusal);
  }
  // A Backspace clears the refusal; in Chinese it reads as the language file says.
  Dialog<VerifyPinController> chinese(2052);
  chinese.Type(0, {"123456789012", "3"});
  EXPECT_EQ(chinese.view.refusals[0], "请输入 6 - 12 位 DEZ-Evuvid 密码");
  chinese.Type(0, {"\xE5\xAF\x86"});
  EXPECT_EQ(chinese.view.refusals[0], "只能输入字母、数字和键盘符号");
  chinese.controller.deleteBackward(0);
  EXPECT_EQ(chinese.view.refusals[0], "");
}

// The application's buffer bounds the field: typed, pasted and soft-keyboard characters
// beyond it are refused with the range that holds, never above the dialog's own 12.
TEST(VerifyPinDialog, FieldTakesNoMoreThanTheApplicationsBufferHolds) {
  struct Case {
    std::size_t pinLimit;  // as the application's request gives it
    std::size_t expected;  // what the field takes
  };
  const Case cases[] = {{0, 12}, {6, 6}, {8, 8}, {11, 11}, {12, 12}, {13, 12}, {31, 12}, {4096, 12}};
  const std::string typed = "Zh4ng-W3i#2024@Shenzhen";  // longer than any limit
  for (const Case& c : cases) {
    SCOPED_TRACE("buffer of " + std::to_string(c.pinLimit));
    const std::string refusal = "Enter DEZ-Evuvid password of 6 - " + std::to_string(c.expected) + " characters";
    Dialog<VerifyPinController> d(1033, c.pinLimit);
    EXPECT_EQ(d.controller.maxPinBytes(), c.expected);
    for (const char ch : typed) d.Type(0, {std::string(1, ch)});
    EXPECT_EQ(d.view.fields[0], typed.substr(0, c.expected));
    EXPECT_EQ(d.view.refusals[0], refusal);
    // A paste that would overrun is refused whole; so is a soft key.
    d.controller.deleteBackward(0);
    d.Type(0, {"ab"});
    d.controller.showKeyBoard(true);
    d.controller.passValue("q");
    d.controller.passValue("r");
    EXPECT_EQ(d.controller.cache(0).Joined(), typed.substr(0, c.expected - 1) + "q");
    EXPECT_EQ(d.view.refusals[0], refusal);
    ASSERT_TRUE(d.view.ok);
    d.controller.okBtn();
    ASSERT_EQ(d.host.handed.size(), 1u);
    EXPECT_EQ(d.host.handed[0].size(), c.expected);
    EXPECT_EQ(d.controller.m_lenPin, c.expected);
  }
  // In Chinese the refusal names the application's bound as well.
  Dialog<VerifyPinController> chinese(2052, 8);
  chinese.Type(0, {"123456789"});
  EXPECT_EQ(chinese.view.refusals[0], "请输入 6 - 8 位 DEZ-Evuvid 密码");
  // A bound below the shortest PIN leaves OK off whatever is typed (the framework never
  // opens such a dialog).
  Dialog<VerifyPinController> tooShort(1033, 5);
  for (const char ch : typed) tooShort.Type(0, {std::string(1, ch)});
  EXPECT_EQ(tooShort.view.fields[0], "Zh4ng");
  EXPECT_FALSE(tooShort.view.ok);
}

TEST(VerifyPinDialog, SoftKeysCountOnlyWhileTheKeyboardIsShownAndCapsLockUppercases) {
  Dialog<VerifyPinController> d;
  d.controller.passValue("1");
  EXPECT_EQ(d.view.fields[0], "");
  d.controller.showKeyBoard(true);
  d.controller.passValue("1");
  d.controller.keyboard()->CapsLk();
  d.Type(0, {"ab", "C"});
  d.controller.passValue("x");  // the keyboard sends what it shows: as given
  EXPECT_EQ(d.view.fields[0], "1ABCx");
  d.controller.backspaceLastInput();
  d.controller.deleteBackward(0);
  EXPECT_EQ(d.view.fields[0], "1AB");
  Dialog<VerifyPinController> empty;
  empty.controller.deleteBackward(0);
  EXPECT_EQ(empty.view.fields[0], "");
  EXPECT_FALSE(empty.view.ok);
}

TEST(VerifyPinDialog, OkHandsThePinOverAndTheCallerAnswersWithAlerts) {
  Dialog<VerifyPinController> d;
  d.Type(0, {"123456ab"});
  d.controller.okBtn();
  EXPECT_EQ(d.host.handed, std::vector<std::string>{"123456ab"});
  EXPECT_EQ(d.controller.m_lenPin, 8u);
  EXPECT_TRUE(d.view.busy);
  EXPECT_FALSE(d.view.ok);
  d.Type(0, {"9"});  // no input while the caller checks
  d.controller.cancelBtn(true);
  EXPECT_EQ(d.view.fields[0], "123456ab");
  EXPECT_TRUE(d.host.ended.empty());

  d.controller.alertMsg(2, 3);
  ASSERT_EQ(d.view.alerts.size(), 1u);
  EXPECT_EQ(d.view.alerts[0].message,
            "Wrong DEZ-Evuvid password you entered, you have 3 attempts left. Check and enter again.");
  EXPECT_NE(d.view.alerts[0].iconPath.find("/info.png"), std::string::npos);
  EXPECT_EQ(d.view.alerts[0].buttonTitle, "OK");
  EXPECT_FALSE(d.view.busy);
  EXPECT_EQ(d.view.focus, 0);
  d.controller.alertAnswered(1000);
  EXPECT_FALSE(d.view.closed);  // another try
  d.controller.deleteBackward(0);
  d.controller.deleteBackward(0);
  EXPECT_TRUE(d.view.ok);  // the edit re-enables OK
  d.controller.insertNewline();
  EXPECT_EQ(d.host.handed.back(), "123456");

  d.controller.alertMsg(1, 4);
  EXPECT_EQ(d.view.alerts[1].message,
            "You have wrongly entered DEZ-Evuvid password for 6 times, it is now frozen. Please go to the bank to "
            "reset it.");
  EXPECT_NE(d.view.alerts[1].iconPath.find("/locked.png"), std::string::npos);
  d.controller.alertAnswered(1000);
  EXPECT_TRUE(d.view.closed);
  EXPECT_EQ(d.host.ended, std::vector<int64_t>{0});
  EXPECT_TRUE(d.controller.cache(0).empty());
}

TEST(VerifyPinDialog, StopEndsTheDialogWithItsAlertAndReportsTheResult) {
  Dialog<VerifyPinController> d;
  d.Type(0, {"12345678"});
  d.controller.okBtn();
  d.controller.alertMsg(2, 4);  // the alert is up
  ASSERT_EQ(d.view.alerts.size(), 1u);
  d.controller.stop();
  EXPECT_TRUE(d.view.closed);
  EXPECT_EQ(d.view.fields[0], "");
  EXPECT_TRUE(d.controller.cache(0).empty());
  EXPECT_FALSE(d.view.ok);
  // The request ends as after a close: not cancelled; nothing more happens after it.
  EXPECT_EQ(d.host.ended, std::vector<int64_t>{0});
  d.controller.stop();
  d.controller.alertAnswered(1000);
  EXPECT_EQ(d.host.ended, std::vector<int64_t>{0});
}

TEST(VerifyPinDialog, CancelEndsWith15AndTheCallersCloseReportsNothing) {
  Dialog<VerifyPinController> cancelled;
  cancelled.Type(0, {"1234567"});
  cancelled.controller.cancelBtn(true);
  EXPECT_EQ(cancelled.host.ended, std::vector<int64_t>{15});
  EXPECT_TRUE(cancelled.view.closed);
  EXPECT_EQ(cancelled.view.fields[0], "");

  Dialog<VerifyPinController> closed;
  closed.Type(0, {"1234567"});
  closed.controller.okBtn();
  closed.controller.closeWindow();
  EXPECT_TRUE(closed.view.closed);
  EXPECT_TRUE(closed.host.ended.empty());  // the application closed it: it knows
  EXPECT_TRUE(closed.controller.cache(0).empty());
}

TEST(SetPinDialog, RulesDecideBetweenAnAlertAndTheNewPin) {
  struct Case {
    const char* entered;
    const char* confirmed;
    const char* alert;  // null: accepted
  };
  const Case cases[] = {
      {"123456", "654321", "Two new DEZ-Evuvid passwords are entered differently, please check"},
      {"123456789", "123456789", "Enter DEZ-Evuvid password of 6 - 8 characters"},
      {"123456789", "987654321", "Enter DEZ-Evuvid password of 6 - 8 characters"},  // length first
      {"12345678", "12345678", nullptr},
  };
  for (const Case& c : cases) {
    Dialog<SetPinController> d;
    d.TypeFocused(SetPinController::kNew, c.entered);
    d.TypeFocused(SetPinController::kConfirm, c.confirmed);
    ASSERT_TRUE(d.view.ok) << c.entered;
    d.controller.okBtn();
    if (c.alert == nullptr) {
      EXPECT_EQ(d.host.handed, std::vector<std::string>{std::string("new ") + c.entered});
      EXPECT_EQ(d.host.ended, std::vector<int64_t>{0});
      EXPECT_TRUE(d.view.closed);
      continue;
    }
    ASSERT_EQ(d.view.alerts.size(), 1u) << c.entered;
    EXPECT_EQ(d.view.alerts[0].message, c.alert);
    // Everything stays as it was.
    EXPECT_EQ(d.view.fields[0], c.entered);
    EXPECT_EQ(d.view.fields[1], c.confirmed);
    EXPECT_TRUE(d.view.ok);
    EXPECT_TRUE(d.host.handed.empty());
    EXPECT_FALSE(d.view.closed);
  }
  Dialog<SetPinController> texts(2052);
  EXPECT_EQ(texts.controller.setLabelLang().title, "DEZ-Evuvid 初始化 - 设置新密码");
}

// The tip names the lengths OK holds to, in every language the framework ships: an
// entry as long as the tip allows is taken, one character more gets the alert, which
// names the same lengths; a character no PIN holds is refused at its field.
TEST(NewPinDialogs, TheTipSaysTheRuleOkHoldsTo) {
  struct Language {
    int64_t id;
    const char* tip;
  };
  for (const Language& l : {Language{1033, "Enter DEZ-Evuvid password of 6 - 8 characters"},
                            Language{2052, "请输入 6 - 8 位 DEZ-Evuvid 密码"}}) {
    SCOPED_TRACE(l.id);
    Dialog<SetPinController> set(l.id);
    Dialog<ChangeUserPinController> change(l.id);
    EXPECT_EQ(set.controller.setLabelLang().tip, l.tip);
    EXPECT_EQ(change.controller.setLabelLang().tip, l.tip);

    set.TypeFocused(SetPinController::kNew, "123456789");
    set.TypeFocused(SetPinController::kConfirm, "123456789");
    set.controller.okBtn();
    ASSERT_EQ(set.view.alerts.size(), 1u);
    EXPECT_EQ(set.view.alerts[0].message, l.tip);
    set.controller.alertAnswered(1000);
    set.controller.fieldFocused(SetPinController::kNew, true);
    set.controller.deleteBackward(SetPinController::kNew);
    set.controller.fieldFocused(SetPinController::kNew, false);
    set.controller.fieldFocused(SetPinController::kConfirm, true);
    set.controller.deleteBackward(SetPinController::kConfirm);
    set.controller.okBtn();
    EXPECT_EQ(set.host.handed, std::vector<std::string>{"new 12345678"});

    change.TypeFocused(0, "111111");
    change.TypeFocused(1, "87654321");
    change.TypeFocused(2, "87654321");
    change.TypeFocused(1, "\xE4\xB8\x80");
    EXPECT_NE(change.view.refusals[1], "");
    EXPECT_EQ(change.view.fields[1], "87654321");
    change.controller.okBtn();
    EXPECT_TRUE(change.view.alerts.empty());
    EXPECT_EQ(change.host.handed, std::vector<std::string>{"111111/87654321"});
  }
}

TEST(SetPinDialog, FocusDecidesWhereSoftKeysGoAndTabLeadsToOk) {
  Dialog<SetPinController> d;
  d.controller.passValue("1");  // no field has the focus: dropped
  d.controller.fieldFocused(SetPinController::kConfirm, true);
  d.controller.passValue("2");
  d.controller.backspaceLastInput();
  d.controller.passValue("3");
  EXPECT_EQ(d.view.fields[0], "");
  EXPECT_EQ(d.view.fields[1], "3");
  d.controller.insertTab(SetPinController::kNew);
  EXPECT_EQ(d.view.focus, SetPinController::kConfirm);
  d.controller.insertTab(SetPinController::kConfirm);
  EXPECT_EQ(d.view.focus, PinDialogView::kOkButton);
  d.controller.insertNewline();  // OK is off: nothing
  EXPECT_TRUE(d.view.alerts.empty());
  d.controller.cancelBtn(false);  // the set dialog's cancel is always 15
  EXPECT_EQ(d.host.ended, std::vector<int64_t>{15});
}

TEST(ChangePinDialog, RulesInTheirOrder) {
  struct Case {
    const char* oldPin;
    const char* newPin;
    const char* confirmed;
    const char* alert;
  };
  const Case cases[] = {
      {"123456789", "111111", "222222", "Enter DEZ-Evuvid password of 6 - 8 characters"},  // old first
      {"111111", "111111", "111111", "New DEZ-Evuvid passwords should not be the same as the old, enter again"},
      {"111111", "123456789", "123456789", "Enter DEZ-Evuvid password of 6 - 8 characters"},
      {"111111", "222222", "333333", "Two new DEZ-Evuvid passwords are entered differently, please check"},
      {"111111", "222222", "222222", nullptr},
  };
  for (const Case& c : cases) {
    Dialog<ChangeUserPinController> d;
    d.TypeFocused(0, c.oldPin);
    d.TypeFocused(1, c.newPin);
    d.TypeFocused(2, c.confirmed);
    d.controller.okBtn();
    if (c.alert == nullptr) {
      EXPECT_EQ(d.host.handed, std::vector<std::string>{std::string(c.oldPin) + "/" + c.newPin});
      EXPECT_TRUE(d.view.busy);
      EXPECT_FALSE(d.view.closed);  // the caller closes it
      continue;
    }
    ASSERT_EQ(d.view.alerts.size(), 1u) << c.oldPin << " " << c.newPin;
    EXPECT_EQ(d.view.alerts[0].message, c.alert);
    EXPECT_TRUE(d.host.handed.empty());
  }
}

TEST(ChangePinDialog, OldAndNewCompareAsTheFieldsShowThem) {
  // Caps lock makes the typed old PIN upper case; the new one typed the same way without
  // it differs, and the fields show that difference.
  Dialog<ChangeUserPinController> d;
  d.controller.keyboard()->CapsLk();
  d.TypeFocused(0, "abcdef");
  d.controller.keyboard()->CapsLk();
  d.TypeFocused(1, "abcdef");
  d.TypeFocused(2, "abcdef");
  EXPECT_EQ(d.view.fields[0], "ABCDEF");
  d.controller.okBtn();
  EXPECT_TRUE(d.view.alerts.empty());
  EXPECT_EQ(d.host.handed, std::vector<std::string>{"ABCDEF/abcdef"});
}

TEST(ChangePinDialog, CallerAlertsFocusTheOldPinOrEndTheDialog) {
  Dialog<ChangeUserPinController> d(2052);
  d.TypeFocused(0, "111111");
  d.TypeFocused(1, "222222");
  d.TypeFocused(2, "222222");
  d.controller.okBtn();
  d.controller.alertMsg(2, 2);
  EXPECT_EQ(d.view.alerts.back().message, "DEZ-Evuvid 密码错误，您还有 2 次机会。请检查后重新输入。");
  EXPECT_EQ(d.view.focus, ChangeUserPinController::kOld);
  d.controller.alertAnswered(1000);
  EXPECT_FALSE(d.view.closed);
  d.controller.alertMsg(1, 0);
  d.controller.alertAnswered(1000);
  EXPECT_TRUE(d.view.closed);
  EXPECT_EQ(d.host.ended, std::vector<int64_t>{0});
}

TEST(SetPinDialog, ItsOwnAlertCancelsOnOkWithFlagOneAndStopEndsIt) {
  struct Case {
    int flag;
    int answer;
    bool ends;
  };
  const Case cases[] = {{1, 1000, true}, {2, 1000, false}, {1, 1001, false}};
  for (const Case& c : cases) {
    Dialog<SetPinController> d;
    d.TypeFocused(SetPinController::kNew, "12345678");
    d.controller.alertMsg(c.flag, 3);
    ASSERT_EQ(d.view.alerts.size(), 1u);
    EXPECT_EQ(d.view.alerts[0].message, "Initialize Failed!");
    EXPECT_EQ(d.view.alerts[0].buttonTitle, "OK");
    EXPECT_EQ(d.controller.alertReturnStatus(), -1);
    d.controller.alertAnswered(c.answer);
    EXPECT_EQ(d.controller.alertReturnStatus(), 1);
    EXPECT_FALSE(d.controller.intensity());
    EXPECT_EQ(d.view.closed, c.ends) << c.flag << " " << c.answer;
    EXPECT_EQ(d.host.ended, c.ends ? std::vector<int64_t>{15} : std::vector<int64_t>{});
  }
  Dialog<SetPinController> stopped;
  stopped.TypeFocused(SetPinController::kNew, "123456");
  stopped.TypeFocused(SetPinController::kConfirm, "123456");
  ASSERT_TRUE(stopped.view.ok);
  stopped.controller.stop();
  EXPECT_EQ(stopped.view.fields[0], "");
  EXPECT_EQ(stopped.view.fields[1], "");
  EXPECT_FALSE(stopped.view.ok);
  EXPECT_TRUE(stopped.view.closed);
  EXPECT_TRUE(stopped.host.handed.empty());
  EXPECT_EQ(stopped.host.ended, std::vector<int64_t>{0});
}

TEST(PinDialogs, TwoButtonQuestionGivesItsAnswerAsTheVerdict) {
  struct Case {
    int answer;
    bool intensity;
    int64_t status;
  };
  const Case cases[] = {{1000, true, 1}, {1001, false, 2}};
  for (const Case& c : cases) {
    Dialog<SetPinController> set(2052);
    Dialog<ChangeUserPinController> change;
    for (PinDialogController* controller : {static_cast<PinDialogController*>(&set.controller),
                                            static_cast<PinDialogController*>(&change.controller)}) {
      controller->showAlert2UI("Replace the PIN of this token?");
      EXPECT_EQ(controller->alertReturnStatus(), -1);
      controller->alertAnswered(c.answer);
      EXPECT_EQ(controller->intensity(), c.intensity);
      EXPECT_EQ(controller->alertReturnStatus(), c.status);
    }
    ASSERT_EQ(set.view.alerts.size(), 1u);
    EXPECT_EQ(set.view.alerts[0].buttonTitle, "确定");
    EXPECT_EQ(set.view.alerts[0].secondButtonTitle, "取消");
    EXPECT_EQ(change.view.alerts.at(0).secondButtonTitle, "Cancel");
    // A question ends no dialog.
    EXPECT_FALSE(set.view.closed);
    EXPECT_FALSE(change.view.closed);
  }
}

TEST(PinDialogs, DigitsAndAsciiLettersAreFound) {
  struct Case {
    const char* text;
    bool number;
    bool letter;
  };
  const Case cases[] = {
      {"", false, false},          {"123456", true, false},  {"abcXYZ", false, true},
      {"pass1234", true, true},    {"密码１２３", false, false},  // full-width digits are not decimal digits
      {"éàü-_!", false, false},    {"Z", false, true},          {"0", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PinDialogController::isContainNum(c.text), c.number) << c.text;
    EXPECT_EQ(PinDialogController::isContainLetter(c.text), c.letter) << c.text;
  }
}

}  // namespace
