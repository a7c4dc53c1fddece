// What the sheets decide without the module: which edits a field takes, when OK is
// enabled, which text a PIN change's result shows, and the token text fields.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "QMChangePasswordController.h"
#include "QMChangeTokenNameController.h"
#include "QMNeedClickButtonWindowController.h"
#include "QMStrings.h"
#include "Utilities/PKCS11/QMSlotMgr.h"
#include "Utilities/PKCS11/QMToken.h"
#include "QMNameFormatter.h"
#include "QMPasswordFormatter.h"
#include "Utilities/PKCS11/QMSlot.h"
#include "platform/Settings.h"

namespace {

// Each case is the whole text the field would hold after an edit, not the key typed. Both refusal
// texts are also spelled out in the window tests, so a change of wording has to be made in both
// places.
TEST(Formatters, PinFieldsTakeUpToTwelveLettersAndDigits) {
  const QMPasswordFormatter pin;
  constexpr const char* kTooLong = "A password has at most 12 letters and digits.";
  constexpr const char* kNotLetterOrDigit = "不是数字和字母";
  struct Case {
    // The text is held as code points, so 密码 counts as two characters here, although it takes six
    // bytes in UTF-8.
    std::u32string proposed;
    bool accepted;
    const char* says;
  } cases[] = {
      {U"", true, ""},
      {U"a", true, ""},
      {U"Ab3dE6", true, ""},
      {U"123456789012", true, ""},
      {U"1234567890123", false, kTooLong},  // a thirteenth character is refused with a word
      {U"12345 6", false, kNotLetterOrDigit},
      {U"1234-", false, kNotLetterOrDigit},
      {U"密码123", false, kNotLetterOrDigit},
      {U"密码", false, kNotLetterOrDigit},  // two characters of six bytes are no PIN
      {U"１２３", false, kNotLetterOrDigit},  // full-width digits are not ASCII
      {U"1234567890123 ", false, kTooLong},  // too long is said before the character
  };
  for (const Case& c : cases) {
    // The partial check has no lower limit: "a" must pass, or nobody could type on to six
    // characters. The minimum is left to isComplete.
    const QMLengthFormatter::Verdict v = pin.isPartialStringValid(c.proposed);
    EXPECT_EQ(v.accepted, c.accepted) << QString::fromStdU32String(c.proposed).toStdString();
    EXPECT_EQ(v.error, c.says) << QString::fromStdU32String(c.proposed).toStdString();
  }
  // The sheet's tip says the rule the fields hold to.
  EXPECT_EQ(QMChangePasswordController::Description(false).toStdString(),
            "The password has 6 to 12 letters and digits.");
  // 密码 would reach the minimum of six if bytes were counted. The next two lines pin the limit
  // itself: five characters are not enough, six are.
  EXPECT_FALSE(pin.isComplete(U"密码"));
  EXPECT_FALSE(pin.isComplete(U"12345"));
  EXPECT_TRUE(pin.isComplete(U"123456"));
}

TEST(Formatters, LabelFieldTakesAnyCharactersUpToItsMaximum) {
  QMNameFormatter label;
  // These are the limits before any setter runs. The cases below need the wider ones: "工商银行 key
  // #1" has 11 characters, over the default 8, and "abcd" is under the default 6.
  EXPECT_EQ(label.maxmumLength(), 8);
  EXPECT_EQ(label.minmumLength(), 6);
  label.setMinmumLength(4);
  label.setMaxmumLength(32);
  EXPECT_TRUE(label.isPartialStringValid(U"工商银行 key #1").accepted);
  EXPECT_TRUE(label.isPartialStringValid(std::u32string(32, U'x')).accepted);
  // One character over the limit is refused with an empty error, unlike in the PIN fields, which
  // give a reason.
  const QMLengthFormatter::Verdict tooLong = label.isPartialStringValid(std::u32string(33, U'x'));
  EXPECT_FALSE(tooLong.accepted);
  EXPECT_EQ(tooLong.error, "");
  EXPECT_FALSE(label.isComplete(U"abc"));
  EXPECT_TRUE(label.isComplete(U"abcd"));
  EXPECT_TRUE(label.isComplete(U"银行钥匙"));  // four characters, twelve bytes
}

TEST(LabelSheet, TheLabelMustFitTheTokensThirtyTwoBytes) {
  QMNameFormatter label;
  label.setMinmumLength(4);
  label.setMaxmumLength(32);
  struct Case {
    std::u32string text;
    // Worked sizes: ten Chinese characters of three bytes and two digits make 32. Two Chinese
    // characters and six emoji make 6 + 24 = 30, so a two-byte é still fits, while a seventh emoji
    // gives 34.
    size_t bytes;
    bool canConfirm;
  } cases[] = {
      {U"abcd", 4, true},
      {std::u32string(32, U'x'), 32, true},
      {U"北京朝阳支行工商银行01", 32, true},  // ten Chinese characters and two digits
      {U"北京朝阳支行工商银行01X", 33, false},
      {U"北京朝阳支行工商银行行", 33, false},             // eleven Chinese characters
      {U"中国工商银行北京市分行朝阳区支行", 48, false},  // sixteen
      {U"Zhang Wei 的签名钥匙 #2", 28, true},
      {U"钥匙🔑🔑🔑🔑🔑🔑", 30, true},  // four bytes each
      {U"钥匙🔑🔑🔑🔑🔑🔑é", 32, true},
      {U"钥匙🔑🔑🔑🔑🔑🔑🔑", 34, false},
      {U"abc", 3, false},  // too short, and nothing to say about bytes
  };
  for (const Case& c : cases) {
    const std::string shown = QString::fromStdU32String(c.text).toStdString();
    EXPECT_EQ(QMNameFormatter::TokenBytes(c.text), c.bytes) << shown;
    // Qt's own UTF-8 conversion cross-checks the count, so a wrong number in the table cannot hide
    // a wrong result.
    EXPECT_EQ(QMNameFormatter::TokenBytes(c.text), shown.size()) << "UTF-8 as the token stores it: " << shown;
    // Confirming needs both limits: "abc" fits the bytes but has under four characters, and a text
    // of 13 characters fails because it takes 33 bytes.
    EXPECT_EQ(label.canConfirm(c.text), c.canConfirm) << shown;
    // Any label of up to 32 characters can be typed; one too long for the token is said
    // with its size before OK.
    EXPECT_TRUE(label.isPartialStringValid(c.text).accepted) << shown;
    const std::string note = QMChangeTokenNameController::TooLongText(c.text).toStdString();
    // The branch goes by bytes and not by canConfirm, because "abc" cannot be confirmed and still
    // must get no note about its size.
    if (c.bytes <= 32) {
      EXPECT_EQ(note, "") << shown;
    } else {
      // Only the size and the limit are looked for, so the rest of the sentence can be reworded
      // without breaking this test.
      EXPECT_NE(note.find("takes " + std::to_string(c.bytes) + " bytes"), std::string::npos) << note;
      EXPECT_NE(note.find("at most 32"), std::string::npos) << note;
    }
  }
}

TEST(PasswordSheet, OkFollowsTheFieldsAsTheyStand) {
  struct Case {
    bool withOld;
    const char* oldPin;
    const char* newPin;
    const char* again;
    bool enabled;
  } cases[] = {
      {true, "123456", "abcdef", "abcdef", true},
      {true, "", "abcdef", "abcdef", false},  // the normal sheet needs the old PIN
      {true, "12345", "abcdef", "abcdef", false},
      {true, "123456", "abcde", "abcdef", false},
      {true, "123456", "abcdef", "", false},  // a field cleared after it was complete
      {true, "123456789012", "abcdefghijkl", "x1", false},
      {false, "", "abcdef", "abcdef", true},  // the forced sheet has no old PIN field
      {false, "", "abcdef", "abcde", false},
      {false, "", "abc def", "abc def", false},
      {false, "", "abcdefghijklm", "abcdefghijklm", false},
  };
  for (const Case& c : cases) {
    // OK depends on each field being complete, as with "abc def", which is long enough but holds a
    // blank. Two complete new PINs that differ are another matter: the window tests press OK with
    // such a pair and expect the result alert to report it.
    EXPECT_EQ(QMChangePasswordController::OkEnabled(c.withOld, c.oldPin, c.newPin, c.again), c.enabled)
        << c.withOld << " '" << c.oldPin << "' '" << c.newPin << "' '" << c.again << "'";
  }
}

TEST(PasswordSheet, ResultTexts) {
  struct Case {
    unsigned long code;
    // The count the token would give, or -1 where it must not be asked at all. After a wrong PIN,
    // 0 and 1 have texts of their own, and the rows with 2 and 5 put the number into the sentence.
    long tries;
    const char* text;
    bool ownOkButton;
  } cases[] = {
      {kQMStatusOk, -1, "Change USB Key password successfully!", true},
      {kQMStatusPinIncorrect, 0, "Wrong Old PIN", false},
      {kQMStatusPinIncorrect, 1,
       "Incorrect password. \r\nNow is't the last chance to try.\r\nIf the password is still incorrect, the token "
       "will be blocked.",
       false},
      {kQMStatusPinIncorrect, 2, "USB Key password is wrong, you can try 2 times.", false},
      {kQMStatusPinIncorrect, 5, "USB Key password is wrong, you can try 5 times.", false},
      {kQMStatusRefused, -1, "Change USB Key password failed!", false},
      {kQMStatusNoInput, -1, "Input password has something error!", false},
      {kQMStatusCancel, -1, "", true},
      {kQMStatusPinLocked, -1, "USB Key password locked.", true},
      {0x1234, -1, "", false},
  };
  for (const Case& c : cases) {
    bool asked = false;
    // Starts as the opposite of the expected value, so a call that never writes the flag fails the
    // check.
    bool ownOkButton = !c.ownOkButton;
    // The count is passed as a callback, which lets the test see whether it was asked for as well
    // as what was made of the answer.
    const QString text = QMChangePasswordController::getChangeErr(
        c.code,
        [&] {
          asked = true;
          return c.tries;
        },
        &ownOkButton);
    EXPECT_EQ(text.toStdString(), c.text) << std::hex << c.code;
    EXPECT_EQ(ownOkButton, c.ownOkButton) << std::hex << c.code;
    // The token is asked for its count only after a wrong PIN.
    EXPECT_EQ(asked, c.tries >= 0) << std::hex << c.code;
  }
}

TEST(PasswordSheet, FactoryDefaultPinComesFromTheSettings) {
  const std::optional<std::string> pin = QMChangePasswordController::FactoryDefaultPin();
  // This has to stop the test, since the next line reads the optional and that is undefined when
  // it is empty.
  ASSERT_TRUE(pin.has_value());
  EXPECT_EQ(*pin, "907153");
  // Without the setting there is no old PIN to send (the sheet then says the input is in
  // error); never a PIN made up here.
  char path[] = "/tmp/talmor-manager-conf-XXXXXX";
  // mkstemp writes the chosen name over the X characters, which is why path is a writable array
  // and not a pointer to a literal.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = "[manager]\n# no factory_default_pin\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  Settings::UseFile(path);
  // An EXPECT and not an ASSERT: a failure here must still reach the lines below that switch back
  // to the suite's settings and remove the file.
  EXPECT_FALSE(QMChangePasswordController::FactoryDefaultPin().has_value());
  Settings::UseFile(std::string(TALMOR_TEST_BINARY_DIR) + "/etc/talmor.conf");
  unlink(path);
}

TEST(SlotSnapshot, EveryTokenHasANameToShow) {
  // The name falls back in steps: the label up to its first NUL, then the serial number if that
  // part is empty or blank, then the slot number if there is no serial either. Leading blanks of a
  // real label are kept.
  struct Case {
    std::string label;  // as the snapshot keeps it: padding gone
    std::string serial;
    CK_SLOT_ID slot;
    std::string shown;
  } cases[] = {
      {"talmor test", "5815C0DE00000042", 1, "talmor test"},
      {"  Alice  key 2", "5815C0DE00000042", 1, "  Alice  key 2"},
      {"北京朝阳支行工商银行01", "5815C0DE00000042", 1, "北京朝阳支行工商银行01"},
      {"", "5815C0DE00000042", 1, "5815C0DE00000042 (no name)"},  // empty or all blanks
      {"  \t ", "5815C0DE00000042", 2, "5815C0DE00000042 (no name)"},
      {std::string("\0abc", 4), "5810C0DE00000035", 3, "5810C0DE00000035 (no name)"},
      {std::string("abc\0def", 7), "5810C0DE00000035", 3, "abc"},
      {"", "", 4, "Slot 4 (no name)"},
  };
  for (const Case& c : cases) EXPECT_EQ(QMSlot::DisplayName(c.label, c.serial, c.slot), c.shown) << c.label;
}

TEST(SlotSnapshot, TokenTextsLoseTheirPaddingOnly) {
  struct Case {
    // Each field is built to exactly 32 bytes, for example 11 + 21 for "talmor test" and 6 + 26
    // for 银行.
    std::string field;
    std::string shown;
  } cases[] = {
      {"talmor test" + std::string(21, ' '), "talmor test"},
      {"  two  blanks  inside " + std::string(10, ' '), "  two  blanks  inside"},
      {std::string(32, ' '), ""},
      {std::string("abc\0\0\0", 6) + std::string(26, ' '), "abc"},
      {std::string(32, 'x'), std::string(32, 'x')},
      {"银行" + std::string(26, ' '), "银行"},
  };
  for (const Case& c : cases) {
    // The length goes along because such a field need not end in a NUL: the one with 32 x
    // characters has neither padding nor terminator and must come back whole.
    EXPECT_EQ(QMSlot::removeTrailingBlank(reinterpret_cast<const CK_UTF8CHAR*>(c.field.data()), c.field.size()),
              c.shown);
  }
}

TEST(Language, TheFirstPreferredLanguageChoosesTheCode) {
  // The rows form three groups: zh with TW, HK or Hant, then zh alone or with CN, SG or Hans, then
  // everything else. An underscore and a hyphen work alike, and an encoding or modifier such as
  // ".Big5@stroke" changes nothing.
  struct Case {
    const char* tag;
    uint32_t code;
  } cases[] = {
      {"zh_TW.UTF-8", 0x80001236}, {"zh_HK", 0x80001236},         {"zh-Hant", 0x80001236},
      {"zh_TW.Big5@stroke", 0x80001236}, {"zh_CN.UTF-8", 0x80001235}, {"zh-Hans", 0x80001235},
      {"zh_SG.GB2312", 0x80001235}, {"zh", 0x80001235},           {"en_US.UTF-8", 0x80001234},
      {"ja_JP.UTF-8", 0x80001234}, {"C", 0x80001234},            {"C.UTF-8", 0x80001234},
      {"", 0x80001234},
  };
  for (const Case& c : cases) EXPECT_EQ(QMToken::LanguageCode(c.tag), c.code) << c.tag;

  // The first entry of the first variable that is set, as gettext reads them.
  struct Environment {
    // The members stand in order of precedence. A null pointer means unset and "" means set but
    // empty; the third row shows that an empty LANGUAGE is passed over. In "en_GB:zh_TW" the first
    // entry decides, even though Chinese follows.
    const char *language, *lcAll, *lcMessages, *lang;
    uint32_t code;
  } environments[] = {
      {"zh_TW:zh_CN:en", "en_US.UTF-8", nullptr, "en_US.UTF-8", 0x80001236},
      {"en_GB:zh_TW", nullptr, nullptr, "zh_TW.UTF-8", 0x80001234},
      {"", nullptr, "zh_CN.UTF-8", "en_US.UTF-8", 0x80001235},
      {nullptr, "zh_HK.UTF-8", "en_US.UTF-8", "zh_CN.UTF-8", 0x80001236},
      {nullptr, nullptr, nullptr, "zh_CN.UTF-8", 0x80001235},
      {nullptr, nullptr, nullptr, nullptr, 0x80001234},
  };
  auto set = [](const char* name, const char* value) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  };
  // Every round sets or unsets all four variables, so no value of the row before can decide the
  // result.
  for (const Environment& e : environments) {
    set("LANGUAGE", e.language);
    set("LC_ALL", e.lcAll);
    set("LC_MESSAGES", e.lcMessages);
    set("LANG", e.lang);
    EXPECT_EQ(QMToken::getPreferredLanguage(), e.code)
        << (e.language ? e.language : "-") << " " << (e.lcAll ? e.lcAll : "-") << " " << (e.lang ? e.lang : "-");
  }
  // Later tests in this process start without these variables, whatever row comes last in the
  // table.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(name);
}

