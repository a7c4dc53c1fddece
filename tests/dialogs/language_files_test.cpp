// The dialog texts by id: which language file is read, when a file is refused, the one
// fallback of a process, placeholders from a language file, and the shipped files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "BuildConfig.h"
#include "lang/MultiLanguage.h"
#include "lang/StringTable.h"
#include "lang/TextFormat.h"
#include "support/ChildProcess.h"

namespace {

namespace strings = xcask::strings;
using talmor::test::ChildProcess;

constexpr const char* kGoodSettings = "[settings]\nCodePage=65001\nLanguage=Test\n";

class LanguageDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/talmor_lang_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    for (const char* lang : {"1033", "2052"}) unlink(FileFor(lang).c_str());
    rmdir(dir_.c_str());
  }
  std::string FileFor(const std::string& lang) const { return dir_ + "/qmcsp_" + lang + ".lng"; }
  void Write(const std::string& lang, const std::string& content) const {
    std::ofstream(FileFor(lang), std::ios::binary) << content;
  }
  // One lookup as a window makes it, on an instance of its own.
  std::string LookUp(xcask::MultiLanguage& ml, int64_t lang, int id, const std::string& builtIn) const {
    ml.SetPath(dir_ + "/");
    ml.SetPrefix("qmcsp");
    ml.SetCodePage(lang);
    return ml.Lookup(id, builtIn);
  }

  std::string dir_;
};

TEST_F(LanguageDir, TextsComeFromTheFileOfTheLanguageElseEnglish) {
  Write("2052", std::string(kGoodSettings) + "[strings]\n1010=验证\n1011=crlf\r\n");
  xcask::MultiLanguage ml;
  EXPECT_EQ(LookUp(ml, 2052, 1010, "Verify"), "验证");
  EXPECT_EQ(LookUp(ml, 2052, 1011, "label"), "crlf\r");  // a CR LF file keeps its CR
  EXPECT_EQ(LookUp(ml, 2052, 2003, "Enable soft keyboard"), "Enable soft keyboard");
  EXPECT_EQ(ml.Language(), "Test");
  EXPECT_EQ(ml.CodePage(), 65001);
  EXPECT_EQ(ml.FontFace(), "Tahoma");  // defaults where the file says nothing
  EXPECT_EQ(ml.FontHeight(), 8);
}

TEST_F(LanguageDir, FilesMissingWhatTheyNeedAreRefusedWhole) {
  struct Case {
    const char* content;
    bool accepted;
  };
  const Case cases[] = {
      {"[settings]\nLanguage=x\n[strings]\n1=file\n", false},                       // no CodePage
      {"[settings]\nCodePage=4294967295\nLanguage=x\n[strings]\n1=file\n", false},  // reads as absent
      {"[settings]\nCodePage=-1\nLanguage=x\n[strings]\n1=file\n", true},           // another number
      {"[settings]\nCodePage=  936abc\nLanguage=x\n[strings]\n1=file\n", true},     // read up to the letters
      {"[settings]\nCodePage=936\n[strings]\n1=file\n", false},                     // no Language
      {"[settings]\nCodePage=936\nLanguage=DEFAULT_F94174A7C1D94A0E9D57739193CF18CC\n[strings]\n1=file\n",
       false},                                                                      // the marker is absent
      {"[settings]\nCodePage=936\nLanguage=x\n", false},                            // no strings
      {"[strings]\n1=file\n", false},                                               // no settings
      {"[settings]\nCodePage=936\nLanguage=x\n[strings]\n1=file\n1=again\n", false},  // the INI load fails
  };
  for (const Case& c : cases) {
    Write("2052", c.content);
    xcask::MultiLanguage ml;
    EXPECT_EQ(LookUp(ml, 2052, 1, "OK"), c.accepted ? "file" : "OK") << c.content;
  }
}

