// A label cut to the token's 32 bytes keeps whole UTF-8 characters: the bytes of a
// character that does not fit are left out, never half of them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/QmfsHeader.h"
#include "core/Utf8Text.h"

namespace talmor::test {
namespace {

TEST(Utf8Text, ACutCharacterIsLeftOutWhole) {
  const std::string chinese = "中国工商银行北京分行营业部对公户";  // 16 characters of 3 bytes
  struct Case {
    const char* name;
    std::string text;
    // The cut, in bytes; it may fall inside a character, and the function returns how many bytes
    // before it to keep.
    size_t length;
    size_t kept;
  };
  // Of 32 bytes, ten 3-byte characters fill 30 and the two bytes of the eleventh are dropped.
  // Bytes that do not form valid UTF-8, such as stray continuation bytes or Latin-1 text, are not
  // trimmed.
  const Case cases[] = {
      {"empty", "", 0, 0},
      {"ASCII cut anywhere", "Treasury account 6222 0212 3456 7890 123", 32, 32},
      {"Chinese cut after 32 bytes", chinese, 32, 30},
      {"Chinese cut after one byte of a character", chinese, 31, 30},
      {"Chinese cut between characters", chinese, 30, 30},
      {"Chinese whole", chinese, 48, 48},
      {"two-byte character cut", std::string(31, 'x') + "é", 32, 31},
      {"two-byte character whole", std::string(30, 'x') + "é", 32, 32},
      {"four-byte character cut after three", std::string(29, 'x') + "😀", 32, 29},
      {"four-byte character whole", std::string(28, 'x') + "😀", 32, 32},
      {"stray continuation bytes stay", "ab\x80\x80\x80\x80", 6, 6},
      {"Latin-1 bytes stay", "M\xfcnchen", 7, 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WholeCharacterLength(c.text.data(), c.length), c.kept) << c.name;
  }
}

TEST(Utf8Text, TheHeaderLabelIsBlankPaddedAfterWholeCharacters) {
  struct Case {
    std::string label;
    std::string stored;
  };
  // The blanks make up for what the cut leaves free: 30 bytes of text get two, 9 bytes get 23. In
  // the German label each ü takes two bytes, so the 32 bytes end after "Filia".
  const Case cases[] = {
      {"中国工商银行北京分行营业部对公户", "中国工商银行北京分行  "},
      {"工资卡", "工资卡" + std::string(23, ' ')},
      {std::string(32, 'A'), std::string(32, 'A')},
      {"Kontoinhaber München-Süd Filiale", "Kontoinhaber München-Süd Filia"},
  };
  for (const Case& c : cases) {
    // The header starts out zeroed, so the expected blanks have to come from SetLabel.
    QmfsHeader header{};
    header.SetLabel(c.label.data(), c.label.size());
    // The length is given explicitly because a full label has no terminator within its field.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.bytes + QmfsHeader::kLabel), QmfsHeader::kLabelSize),
              c.stored)
        << c.label;
  }
}

}  // namespace
}  // namespace talmor::test
