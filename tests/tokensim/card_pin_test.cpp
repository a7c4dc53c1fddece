/*
 * Follows the user PIN and the SO PIN through verification, change, blocking and reset on a
 * formatted card. PinInfo returns a tries byte with the maximum in the high half and the tries
 * left in the low half, so 0x65 means five of six. ChangePin and ResetPin send digests made by
 * PinDigest: a change proves itself with the old PIN, a reset with the transport key and a
 * verified SO. Within a test each command builds on the counters and the security state left by
 * the ones before it.
 */
#include <gtest/gtest.h>

#include "CardTestFixture.h"

namespace talmor::test {
namespace {

constexpr uint8_t kUser = 0x00;
constexpr uint8_t kSo = 0x01;

class CardPinTest : public FormattedCard {
 protected:
  // 84 F4 0B ref: a new PIN value with its tries byte, encrypted and MACed under the
  // transport key.
  uint16_t ResetPin(uint8_t ref, uint8_t tries, const std::string& pin, std::vector<uint8_t> key = {}) {
    // The record is the tries byte, a zero byte and the digest. An empty key argument stands for
    // the transport key.
    std::vector<uint8_t> block = {tries, 0x00};
    const auto digest = CardApduClient::PinDigest(pin);
    block.insert(block.end(), digest.begin(), digest.end());
    return client.Secured(0x84, 0xF4, 0x0B, ref, block, key.empty() ? TransportKey() : key, true).sw;
  }
  // The two digests are told apart by position alone: old first, new second.
  uint16_t ChangePin(uint8_t ref, const std::string& oldPin, const std::string& newPin) {
    auto data = CardApduClient::PinDigest(oldPin);
    const auto fresh = CardApduClient::PinDigest(newPin);
    data.insert(data.end(), fresh.begin(), fresh.end());
    return client.Plain(0x00, 0x24, 0x00, ref, data).sw;
  }
};

TEST_F(CardPinTest, WrongPinsCountDownToTheBlock) {
  EXPECT_EQ(client.PinInfo(kUser), 0x66);
  EXPECT_EQ(client.PinInfo(kSo), 0xAA);
  // The first wrong try leaves five, and the right PIN refills the counter to six. Six wrong tries
  // then count from 63C5 down to 63C0, after which even the right PIN gets 6983.
  const std::vector<std::pair<std::string, uint16_t>> attempts = {
      {"0000", 0x63C5}, {"1234", 0x9000}, {"0000", 0x63C5}, {"1111", 0x63C4}, {"2222", 0x63C3},
      {"3333", 0x63C2}, {"4444", 0x63C1}, {"5555", 0x63C0}, {"1234", 0x6983}, {"0000", 0x6983},
  };
  for (const auto& [pin, sw] : attempts) EXPECT_EQ(client.Verify(kUser, pin), sw) << pin;
  EXPECT_EQ(client.PinInfo(kUser), 0x60);
  EXPECT_EQ(client.PinInfo(kSo), 0xAA) << "the SO PIN keeps its own counter";
}

TEST_F(CardPinTest, VerifyWithoutDataOnlyReportsTriesLeft) {
  EXPECT_EQ(client.Verify(kUser, "9999"), 0x63C5);
  // The answer repeats the count without spending a try, so the tries byte below is still 0x65.
  EXPECT_EQ(client.Plain(0x00, 0x20, 0x00, kUser).sw, 0x63C5);
  EXPECT_EQ(client.PinInfo(kUser), 0x65);
  EXPECT_EQ(client.Plain(0x00, 0x20, 0x00, 0x07, CardApduClient::PinDigest("1234")).sw, 0x6A88);
  EXPECT_EQ(client.Plain(0x00, 0x20, 0x01, kUser, CardApduClient::PinDigest("1234")).sw, 0x6A86);
}

TEST_F(CardPinTest, ChangeNeedsTheOldPin) {
  EXPECT_EQ(ChangePin(kUser, "9999", "5678"), 0x63C5);
  EXPECT_EQ(ChangePin(kUser, "1234", "5678"), 0x9000);
  EXPECT_EQ(client.PinInfo(kUser), 0x66) << "a successful change refills the counter";
  EXPECT_EQ(client.Verify(kUser, "1234"), 0x63C5);
  EXPECT_EQ(client.Verify(kUser, "5678"), 0x9000);
  EXPECT_EQ(ChangePin(kSo, plan.soPin, "abcdefgh"), 0x9000);
  EXPECT_EQ(client.Verify(kSo, "abcdefgh"), 0x9000);
  // One digest where two are needed is a length error.
  EXPECT_EQ(client.Plain(0x00, 0x24, 0x00, kUser, CardApduClient::PinDigest("5678")).sw, 0x6700);
}

TEST_F(CardPinTest, BlockedPinCannotBeChangedButTheSoCanResetIt) {
  // Six wrong tries use up the whole counter of 0x66.
  for (int i = 0; i < 6; ++i) client.Verify(kUser, "0000");
  // Refused although the old PIN is right: the block is checked before the value.
  EXPECT_EQ(ChangePin(kUser, "1234", "5678"), 0x6983);
  EXPECT_EQ(ResetPin(kUser, 0x66, "4321"), 0x6982) << "the user PIN is reset only once the SO is in";
  ASSERT_EQ(client.Verify(kSo, plan.soPin), 0x9000);
  EXPECT_EQ(ResetPin(kUser, 0x66, "4321"), 0x9000);
  EXPECT_EQ(client.PinInfo(kUser), 0x66);
  EXPECT_EQ(client.Verify(kUser, "1234"), 0x63C5);
  EXPECT_EQ(client.Verify(kUser, "4321"), 0x9000);
}

TEST_F(CardPinTest, PinWriteIsCheckedLikeEverySecuredWrite) {
  ASSERT_EQ(client.Verify(kSo, plan.soPin), 0x9000);
  std::vector<uint8_t> otherKey = TransportKey();
  // DES ignores the lowest bit of each key byte. Flipping 0x01 would give an equivalent key, and
  // the MAC would still match.
  otherKey[15] ^= 0x02;  // not a parity bit
  EXPECT_EQ(ResetPin(kUser, 0x66, "4321", otherKey), 0x6988);
  EXPECT_EQ(ResetPin(kUser, 0x06, "4321"), 0x6A80) << "no maximum in the tries byte";
  EXPECT_EQ(ResetPin(kUser, 0x67, "4321"), 0x6A80) << "more tries left than the maximum";
  // Without a GET CHALLENGE right before it the command has nothing to be MACed against.
  std::vector<uint8_t> block = {0x66, 0x00};
  const auto digest = CardApduClient::PinDigest("4321");
  block.insert(block.end(), digest.begin(), digest.end());
  // Raw sends the prepared command as it is, without asking for a challenge first.
  EXPECT_EQ(client.Raw(CardApduClient::Protect(0x84, 0xF4, 0x0B, kUser, block, TransportKey(), {}, true)).sw, 0x6985);
  EXPECT_EQ(client.Verify(kUser, "1234"), 0x9000) << "no refused write changed the PIN";
}

TEST_F(CardPinTest, WrongPinDropsTheSecurityState) {
  ASSERT_EQ(client.Verify(kUser, "1234"), 0x9000);
  ASSERT_EQ(SelectFile(0xA003), 0x9000);
  EXPECT_EQ(client.Plain(0x80, 0xB0, 0x00, 0x00, {}, 16).sw, 0x9000);
  EXPECT_EQ(client.Verify(kSo, "wrong-so"), 0x63C9);
  // The same read worked two commands earlier: a wrong SO PIN also takes away the access that the
  // user PIN had given.
  EXPECT_EQ(client.Plain(0x80, 0xB0, 0x00, 0x00, {}, 16).sw, 0x6982);
}

TEST_F(CardPinTest, PinsLiveInTheApplication) {
  // After a reset no application is selected, so the PIN reference is not found until file 2001 is
  // selected.
  card.Reset();
  EXPECT_EQ(client.Verify(kUser, "1234"), 0x6A88);
  ASSERT_EQ(SelectFile(0x2001), 0x9000);
  EXPECT_EQ(client.Verify(kUser, "1234"), 0x9000);
}

}  // namespace
}  // namespace talmor::test
