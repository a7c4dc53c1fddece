/*
 * Tests the software DES and two-key triple DES routines, with the padding, number, hex and
 * key-rolling helpers beside them. Known answers pin down the single block first; random keys and
 * data are then compared with OpenSSL through the oracle, and encrypted output is fed back into
 * decryption. Output buffers are often larger than needed and filled with AA or EE, so that a
 * write past the end, or by a call that should refuse, becomes visible. Two padding rules appear
 * and must not be mixed up: 80 followed by zeros for the cipher buffers, and a repeated count byte
 * in the block padding helpers.
 */
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "crypto/SoftDes.h"
#include "support/OpenSslOracle.h"

namespace {

using talmor::test::oracle::Bytes;
using talmor::test::oracle::Hex;
using talmor::test::oracle::RandomBytes;
namespace oracle = talmor::test::oracle;


// Padding only when the length is not a multiple of 8, as the ECB buffer routines do.
Bytes PadIfPartial(Bytes data) { return data.size() % 8 == 0 ? data : oracle::Pad2(data); }

// Each field is 16 hex digits, which Hex turns into one 8-byte block.
struct BlockVector {
  const char* key;
  const char* plain;
  const char* cipher;
};

// FIPS 46 / NBS known answers.
constexpr BlockVector kFipsVectors[] = {
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
    {"0101010101010101", "95F8A5E5DD31D900", "8000000000000000"},
};

TEST(SoftDes, BlockMatchesKnownAnswersAndIgnoresParityBits) {
  for (const BlockVector& v : kFipsVectors) {
    SCOPED_TRACE(v.key);
    Bytes key = Hex(v.key);
    const Bytes plain = Hex(v.plain);
    Bytes out(8);
    SoftDesEncryptBlock(plain.data(), key.data(), out.data());
    EXPECT_EQ(out, Hex(v.cipher));
    Bytes back(8);
    SoftDesDecryptBlock(out.data(), key.data(), back.data());
    EXPECT_EQ(back, plain);

    // Two-key triple DES with equal halves is single DES.
    const Bytes doubled = oracle::Concat(key, key);
    Bytes triple(8);
    // Triple DES encrypts, decrypts and encrypts again; with equal halves the middle step undoes
    // the first and one encryption remains. Eight bytes are a whole block, so nothing is padded
    // and the returned length stays 8.
    EXPECT_EQ(Soft3DesEncrypt(triple.data(), plain.data(), 8, doubled.data()), 8u);
    EXPECT_EQ(triple, Hex(v.cipher));

    // DES leaves the lowest bit of each key byte out of its key schedule, so flipping all eight
    // must give the same ciphertext.
    for (unsigned char& b : key) b ^= 0x01;  // only the parity bits
    SoftDesEncryptBlock(plain.data(), key.data(), out.data());
    EXPECT_EQ(out, Hex(v.cipher));
  }
}

TEST(SoftDes, BufferRoutinesMatchOpenSslForRandomKeysAndLengths) {
  // The lengths lie on both sides of the block edges: 7 and 8 bytes both give 8 bytes of output, 9
  // gives 16, and 127 and 128 both give 128.
  for (size_t len : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 120u, 127u, 128u}) {
    SCOPED_TRACE(len);
    const Bytes key8 = RandomBytes(8);
    const Bytes key16 = RandomBytes(16);
    const Bytes in = RandomBytes(len);
    const Bytes padded = PadIfPartial(in);

    // The spare eight bytes would catch an extra padding block added to input that already ends on
    // a block edge.
    Bytes des(padded.size() + 8, 0xAA);
    SoftDesEncrypt(des.data(), in.data(), len, key8.data());
    EXPECT_EQ(Bytes(des.begin(), des.begin() + padded.size()), oracle::EcbEncrypt(key8, padded));
    EXPECT_EQ(des[padded.size()], 0xAA) << "wrote past the padded length";
    Bytes desBack(padded.size());
    SoftDesDecrypt(desBack.data(), des.data(), padded.size(), key8.data());
    // Decryption leaves the padding in place, so the result is compared with the padded data and
    // not with the input.
    EXPECT_EQ(desBack, padded);

    Bytes tdes(padded.size() + 8, 0xAA);
    // The return value is the number of bytes written, padding included, not the input length.
    EXPECT_EQ(Soft3DesEncrypt(tdes.data(), in.data(), len, key16.data()), padded.size());
    EXPECT_EQ(Bytes(tdes.begin(), tdes.begin() + padded.size()), oracle::EcbEncrypt(key16, padded));
    EXPECT_EQ(tdes[padded.size()], 0xAA);
    Bytes tdesBack(padded.size());
    EXPECT_EQ(Soft3DesDecrypt(tdesBack.data(), tdes.data(), padded.size(), key16.data()), padded.size());
    EXPECT_EQ(tdesBack, padded);
  }
}