TEST(NeedClickButton, TheRetryCountChoosesTheNotice) {
  // Only 2 and 1 have a notice of their own; the other values tried, among them 3 and -1, fall
  // back to the one for the PIN change.
  struct Case {
    long retryTime;
    const char* notice;
  } cases[] = {
      {2, "verifyPinNeedClickButton2"}, {1, "verifyPinNeedClickButton"}, {0, "changePasswordNeedClickButton"},
      {3, "changePasswordNeedClickButton"}, {-1, "changePasswordNeedClickButton"},
  };
  for (const Case& c : cases) {
    QMNeedClickButtonWindowController notice;
    notice.setRetryTime(c.retryTime);
    EXPECT_STREQ(notice.noticeName(), c.notice) << c.retryTime;
    // Every notice has a text of its own, not its key.
    EXPECT_NE(QMLocalized(c.notice).toStdString(), c.notice);
  }
}

TEST(SlotManager, KnownSlotsAndTheTimeOutThread) {
  QMSlotMgr manager(nullptr);
  EXPECT_TRUE(manager.copySlots().empty());
  auto slotA = std::make_unique<QMSlot>(), slotB = std::make_unique<QMSlot>();
  // The plain pointers are taken before the moves empty the unique_ptrs. They serve only for
  // comparison, and a is not used again once slot 7 is deleted.
  QMSlot* a = slotA.get();
  QMSlot* b = slotB.get();
  manager.insertSlot(std::move(slotA), 7);
  manager.insertSlot(std::move(slotB), 3);
  // Slot 3 was inserted last but comes first, so the order is by id and not by arrival.
  EXPECT_EQ(manager.copySlots(), (std::vector<QMSlot*>{b, a})) << "in slot-id order";
  manager.deleteSlot(7);
  EXPECT_EQ(manager.copySlots(), (std::vector<QMSlot*>{b}));

  // One time-out thread object at a time, never started; a stop drops it.
  EXPECT_FALSE(manager.hasTimeOutThread());
  // True means a new object was made, false that one is already held. After stopMonitor the call
  // succeeds again, which shows that the stop makes room for a new one.
  EXPECT_TRUE(manager.startTimeOut());
  EXPECT_FALSE(manager.startTimeOut());
  EXPECT_TRUE(manager.hasTimeOutThread());
  manager.stopMonitor();
  EXPECT_FALSE(manager.hasTimeOutThread());
  EXPECT_TRUE(manager.startTimeOut());
}

}  // namespace
