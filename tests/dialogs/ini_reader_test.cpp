// The dialog framework's INI reader: line kinds, value escapes, files and in-memory
// texts, merged sections, refused lines and the writer's sizes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ini/IniFile.h"
#include "ini/IniText.h"

namespace {

using xcask::IniFile;
using xcask::IniSection;

class TempIniFile {
 public:
  explicit TempIniFile(const std::string& content) {
    char name[] = "/tmp/talmor_xcask_ini_XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    close(fd);
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempIniFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(IniReader, ParseLineTellsTheLineKinds) {
  struct Case {
    const char* line;
    IniFile::LineKind kind;
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"[settings]", IniFile::kSectionLine, "settings", ""},
      {"[ a b ]", IniFile::kSectionLine, " a b ", ""},               // blanks inside the brackets stay
      {"  [hdr]   ; comment", IniFile::kSectionLine, "hdr", ""},     // text after the last "]" goes
      {"[a]b]", IniFile::kSectionLine, "a]b", ""},                   // up to the last "]"
      {"key = value", IniFile::kKeyLine, "key", " value"},           // the value keeps its blank
      {"\t k=v\r", IniFile::kKeyLine, "k", "v\r"},                   // and a CR LF file's CR
      {"a=b=c", IniFile::kKeyLine, "a", "b=c"},                      // split at the first "="
      {"=v", IniFile::kKeyLine, "", "v"},                            // the empty key
      {"; x=1", IniFile::kCommentLine, "", ""},
      {"  # x=1", IniFile::kCommentLine, "", ""},
      {"   ", IniFile::kOtherLine, "", ""},
      {"\r", IniFile::kOtherLine, "", ""},
      {"no equals sign", IniFile::kOtherLine, "", ""},
      {"[never closed", IniFile::kOtherLine, "", ""},
  };
  IniFile ini;
  for (const Case& c : cases) {
    std::string name, value;
    EXPECT_EQ(ini._ParseLine(c.line, name, value), c.kind) << c.line;
    EXPECT_EQ(name, c.name) << c.line;
    EXPECT_EQ(value, c.value) << c.line;
  }
}

TEST(IniReader, ValueEscapesResolveOnceAndBackslashRunsCollapse) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\\tb", "a\tb"},
      {"a\\\\tb", "a\\tb"},          // a doubled backslash keeps the letter literal
      {"x\\ry\\nz", "x\ry\nz"},
      {"a\\\\nb\\\\r", "a\\nb\\r"},
      {"\\\\\\\\", "\\"},            // four backslashes become one
      {"\\\\\\\\\\\\", "\\"},        // so do six
      {"\\x", "\\x"},                // an unknown escape stays
      {std::string("\x01", 1), "\\r"},  // a stray 01 byte comes out as backslash and r
  };
  IniFile ini;
  for (const auto& [raw, resolved] : cases) {
    std::string key, value;
    ASSERT_EQ(ini._ParseLine("k=" + raw, key, value), IniFile::kKeyLine);
    EXPECT_EQ(value, resolved) << raw;
  }
  // Keys and section names are taken literally.
  std::string key, value;
  ini._ParseLine("a\\tb=1", key, value);
  EXPECT_EQ(key, "a\\tb");
}

TEST(IniReader, FileWithCrLfMergedSectionsAndComments) {
  TempIniFile file(
      "; header\r\n"
      "orphan=before any section\r\n"  // no section to join: passed over
      "[strings]\r\n"
      "1=OK\r\n"
      " 2 = Cancel\r\n"
      "\r\n"
      "[settings] ; trailing\r\n"
      "CodePage=65001\r\n"
      "[strings]\r\n"  // the second block joins the first
      "3=third\r\n"
      "last=no line feed");
  IniFile ini;
  ASSERT_TRUE(ini.Load(file.path()));
  const IniSection* strings = ini.GetSection("strings");
  ASSERT_NE(strings, nullptr);
  EXPECT_EQ(strings->GetString("1"), "OK\r");
  EXPECT_EQ(strings->GetString(2), " Cancel\r");
  EXPECT_EQ(strings->GetString("3"), "third\r");
  EXPECT_EQ(strings->GetString("last"), "no line feed");
  EXPECT_TRUE(xcask::IsMissing(strings->GetString("orphan")));
  ASSERT_NE(ini.GetSection("settings"), nullptr);
  EXPECT_EQ(ini.GetSection("settings")->GetString("CodePage"), "65001\r");
  EXPECT_EQ(ini.GetSection("Strings"), nullptr);  // names compare byte for byte
}

TEST(IniReader, RefusedLinesStopTheLoadAndKeepWhatWasRead) {
  struct Case {
    const char* text;
    const char* keptKey;  // in section s
    const char* keptValue;
  };
  const Case cases[] = {
      {"[s]\nk=first\n[t]\nx=1\n[s]\nk=second\nafter=1\n", "k", "first"},  // repeated across blocks
      {"[s]\nk=v\n[]\nlater=1\n", "k", "v"},                             // empty section name
  };
  for (const Case& c : cases) {
    TempIniFile file(c.text);
    IniFile ini;
    EXPECT_FALSE(ini.Load(file.path())) << c.text;
    ASSERT_NE(ini.GetSection("s"), nullptr);
    EXPECT_EQ(ini.GetSection("s")->GetString(c.keptKey), c.keptValue);
    EXPECT_TRUE(xcask::IsMissing(ini.GetSection("s")->GetString("after")));
    EXPECT_TRUE(xcask::IsMissing(ini.GetSection("s")->GetString("later")));
  }
}

