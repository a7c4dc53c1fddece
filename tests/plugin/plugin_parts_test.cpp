// Parts of the plug-in on their own: the script-exception text, the page allow-list as
// the setting is written, and base64 judged by OpenSSL.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CBase64.h"
#include "OriginAllowList.h"
#include "Utilities.h"
#include "npn_gate.h"
#include "support/OpenSslOracle.h"

namespace {

// The setexception stub is a lambda without captures, as a plain function pointer requires, so the
// messages are gathered here; SetUp empties the list before each test.
std::vector<std::string> g_raised;

class PluginErrorHolder : public ::testing::Test {
 protected:
  void SetUp() override {
    g_raised.clear();
    NPNFuncs = NPNetscapeFuncs{};
    NPNFuncs.setexception = [](NPObject*, const NPUTF8* message) { g_raised.emplace_back(message); };
  }
  NPObject target_{};
};

TEST_F(PluginErrorHolder, TextsAreTakenAsTheyAreAndRaisedOnlyForACode) {
  const std::string longMessage(10000, 'x');
  {
    // The block ends the holder's life before the messages are counted: two SetErrCode calls must
    // have raised one exception, with the text of the second.
    CErrorHolder holder(&target_);
    // A message full of printf conversions has to come out unchanged, and the code is padded to
    // eight hex digits, 0xE0 giving 0x000000e0.
    holder.SetErrCode(0xE0, "%s%n%x", 182, "Unix32DraxImpl");
    EXPECT_EQ(holder.Text(), "\nError Code(NPAPI): 0x000000e0\nError Location(NPAPI): line=182.file=Unix32DraxImpl\n%s%n%x");
    holder.SetErrCode(0x80426F87, longMessage.c_str(), -1, "%s");
  }
  ASSERT_EQ(g_raised.size(), 1u);
  EXPECT_EQ(g_raised[0], "\nError Code(NPAPI): 0x80426f87\nError Location(NPAPI): line=-1.file=%s\n" + longMessage);

  g_raised.clear();
  {
    CErrorHolder holder(&target_);
    holder.SetErrCode(0, "C_GetSlotList invoke err", 152, "Unix32DraxImpl");
  }
  {
    CErrorHolder holder(nullptr);
    holder.SetErrCode(9, kNoMessage, 25, kUtilitiesFile);
  }
  EXPECT_TRUE(g_raised.empty()) << "code 0 and a holder without target raise nothing";
}

TEST(PluginOriginAllowList, ListsAreSplitOnSpacesAndCommasAndMatchedWhole) {
  struct Case {
    const char* setting;
    const char* origin;
    bool allowed;
  };
  // An origin must equal a whole entry, so a trailing slash or other letter case is refused.
  // Separators in a row make no empty entry, which is why ",," does not allow an empty origin.
  const Case cases[] = {
      {"", "https://bank.example", false},
      {"https://bank.example", "https://bank.example", true},
      {"https://bank.example", "https://bank.example/", false},
      {"https://bank.example", "HTTPS://BANK.EXAMPLE", false},
      {"https://a.example,https://bank.example", "https://bank.example", true},
      {"  https://a.example ,\thttps://bank.example,  ", "https://bank.example", true},
      {"https://a.example https://bank.example", "https://a.example https://bank.example", false},
      {",,", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OriginAllowList::FromText(c.setting).Allows(c.origin), c.allowed)
        << "[" << c.setting << "] with " << c.origin;
  }
}

TEST(PluginBase64, EncodesAsOpenSslAndDecodesBack) {
  // Grows by one byte at the end of each round, so the round for a length has exactly that many
  // bytes and all three remainders modulo 3 are met.
  std::vector<unsigned char> data;
  for (int length = 0; length <= 64; ++length) {
    SCOPED_TRACE(length);
    const std::string expected = talmor::test::oracle::Base64(data);
    // One char more than the text, for the terminator; the '#' filling proves that Encode wrote
    // the zero itself.
    std::vector<char> encoded(expected.size() + 1, '#');
    // Goes in as the capacity and comes back as the text length without the terminator.
    size_t size = encoded.size();
    ASSERT_EQ(CBase64::Encode(data.data(), data.size(), encoded.data(), &size), 0);
    EXPECT_EQ(std::string(encoded.data(), size), expected);
    EXPECT_EQ(encoded[size], '\0');

    // Line breaks and other characters outside the alphabet are skipped.
    const std::string wrapped = "\n" + expected.substr(0, expected.size() / 2) + "\r\n " +
                                expected.substr(expected.size() / 2) + "\n";
    std::vector<unsigned char> decoded(data.size() + 3);
    size = decoded.size();
    ASSERT_EQ(CBase64::Decode(wrapped.c_str(), decoded.data(), &size), 0);
    EXPECT_EQ(std::vector<unsigned char>(decoded.begin(), decoded.begin() + size), data);
    // The cast keeps the low eight bits: length 7 gives 270, stored as 14.
    data.push_back(static_cast<unsigned char>(length * 37 + 11));
  }
}

TEST(PluginBase64, ASmallBufferGetsTheSizeItNeedsAndIsNotWritten) {
  const unsigned char data[5] = {1, 2, 3, 4, 5};
  // Five bytes encode to eight characters, and the terminator makes nine, so this buffer is one
  // short.
  char encoded[8];
  std::fill(std::begin(encoded), std::end(encoded), '#');
  size_t size = sizeof encoded;
  EXPECT_EQ(CBase64::Encode(data, sizeof data, encoded, &size), 1);
  EXPECT_EQ(size, 9u);
  EXPECT_EQ(encoded[0], '#');

  unsigned char decoded[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  size = sizeof decoded;
  // Eight characters with one pad stand for five bytes, one more than the buffer holds.
  EXPECT_EQ(CBase64::Decode("AQIDBAU=", decoded, &size), 1);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(decoded[0], 0xEE);
}

}  // namespace
