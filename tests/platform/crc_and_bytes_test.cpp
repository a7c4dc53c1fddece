/*
 * Pins the checksum, the key derived from a name, and the byte helpers to fixed expected values.
 * The CRC results come first because the key tests reuse one of them, the checksum of "123456789".
 * The byte tests pre-fill or offset their buffers, so a stray write, a missing terminator or a
 * wrong load address changes the result. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/ByteUtils.h"
#include "platform/CCRC32.h"

TEST(Crc32, KnownValues) {
  CCRC32 crc;
  EXPECT_EQ(crc.Calculate("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc.Calculate(""), 0u);
  EXPECT_EQ(crc.Calculate("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  // Every byte value goes through the table, not only ASCII.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(crc.Calculate(all), 0x29058C73u);
}

TEST(Crc32, IpcKeyCoversExactBytes) {
  // An empty name gives -1 and not the checksum of no bytes, which is 0 and equals IPC_PRIVATE on
  // Linux.
  EXPECT_EQ(NameToIpcKey(""), -1);
  EXPECT_EQ(static_cast<uint32_t>(NameToIpcKey("123456789")), 0xCBF43926u);
  EXPECT_NE(NameToIpcKey("Slot"), NameToIpcKey("slot"));
  // The explicit length 5 keeps the trailing zero byte in the string, so the key must depend on
  // the length and not stop at a terminator.
  EXPECT_NE(NameToIpcKey("slot"), NameToIpcKey(std::string("slot\0", 5)));
}

TEST(ByteUtils, BytesToHex) {
  const unsigned char bytes[] = {0x00, 0xAB};
  char text[5];
  std::memset(text, 'x', sizeof text);
  // On entry the length is the number of digits allowed, without the terminator: two bytes need 4,
  // and the zero then lands in text[4].
  int length = 4;
  ASSERT_TRUE(BytesToHex(bytes, 2, text, &length));
  EXPECT_STREQ(text, "00AB");
  EXPECT_EQ(length, 4);

  std::memset(text, 'x', sizeof text);
  // One digit short is refused before the first character is written, hence the untouched 'x'
  // below.
  length = 3;
  EXPECT_FALSE(BytesToHex(bytes, 2, text, &length));
  EXPECT_EQ(text[0], 'x');
  EXPECT_FALSE(BytesToHex(nullptr, 2, text, &length));
}

TEST(ByteUtils, ReverseAndLoads) {
  char odd[] = {1, 2, 3, 4, 5};
  ReverseBytes(odd, 5);
  EXPECT_EQ(std::string(odd, 5), std::string("\5\4\3\2\1", 5));
  char even[] = {1, 2, 3, 4};
  ReverseBytes(even, 4);
  EXPECT_EQ(std::string(even, 4), std::string("\4\3\2\1", 4));

  const unsigned char stored[] = {0xFF, 0x34, 0x12, 0xFF, 0xFF, 0x7F};
  // The loads start at odd or otherwise unaligned offsets: bytes 34 12 give 0x1234, and 12 FF FF
  // 7F give 0x7FFFFF12.
  EXPECT_EQ(GetLEUInt16(stored + 1), 0x1234u);
  EXPECT_EQ(GetLEUInt32(stored + 2), 0x7FFFFF12u);
  EXPECT_EQ(GetLEInt32(stored), static_cast<int32_t>(0xFF1234FFu));
  unsigned char out[4];
  PutLEUInt32(out, 0x01020304);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[3], 1);
}

// Bytes compared under a mask: what the mask clears never counts, and the first masked
// difference decides as memcmp's would.
TEST(ByteUtils, MaskedCompare) {
  unsigned char a[32], b[32], all[32], none[32] = {};
  for (int i = 0; i < 32; ++i) {
    a[i] = b[i] = static_cast<unsigned char>(0x40 + i);
    all[i] = 0xFF;
  }
  unsigned char high[32];
  std::memset(high, 0xF0, sizeof high);
  struct Case {
    const char* name;
    int index;  // the byte of b changed, -1 for none
    unsigned char value;
    const unsigned char* mask;
    unsigned long len;
    int sign;
  } cases[] = {
      {"equal", -1, 0, all, 32, 0},
      {"a difference the mask clears", 5, 0x4A, high, 32, 0},
      {"a difference the mask keeps, b larger", 5, 0x75, high, 32, -1},
      {"a difference the mask keeps, b smaller", 31, 0x00, all, 32, 1},
      {"a difference past the length", 20, 0x00, all, 20, 0},
      {"a mask of nothing", 0, 0xFF, none, 32, 0},
      {"no bytes", 0, 0xFF, all, 0, 0},
  };
  // Byte 5 of a is 0x45. Under the mask 0xF0, 0x4A also becomes 0x40 and counts as equal, while
  // 0x75 becomes 0x70 and makes a the smaller one.
  for (const Case& c : cases) {
    unsigned char changed[32];
    std::memcpy(changed, b, sizeof changed);
    if (c.index >= 0) changed[c.index] = c.value;
    const int result = MaskedCompare(a, changed, c.len, c.mask);
    // Only the sign is compared, since the size of a memcmp-like result carries no meaning.
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.name;
    const int other = MaskedCompare(changed, a, c.len, c.mask);
    EXPECT_EQ((other > 0) - (other < 0), -c.sign) << c.name << ", turned round";
  }
}
