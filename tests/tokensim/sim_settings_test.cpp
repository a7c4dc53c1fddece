/*
 * Checks what SimSettings::Load makes of a settings file. The first test compares the keys from
 * ProjectCardKeys with fixed values. The second rewrites one temporary file for each case and
 * expects either a full set of keys or an error text that mentions the key at fault.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "CardTestFixture.h"
#include "tokensim/SimSettings.h"

namespace talmor::test {
namespace {

TEST(SimSettingsTest, ReadsTheProjectSettings) {
  const auto keys = ProjectCardKeys();
  EXPECT_EQ(tokensim::HexCodec::Encode(keys.transportKey.data(), 16), "E07A5C19B3F8264D9E0B71C3A58F2D46");
  EXPECT_EQ(tokensim::HexCodec::Encode(keys.fsCreationKey.data(), 16), "5D2F8A61C7E03B94F1A6D80C2E7B4935");
  EXPECT_EQ(keys.customerCode, (std::array<uint8_t, 4>{0x42, 0x52, 0x54, 0x4D}));
}

TEST(SimSettingsTest, MissingOrMalformedKeysAreErrors) {
  // The faulty cases below are all cut or edited from this text, so it has to stay loadable
  // itself.
  const std::string good =
      "[token5815]\ntransport_key = 00112233445566778899aabbccddeeff\n"
      "fs_creation_key = 00112233445566778899AABBCCDDEEFF\nerase_mac_key = 0011223344556677\n"
      "customer_code_mac_key = 0011223344556677\ncustomer_code = 01020304\n";
  char path[] = "/tmp/tokensim-settings-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct Case {
    const char* name;
    std::string text;
    const char* mention;  // the key the error names; null when the file is good
  };
  std::string shortKey = good;
  // The 32 characters are the 16 of "erase_mac_key = " and 16 digits; 14 digits go back in, seven
  // bytes instead of eight. Searching with the name matters, because the same digits also occur
  // under other keys.
  shortKey.replace(shortKey.find("erase_mac_key = 0011223344556677"), 32, "erase_mac_key = 00112233445566");
  std::string badDigit = good;
  // The value keeps its eight characters, so its length is right and the last digit is what must
  // be refused.
  badDigit.replace(badDigit.find("01020304"), 8, "0102030x");
  const std::vector<Case> cases = {
      {"complete", good, nullptr},
      {"other section", "[token5816]\n" + good.substr(good.find('\n') + 1), "transport_key"},
      {"short key", shortKey, "erase_mac_key"},
      {"not hexadecimal", badDigit, "customer_code"},
      {"key left out", good.substr(0, good.find("customer_code_mac_key")), "customer_code_mac_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The unnamed stream truncates the file and is closed at the end of the statement, so Load
    // reads exactly this case's text.
    std::ofstream(path) << c.text;
    std::string error;
    const auto keys = tokensim::SimSettings::Load(path, error);
    EXPECT_EQ(keys.has_value(), c.mention == nullptr);
    if (c.mention) {
      EXPECT_NE(error.find(c.mention), std::string::npos) << error;
    }
  }
  ::unlink(path);
  std::string error;
  EXPECT_FALSE(tokensim::SimSettings::Load(path, error));
}

}  // namespace
}  // namespace talmor::test