TEST(SoftDes, PaddingAddsOneToEightBytes) {
  unsigned char buf[32] = {};
  unsigned long len = 8;
  // Unlike the buffer routines, this one pads a full block too: 8 bytes become 16. The length is
  // read and then updated through the pointer, and the caller's buffer needs room for up to eight
  // more bytes.
  EXPECT_EQ(SoftDesPad(buf, &len), 0);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(Bytes(buf + 8, buf + 16), Hex("8000000000000000"));

  // With seven bytes only one is missing, so the padding is the 80 byte alone, with no zeros after
  // it.
  unsigned char seven[16] = {1, 2, 3, 4, 5, 6, 7};
  len = 7;
  SoftDesPad(seven, &len);
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(seven[7], 0x80);

  // Nine bytes encrypt to 16; decrypting shows the method-2 padding.
  const Bytes key = RandomBytes(16);
  const Bytes nine = RandomBytes(9);
  Bytes enc(16);
  ASSERT_EQ(Soft3DesEncrypt(enc.data(), nine.data(), 9, key.data()), 16u);
  Bytes dec(16);
  Soft3DesDecrypt(dec.data(), enc.data(), 16, key.data());
  // Nine bytes need seven more to reach 16: one 80 and six zeros.
  EXPECT_EQ(dec, oracle::Concat(nine, Hex("80000000000000")));
}

TEST(SoftDes, MacsMatchOpenSslCbcAndRetailMac) {
  for (size_t len : {0u, 1u, 7u, 8u, 9u, 16u, 100u, 255u}) {
    SCOPED_TRACE(len);
    // A random IV makes a routine that ignored it disagree with the oracle.
    const Bytes iv = RandomBytes(8);
    const Bytes data = RandomBytes(len);
    for (size_t keyLen : {8u, 16u}) {
      const Bytes key = RandomBytes(keyLen);
      // Two bytes beyond the four-byte result stay as AA unless the routine writes too much.
      Bytes mac(6, 0xAA);
      if (keyLen == 8) {
        EXPECT_TRUE(SoftDesMac(key.data(), iv.data(), data.data(), mac.data(), len));
      } else {
        EXPECT_TRUE(Soft3DesMac(key.data(), iv.data(), data.data(), mac.data(), len));
      }
      EXPECT_EQ(Bytes(mac.begin(), mac.begin() + 4), oracle::Mac(key, iv, data)) << "key length " << keyLen;
      EXPECT_EQ(mac[4], 0xAA) << "a MAC is 4 bytes";
    }
  }
}

TEST(SoftDes, TripleDesWithEqualHalvesIsSingleDes) {
  const Bytes k1 = RandomBytes(8);
  const Bytes key = oracle::Concat(k1, k1);
  const Bytes iv = RandomBytes(8);
  // 21 bytes are not a whole number of blocks, so both routines also have to pad alike, to 24.
  const Bytes data = RandomBytes(21);

  Bytes single(24);
  Bytes triple(24);
  SoftDesEncrypt(single.data(), data.data(), data.size(), k1.data());
  Soft3DesEncrypt(triple.data(), data.data(), data.size(), key.data());
  EXPECT_EQ(single, triple);

  unsigned char macSingle[4];
  unsigned char macTriple[4];
  SoftDesMac(k1.data(), iv.data(), data.data(), macSingle, data.size());
  // Here too the second key half cancels out when it equals the first, so both MACs must agree.
  Soft3DesMac(key.data(), iv.data(), data.data(), macTriple, data.size());
  EXPECT_EQ(Bytes(macSingle, macSingle + 4), Bytes(macTriple, macTriple + 4));
}

