// The BER reader under the envelope parser: every header byte and length is checked
// against the input before anything is read. The writer's items are what OpenSSL's own
// DER writer makes, and read back whole.

#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include <vector>

#include "api/BerTlv.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Each refused input breaks one rule of the header or its length. In the high tag form the number
// follows in seven-bit digits, so 1F 81 01 gives 1 * 128 + 1 = 129, and with the length byte the
// header is 4 bytes long. Four digits make 28 bits; the "over 28 bits" case has five.
TEST(BerTlv, ReadsDefiniteItemsAndRefusesEverythingElse) {
  struct Case {
    const char* name;
    Bytes input;
    int expected;              // value length or -1
    // The defaults let refused cases leave out the last two fields, which are compared only after
    // a successful read.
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
    // No case expects -7, so a successful read has to have set it.
    int valueLength = -7;
    const int got =
        BerTlv::Read(c.input.data(), static_cast<int>(c.input.size()), nullptr, nullptr, &tag, &value, &valueLength);
    EXPECT_EQ(got, c.expected);
    if (c.expected >= 0) {
      EXPECT_EQ(tag, c.tag);
      // The value is not copied: the pointer leads into the caller's input and is good only as
      // long as that is.
      EXPECT_EQ(value, c.input.data() + c.headerLength);
      EXPECT_EQ(valueLength, c.expected);
    }
  }
  EXPECT_EQ(BerTlv::Read(nullptr, 4, nullptr, nullptr, nullptr, nullptr, nullptr), -1);

  // Long form: 04 82 01 00 and 256 value bytes; one byte less is refused.
  Bytes item = {0x04, 0x82, 0x01, 0x00};
  item.resize(4 + 256, 0x11);
  const unsigned char* value = nullptr;
  // Outputs the caller does not want can be null, each on its own.
  EXPECT_EQ(BerTlv::Read(item.data(), static_cast<int>(item.size()), nullptr, nullptr, nullptr, &value, nullptr), 256);
  EXPECT_EQ(value, item.data() + 4);
  EXPECT_EQ(BerTlv::Read(item.data(), static_cast<int>(item.size()) - 1, nullptr, nullptr, nullptr, nullptr, nullptr),
            -1);
}

TEST(BerTlv, ReportsClassAndConstruction) {
  // A3 is 10 1 00011 in bits. The class is reported as the top two bits in place, 0x80 and not 2.
  const Bytes item = {0xA3, 0x01, 0x00};  // context-specific, constructed, tag 3
  int tagClass = -1;
  bool constructed = false;
  unsigned long tag = 0;
  ASSERT_EQ(BerTlv::Read(item.data(), 3, &tagClass, &constructed, &tag, nullptr, nullptr), 1);
  EXPECT_EQ(tagClass, 0x80);
  EXPECT_TRUE(constructed);
  EXPECT_EQ(tag, 3UL);
}

