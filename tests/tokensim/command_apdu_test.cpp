/*
 * Checks how CommandApdu::Parse splits raw command bytes into data and an expected length. One
 * table holds the accepted length forms, short and three-byte, alone and combined; the other holds
 * byte counts that do not add up, for which Parse returns nothing.
 */
#include <gtest/gtest.h>

#include "CardTestFixture.h"
#include "tokensim/CommandApdu.h"

namespace talmor::test {
namespace {

using tokensim::CommandApdu;

// An empty le means that no answer length was given, which differs from a zero length byte: that
// one reads as 256.
struct ParseCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> data;
  std::optional<size_t> le;
};

std::vector<uint8_t> Fill(size_t n) { return std::vector<uint8_t>(n, 0x5A); }

// Joins a hexadecimal head, a run of 5A bytes and a hexadecimal tail. Fill gives the matching data
// to compare with.
std::vector<uint8_t> With(const std::string& head, size_t filler, const std::string& tail) {
  auto bytes = Hex(head);
  bytes.insert(bytes.end(), filler, 0x5A);
  const auto t = Hex(tail);
  bytes.insert(bytes.end(), t.begin(), t.end());
  return bytes;
}

TEST(CommandApduTest, ReadsEveryLengthFormTheHostSends) {
  // In 002A8680C0 the last byte announces 192 data bytes, and the tail 00 01 00 asks for 256 back.
  // In 80D60000000400 the zero byte opens a three-byte length of 0x0400 = 1024. A longer run of
  // zeros after the data is padding and gives no expected length.
  const std::vector<ParseCase> cases = {
      {"header only", Hex("80EA0002"), {}, std::nullopt},
      {"header and zero byte", Hex("80EA000200"), {}, 256},
      {"expected length only", Hex("80EA000008"), {}, 8},
      {"short data", Hex("00A4000002A001"), Hex("A001"), std::nullopt},
      {"short data and Le", Hex("00A4000002A00110"), Hex("A001"), 16},
      {"short Lc, three-byte Le", With("002A8680C0", 192, "000100"), Fill(192), 256},
      {"three-byte Lc", With("80D60000000400", 1024, ""), Fill(1024), std::nullopt},
      {"three-byte Lc, one-byte Le", With("80D60000000100", 256, "08"), Fill(256), 8},
      {"three-byte Lc, two-byte Le", With("80D60000000100", 256, "0100"), Fill(256), 256},
      {"three-byte Le only", Hex("80B00000000100"), {}, 256},
      {"reader padding after the data", With("002A868080", 128, "0000000000000000000000"), Fill(128), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = CommandApdu::Parse(c.bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->data, c.data);
    EXPECT_EQ(parsed->le, c.le);
  }
}

TEST(CommandApduTest, RefusesLengthsThatDoNotAddUp) {
  // The second row announces five bytes and brings two. Trailing bytes are tolerated as padding
  // only when they are zero.
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"three bytes", Hex("00A400")},
      {"Lc beyond the end", Hex("00A4000005A001")},
      {"cut three-byte length", Hex("00A400000001")},
      {"three-byte Lc of zero", Hex("00A40000000000A001")},
      {"non-zero bytes after the data", Hex("00A4000002A0010102030405")},
      {"four-byte trailer", Hex("00A4000002A00101020304")},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(CommandApdu::Parse(bytes));
  }
}

}  // namespace
}  // namespace talmor::test
