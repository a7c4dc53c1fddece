/*
 * Checks that the APDU log hides secrets yet stays useful for tracing. The first test describes
 * single commands without a card, and the second runs a card session into a temporary file and
 * searches the text. Masking by command header shows in the first, while masking that depends on
 * the selected file shows only in the second.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "CardTestFixture.h"
#include "tokensim/ApduLog.h"

namespace talmor::test {
namespace {

using tokensim::ApduLog;

// Bytes that must never appear in a log: a PIN digest, a key, a private-key part.
const char* kSecret = "C0828DF3780D006EC84E94B1A172F239";

// Puts a one-byte length between the header and the data, so the data must stay under 256 bytes.
std::vector<uint8_t> Command(const std::string& head, const std::string& data) {
  auto bytes = Hex(head);
  const auto body = Hex(data);
  bytes.push_back(static_cast<uint8_t>(body.size()));
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

TEST(ApduLogTest, SecretsAreMaskedEverythingElseShown) {
  const std::string secret = kSecret;
  // The log prints bytes separated by spaces, so the secret is searched for in that form; the
  // unspaced text would never match.
  const std::string spaced = tokensim::HexCodec::Encode(Hex(secret), " ");
  struct Case {
    const char* name;
    std::vector<uint8_t> command;
    bool masked;
  };
  const std::vector<Case> cases = {
      {"VERIFY", Command("00200000", secret), true},
      {"CHANGE REFERENCE DATA", Command("00240000", secret + secret), true},
      {"secured PIN write", Command("84F40B00", secret + "0011223344556677"), true},
      {"key installation", Command("84F00000", "0010031010C0010000" + secret), true},
      {"master file record", Command("84E00000", "3F000410" + secret), true},
      {"application record", Command("84E00100", "20010601" + secret), true},
      {"private key part", Command("00460100", secret), true},
      {"VERIFY cut short", Hex("0020000010" + secret.substr(0, 8)), true},
      {"elementary file record", Command("84E00200", "A001" + secret), false},
      {"SELECT", Command("00A40000", secret), false},
      {"UPDATE BINARY", Command("80D60000", secret), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = ApduLog::DescribeCommand(c.command);
    // Both checks are needed: the secret must be gone and the text must say so. For unmasked
    // commands both must be the other way round.
    EXPECT_EQ(text.find(spaced) == std::string::npos, c.masked) << text;
    EXPECT_EQ(text.find("masked") != std::string::npos, c.masked) << text;
    // Offset 2 skips the direction mark and its space, so the four header bytes come first.
    EXPECT_EQ(text.find(tokensim::HexCodec::Encode(c.command.data(), 4, " ")), 2u) << "the header is always shown";
  }
  // The last two bytes are the status and are shown first, which leaves three counted as data.
  EXPECT_EQ(ApduLog::DescribeAnswer(Hex("0102039000")), "< 9000 (3 data bytes)");
  EXPECT_EQ(ApduLog::DescribeAnswer({}), "< (no answer)");
}

TEST(ApduLogTest, CardLogsEveryCommandToItsFile) {
  // The temporary file only reserves a name. It is removed again so that the log creates the file
  // itself.
  char path[] = "/tmp/tokensim-log-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ::unlink(path);
  {
    std::string error;
    // The log is declared before the card that keeps a pointer to it, so it is destroyed after the
    // card. Both are gone before the file is read.
    auto log = ApduLog::OpenFile(path, error);
    ASSERT_TRUE(log) << error;
    tokensim::Card5815 card(ProjectCardKeys());
    card.SetLog(log.get());
    CardApduClient client(card);
    tokensim::PersonalizeSpec spec;
    spec.userPin = "1234";
    spec.soPin = "12345678";
    card.Personalize(spec);
    client.SelectApplication();
    client.Raw(Command("00200000", kSecret));
    client.Verify(0x00, "1234");
    client.Raw(Hex("80EA000008"));
    // What goes into the private area stays out of the log; the public area is shown.
    client.Plain(0x00, 0xA4, 0x00, 0x00, {0xA0, 0x03});
    // The same command with the same data is shown in the first test, where no file is known. Here
    // the selected file A003 makes the log mask it.
    client.Raw(Command("80D60000", kSecret));
    client.Plain(0x00, 0xA4, 0x00, 0x00, {0xA0, 0x02});
    client.Raw(Command("80D60000", "0A0B0C0D"));
  }
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(path);
  EXPECT_NE(text.find("80 EA 00 00 Le=8"), std::string::npos) << text;
  EXPECT_NE(text.find("00 20 00 00 Lc=16 [16 bytes masked]"), std::string::npos) << text;
  EXPECT_EQ(text.find(tokensim::HexCodec::Encode(Hex(kSecret), " ")), std::string::npos);
  const auto digest = tokensim::HexCodec::Encode(CardApduClient::PinDigest("1234"), " ");
  EXPECT_EQ(text.find(digest), std::string::npos);
  // The status of the wrong digest sent first, with five tries left.
  EXPECT_NE(text.find("< 63C5"), std::string::npos);
  EXPECT_NE(text.find("< 9000 (8 data bytes)"), std::string::npos);
  EXPECT_NE(text.find("80 D6 00 00 Lc=16 [16 bytes masked]"), std::string::npos) << text;
  EXPECT_NE(text.find("80 D6 00 00 Lc=4 0A 0B 0C 0D"), std::string::npos) << text;
}

}  // namespace
}  // namespace talmor::test
