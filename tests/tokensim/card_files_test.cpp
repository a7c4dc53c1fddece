/*
 * Drives the simulated card with command APDUs and judges its file system by status words,
 * returned data and the sizes that SELECT reports. The card remembers which file is selected, and
 * the read and update commands name only an offset, so a test selects a file before it touches
 * contents. Ordinary commands go through Plain, while creating, erasing and writing the customer
 * code go through Secured with a key. Refusals are mostly followed by a check that nothing
 * changed. The last test builds a second card directly and compares it with the formatted one.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "CardTestFixture.h"

namespace talmor::test {
namespace {

// Read and Update act on whatever was selected last. SelectedSize is not a passive query: it sends
// a SELECT and so moves that selection.
class CardFilesTest : public FormattedCard {
 protected:
  // The size a SELECT answers: the last two bytes of its answer.
  std::optional<uint16_t> SelectedSize(uint16_t fid) {
    const CardAnswer a =
        client.Plain(0x00, 0xA4, 0x00, 0x00, {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)});
    // A refused SELECT yields nullopt, which no real size can equal. The length check also keeps
    // size() - 2 below from wrapping round on a short answer.
    if (a.sw != 0x9000 || a.data.size() < 2) return std::nullopt;
    // High byte first: an answer ending in 01 DA gives 1 * 256 + 218 = 474.
    return static_cast<uint16_t>(a.data[a.data.size() - 2] << 8 | a.data.back());
  }
  CardAnswer Read(uint16_t offset, size_t le) {
    // The offset travels in P1 and P2, high byte first, so 0x0100 is sent as 01 00.
    return client.Plain(0x80, 0xB0, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset), {}, le);
  }
  CardAnswer Update(uint16_t offset, const std::vector<uint8_t>& data) {
    return client.Plain(0x80, 0xD6, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset), data);
  }
  std::vector<uint8_t> EraseKey() const { return {keys.eraseMacKey.begin(), keys.eraseMacKey.end()}; }
};

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // The cast wraps modulo 256. As 7 is odd, 256 bytes in a row all differ before the pattern
  // repeats, so a piece read back from slightly the wrong place shows up.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

TEST_F(CardFilesTest, FormattedCardHasTheStoreFiles) {
  EXPECT_EQ(SelectedSize(0xA001), 474);
  EXPECT_EQ(SelectedSize(0xA002), plan.publicSize);
  EXPECT_EQ(SelectedSize(0xA003), plan.privateSize);
  EXPECT_EQ(SelectedSize(0x2F01), 15) << "the ATR file sits in the master file, reached from the application";
  EXPECT_EQ(SelectedSize(0x2001), 2 * 1048 + 166);
  EXPECT_EQ(SelectedSize(0xA004), std::nullopt);
  // The application is found by its name in a 16-byte field; other names are absent.
  EXPECT_EQ(client.SelectApplication(), 0x9000);
  // Twelve bytes of the PKCS #15 name, zero-filled to the 16-byte field, so the refusal is for the
  // name and not for a malformed length.
  std::vector<uint8_t> pkcs15 = Hex("A000000063504B43532D313500000000");
  EXPECT_EQ(client.Plain(0x00, 0xA4, 0x04, 0x00, pkcs15).sw, 0x6A82);
  // After a reset the card is back in the master file: the store files are out of reach.
  card.Reset();
  EXPECT_EQ(SelectedSize(0xA001), std::nullopt);
  EXPECT_EQ(client.SelectApplication(), 0x9000);
  EXPECT_EQ(SelectedSize(0xA001), 474);
}

TEST_F(CardFilesTest, ReadsAndWritesInTheHostsPieces) {
  // Starting above zero leaves a byte in front of the write, which the last check of this test
  // reads.
  const uint16_t base = 0x0100;
  const auto content = Pattern(1502, 3);
  ASSERT_EQ(SelectFile(0xA002), 0x9000);
  // 1024 bytes with a three-byte length, then the remaining 478 (00 01 DE).
  std::vector<uint8_t> first(content.begin(), content.begin() + 1024);
  std::vector<uint8_t> rest(content.begin() + 1024, content.end());
  // Byte 4 follows the four header bytes; zero there announces the long length form, needed
  // because 478 does not fit in one byte. P1 P2 of 05 00 is base + 1024.
  ASSERT_EQ(CardApduClient::Encode(0x80, 0xD6, 0x05, 0x00, rest, 0)[4], 0x00);
  EXPECT_EQ(Update(base, first).sw, 0x9000);
  EXPECT_EQ(Update(base + 1024, rest).sw, 0x9000);

  // Back in 240-byte pieces, with the 62-byte tail split into 61 and 1.
  std::vector<uint8_t> back;
  size_t offset = 0;
  // Six rounds: offset ends at 1440, since 1440 + 240 = 1680 would pass 1502, and 62 bytes remain.
  for (; offset + 240 <= content.size(); offset += 240) {
    const CardAnswer a = Read(static_cast<uint16_t>(base + offset), 240);
    ASSERT_EQ(a.sw, 0x9000);
    back.insert(back.end(), a.data.begin(), a.data.end());
  }
  ASSERT_EQ(content.size() - offset, 62u);
  // Goes on from the offset the loop left: 61 bytes from 1440, then the single byte at 1501.
  for (size_t piece : {61u, 1u}) {
    const CardAnswer a = Read(static_cast<uint16_t>(base + offset), piece);
    ASSERT_EQ(a.sw, 0x9000);
    ASSERT_EQ(a.data.size(), piece);
    back.insert(back.end(), a.data.begin(), a.data.end());
    offset += piece;
  }
  EXPECT_EQ(back, content);
  EXPECT_EQ(Read(base - 1, 1).data, std::vector<uint8_t>{0x00}) << "bytes before the write stay untouched";
}

TEST_F(CardFilesTest, FileBoundsAreEnforced) {
  ASSERT_EQ(SelectFile(0xA001), 0x9000);
  struct Case {
    const char* name;
    CardAnswer answer;
    uint16_t sw;
    size_t length;
  };
  // The commands run while this list is built, in the order written, against the file of 474 bytes
  // selected above. Its last byte is at 473, so a read of 10 from 470 can return only 4.
  const std::vector<Case> cases = {
      {"last byte", Read(473, 1), 0x9000, 1},
      {"read across the end", Read(470, 10), 0x6282, 4},
      {"read at the end", Read(474, 1), 0x6B00, 0},
      {"write across the end", Update(470, Pattern(10, 1)), 0x6700, 0},
      {"write past the end", Update(474, Pattern(1, 1)), 0x6B00, 0},
      {"write of nothing", client.Plain(0x80, 0xD6, 0x00, 0x00, {}, 0), 0x6700, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer.sw, c.sw);
    EXPECT_EQ(c.answer.data.size(), c.length);
  }
  // The write across the end would have put 01 at 470, so zeros here show that not even the part
  // that fits was stored.
  EXPECT_EQ(Read(470, 4).data, std::vector<uint8_t>(4, 0)) << "refused writes leave the file alone";
}

TEST_F(CardFilesTest, PrivateAreaNeedsTheUserPin) {
  ASSERT_EQ(SelectFile(0xA003), 0x9000);
  EXPECT_EQ(Read(0, 16).sw, 0x6982);
  EXPECT_EQ(Update(0, Pattern(16, 9)).sw, 0x6982);
  ASSERT_EQ(client.Verify(0x00, plan.userPin), 0x9000);
  // The same command as before the PIN, with no new SELECT: the login takes effect on the file
  // already selected.
  EXPECT_EQ(Update(0, Pattern(16, 9)).sw, 0x9000);
  EXPECT_EQ(Read(0, 16).data, Pattern(16, 9));
  // The key file is never readable, PIN or not; the application itself has no content.
  ASSERT_EQ(SelectFile(0xFFFD), 0x9000);
  // The user PIN is still verified from above, so this refusal comes from the file itself.
  EXPECT_EQ(Read(0, 16).sw, 0x6982);
  ASSERT_EQ(SelectFile(0x2001), 0x9000);
  EXPECT_EQ(Read(0, 16).sw, 0x6986);
}

TEST_F(CardFilesTest, EraseNeedsTheEraseKey) {
  std::vector<uint8_t> wrong = EraseKey();
  wrong[0] ^= 0x80;
  EXPECT_EQ(client.Secured(0x84, 0xEE, 0x00, 0x00, {0x3F, 0x00}, wrong, false).sw, 0x6988);
  // Right key, wrong target: 6A80 instead of the 6988 that a bad key gets.
  EXPECT_EQ(client.Secured(0x84, 0xEE, 0x00, 0x00, {0x2F, 0x01}, EraseKey(), false).sw, 0x6A80);
  EXPECT_EQ(SelectedSize(0xA001), 474) << "refused erases keep the file system";
  EXPECT_EQ(client.Secured(0x84, 0xEE, 0x00, 0x00, {0x3F, 0x00}, EraseKey(), false).sw, 0x9000);
  EXPECT_EQ(SelectedSize(0x3F00), std::nullopt);
  EXPECT_EQ(client.SelectApplication(), 0x6A82);
  // Repeats the command that has just succeeded.
  EXPECT_EQ(client.Secured(0x84, 0xEE, 0x00, 0x00, {0x3F, 0x00}, EraseKey(), false).sw, 0x6A82)
      << "a blank card has nothing to erase";
}

TEST_F(CardFilesTest, CreationIsMacedUnderTheInstalledKeys) {
  // The application's own creation key protects what is built inside it.
  const std::vector<uint8_t> record = {0xA0, 0x04, 0x00, 0x20, 0x00, 0x00, 0x00, 0x10, 0x10, 0x10,
                                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x00, 0x00};
  std::vector<uint8_t> creation(keys.fsCreationKey.begin(), keys.fsCreationKey.end());
  EXPECT_EQ(client.Secured(0x84, 0xE0, 0x02, 0x00, record, TransportKey(), false).sw, 0x6988);
  // Success also shows that the refused attempt left nothing behind, as an existing file would
  // give 6A89, like the repeat below.
  EXPECT_EQ(client.Secured(0x84, 0xE0, 0x02, 0x00, record, creation, false).sw, 0x9000);
  EXPECT_EQ(client.Secured(0x84, 0xE0, 0x02, 0x00, record, creation, false).sw, 0x6A89);
  // The record's first four bytes seen from outside: A0 04 is the file's id and 00 20 its size.
  EXPECT_EQ(SelectedSize(0xA004), 0x20);
  // A master file needs the erase key, and only one can exist.
  std::vector<uint8_t> mf = Hex("3F000410 0050C0C010");
  mf.resize(41, 0x11);
  // 6A89 and not 6988: the key is accepted, and the master file already there is what stops the
  // command.
  EXPECT_EQ(client.Secured(0x84, 0xE0, 0x00, 0x00, mf, EraseKey(), false).sw, 0x6A89);
  // Records of the wrong size are refused.
  EXPECT_EQ(
      client.Secured(0x84, 0xE0, 0x02, 0x00, std::vector<uint8_t>(record.begin(), record.end() - 1), creation, false)
          .sw,
      0x6A80);
}

TEST_F(CardFilesTest, BlankCardTakesAMasterFileOnlyUnderTheEraseKey) {
  tokensim::Card5815 blank(keys);
  CardApduClient c(blank);
  std::vector<uint8_t> mf = Hex("3F000410 0050C0C010");
  mf.resize(41, 0x22);
  std::vector<uint8_t> creation(keys.fsCreationKey.begin(), keys.fsCreationKey.end());
  // The refusals must come first, because the last command ends the card's blank state.
  EXPECT_EQ(c.Secured(0x84, 0xE0, 0x00, 0x00, mf, creation, false).sw, 0x6988);
  EXPECT_EQ(c.Secured(0x84, 0xE0, 0x01, 0x00, mf, creation, false).sw, 0x6A82);
  EXPECT_EQ(c.Secured(0x84, 0xE0, 0x00, 0x00, mf, EraseKey(), false).sw, 0x9000);
}

TEST_F(CardFilesTest, CustomerCodeWriteNeedsItsKey) {
  std::vector<uint8_t> key(keys.customerCodeMacKey.begin(), keys.customerCodeMacKey.end());
  std::vector<uint8_t> wrong = key;
  wrong[7] ^= 0x02;  // not a parity bit
  EXPECT_EQ(client.Secured(0x84, 0xEC, 0x02, 0x00, Hex("01020304"), wrong, false).sw, 0x6988);
  EXPECT_EQ(client.Secured(0x84, 0xEC, 0x02, 0x00, Hex("01020304"), key, false).sw, 0x9000);
  // Read back with the same P1 P2 as the write, 02 00.
  EXPECT_EQ(client.Plain(0x80, 0xFC, 0x02, 0x00, {}, 4).data, Hex("01020304"));
}

TEST_F(CardFilesTest, FormattingAgainStartsAfresh) {
  ASSERT_EQ(SelectFile(0xA002), 0x9000);
  ASSERT_EQ(Update(0, Pattern(32, 5)).sw, 0x9000);
  // Two wrong tries lower the counter that PinInfo reports, so the 66 expected below proves that
  // formatting restored it.
  for (int i = 0; i < 2; ++i) client.Verify(0x00, "0000");
  plan.userPin = "2468";
  ASSERT_EQ(client.Format(plan), 0x9000);
  ASSERT_EQ(client.SelectApplication(), 0x9000);
  ASSERT_EQ(SelectFile(0xA002), 0x9000);
  EXPECT_EQ(Read(0, 32).data, std::vector<uint8_t>(32, 0));
  EXPECT_EQ(client.PinInfo(0x00), 0x66);
  EXPECT_EQ(client.Verify(0x00, "2468"), 0x9000);
}

TEST_F(CardFilesTest, PersonalizedCardMatchesAFormattedOne) {
  tokensim::Card5815 direct(keys);
  tokensim::PersonalizeSpec spec;
  spec.soPin = plan.soPin;
  spec.userPin = plan.userPin;
  spec.publicSize = plan.publicSize;
  spec.privateSize = plan.privateSize;
  // Only the direct card gets this header, so the contents are checked against the spec and not
  // against the formatted card.
  spec.header = Pattern(114, 1);
  direct.Personalize(spec);
  CardApduClient other(direct);
  ASSERT_EQ(other.SelectApplication(), 0x9000);
  for (uint16_t fid : {0xA001, 0xA002, 0xA003, 0x2F01, 0x2001, 0xFFFD}) {
    SCOPED_TRACE(fid);
    const std::vector<uint8_t> id = {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
    EXPECT_EQ(other.Plain(0x00, 0xA4, 0x00, 0x00, id).data, client.Plain(0x00, 0xA4, 0x00, 0x00, id).data);
  }
  // Compared before either PIN is verified on the direct card, so both cards report untouched
  // counters.
  EXPECT_EQ(other.PinInfo(0x00), client.PinInfo(0x00));
  EXPECT_EQ(other.PinInfo(0x01), client.PinInfo(0x01));
  EXPECT_EQ(other.Verify(0x01, spec.soPin), 0x9000);
  EXPECT_EQ(other.Verify(0x00, spec.userPin), 0x9000);
  // The loop above left 0xFFFD selected, so the header's file has to be selected again before the
  // read.
  ASSERT_EQ(other.Plain(0x00, 0xA4, 0x00, 0x00, {0xA0, 0x01}).sw, 0x9000);
  EXPECT_EQ(other.Plain(0x80, 0xB0, 0x00, 0x00, {}, 114).data, spec.header);
  ASSERT_EQ(other.Plain(0x00, 0xA4, 0x00, 0x00, {0x2F, 0x01}).sw, 0x9000);
  EXPECT_EQ(other.Plain(0x80, 0xB0, 0x00, 0x00, {}, 15).data, Hex("0065465305170305 71DF0000000000"));
}

}  // namespace
}  // namespace talmor::test
