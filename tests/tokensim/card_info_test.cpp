/*
 * Checks what the simulated card reports about itself: serial number, customer code, firmware,
 * status, answer to reset, engine probes and random challenges. The fixture builds a card with a
 * fixed serial and firmware version, and the tests talk to it through the client, either with raw
 * command bytes or with header fields and an expected length. The power test also calls the card
 * directly, because a card without power gives an empty answer with no status word in it. The
 * status test personalizes the card first, so that the reported life cycle and memory use have
 * something to show.
 */
#include <gtest/gtest.h>

#include "CardTestFixture.h"

namespace talmor::test {
namespace {

struct InfoCase {
  const char* name;
  const char* command;
  uint16_t sw;
  const char* data;  // expected answer data (hex), or null when only the length matters
  size_t length;
};

class CardInfoTest : public ::testing::Test {
 protected:
  // The card is built from keys and the client from the card, so the members must stay declared in
  // this order: C++ initializes them in declaration order.
  CardInfoTest() : keys(ProjectCardKeys()), card(keys, Options()), client(card) {}

  static tokensim::CardOptions Options() {
    tokensim::CardOptions o;
    o.serial = {0x58, 0x15, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5};
    o.firmware = {0x03, 0x11};
    return o;
  }

  tokensim::CardKeys keys;
  tokensim::Card5815 card;
  CardApduClient client;
};

TEST_F(CardInfoTest, AnswersTheIdentityCommands) {
  // A named string, because the table keeps customer.c_str(), which has to stay valid until the
  // loop ends.
  const std::string customer = tokensim::HexCodec::Encode(keys.customerCode.data(), 4);
  // In a 6Cxx status the low byte is the length the card wants: 6C16 asks for 0x16 = 22 bytes,
  // which the next row then requests.
  const std::vector<InfoCase> cases = {
      {"serial number", "80EA000008", 0x9000, "5815A0B1C2D3E4F5", 8},
      {"serial with a short Le", "80EA000004", 0x6C08, "", 0},
      {"customer code", "80FC020004", 0x9000, customer.c_str(), 4},
      {"firmware info asked with Le 17", "80FC030011", 0x6C16, "", 0},
      {"firmware info asked with Le 22", "80FC030016", 0x9000, nullptr, 22},
      {"status of a blank card", "80EA000200", 0x9000, "0000000000", 5},
      {"SSF33 engine probe", "0040000001", 0x6D00, "", 0},
      {"SCB2 engine probe", "0042000001", 0x6D00, "", 0},
      {"unknown instruction", "00CA000000", 0x6D00, "", 0},
      {"known instruction, wrong class", "00EA000008", 0x6E00, "", 0},
      {"serial, wrong P2", "80EA000108", 0x6A86, "", 0},
      {"malformed command", "80EA00", 0x6700, "", 0},
      {"PIN info on a blank card", "80FC040001", 0x6A88, "", 0},
      {"answer to reset without a reader", "5752535400", 0x9000, "3B0F006546530517030571DF0000000000", 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CardAnswer a = client.Raw(Hex(c.command));
    EXPECT_EQ(a.sw, c.sw);
    EXPECT_EQ(a.data.size(), c.length);
    if (c.data) {
      EXPECT_EQ(tokensim::HexCodec::Encode(a.data), c.data);
    }
  }
}

TEST_F(CardInfoTest, FirmwareVersionSitsInBytesSevenAndEight) {
  const CardAnswer a = client.Plain(0x80, 0xFC, 0x03, 0x00, {}, 0x16);
  ASSERT_EQ(a.sw, 0x9000);
  // Fatal on purpose: the indexing below needs all these bytes.
  ASSERT_EQ(a.data.size(), 22u);
  EXPECT_EQ(a.data[7], 0x03);
  EXPECT_EQ(a.data[8], 0x11);
}

TEST_F(CardInfoTest, AtrComesWithPowerAndReset) {
  // The same 17 bytes that the identity table expects from command 5752535400.
  const auto atr = Hex("3B0F0065465305170305 71DF0000000000");
  EXPECT_EQ(card.Atr(), atr);
  EXPECT_EQ(card.PowerOn(), atr);
  EXPECT_EQ(card.Reset(), atr);
  card.Remove();
  EXPECT_TRUE(card.PowerOn().empty());
  EXPECT_TRUE(card.Transmit(Hex("80EA000008")).empty());
  card.Insert();
  EXPECT_TRUE(card.Transmit(Hex("80EA000008")).empty()) << "an inserted card waits for power";
  EXPECT_EQ(card.PowerOn(), atr);
  EXPECT_EQ(client.Raw(Hex("80EA000008")).sw, 0x9000);
}

TEST_F(CardInfoTest, StatusTracksTheLifeCycle) {
  tokensim::PersonalizeSpec spec;
  spec.soPin = "87654321";
  spec.userPin = "1234";
  card.Personalize(spec);
  const CardAnswer a = client.Raw(Hex("80EA000200"));
  ASSERT_EQ(a.sw, 0x9000);
  ASSERT_EQ(a.data.size(), 5u);
  EXPECT_EQ(a.data[0], 2);
  // Bytes 1 to 4 hold the count, most significant byte first. The fixed part comes to 15 + 2493 +
  // 474 = 2982, and the two sizes from the spec are added to it.
  const uint32_t used = static_cast<uint32_t>(a.data[1] << 24 | a.data[2] << 16 | a.data[3] << 8 | a.data[4]);
  EXPECT_EQ(used, 15u + 0x09BD + 474 + spec.publicSize + spec.privateSize);
}

TEST_F(CardInfoTest, EngineProbesAnswerWhenTheCardHasThem) {
  tokensim::CardOptions options;
  // Without this option the same two probes answer 6D00, as the identity table shows.
  options.cipherEngines = true;
  tokensim::Card5815 withEngines(keys, options);
  CardApduClient c(withEngines);
  for (const char* probe : {"0040000001", "0042000001"}) {
    const CardAnswer a = c.Raw(Hex(probe));
    EXPECT_EQ(a.sw, 0x9000);
    EXPECT_EQ(a.data, Hex("00"));
  }
}

TEST_F(CardInfoTest, ChallengeGivesTheAskedNumberOfBytes) {
  for (size_t n : {1u, 4u, 8u}) {
    const CardAnswer a = client.Plain(0x00, 0x84, 0x00, 0x00, {}, n);
    EXPECT_EQ(a.sw, 0x9000);
    EXPECT_EQ(a.data.size(), n);
  }
  // Eight bytes is the upper limit: one more is refused instead of being cut short.
  EXPECT_EQ(client.Plain(0x00, 0x84, 0x00, 0x00, {}, 9).sw, 0x6700);
  const auto first = client.Plain(0x00, 0x84, 0x00, 0x00, {}, 8).data;
  EXPECT_NE(first, client.Plain(0x00, 0x84, 0x00, 0x00, {}, 8).data);
}

}  // namespace
}  // namespace talmor::test