TEST(SoftDes, DiversifyEncryptsDataAndItsComplement) {
  const Bytes key = RandomBytes(16);
  const Bytes data = RandomBytes(8);
  Bytes complement = data;
  // The second output half encrypts the bitwise complement: a data byte of 12 becomes ED there.
  for (unsigned char& b : complement) b ^= 0xFF;

  Bytes out(16);
  EXPECT_TRUE(Soft3DesDiversify(key.data(), data.data(), out.data()));
  EXPECT_EQ(out, oracle::Concat(oracle::EcbEncrypt(key, data), oracle::EcbEncrypt(key, complement)));
}

// --- The unit's byte, digit and padding helpers ----------------------------------------------------


TEST(SoftDesHelpers, HexTextAndBigEndianNumbers) {
  // Random bytes to text as OpenSSL writes them, and back.
  const Bytes data = RandomBytes(37);
  // 37 bytes need 74 digits and a terminator. The buffer is filled with 'x', so the string
  // comparison below also proves that BytesToHex ends the text itself.
  std::vector<char> text(2 * data.size() + 1, 'x');
  BytesToHex(data.data(), text.data(), data.size());
  char expected[2 * 37 + 1];
  size_t written = 0;
  // The '\0' separator asks OpenSSL for digits with nothing between the bytes.
  ASSERT_EQ(OPENSSL_buf2hexstr_ex(expected, sizeof expected, &written, data.data(), data.size(), '\0'), 1);
  EXPECT_STREQ(text.data(), expected);
  Bytes back(data.size());
  // The length passed in counts hex digits, while the result counts bytes: 74 in, 37 out.
  EXPECT_EQ(HexToBytes(text.data(), back.data(), 2 * data.size()), data.size());
  EXPECT_EQ(back, data);

  Bytes mixed(3);
  EXPECT_EQ(HexToBytes("00aB7f", mixed.data(), 6), 3u);
  EXPECT_EQ(mixed, Hex("00AB7F"));
  // Refused text writes nothing.
  for (const char* bad : {"0g", "abc", "12 4", "0x"}) {
    // The whole text has to be checked before the first write: "12 4" starts with a valid pair,
    // yet the buffer must stay EE. "abc" fails for its odd length.
    Bytes out(4, 0xEE);
    EXPECT_EQ(HexToBytes(bad, out.data(), std::strlen(bad)), 0u) << bad;
    EXPECT_EQ(out, Bytes(4, 0xEE)) << bad;
  }
  EXPECT_EQ(HexToBytes(nullptr, mixed.data(), 2), 0u);

  EXPECT_EQ(BytesToUint(Hex("010203").data(), 3), 0x010203u);
  // Only the last eight of the ten bytes fit a 64-bit result, so the two leading FF bytes drop
  // out.
  EXPECT_EQ(BytesToUint(Hex("FFFF0102030405060708").data(), 10), 0x0102030405060708u);
  Bytes wide(10, 0xEE);
  // The number is aligned to the right, high byte first. Ten bytes gain two leading zeros, and two
  // bytes keep just the low end, 07 08.
  UintToBytes(0x0102030405060708u, wide.data(), wide.size());
  EXPECT_EQ(wide, Hex("00000102030405060708"));
  Bytes narrow(2);
  UintToBytes(0x0102030405060708u, narrow.data(), narrow.size());
  EXPECT_EQ(narrow, Hex("0708"));

  EXPECT_EQ(BytesEqual(data.data(), back.data(), data.size()), 1);
  // The change is in the last byte, index 36: comparing 37 bytes must see it, comparing 36 must
  // not.
  back[36] ^= 1;
  EXPECT_EQ(BytesEqual(data.data(), back.data(), data.size()), 0);
  EXPECT_EQ(BytesEqual(data.data(), back.data(), 36), 1);
}

