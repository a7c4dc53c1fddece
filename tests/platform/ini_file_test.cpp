/*
 * Exercises the INI class from two sides: through real files in a temporary directory, and purely
 * in memory. The file tests write exact bytes, load them and query the result, or save and compare
 * the bytes produced. The in-memory tests give a path that is neither loaded nor saved, and edit
 * and read the object directly. Lookups by name ignore case and find the first match, whereas
 * lookups by index reach each section separately, so many checks use both.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "StdStreamCapture.h"
#include "platform/CIniFile.h"

namespace {

using talmor::test::StdStreamCapture;

// Gives each test its own directory and an INI path inside it. The file itself does not exist
// until a test writes or saves it.
class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/talmor_ini_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/test.ini";
  }
  void TearDown() override {
    // The file goes first because rmdir removes only an empty directory; a test that creates other
    // files there must delete them itself.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  void WriteFile(const std::string& content) const {
    // Binary mode keeps the line endings as given, and truncation lets one test write several
    // contents in turn.
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::string ReadFile() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_;
  std::string path_;
};

TEST_F(IniFileTest, LoadReadsTheLineKinds) {
  // Mixes both line endings and both comment signs, so each line below shows one parsing rule and
  // the checks that follow depend on the order of the lines.
  WriteFile(
      "; file header\r\n"
      "#second header\n"
      "\n"
      "[Main]\r\n"
      "Name=first=second\r\n"  // splits at the first "="
      "flag\n"                 // a key without a value
      "x;y=1\n"                // ";" before "=": a comment
      "ab[In]ner]tail\n"       // a header: from "[" to the last "]"
      "key=v\n"
      "[no close\n"            // skipped: the key below still goes to "In]ner"
      "other= spaced \n"
      "[main]\n"               // a second section of the same name (case differs)
      "late=1\n"
      "=empty key\n"
      "Name=again\n");
  CIniFile ini(path_);
  ASSERT_TRUE(ini.Load());

  EXPECT_EQ(ini.GetHeaderCommentCount(), 2);
  EXPECT_EQ(ini.GetHeaderComment(0), " file header");
  EXPECT_EQ(ini.GetHeaderComment(1), "second header");
  ASSERT_EQ(ini.GetSectionCount(), 3);
  EXPECT_EQ(ini.GetSectionName(0), "Main");
  EXPECT_EQ(ini.GetSectionName(1), "In]ner");
  EXPECT_EQ(ini.GetSectionName(2), "main");

  // Keys of the repeated header went to the first section of that name.
  EXPECT_EQ(ini.GetKeyCount("MAIN"), 4);
  // The repeated header still makes a section of its own, but it stays empty and can be reached
  // only by index; the name finds "Main" at index 0.
  EXPECT_EQ(ini.GetKeyCount(2), 0);
  // The later "Name=again" replaced the first value, which is why the section has four keys and
  // not five: Name, flag, late and the empty one.
  EXPECT_EQ(ini.GetValue("main", "name"), "again");
  EXPECT_EQ(ini.GetKeyName(0, 1), "flag");
  // A key without "=" exists with an empty value, so the default is not used.
  EXPECT_EQ(ini.GetValue("Main", "flag", "dflt"), "");
  EXPECT_EQ(ini.GetValue("Main", "late"), "1");
  EXPECT_EQ(ini.GetValue("Main", ""), "empty key");
  EXPECT_EQ(ini.GetSectionCommentCount("Main"), 1);
  // The comment text starts after the ";", so the "x" before it is dropped.
  EXPECT_EQ(ini.GetSectionComment("Main", 0), "y=1");
  EXPECT_EQ(ini.GetValue("In]ner", "key"), "v");
  EXPECT_EQ(ini.GetValue("In]ner", "other"), " spaced ");  // nothing is trimmed
}

TEST_F(IniFileTest, LoadResults) {
  struct Case {
    const char* name;
    std::string content;
    bool loaded;
    int sections;
    int headerComments;
  };
  // Load reports success only if at least one section results. Comments alone give false although
  // both were read, while keys before any header create a section with an empty name.
  const Case cases[] = {
      {"only comments", ";a\n#b\n", false, 0, 2},
      {"only keys", "a=1\nb\n", true, 1, 0},
      {"empty file", "", false, 0, 0},
      {"one section", "[s]\n", true, 1, 0},
  };
  for (const Case& c : cases) {
    WriteFile(c.content);
    CIniFile ini(path_);
    EXPECT_EQ(ini.Load(), c.loaded) << c.name;
    EXPECT_EQ(ini.GetSectionCount(), c.sections) << c.name;
    EXPECT_EQ(ini.GetHeaderCommentCount(), c.headerComments) << c.name;
  }
  WriteFile("a=1\nb\n");
  CIniFile keys(path_);
  ASSERT_TRUE(keys.Load());
  EXPECT_EQ(keys.GetSectionName(0), "");
  EXPECT_EQ(keys.GetValue("", "a"), "1");

  CIniFile missing(dir_ + "/absent.ini");
  EXPECT_FALSE(missing.Load());
}

TEST_F(IniFileTest, LoadStopsOnANonPrintableFirstCharacter) {
  // The message shows the byte as an unsigned number: 0x80 appears as 128 and 0xff as 255, not as
  // negative values. The valid section before the bad line does not make Load succeed.
  const std::pair<std::string, std::string> cases[] = {
      {"[s]\n\tkey=1\n", "Failing on char 9\n"},
      {"[s]\n\x80key=1\n", "Failing on char 128\n"},
      {"[s]\n\xffkey=1\n", "Failing on char 255\n"},
  };
  for (const auto& [content, message] : cases) {
    WriteFile(content);
    CIniFile ini(path_);
    // Has to exist before Load, which prints the message to standard output; a fresh capture per
    // case keeps the earlier messages out of the comparison.
    StdStreamCapture out(1);
    EXPECT_FALSE(ini.Load());
    EXPECT_EQ(out.Text(), message);
  }
}

TEST_F(IniFileTest, SaveWritesCrLfAndLoadsBackTheSame) {
  // Nothing is loaded first, so the saved bytes come from the setters alone, with sections and
  // keys in the order they were added.
  CIniFile ini(path_);
  ini.AddHeaderComment(" settings");
  EXPECT_TRUE(ini.SetValue("Reader", "Name", "BR xCask5815Auto 00"));
  EXPECT_TRUE(ini.SetValue("Reader", "Empty", ""));
  EXPECT_TRUE(ini.SetInt("Reader", "Count", -42));
  EXPECT_TRUE(ini.SetDouble("Limits", "Ratio", 1.5));
  EXPECT_TRUE(ini.AddSectionComment("Limits", "in seconds"));
  EXPECT_TRUE(ini.SetFormatted("Limits", "Pair", "%s-%02X", "id", 10));
  ASSERT_TRUE(ini.Save());
  // A blank line follows the header comments and each section. An empty value is written as the
  // bare key without "=", a double gets six decimals, and 10 formatted with %02X becomes 0A.
  EXPECT_EQ(ReadFile(),
            "; settings\r\n"
            "\r\n"
            "[Reader]\r\n"
            "Name=BR xCask5815Auto 00\r\n"
            "Empty\r\n"
            "Count=-42\r\n"
            "\r\n"
            "[Limits]\r\n"
            ";in seconds\r\n"
            "Ratio=1.500000\r\n"
            "Pair=id-0A\r\n"
            "\r\n");

  CIniFile back(path_);
  ASSERT_TRUE(back.Load());
  EXPECT_EQ(back.GetHeaderComment(0), " settings");
  EXPECT_EQ(back.GetValue("Reader", "Name"), "BR xCask5815Auto 00");
  // Position 1 proves that the bare key was loaded as a key; the empty value alone could not show
  // it, since a missing key without a default might look the same.
  EXPECT_EQ(back.FindKey(back.FindSection("Reader"), "Empty"), 1);
  EXPECT_EQ(back.GetValue("Reader", "Empty", "dflt"), "");
  EXPECT_EQ(back.GetInt("Reader", "Count"), -42);
  EXPECT_DOUBLE_EQ(back.GetDouble("Limits", "Ratio"), 1.5);
  EXPECT_EQ(back.GetSectionComment("Limits", 0), "in seconds");
  ASSERT_TRUE(back.Save());
  EXPECT_EQ(back.GetSectionCount(), 2);

  // A second load replaces what the object held instead of adding to it.
  ASSERT_TRUE(back.Load());
  EXPECT_EQ(back.GetSectionCount(), 2);
  EXPECT_EQ(back.GetHeaderCommentCount(), 1);
}

TEST_F(IniFileTest, SaveFailsWhereNothingCanBeWritten) {
  // The parent directories do not exist and Save does not create them, so the failure does not
  // depend on the permissions of the user running the test.
  CIniFile ini(dir_ + "/no/such/dir/x.ini");
  ini.SetValue("s", "k", "v");
  EXPECT_FALSE(ini.Save());
}

TEST(IniFile, NumericGetters) {
  CIniFile ini("/nonexistent/unused.ini");
  ini.SetValue("n", "mixed", "12abc");
  ini.SetValue("n", "blank", "  -7");
  ini.SetValue("n", "word", "abc");
  ini.SetValue("n", "huge", "99999999999999999999");
  ini.SetValue("n", "real", "2.25e1x");
  // Conversion stops at the first character that does not fit, so "12abc" gives 12 and "abc" gives
  // 0. Too large a number is held at the largest int, and the default 77 appears only when the key
  // is missing.
  const std::pair<const char*, int> ints[] = {{"mixed", 12}, {"blank", -7}, {"word", 0}, {"huge", 2147483647},
                                              {"missing", 77}};
  for (const auto& [key, value] : ints) EXPECT_EQ(ini.GetInt("n", key, 77), value) << key;
  EXPECT_EQ(ini.GetInt("absent section", "mixed", -3), -3);
  // "2.25e1x" is read as 2.25 times 10, and the trailing x is ignored.
  EXPECT_DOUBLE_EQ(ini.GetDouble("n", "real", 0.5), 22.5);
  EXPECT_DOUBLE_EQ(ini.GetDouble("n", "missing", 0.5), 0.5);
}

TEST(IniFile, FormattedValues) {
  CIniFile ini("/nonexistent/unused.ini");
  ini.SetValue("f", "pair", "alpha,42");
  ini.SetValue("f", "empty", "");

  char word[8] = "-------";
  int number = -1;
  // The width 7 leaves room for the terminator in the 8-byte buffer. Both conversions succeed:
  // "alpha" up to the comma, then 42.
  EXPECT_EQ(ini.GetFormatted("f", "pair", "%7[^,],%d", word, &number), 2);
  EXPECT_STREQ(word, "alpha");
  EXPECT_EQ(number, 42);
  EXPECT_EQ(ini.GetFormatted("f", "pair", "%3s", word), 1);
  EXPECT_STREQ(word, "alp");
  // The starred conversion skips "alpha" without storing it, so it takes no argument and is not
  // counted. The final %% finds no more input, which leaves the count at 1.
  EXPECT_EQ(ini.GetFormatted("f", "pair", "%*[^,],%d%%", &number), 1);
  EXPECT_EQ(ini.GetFormatted("f", "missing", "%d", &number), 0);
  // An empty value gives 0, where sscanf itself would return EOF for empty input.
  EXPECT_EQ(ini.GetFormatted("f", "empty", "%d", &number), 0);
  EXPECT_EQ(ini.GetFormatted("f", "pair", "%d", &number), 0);  // nothing converted

  // Formats that could write past a caller's buffer are refused before anything is written.
  const char* refused[] = {"%s", "%[^,]", "%1$s", "%ms", "%0s", "%7[^,"};
  // The refused forms are a string or set without a width, a numbered argument, an allocating
  // conversion, a width of zero and a set that is never closed. The unchanged dashes show that the
  // buffer was not touched.
  for (const char* format : refused) {
    char buffer[8] = "-------";
    EXPECT_EQ(ini.GetFormatted("f", "pair", format, buffer), 0) << format;
    EXPECT_STREQ(buffer, "-------") << format;
  }
  int v[17];
  EXPECT_EQ(ini.GetFormatted("f", "pair", "%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d", &v[0], &v[1], &v[2], &v[3],
                             &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12], &v[13], &v[14],
                             &v[15], &v[16]),
            0);

  // A formatted value stops at its limit.
  EXPECT_TRUE(ini.SetFormatted("f", "long", "%s", std::string(5000, 'z').c_str()));
  EXPECT_EQ(ini.GetValue("f", "long"), std::string(CIniFile::kMaxFormattedValue, 'z'));
}

TEST(IniFile, EditingByNameAndIndex) {
  CIniFile ini("/nonexistent/unused.ini");
  // The last argument decides whether a missing section or key may be created; with false only an
  // existing key is changed.
  EXPECT_FALSE(ini.SetValue("s", "k", "v", false));  // nothing to replace, nothing created
  EXPECT_EQ(ini.GetSectionCount(), 0);
  EXPECT_TRUE(ini.SetValue("S", "K", "v"));
  // The section exists here but the key does not, and that is enough for a refusal.
  EXPECT_FALSE(ini.SetValue("s", "other", "v", false));
  EXPECT_TRUE(ini.SetValue("s", "k", "w", false));
  EXPECT_EQ(ini.GetValue("S", "K"), "w");
  // AddSection does not merge with an existing name, even one that differs only in case: it
  // appends at index 1, and lookups by name keep finding index 0.
  EXPECT_EQ(ini.AddSection("s"), 1);
  EXPECT_EQ(ini.FindSection("S"), 0);

  EXPECT_TRUE(ini.SetValueByIndex(0, 0, "x"));
  // Index 1 equals the number of keys, the first value out of range.
  EXPECT_FALSE(ini.SetValueByIndex(0, 1, "x"));
  EXPECT_FALSE(ini.SetValueByIndex(5, 0, "x"));
  EXPECT_EQ(ini.GetValueByIndex(0, 0), "x");
  EXPECT_EQ(ini.GetValueByIndex(-1, 0, "d"), "d");
  EXPECT_EQ(ini.FindKey(9, "k"), -1);
  EXPECT_EQ(ini.GetKeyName(9, 0), "");
  // The key was later set as "k", but it keeps the spelling it was created with.
  EXPECT_EQ(ini.GetKeyName("s", 0), "K");
  EXPECT_EQ(ini.GetSectionName(-1), "");
  EXPECT_EQ(ini.GetKeyCount("absent"), 0);

  EXPECT_FALSE(ini.DeleteValue("s", "absent"));
  EXPECT_FALSE(ini.DeleteValue("absent", "k"));
  EXPECT_TRUE(ini.DeleteValue("s", "k"));
  EXPECT_EQ(ini.GetKeyCount(0), 0);
  EXPECT_TRUE(ini.DeleteSection("s"));  // the first of the two
  EXPECT_EQ(ini.GetSectionCount(), 1);
  // With the first section gone, the same name now reaches the second; a third attempt finds
  // nothing.
  EXPECT_TRUE(ini.DeleteSection("s"));
  EXPECT_FALSE(ini.DeleteSection("s"));
}

TEST(IniFile, Comments) {
  CIniFile ini("/nonexistent/unused.ini");
  ini.AddHeaderComment("h0");
  ini.AddHeaderComment("h1");
  // Valid indexes are 0 and 1, so 2 and -1 are both rejected without removing anything.
  EXPECT_FALSE(ini.DeleteHeaderComment(2));
  EXPECT_FALSE(ini.DeleteHeaderComment(-1));
  EXPECT_TRUE(ini.DeleteHeaderComment(0));
  // Deleting moves the later comments down by one, so "h1" is now at index 0 and index 1 is empty.
  EXPECT_EQ(ini.GetHeaderComment(0), "h1");
  EXPECT_EQ(ini.GetHeaderComment(1), "");

  EXPECT_FALSE(ini.AddSectionComment("absent", "c"));
  // No section exists yet, so even index 0 is invalid; adding a comment never creates its section.
  EXPECT_FALSE(ini.AddSectionComment(0, "c"));
  ini.AddSection("Sec");
  EXPECT_TRUE(ini.AddSectionComment("sec", "c0"));
  EXPECT_TRUE(ini.AddSectionComment(0, "c1"));
  EXPECT_EQ(ini.GetSectionCommentCount(0), 2);
  EXPECT_EQ(ini.GetSectionCommentCount("absent"), 0);
  EXPECT_EQ(ini.GetSectionComment(0, 1), "c1");
  EXPECT_EQ(ini.GetSectionComment("SEC", 2), "");
  EXPECT_FALSE(ini.DeleteSectionComment("sec", 2));
  EXPECT_TRUE(ini.DeleteSectionComment("sec", 0));
  EXPECT_EQ(ini.GetSectionComment(0, 0), "c1");
  EXPECT_FALSE(ini.DeleteSectionComments("absent"));
  // Removes all comments of the section but leaves the section itself in place.
  EXPECT_TRUE(ini.DeleteSectionComments(0));
  EXPECT_EQ(ini.GetSectionCommentCount("Sec"), 0);

  ini.Clear();
  EXPECT_EQ(ini.GetSectionCount(), 0);
  EXPECT_EQ(ini.GetHeaderCommentCount(), 0);
}

}  // namespace
