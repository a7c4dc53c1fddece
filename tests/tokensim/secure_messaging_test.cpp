/*
 * Tests the card's side of secure messaging against the host code in CardApduClient. Protect
 * builds a command with a MAC and optional encryption, CommandApdu::Parse splits it, and Unwrap
 * must return the original data or nothing at all. Keys, data and starting values are random, so
 * the tests compare two implementations instead of fixed results. After the good cases come
 * changed commands, bad padding and a length form that a MAC does not allow.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "CardTestFixture.h"
#include "support/OpenSslOracle.h"
#include "tokensim/CommandApdu.h"
#include "tokensim/SecureMessaging.h"

namespace talmor::test {
namespace {

using tokensim::CommandApdu;
using tokensim::SecureMessaging;

using oracle::RandomBytes;

std::array<uint8_t, 8> RandomIv() {
  const std::vector<uint8_t> bytes = RandomBytes(8);
  std::array<uint8_t, 8> iv{};
  std::copy(bytes.begin(), bytes.end(), iv.begin());
  return iv;
}

// The card's MAC against the test's own (DES_ncbc_encrypt and DES_ecb_encrypt of OpenSSL's
// low-level interface), for both key sizes and around every block boundary.
TEST(SecureMessagingTest, MacAgreesWithIndependentDes) {
  // Eight bytes select single DES, sixteen the retail MAC with two key halves.
  for (size_t keyLength : {8u, 16u}) {
    // Covers one byte less, exact and one byte more around a block of eight. Length 0 matters too,
    // because data() of an empty vector may be null.
    for (size_t length : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 47u, 250u}) {
      SCOPED_TRACE(testing::Message() << "key " << keyLength << ", data " << length);
      const auto key = RandomBytes(keyLength);
      const auto data = RandomBytes(length);
      const auto iv = RandomIv();
      const auto expected = CardApduClient::Mac(key, iv, data);
      const auto actual = SecureMessaging::Mac(key, iv, data.data(), data.size());
      EXPECT_EQ(actual, expected);
    }
  }
}

// The retail MAC ends by decrypting with the second half and encrypting with the first. With equal
// halves these two steps cancel out, and the plain single DES MAC remains.
TEST(SecureMessagingTest, RetailMacWithEqualHalvesIsTheSingleDesMac) {
  const auto half = RandomBytes(8);
  auto doubled = half;
  doubled.insert(doubled.end(), half.begin(), half.end());
  const auto data = RandomBytes(21);
  const auto iv = RandomIv();
  EXPECT_EQ(SecureMessaging::Mac(doubled, iv, data.data(), data.size()),
            SecureMessaging::Mac(half, iv, data.data(), data.size()));
}

struct UnwrapCase {
  const char* name;
  size_t keyLength;
  size_t dataLength;
  bool encrypted;
};

TEST(SecureMessagingTest, UnwrapsWhatTheHostProtects) {
  // An encrypted payload is a length byte, the data and padding up to a full block: 7 bytes of
  // data take 16, and 18 take 24.
  const std::vector<UnwrapCase> cases = {
      {"MAC, single DES", 8, 2, false},
      {"MAC, retail", 16, 41, false},
      {"encrypted, 7 bytes", 16, 7, true},
      {"encrypted, 18 bytes", 16, 18, true},
      {"encrypted, single DES", 8, 139 - 8, true},
      {"encrypted, key record", 16, 139, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = RandomBytes(c.keyLength);
    const auto data = RandomBytes(c.dataLength);
    const auto iv = RandomIv();
    const auto bytes = CardApduClient::Protect(0x84, 0xF4, 0x2A, 0x01, data, key, iv, c.encrypted);
    const auto apdu = CommandApdu::Parse(bytes);
    ASSERT_TRUE(apdu);
    const auto plain = SecureMessaging::Unwrap(*apdu, key, iv, c.encrypted);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, data);

    // Another challenge, another key, a flipped bit anywhere: refused.
    EXPECT_FALSE(SecureMessaging::Unwrap(*apdu, key, RandomIv(), c.encrypted));
    EXPECT_FALSE(SecureMessaging::Unwrap(*apdu, RandomBytes(c.keyLength), iv, c.encrypted));
    // The first byte belongs to the data and the last to the MAC, so changes on both sides are
    // tried.
    for (size_t i : {size_t{0}, apdu->data.size() / 2, apdu->data.size() - 1}) {
      auto tampered = *apdu;
      tampered.data[i] ^= 0x01;
      EXPECT_FALSE(SecureMessaging::Unwrap(tampered, key, iv, c.encrypted)) << "byte " << i;
    }
    // The MAC covers the header too, so a command cannot be redirected to another reference.
    auto otherHeader = *apdu;
    otherHeader.p2 ^= 0x01;
    EXPECT_FALSE(SecureMessaging::Unwrap(otherHeader, key, iv, c.encrypted));
  }
}

TEST(SecureMessagingTest, EncryptedDataNeedsItsPaddingMarker) {
  const auto key = RandomBytes(16);
  const auto iv = RandomIv();
  // Length byte and seven data bytes fill one block: the host adds a whole padding block.
  EXPECT_EQ(CardApduClient::Protect(0x84, 0xF4, 0x0B, 0x00, RandomBytes(7), key, iv, true)[4], 20);

  // Ciphertext that does not decrypt to length, data, 80 00 .. is refused under a good MAC.
  std::vector<uint8_t> forged = {0x84, 0xF4, 0x0B, 0x00, 20};
  // Sixteen random bytes stand where the ciphertext belongs. With the four MAC bytes they make up
  // the announced length of 20.
  const auto body = RandomBytes(16);
  forged.insert(forged.end(), body.begin(), body.end());
  const auto mac = CardApduClient::Mac(key, iv, forged);
  forged.insert(forged.end(), mac.begin(), mac.end());
  const auto apdu = CommandApdu::Parse(forged);
  ASSERT_TRUE(apdu);
  // Accepted when no decryption is asked for, which proves the MAC is right. The refusal in the
  // next check is therefore due to the padding.
  EXPECT_TRUE(SecureMessaging::Unwrap(*apdu, key, iv, false));
  EXPECT_FALSE(SecureMessaging::Unwrap(*apdu, key, iv, true));
}

TEST(SecureMessagingTest, LongLengthFormCannotCarryAMac) {
  const auto key = RandomBytes(16);
  const auto iv = RandomIv();
  auto bytes = CardApduClient::Protect(0x84, 0xEE, 0x00, 0x00, {0x3F, 0x00}, key, iv, false);
  // Same command rewritten with a three-byte length field.
  std::vector<uint8_t> longForm = {bytes[0], bytes[1], bytes[2], bytes[3], 0x00, 0x00, bytes[4]};
  // Data and MAC are copied unchanged from byte 5 on, so only the way the length is written
  // differs.
  longForm.insert(longForm.end(), bytes.begin() + 5, bytes.end());
  const auto apdu = CommandApdu::Parse(longForm);
  // The parser accepts the long form; it is Unwrap that refuses it.
  ASSERT_TRUE(apdu);
  EXPECT_FALSE(SecureMessaging::Unwrap(*apdu, key, iv, false));
}

}  // namespace
}  // namespace talmor::test