TEST(SoftDesHelpers, DigitsInABaseEitherWayRound) {
  struct Case {
    uint32_t value;
    unsigned base;
    // 0 puts the lowest digit first, 1 the highest: 1234 in six decimal digits is 4 3 2 1 0 0 or 0
    // 0 1 2 3 4.
    unsigned flags;
    // Its size is also the digit count asked for, so unused places must come back as zeros.
    Bytes digits;
  };
  const Case cases[] = {
      {1234, 10, 0, {4, 3, 2, 1, 0, 0}},
      {1234, 10, 1, {0, 0, 1, 2, 3, 4}},
      {0xBEEF, 16, 1, {0x0B, 0x0E, 0x0E, 0x0F}},
      {0x01020304, 256, 1, {1, 2, 3, 4}},
      {5, 2, 0, {1, 0, 1}},
      {0, 7, 1, {0, 0, 0}},
      {0xFFFFFFFF, 16, 0, Bytes(8, 0x0F)},
  };
  for (const Case& c : cases) {
    Bytes digits(c.digits.size(), 0xEE);
    ASSERT_TRUE(UintToDigits(c.value, digits.data(), digits.size(), c.base, c.flags)) << c.value;
    EXPECT_EQ(digits, c.digits) << c.value;
    EXPECT_EQ(DigitsToUint(digits.data(), digits.size(), c.base, c.flags), c.value);
  }
  // Never past the digits given, nor in a base without digits.
  Bytes three(3, 0xEE);
  // 1000 needs four decimal digits and only three are given. It has to fail without leaving a
  // partial result.
  EXPECT_FALSE(UintToDigits(1000, three.data(), 3, 10, 0));
  // 1 and 257 lie just outside the bases 2 and 256 accepted above; a digit in base 257 could
  // exceed one byte.
  EXPECT_FALSE(UintToDigits(5, three.data(), 3, 1, 0));
  EXPECT_FALSE(UintToDigits(5, three.data(), 3, 257, 0));
  EXPECT_EQ(three, Bytes(3, 0xEE));
}

// Blocks are counted from the start and change places, while the bytes inside each keep their
// order. With size 3, "abcdefgh" is abc, def and the rest gh, which becomes "defabcgh". A block
// size of zero, or one larger than the buffer, changes nothing.
TEST(SoftDesHelpers, ReverseBlocksKeepsATrailingPartialBlock) {
  const struct {
    const char* in;
    unsigned long blockSize;
    const char* out;
  } cases[] = {
      {"abcdefgh", 2, "ghefcdab"}, {"abcdefg", 2, "efcdabg"}, {"abcdefgh", 3, "defabcgh"},
      {"abcde", 1, "edcba"},       {"abcde", 0, "abcde"},     {"ab", 4, "ab"},
  };
  for (const auto& c : cases) {
    std::string buffer = c.in;
    ReverseBlocks(reinterpret_cast<unsigned char*>(buffer.data()), buffer.size(), c.blockSize);
    EXPECT_EQ(buffer, c.out) << c.in << " / " << c.blockSize;
  }
}

// Block padding as OpenSSL pads: a DES-EDE encryption with padding, decrypted without,
// shows the bytes the padding must be.
TEST(SoftDesHelpers, BlockPaddingMatchesOpenSslAndChecksItsLastByte) {
  const Bytes key = RandomBytes(16);
  // Lengths 0 to 7 pad to 8 bytes, 8 to 15 to 16, and 16 and 17 to 24, so a whole block of padding
  // is covered three times.
  for (size_t len = 0; len <= 17; ++len) {
    const Bytes data = RandomBytes(len);
    const Bytes cipher = oracle::Cipher(EVP_des_ede_ecb(), key, {}, data, true, true);
    const Bytes expected = oracle::EcbDecrypt(key, cipher);

    Bytes padded(expected.size() + 4, 0xEE);
    std::copy(data.begin(), data.end(), padded.begin());
    // The pointer is already at the end of the data; the length is passed only to work out the
    // count. The capacity covers data and padding together and is exactly enough here. Five data
    // bytes, for example, get three bytes of 03.
    ASSERT_EQ(FillBlockPadding(padded.data() + len, 8, len, expected.size()), 1) << len;
    EXPECT_EQ(Bytes(padded.begin(), padded.begin() + expected.size()), expected) << len;
    EXPECT_EQ(padded[expected.size()], 0xEE);
    unsigned long dataLength = 0;
    EXPECT_TRUE(CheckBlockPadding(padded.data(), 8, expected.size(), &dataLength));
    EXPECT_EQ(dataLength, len);
  }

  struct Refusal {
    unsigned long blockSize, dataLength, capacity;
  };
  // The first three lack room: 5 bytes pad to 8 but have 7, 16 pad to 24 but have 23, and 3 do not
  // even fit in 2. The last two have room but a block size out of range: zero, or 256, whose full
  // block of padding has a count too large for one byte.
  for (const Refusal& r : {Refusal{8, 5, 7}, Refusal{8, 16, 23}, Refusal{8, 3, 2}, Refusal{0, 3, 16},
                           Refusal{256, 3, 512}}) {
    Bytes area(600, 0xEE);
    EXPECT_EQ(FillBlockPadding(area.data(), r.blockSize, r.dataLength, r.capacity), 0);
    EXPECT_EQ(area, Bytes(600, 0xEE));
  }
  EXPECT_EQ(FillBlockPadding(nullptr, 8, 3, 16), 0);

  // 99 is a marker: a refused check must not touch the caller's length.
  unsigned long dataLength = 99;
  // The last byte must lie between 1 and the block size, so 00 is too small and 09 too large for
  // blocks of 8.
  const Bytes zeroPad = Hex("0102030405060700");
  const Bytes overPad = Hex("0102030405060709");
  EXPECT_FALSE(CheckBlockPadding(zeroPad.data(), 8, 8, &dataLength));
  EXPECT_FALSE(CheckBlockPadding(overPad.data(), 8, 8, &dataLength));
  EXPECT_FALSE(CheckBlockPadding(overPad.data(), 16, 8, &dataLength));  // shorter than a block
  EXPECT_FALSE(CheckBlockPadding(overPad.data(), 8, 0, &dataLength));
  EXPECT_EQ(dataLength, 99u);
}

