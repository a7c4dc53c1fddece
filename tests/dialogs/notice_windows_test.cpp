// The windows without a PIN, without a display: the transaction list's layout, the warning
// file, the press-confirm countdown on an injected clock, and the fixed messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "controllers/PressConfirmController.h"
#include "controllers/TransInfoController.h"
#include "controllers/WaitingController.h"

namespace {

// Every byte is 10 points wide and a line 20 points high; remembers the sizes it was asked
// for.
struct TenPointsPerByte : TransInfoController::TextMeasurer {
  // Rounds up to whole lines and gives empty text one line. For 30 bytes in 220 points, (300 +
  // 219) / 220 is 2 lines, so 40 points. Bytes count, not characters, so non-ASCII text wraps
  // earlier than it would on screen.
  int WrappedHeight(const std::string& text, int width, double pointSize, bool, bool) const override {
    asked.push_back(pointSize);
    const int lines = std::max<int>(1, static_cast<int>((10 * text.size() + width - 1) / width));
    return 20 * lines;
  }
  // Mutable because WrappedHeight is const. The list grows over a measurer's whole life, so a test
  // looks at the last entry for the latest layout.
  mutable std::vector<double> asked;
};

using Label = TransInfoController::Label;

TEST(TransactionLayout, RowsAsHighAsTheirLabelsWrapAndValuesKeepEveryColon) {
  TransInfoController controller("/nonexistent/warningMsg.txt");
  // The first line ends in "black": the expected value drops that word, and its row is the only
  // bold one. The time holds colons of its own, so just the first colon of a line splits name from
  // value.
  controller.Promptlet("Amount:100.00black\nPayee:ABCDEFGHIJKLMNOPQRSTUVWXYZ0123\nTime:2024-09-30 14:23:05\n", 1033);
  // The height counts a gap after every row, the last one included: 20 + 40 + 20 + 3 * 5 = 95.
  TenPointsPerByte measurer;
  // Rows of 20, 40 (30 bytes wrap onto two lines of 220 points) and 20, 5 apart.
  EXPECT_EQ(controller.calNewHeight(measurer), 95);
  const TransInfoController::Layout layout = controller.setScreenMsg(measurer);
  EXPECT_EQ(layout.documentHeight, 323);  // at least 273 for the lines, 50 above
  // Frames are x, y, width, height, with y the lower edge and growing upwards. Each row subtracts
  // the gap and its own height from the y above: 273 - 5 - 40 = 228, then 228 - 5 - 20 = 203.
  const std::vector<std::pair<std::string, Frame>> expected = {
      {"Amount:", {0, 273, 220, 20}},  {"100.00", {220, 273, 220, 20}},
      {"Payee:", {0, 228, 220, 40}},   {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", {220, 228, 220, 40}},  // both grow down
      {"Time:", {0, 203, 220, 20}},    {"2024-09-30 14:23:05", {220, 203, 220, 20}},  // 5 below the row above
  };
  // Stops the test here on a wrong count, since the loop indexes the labels by the expected size.
  ASSERT_EQ(layout.labels.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(layout.labels[i].text, expected[i].first);
    EXPECT_EQ(layout.labels[i].frame, expected[i].second) << expected[i].first;
    // Labels alternate name and value, so the first two make up the first row and even indexes are
    // names.
    EXPECT_EQ(layout.labels[i].bold, i < 2);
    EXPECT_EQ(layout.labels[i].isName, i % 2 == 0);
  }
  EXPECT_EQ(measurer.asked.back(), 13.0);
}

TEST(TransactionLayout, LongListsTrailingLineFeedsFontSizesAndBadText) {
  std::string many;
  for (int i = 0; i < 20; ++i) many += "k" + std::to_string(i) + ":v\n";
  TransInfoController controller("/nonexistent/warningMsg.txt");
  TenPointsPerByte measurer;
  controller.Promptlet(many, 2052);
  // Twenty one-line rows of 20 + 5 points pass the minimum of 273, so the height follows the rows:
  // 500 + 50.
  EXPECT_EQ(controller.setScreenMsg(measurer).documentHeight, 20 * 25 + 50);
  EXPECT_EQ(controller.infoFontSize(), 12.0);
  EXPECT_EQ(controller.warnFontSize(), 12.0);
  const std::size_t withFeed = controller.setScreenMsg(measurer).labels.size();
  // Without its last line feed the text gives as many labels, so a trailing feed adds no empty
  // row. The second request also replaces the first one's lines and language.
  controller.Promptlet(many.substr(0, many.size() - 1), 1033);
  EXPECT_EQ(controller.setScreenMsg(measurer).labels.size(), withFeed);
  EXPECT_EQ(controller.infoFontSize(), 13.0);

  controller.Promptlet("Amount:\xff\xfe", 1033);  // not UTF-8: no lines
  EXPECT_TRUE(controller.setScreenMsg(measurer).labels.empty());
  // With no rows the minimum still holds: 273 + 50.
  EXPECT_EQ(controller.setScreenMsg(measurer).documentHeight, 323);
  controller.Promptlet("heading without a colon\n\nk:v", 1033);
  const auto layout = controller.setScreenMsg(measurer);
  // Three rows of two labels: a line without a colon becomes a name with an empty value, and the
  // blank line in the middle keeps its row.
  ASSERT_EQ(layout.labels.size(), 6u);
  EXPECT_EQ(layout.labels[0].text, "heading without a colon");
  EXPECT_EQ(layout.labels[1].text, "");
}

class WarningFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/talmor_warning_XXXXXX";
    // mkstemp creates the file and writes the final name into the array. Its descriptor is closed
    // at once because the tests reopen the file by path.
    close(mkstemp(name));
    path_ = name;
  }
  void TearDown() override { unlink(path_.c_str()); }
  std::string path_;
};

