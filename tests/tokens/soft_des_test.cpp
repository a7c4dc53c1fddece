/*
 * Checks the software DES routines against published vectors and, for random keys and data,
 * against the same operations done through the OpenSSL helpers. The block test comes first because
 * the buffer, MAC and diversification results all rest on single blocks. The tests share no state
 * and can run in any order. Several output buffers are longer than the expected result and filled
 * with 0xAA, so that a write past the end shows up as a changed byte.
 */
#include <gtest/gtest.h>

#include "tokens/OpenSslOracle.h"
#include "tokens/SoftDes.h"

namespace {

using talmor::test::ossl::Bytes;
using talmor::test::ossl::Hex;
using talmor::test::ossl::Random;
namespace ossl = talmor::test::ossl;


// Padding only when the length is not a multiple of 8, as the ECB buffer routines do.
Bytes PadIfPartial(Bytes data) { return data.size() % 8 == 0 ? data : ossl::Pad2(data); }

// One 8-byte block each, as 16 hex digits. The block routines get bare pointers without a length,
// so a shorter string would make them read past the end.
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
    const Bytes doubled = ossl::Concat(key, key);
    Bytes triple(8);
    // The return value is the number of bytes written; 8 bytes are already a whole block, so no
    // padding is added.
    EXPECT_EQ(Soft3DesEncrypt(triple.data(), plain.data(), 8, doubled.data()), 8u);
    EXPECT_EQ(triple, Hex(v.cipher));

    // DES leaves the lowest bit of each key byte out of its key schedule: 0x13 becoming 0x12 must
    // give the same ciphertext.
    for (unsigned char& b : key) b ^= 0x01;  // only the parity bits
    SoftDesEncryptBlock(plain.data(), key.data(), out.data());
    EXPECT_EQ(out, Hex(v.cipher));
  }
}

TEST(SoftDes, BufferRoutinesMatchOpenSslForRandomKeysAndLengths) {
  for (size_t len : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 120u, 127u, 128u}) {
    SCOPED_TRACE(len);
    const Bytes key8 = Random(8);
    const Bytes key16 = Random(16);
    const Bytes in = Random(len);
    const Bytes padded = PadIfPartial(in);

    // The 8 spare bytes catch an extra block inside the vector. For length 9 the result is 16
    // bytes in a buffer of 24, and byte 16 must still be 0xAA.
    Bytes des(padded.size() + 8, 0xAA);
    SoftDesEncrypt(des.data(), in.data(), len, key8.data());
    EXPECT_EQ(Bytes(des.begin(), des.begin() + padded.size()), ossl::EcbEncrypt(key8, padded));
    EXPECT_EQ(des[padded.size()], 0xAA) << "wrote past the padded length";
    Bytes desBack(padded.size());
    // Decryption is given the padded length and strips nothing, so the padding comes back with the
    // data.
    SoftDesDecrypt(desBack.data(), des.data(), padded.size(), key8.data());
    EXPECT_EQ(desBack, padded);

    Bytes tdes(padded.size() + 8, 0xAA);
    EXPECT_EQ(Soft3DesEncrypt(tdes.data(), in.data(), len, key16.data()), padded.size());
    EXPECT_EQ(Bytes(tdes.begin(), tdes.begin() + padded.size()), ossl::EcbEncrypt(key16, padded));
    EXPECT_EQ(tdes[padded.size()], 0xAA);
    Bytes tdesBack(padded.size());
    EXPECT_EQ(Soft3DesDecrypt(tdesBack.data(), tdes.data(), padded.size(), key16.data()), padded.size());
    EXPECT_EQ(tdesBack, padded);
  }
}

TEST(SoftDes, PaddingAddsOneToEightBytes) {
  unsigned char buf[32] = {};
  unsigned long len = 8;
  // Unlike the buffer routines, SoftDesPad also pads a full block. It works in place and updates
  // the length, so the buffer needs room for up to 8 more bytes.
  EXPECT_EQ(SoftDesPad(buf, &len), 0);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(Bytes(buf + 8, buf + 16), Hex("8000000000000000"));

  unsigned char seven[16] = {1, 2, 3, 4, 5, 6, 7};
  len = 7;
  SoftDesPad(seven, &len);
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(seven[7], 0x80);

  // Nine bytes encrypt to 16; decrypting shows the method-2 padding.
  const Bytes key = Random(16);
  const Bytes nine = Random(9);
  Bytes enc(16);
  ASSERT_EQ(Soft3DesEncrypt(enc.data(), nine.data(), 9, key.data()), 16u);
  Bytes dec(16);
  Soft3DesDecrypt(dec.data(), enc.data(), 16, key.data());
  // 9 data bytes, 0x80 and six zeros make the 16; removing them is left to the caller.
  EXPECT_EQ(dec, ossl::Concat(nine, Hex("80000000000000")));
}

TEST(SoftDes, MacsMatchOpenSslCbcAndRetailMac) {
  // Length 0 checks that an empty message still gets a MAC, even though its data pointer may be
  // null.
  for (size_t len : {0u, 1u, 7u, 8u, 9u, 16u, 100u, 255u}) {
    SCOPED_TRACE(len);
    const Bytes iv = Random(8);
    const Bytes data = Random(len);
    for (size_t keyLen : {8u, 16u}) {
      const Bytes key = Random(keyLen);
      Bytes mac(6, 0xAA);
      // The key length picks the algorithm: CBC-MAC under single DES for 8 bytes, the retail MAC
      // for 16. The helper's Mac takes either key.
      if (keyLen == 8) {
        EXPECT_TRUE(SoftDesMac(key.data(), iv.data(), data.data(), mac.data(), len));
      } else {
        EXPECT_TRUE(Soft3DesMac(key.data(), iv.data(), data.data(), mac.data(), len));
      }
      EXPECT_EQ(Bytes(mac.begin(), mac.begin() + 4), ossl::Mac(key, iv, data)) << "key length " << keyLen;
      EXPECT_EQ(mac[4], 0xAA) << "a MAC is 4 bytes";
    }
  }
}

TEST(SoftDes, TripleDesWithEqualHalvesIsSingleDes) {
  const Bytes k1 = Random(8);
  const Bytes key = ossl::Concat(k1, k1);
  const Bytes iv = Random(8);
  // 21 bytes are no multiple of 8, so both routines also have to pad alike, to 24.
  const Bytes data = Random(21);

  Bytes single(24);
  Bytes triple(24);
  SoftDesEncrypt(single.data(), data.data(), data.size(), k1.data());
  Soft3DesEncrypt(triple.data(), data.data(), data.size(), key.data());
  EXPECT_EQ(single, triple);

  unsigned char macSingle[4];
  unsigned char macTriple[4];
  SoftDesMac(k1.data(), iv.data(), data.data(), macSingle, data.size());
  Soft3DesMac(key.data(), iv.data(), data.data(), macTriple, data.size());
  EXPECT_EQ(Bytes(macSingle, macSingle + 4), Bytes(macTriple, macTriple + 4));
}

TEST(SoftDes, DiversifyEncryptsDataAndItsComplement) {
  const Bytes key = Random(16);
  const Bytes data = Random(8);
  Bytes complement = data;
  for (unsigned char& b : complement) b ^= 0xFF;

  Bytes out(16);
  EXPECT_TRUE(Soft3DesDiversify(key.data(), data.data(), out.data()));
  // The first 8 output bytes come from the data and the last 8 from its complement, where a byte
  // 0x3C becomes 0xC3.
  EXPECT_EQ(out, ossl::Concat(ossl::EcbEncrypt(key, data), ossl::EcbEncrypt(key, complement)));
}

}  // namespace