TEST(SoftDesHelpers, KeyFoldAndXor) {
  const Bytes key = RandomBytes(16);
  Bytes folded(8);
  FoldKeyHalves(key.data(), folded.data());
  Bytes copy(key.begin(), key.begin() + 8);
  // XorBytes writes into its first argument, so the copy of the first half becomes the fold.
  XorBytes(copy.data(), key.data() + 8, 8);
  EXPECT_EQ(folded, copy);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(folded[i], key[i] ^ key[i + 8]);
}

// Each block under a key rolled from the previous output or input block, against
// OpenSSL's DES block by block; in place gives the same.
TEST(SoftDesHelpers, RollingKeyChainsMatchOpenSsl) {
  const Bytes key = RandomBytes(8);
  const Bytes in = RandomBytes(32);
  for (bool byOutput : {true, false}) {
    Bytes expected;
    // The first block is encrypted under the key itself, since no earlier block exists.
    Bytes rolling = key;
    for (size_t off = 0; off < in.size(); off += 8) {
      const Bytes block(in.begin() + off, in.begin() + off + 8);
      const Bytes out = oracle::EcbEncrypt(rolling, block);
      expected.insert(expected.end(), out.begin(), out.end());
      rolling = byOutput ? out : block;
      // The next key is always the original key XORed with the block just chosen, not with the
      // previous rolling key, so differences do not pile up along the chain.
      for (size_t i = 0; i < 8; ++i) rolling[i] ^= key[i];
    }
    Bytes out(in.size());
    EXPECT_TRUE(byOutput ? SoftDesChainByOutput(in.data(), out.data(), key.data(), in.size())
                         : SoftDesChainByInput(in.data(), out.data(), key.data(), in.size()));
    EXPECT_EQ(out, expected) << byOutput;
    // With one buffer for both, chaining by input is the harder case: the plaintext block is
    // needed for the next key after its place has been overwritten.
    Bytes inPlace = in;
    EXPECT_TRUE(byOutput ? SoftDesChainByOutput(inPlace.data(), inPlace.data(), key.data(), in.size())
                         : SoftDesChainByInput(inPlace.data(), inPlace.data(), key.data(), in.size()));
    EXPECT_EQ(inPlace, expected) << byOutput;
  }
  // 12 bytes hold one whole block and a half. The call must refuse them outright, without
  // encrypting even the first block.
  Bytes untouched(12, 0xEE);
  EXPECT_FALSE(SoftDesChainByOutput(in.data(), untouched.data(), key.data(), 12));
  EXPECT_FALSE(SoftDesChainByInput(in.data(), untouched.data(), key.data(), 12));
  EXPECT_EQ(untouched, Bytes(12, 0xEE));
}

}  // namespace