TEST_F(WarningFile, ReadAtMost1023BytesElseTheBuiltInWarning) {
  const std::string english = xcask::strings::kTransWarning.english;
  // With 1022 bytes in front, the limit of 1023 falls after the first of the three bytes of the
  // next character. That stray byte is dropped and 1022 remain, whereas a bad byte inside the text
  // rejects the whole file.
  const std::string cut(1022, 'a');
  struct Case {
    std::string content;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"Compare the bold lines.", "Compare the bold lines."},
      {"", english},
      {std::string(2000, 'w'), std::string(1023, 'w')},
      {cut + "密码", cut},                      // a character cut at 1023 bytes goes whole
      {std::string("abc\0def", 7), "abc"},       // up to a zero byte
      {"bad \xff text", english},
  };
  for (const Case& c : cases) {
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the controller reads it. Truncating keeps a longer earlier case from showing through.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.content;
    TransInfoController controller(path_);
    controller.Promptlet("", 1033);
    EXPECT_EQ(controller.warningText(), c.shown) << c.content.substr(0, 20);
    EXPECT_EQ(controller.title(), "Please verify transaction details input.");
  }
  unlink(path_.c_str());
  TransInfoController missing(path_);
  missing.Promptlet("", 2052);
  EXPECT_EQ(missing.title(), "请核对交易详情。");
  EXPECT_NE(missing.warningText(), english);  // the 2052 text of the built-in warning
}

TEST(PressConfirmCountdown, CountsDownFrom180OnTheClockAndStandsAtZero) {
  std::time_t now = 1000;
  // The clock captures now by reference, so assigning to it moves the controller's time without
  // waiting.
  PressConfirmController controller([&] { return now; });
  controller.Promptlet("common sign", 1033);
  EXPECT_EQ(controller.message(),
            "Please click 'OK' on keyboard of the Internet Banking DEZ-Evuvid,\n otherwise click 'C' to cancel.");
  const std::vector<std::pair<std::time_t, std::string>> ticks = {
      {0, "180"}, {1, "179"}, {90, "90"}, {180, "0"}, {181, "0"}, {5000, "0"}};
  for (const auto& [elapsed, shown] : ticks) {
    now = 1000 + elapsed;
    EXPECT_EQ(controller.countDownTime(), shown) << elapsed;
  }
  controller.closeWindow();
  EXPECT_TRUE(controller.endSession());
  // A new request starts again at 180.
  PressConfirmController next([&] { return now; });
  // The clock stands at 6000 here, so the full 180 shows that each controller counts from its own
  // start.
  next.Promptlet("anything at all", 2052);
  EXPECT_EQ(next.countDownTime(), "180");
  EXPECT_EQ(next.message(), "请在网上银行 DEZ-Evuvid 的按键上按“OK”键确认，\n否则请按“C”键取消。");
}

TEST(WaitingMessage, TheFixedTextWhateverTheMessage) {
  WaitingController controller;
  controller.Promptlet("ignored", 1033);
  EXPECT_EQ(controller.message(), "The VOro is in operation now, please wait...\r\n\r\nDO NOT remove the VOro!");
}

TEST(NoticeTitles, PressConfirmAndWaitingTakeTheirTitleFromTheirMessage) {
  struct Case {
    int64_t language;
    const char* press;
    const char* waiting;
  };
  const Case cases[] = {
      {1033, "Please click 'OK' on keyboard of the Internet Banking DEZ-Evuvid",
       "The VOro is in operation now, please wait..."},
      {2052, "请在网上银行 DEZ-Evuvid 的按键上按“OK”键确认", "VOro 正在工作，请稍候……"},
  };
  for (const Case& c : cases) {
    // Built without a clock of its own, as the title does not depend on the countdown.
    PressConfirmController press;
    press.Promptlet("common sign", c.language);
    EXPECT_EQ(press.title(), c.press);
    WaitingController waiting;
    waiting.Promptlet("busy", c.language);
    EXPECT_EQ(waiting.title(), c.waiting);
  }
  // The title is the message's first line without its line break or a comma at its end; commas
  // inside the line and a closing ellipsis stay. Empty and single-line messages come back
  // unchanged.
  EXPECT_EQ(ExpandableViewController::titleFromMessage(""), "");
  EXPECT_EQ(ExpandableViewController::titleFromMessage("One line only"), "One line only");
}

}  // namespace