// Each case runs the writer three times: for the size alone, for the size through the pointer too,
// and into a buffer. The bytes must equal OpenSSL's header plus the value, and BerTlv::Read must
// then give back the same parts.
TEST(BerTlv, WritesWhatOpenSslWritesAndReadsBack) {
  struct Case {
    const char* name;
    // Class and construction are given as header bits, so constructed is 0x20 or 0, not 1.
    int length, classBits, constructed;
    unsigned long tag;
  } cases[] = {
      {"an empty OCTET STRING", 0, 0x00, 0, 4},
      {"an account number", 19, 0x00, 0, 12},
      {"the longest short length", 127, 0x00, 0, 4},
      {"a one-byte long length", 128, 0x00, 0x20, 16},
      {"a two-byte long length", 2048 + 300, 0x00, 0x20, 16},
      {"a three-byte long length", 70000, 0x00, 0, 4},
      {"a context-specific constructed tag", 40, 0x80, 0x20, 0},
      {"the highest low tag", 3, 0x40, 0, 30},
      {"the lowest high tag", 3, 0x80, 0, 31},
      {"a two-digit high tag", 3, 0xC0, 0x20, 200},
  };
  // The lengths and tags sit at the points where the header grows. Length 70000 is 0x011170 and is
  // written 83 01 11 70; tag 200 is 1 * 128 + 72 and follows the first byte as 81 48.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes value(c.length);
    // The literal has 23 characters, so the modulo repeats it without its terminator.
    for (int i = 0; i < c.length; ++i) value[i] = static_cast<unsigned char>("6222 0210 0112 3456 789"[i % 23]);
    // ASN1_object_size counts header and value together. The flag is reduced to 0 or 1 because
    // OpenSSL takes 2 to mean an indefinite length.
    const int headerSize = ASN1_object_size(c.constructed != 0, c.length, static_cast<int>(c.tag)) - c.length;
    Bytes expected(headerSize);
    // ASN1_put_object moves the pointer past the header it writes, so it is handed a copy.
    unsigned char* p = expected.data();
    ASN1_put_object(&p, c.constructed != 0, c.length, static_cast<int>(c.tag), c.classBits);
    expected.insert(expected.end(), value.begin(), value.end());

    int size = -5;
    EXPECT_EQ(BerTlv::Write(value.data(), c.length, c.classBits, c.constructed, c.tag, nullptr, nullptr),
              static_cast<int>(expected.size()));
    ASSERT_EQ(BerTlv::Write(value.data(), c.length, c.classBits, c.constructed, c.tag, nullptr, &size),
              static_cast<int>(expected.size()));
    EXPECT_EQ(size, static_cast<int>(expected.size()));
    Bytes out(size + 3, 0xEE);
    // Holds the capacity on the way in and the bytes used on the way out, here three fewer.
    int room = static_cast<int>(out.size());
    ASSERT_EQ(BerTlv::Write(value.data(), c.length, c.classBits, c.constructed, c.tag, out.data(), &room), size);
    EXPECT_EQ(room, size);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + size), expected);

    int tagClass = -1;
    bool constructed = false;
    unsigned long tag = 0;
    const unsigned char* read = nullptr;
    EXPECT_EQ(BerTlv::Read(out.data(), size, &tagClass, &constructed, &tag, &read, nullptr), c.length);
    EXPECT_EQ(tagClass, c.classBits);
    EXPECT_EQ(constructed, c.constructed != 0);
    EXPECT_EQ(tag, c.tag);
    EXPECT_EQ(read, out.data() + headerSize);
  }
}

TEST(BerTlv, WriteRefusesWhatItCannotDo) {
  const Bytes value = {0x01, 0x02, 0x03};
  Bytes out(5, 0xEE);
  // The item needs 2 header bytes and 3 of value. A refused write leaves both this number and the
  // buffer as they were.
  int room = 4;  // one byte short
  EXPECT_EQ(BerTlv::Write(value.data(), 3, 0, 0, 4, out.data(), &room), -1);
  EXPECT_EQ(room, 4);
  EXPECT_EQ(out, Bytes(5, 0xEE)) << "nothing written";
  // Without a capacity the writer cannot tell whether the item fits, so an output buffer alone is
  // refused.
  EXPECT_EQ(BerTlv::Write(value.data(), 3, 0, 0, 4, out.data(), nullptr), -1);
  EXPECT_EQ(BerTlv::Write(value.data(), -1, 0, 0, 4, nullptr, nullptr), -1);
  EXPECT_EQ(BerTlv::Write(nullptr, 3, 0, 0, 4, nullptr, nullptr), -1);
  EXPECT_EQ(BerTlv::Write(nullptr, 0, 0, 0, 5, nullptr, nullptr), 2) << "an empty NULL item";
  // 0x104 is cut to 04, giving 2 + 3 = 5 bytes. As a full tag number it would take two more digits
  // and come to 7.
  EXPECT_EQ(BerTlv::Write(value.data(), 3, 0, 0, 0x104, nullptr, nullptr), 5) << "the tag is taken as one byte";
}

}  // namespace
