// The BER reader under the envelope parser: every header byte and length is checked
// against the input before anything is read.

#include <gtest/gtest.h>

#include <vector>

#include "api/BerTlv.h"

namespace {

using Bytes = std::vector<unsigned char>;

TEST(BerTlv, ReadsDefiniteItemsAndRefusesEverythingElse) {
  struct Case {
    const char* name;
    Bytes input;
    int expected;              // value length or -1
    unsigned long tag = 0;     // when read
    int headerLength = 0;      // bytes before the value
  } cases[] = {
      {"short form", {0x04, 0x02, 0xAA, 0xBB}, 2, 4, 2},
      {"empty value", {0x05, 0x00}, 0, 5, 2},
      {"high tag number", {0x1F, 0x81, 0x01, 0x01, 0x7E}, 1, 129, 4},
      {"high tag with a zero first digit", {0x1F, 0x80, 0x01, 0x00}, -1},
      {"high tag running off the input", {0x1F, 0x81, 0x81}, -1},
      {"high tag over 28 bits", {0x1F, 0x81, 0x81, 0x81, 0x81, 0x01, 0x00}, -1},
      {"indefinite length", {0x30, 0x80, 0x00, 0x00}, -1},
      {"five length bytes", {0x30, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, -1},
      {"length bytes beyond the input", {0x30, 0x82, 0x01}, -1},
      {"negative 32-bit length", {0x04, 0x84, 0x80, 0x00, 0x00, 0x00}, -1},
      {"value beyond the input", {0x04, 0x03, 0x01, 0x02}, -1},
      {"one byte", {0x30}, -1},
      {"reserved length octet", {0x04, 0xFF, 0x00}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned long tag = 0;
    const unsigned char* value = nullptr;
    int valueLength = -7;
    const int got =
        BerTlv::Read(c.input.data(), static_cast<int>(c.input.size()), nullptr, nullptr, &tag, &value, &valueLength);
    EXPECT_EQ(got, c.expected);
    if (c.expected >= 0) {
      EXPECT_EQ(tag, c.tag);
      EXPECT_EQ(value, c.input.data() + c.headerLength);
      EXPECT_EQ(valueLength, c.expected);
    }
  }
  EXPECT_EQ(BerTlv::Read(nullptr, 4, nullptr, nullptr, nullptr, nullptr, nullptr), -1);

  // Long form: 04 82 01 00 and 256 value bytes; one byte less is refused.
  Bytes item = {0x04, 0x82, 0x01, 0x00};
  item.resize(4 + 256, 0x11);
  const unsigned char* value = nullptr;
  EXPECT_EQ(BerTlv::Read(item.data(), static_cast<int>(item.size()), nullptr, nullptr, nullptr, &value, nullptr), 256);
  EXPECT_EQ(value, item.data() + 4);
  EXPECT_EQ(BerTlv::Read(item.data(), static_cast<int>(item.size()) - 1, nullptr, nullptr, nullptr, nullptr, nullptr),
            -1);
}

TEST(BerTlv, ReportsClassAndConstruction) {
  const Bytes item = {0xA3, 0x01, 0x00};  // context-specific, constructed, tag 3
  int tagClass = -1;
  bool constructed = false;
  unsigned long tag = 0;
  ASSERT_EQ(BerTlv::Read(item.data(), 3, &tagClass, &constructed, &tag, nullptr, nullptr), 1);
  EXPECT_EQ(tagClass, 0x80);
  EXPECT_TRUE(constructed);
  EXPECT_EQ(tag, 3UL);
}

}  // namespace