TEST_F(LanguageDir, OnlyTheFirstFailureOfAProcessTriesTheEnglishFile) {
  Write("1033", std::string(kGoodSettings) + "[strings]\n1=from 1033\n2=also 1033\n");
  // The fallback happens once per process: a process of its own, using the front ends the
  // windows use.
  ChildProcess child([this] {
    for (int i = 0; i < 2; ++i) {
      wx_ml_setPath(dir_ + "/");
      wx_ml_setPrefix("qmcsp");
      wx_ml_setCodePage(2052);
      const std::string text = __(1 + i, "built-in");
      const std::string wanted = i == 0 ? "from 1033" : "built-in";
      if (text != wanted) return 1 + i;
    }
    return 0;
  });
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(LanguageDir, TheFrontEndCutsATextAtItsZeroByte) {
  Write("2052", std::string(kGoodSettings) + "[strings]\n1=" + std::string("before\0after", 12) + "\n");
  ChildProcess child([this] {
    wx_ml_setPath(dir_);
    wx_ml_setPrefix("qmcsp");
    wx_ml_setCodePage(2052);
    const bool wholeInside = xcask::__(1, "x") == std::string("before\0after", 12);
    return wholeInside && __(1, "x") == "before" ? 0 : 1;
  });
  EXPECT_EQ(child.Wait(), 0);
}

TEST(LanguageTexts, FileTextsFillOnlyTheBuiltInPlaceholders) {
  const std::string builtIn = strings::kPinLengthRange.english;  // "%d - %d"
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"请输入 %d - %d 位", "请输入 6 - 8 位"},
      {"100%% sure %d-%d", "100% sure 6-8"},
      {"only %d", "Enter DEZ-Evuvid password of 6 - 8 characters"},            // one missing
      {"%d %d %d", "Enter DEZ-Evuvid password of 6 - 8 characters"},          // one more
      {"%s and %d", "Enter DEZ-Evuvid password of 6 - 8 characters"},         // another kind
      {"%2$d %1$d", "Enter DEZ-Evuvid password of 6 - 8 characters"},         // reordered
      {"%d %n%d", "Enter DEZ-Evuvid password of 6 - 8 characters"},           // a write
      {"%08d - %d", "Enter DEZ-Evuvid password of 6 - 8 characters"},         // a width
      {"trailing %", "Enter DEZ-Evuvid password of 6 - 8 characters"},
  };
  for (const Case& c : cases) EXPECT_EQ(xcask::FormatText(c.text, builtIn, {6, 8}), c.shown) << c.text;
  EXPECT_EQ(xcask::FormatText("no placeholders", strings::kOk.english, {}), "no placeholders");
}

TEST(LanguageTexts, Utf8Check) {
  const std::pair<std::string, bool> cases[] = {
      {"ascii", true},          {"密码", true},         {"\xF0\x9F\x94\x92", true},  // U+1F512
      {"\xC3", false},          {"\xC0\xAF", false},    {"\xE0\x80\xAF", false},    // cut, overlong
      {"\xED\xA0\x80", false},  {"\xF4\x90\x80\x80", false}, {"\xFF", false},     // surrogate, too big
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(xcask::IsValidUtf8(text), valid) << text;
}

TEST(LanguageTexts, ShippedFilesHoldEveryTextWithItsPlaceholders) {
  for (const int64_t lang : {1033, 2052}) {
    xcask::MultiLanguage ml;
    ml.SetPath(talmor::build::kDialogResourcesDir);
    ml.SetPrefix("qmcsp");
    ASSERT_TRUE(ml.SetCodePage(lang)) << lang;
    int translated = 0;
    for (const auto& id : strings::kAll) {
      const std::string text = ml.Lookup(id.id, "<missing>");
      EXPECT_NE(text, "<missing>") << lang << " " << id.id;
      EXPECT_TRUE(xcask::IsValidUtf8(text)) << id.id;
      // The file's text keeps the placeholders, so it is the one filled in.
      const std::string english = id.english;
      const std::string shown = english.find("%d - %d") != std::string::npos ? xcask::FormatText(text, english, {3, 4})
                                : english.find("%d") != std::string::npos ? xcask::FormatText(text, english, {3})
                                                                          : xcask::FormatText(text, english, {});
      EXPECT_EQ(shown.find('%'), std::string::npos) << id.id;
      if (text != english) {
        ++translated;
        EXPECT_EQ(shown.find("DEZ-Evuvid password"), std::string::npos) << lang << " " << id.id;
      }
    }
    EXPECT_EQ(translated, lang == 1033 ? 0 : static_cast<int>(std::size(strings::kAll)));
  }
}

}  // namespace