TEST(IniReader, FailedOpenOrEmptyTextKeepsTheContent) {
  const std::string text = "[s]\nk=v\n";
  IniFile ini;
  ASSERT_TRUE(ini.Load(text.c_str(), text.size()));
  EXPECT_FALSE(ini.Load("/nonexistent/talmor/file.lng"));
  EXPECT_FALSE(ini.Load("", 0));
  EXPECT_FALSE(ini.Load(nullptr, 10));
  ASSERT_NE(ini.GetSection("s"), nullptr);
  EXPECT_EQ(ini.GetSection("s")->GetString("k"), "v");
  // A new text replaces it; its last line needs no line feed and it stops at a zero byte.
  const std::string next("[n]\r\na=1\r\nb=2\0[z]\nc=3", 20);
  ASSERT_TRUE(ini.Load(next.c_str(), next.size()));
  EXPECT_EQ(ini.GetSection("s"), nullptr);
  EXPECT_EQ(ini.GetSection("n")->GetString("b"), "2");
  EXPECT_EQ(ini.GetSection("z"), nullptr);
}

TEST(IniReader, SectionKeysAndTheMissingMarker) {
  IniSection section("s");
  EXPECT_TRUE(section.AddKeyValue("k", "first"));
  EXPECT_FALSE(section.AddKeyValue("k", "second"));
  EXPECT_EQ(section.GetString("k"), "first");
  EXPECT_TRUE(section.AddKeyValue(-7, "minus"));
  EXPECT_EQ(section.GetString("-7"), "minus");
  EXPECT_TRUE(section.SetString("k", "replaced"));
  EXPECT_EQ(section.GetString("k"), "replaced");
  // A value equal to the marker reads as missing.
  section.AddKeyValue("m", xcask::kMissingKey);
  EXPECT_TRUE(xcask::IsMissing(section.GetString("m")));
  EXPECT_TRUE(xcask::IsMissing(section.GetString("absent")));
  EXPECT_EQ(std::string(xcask::kMissingKey).size(), 40u);

  IniFile ini;
  EXPECT_EQ(ini.CreateSection(""), nullptr);
  IniSection* created = ini.CreateSection("x");
  EXPECT_EQ(ini.CreateSection("x"), created);
}

TEST(IniReader, OutputSizesAndText) {
  IniFile ini;
  EXPECT_EQ(ini.Output(nullptr), 0u);
  ini.CreateSection("s")->AddKeyValue("k", "v");
  ASSERT_EQ(ini.Output(nullptr), 11u);
  ini.CreateSection("a")->AddKeyValue("x", "\t");
  const std::size_t size = ini.Output(nullptr);
  std::vector<char> buffer(size, '#');
  EXPECT_EQ(ini.Output(buffer.data()), size);
  EXPECT_EQ(std::string(buffer.data()), "[a]\r\nx=\t\r\n[s]\r\nk=v\r\n");
  EXPECT_EQ(buffer.back(), '\0');
}

TEST(IniReader, TrimAndReplaceHelpers) {
  struct Case {
    const char* text;
    int flags;
    const char* trimmed;
  };
  const Case cases[] = {
      {" \t a b \r", xcask::kTrimLeft, "a b \r"},
      {" \t a b \r", xcask::kTrimRight, " \t a b"},
      {" \t a b \r", xcask::kTrimBoth, "a b"},
      {" \t\r ", xcask::kTrimBoth, " \t\r "},  // blanks only: left as it is
      {"\na\n", xcask::kTrimBoth, "\na\n"},     // a line feed is no blank
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    xcask::RemoveSpaceChar(text, c.flags);
    EXPECT_EQ(text, c.trimmed);
  }
  std::string text = "aaaa";
  xcask::ReplaceString(text, "aa", "a");  // starts over after each replacement
  EXPECT_EQ(text, "a");
  xcask::ReplaceString(text, "", "b");
  EXPECT_EQ(text, "a");
}

TEST(IniReader, WideConversionsRoundTripLongTexts) {
  const char* previous = std::setlocale(LC_CTYPE, nullptr);
  const std::string saved = previous != nullptr ? previous : "C";
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  std::string text;
  for (int i = 0; i < 1500; ++i) text += "密码a";  // past the conversion buffers
  const std::wstring wide = xcask::ToStringW(text, 1);
  EXPECT_EQ(wide.size(), 4500u);
  EXPECT_EQ(xcask::ToStringA(wide, 1), text);
  EXPECT_EQ(xcask::ToStringW("bad \xff byte", 1), L"");
  std::setlocale(LC_CTYPE, saved.c_str());
}

}  // namespace
