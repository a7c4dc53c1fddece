/*
 * Exercises PKCS#1 v1.5 padding, the checks that strip it, and the random byte generator. The
 * fixture tests share one RSA key and use raw RSA operations to expose or supply a padded block,
 * so that one library pads and the other unpads. The pad routines write the whole 128-byte block
 * with its leading 00, while the check routines take the 127 bytes after it. The remaining tests
 * need no key: they feed handmade blocks to the checks and look at the returned length, or watch
 * guard bytes around random output.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "crypto/Pkcs1.h"
#include "crypto/RandomBytes.h"
#include "support/OpenSslOracle.h"

namespace {

using talmor::test::oracle::Bytes;
namespace oracle = talmor::test::oracle;
using talmor::test::oracle::RandomBytes;
// Counted in bytes. Padding costs at least 11 of them (00, the type, eight padding bytes and the
// 00 separator), so the longest data is 128 - 11 = 117 bytes.
constexpr int kModulus = 128;  // a 1024-bit key


// OpenSSL's RSA is the oracle: a block the module pads must pass OpenSSL's PKCS#1 checks
// after a raw RSA operation, and a block OpenSSL pads must pass the module's checks.
class Pkcs1Test : public ::testing::Test {
 protected:
  // RSA key generation is slow, so it runs once for the suite and not per test. EVP_RSA_gen takes
  // bits, hence the factor 8.
  static void SetUpTestSuite() { key_ = EVP_RSA_gen(kModulus * 8); }
  static void TearDownTestSuite() { EVP_PKEY_free(key_); }

  // The wrappers below fix the operation, and with it the half of the key: encrypt and recover use
  // the public half, decrypt and sign the private one.
  static Bytes Rsa(oracle::RsaOperation operation, int padding, const Bytes& in) {
    return oracle::TryRsa(key_, operation, padding, in);
  }
  static Bytes PublicEncrypt(int padding, const Bytes& in) { return Rsa(oracle::RsaOperation::kEncrypt, padding, in); }
  static Bytes PrivateDecrypt(int padding, const Bytes& in) { return Rsa(oracle::RsaOperation::kDecrypt, padding, in); }
  static Bytes PrivateSign(int padding, const Bytes& in) { return Rsa(oracle::RsaOperation::kSign, padding, in); }
  static Bytes PublicRecover(int padding, const Bytes& in) { return Rsa(oracle::RsaOperation::kRecover, padding, in); }
  // A raw block as the module's checks take it: without the leading 00, left-padded.
  static Bytes WithoutLeadingZero(Bytes raw) {
    // Raw output of 128 or 127 bytes ends up the same: the missing zeros are put back to reach
    // 128, then the first byte is dropped, leaving 127. The input must not be longer than
    // kModulus, because the subtraction is unsigned.
    raw.insert(raw.begin(), kModulus - raw.size(), 0x00);
    return Bytes(raw.begin() + 1, raw.end());
  }

  // Static because GoogleTest builds a new fixture object for each test. The suite owns the key
  // and frees it in TearDownTestSuite.
  static EVP_PKEY* key_;
};

EVP_PKEY* Pkcs1Test::key_ = nullptr;

TEST_F(Pkcs1Test, TypeOneBlockIsExactAndVerifiesWithOpenSsl) {
  const Bytes data = RandomBytes(35);
  Bytes block(kModulus);
  ASSERT_EQ(Pkcs1PadType1(block.data(), kModulus, data.data(), 35), 1);
  Bytes expected = {0x00, 0x01};
  // Type 1 padding is fixed, so the whole block can be compared: 128 - 2 header bytes - 1
  // separator - 35 data bytes leaves 90 bytes of FF.
  expected.insert(expected.end(), 90, 0xFF);
  expected.push_back(0x00);
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(block, expected);
  EXPECT_EQ(PublicRecover(RSA_PKCS1_PADDING, PrivateSign(RSA_NO_PADDING, block)), data);

  // 118 data bytes would leave 128 - 3 - 118 = 7 padding bytes, one below the minimum of eight.
  // The refusal must come before the first write, which the 5A fill shows. With 117 bytes exactly
  // eight remain and padding succeeds.
  Bytes untouched(kModulus, 0x5A);
  EXPECT_EQ(Pkcs1PadType1(untouched.data(), kModulus, RandomBytes(118).data(), 118), 0);
  EXPECT_EQ(untouched, Bytes(kModulus, 0x5A));
  EXPECT_EQ(Pkcs1PadType1(block.data(), kModulus, RandomBytes(117).data(), 117), 1);
}

TEST_F(Pkcs1Test, TypeTwoBlockDecryptsWithOpenSsl) {
  // The ends of the allowed range are included: length 0 puts the separator at index 127, the last
  // byte, and length 117 puts it at index 10, after exactly eight padding bytes.
  for (int len : {0, 1, 35, 117}) {
    SCOPED_TRACE(len);
    const Bytes data = RandomBytes(static_cast<size_t>(len));
    Bytes block(kModulus);
    ASSERT_EQ(Pkcs1PadType2(block.data(), kModulus, data.data(), len), 1);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x02);
    // Type 2 padding is random, so only its shape can be checked. A receiver takes the first zero
    // after the type byte as the separator; a zero among the padding bytes would be found earlier
    // here and cut the padding short.
    const auto separator = std::find(block.begin() + 2, block.end(), 0x00);
    EXPECT_EQ(separator - block.begin(), kModulus - len - 1) << "no zero inside the padding";
    EXPECT_GE(separator - block.begin() - 2, 8);
    EXPECT_EQ(PrivateDecrypt(RSA_PKCS1_PADDING, PublicEncrypt(RSA_NO_PADDING, block)), data);
  }
  Bytes block(kModulus);
  EXPECT_EQ(Pkcs1PadType2(block.data(), kModulus, RandomBytes(118).data(), 118), 0);
}

TEST_F(Pkcs1Test, ChecksAcceptWhatOpenSslPads) {
  const Bytes data = RandomBytes(40);
  // OpenSSL pads while encrypting, and decrypting with RSA_NO_PADDING leaves that padding in
  // place, so the check receives a block it did not produce itself.
  const Bytes type2 = WithoutLeadingZero(PrivateDecrypt(RSA_NO_PADDING, PublicEncrypt(RSA_PKCS1_PADDING, data)));
  Bytes out(kModulus);
  ASSERT_EQ(Pkcs1CheckType2(out.data(), kModulus, type2.data(), kModulus - 1, kModulus), 40);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 40), data);

  const Bytes type1 = WithoutLeadingZero(PublicRecover(RSA_NO_PADDING, PrivateSign(RSA_PKCS1_PADDING, data)));
  ASSERT_EQ(Pkcs1CheckType1(out.data(), kModulus, type1.data(), kModulus - 1, kModulus), 40);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 40), data);
}

// Blocks given without their leading 00: type byte, padding, 00, data.
Bytes Block(unsigned char type, size_t padding, unsigned char padByte, size_t dataLen, size_t total = kModulus - 1) {
  // In each case below the parts already add up to 127 bytes, for example 1 + 8 + 1 + 117, so the
  // final resize changes nothing there.
  Bytes b = {type};
  b.insert(b.end(), padding, padByte);
  b.push_back(0x00);
  b.insert(b.end(), dataLen, 0x33);
  b.resize(total, 0x33);
  return b;
}

TEST(Pkcs1Check, RefusesMalformedBlocks) {
  const int blockLen = kModulus - 1;
  const struct {
    const char* what;
    Bytes block;
    // Room in the output buffer. The "output too small" case offers 116 bytes for 117 bytes of
    // data.
    int capacity;
    // The checks expect a block one byte shorter than this. "leading 00 kept" passes 127 for both,
    // which must be refused.
    int modulus;
    int type;
    // The data length, or -1 for a refusal. Zero is a valid result: a block whose separator comes
    // last carries empty data.
    int expected;
  } cases[] = {
      {"eight padding bytes", Block(0x02, 8, 0x77, blockLen - 10), kModulus, kModulus, 2, blockLen - 10},
      {"separator last: no data", Block(0x02, blockLen - 2, 0x77, 0), kModulus, kModulus, 2, 0},
      {"seven padding bytes", Block(0x02, 7, 0x77, blockLen - 9), kModulus, kModulus, 2, -1},
      {"no separator", Bytes(blockLen, 0x77), kModulus, kModulus, 2, -1},
      {"output too small", Block(0x02, 8, 0x77, blockLen - 10), blockLen - 11, kModulus, 2, -1},
      {"leading 00 kept", Block(0x02, 8, 0x77, blockLen - 10), kModulus, blockLen, 2, -1},
      {"wrong type", Block(0x01, 8, 0xFF, blockLen - 10), kModulus, kModulus, 2, -1},
      {"type 1 with FF padding", Block(0x01, 8, 0xFF, blockLen - 10), kModulus, kModulus, 1, blockLen - 10},
      {"type 1 padding not FF", Block(0x01, 8, 0x77, blockLen - 10), kModulus, kModulus, 1, -1},
  };
  for (const auto& c : cases) {
    Bytes out(kModulus);
    const int got = c.type == 2 ? Pkcs1CheckType2(out.data(), c.capacity, c.block.data(), blockLen, c.modulus)
                                : Pkcs1CheckType1(out.data(), c.capacity, c.block.data(), blockLen, c.modulus);
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(RandomBytes, FillsExactlyTheLengthAsked) {
  for (int len : {1, 4, 5, 7, 64}) {
    // Four zero bytes follow the requested length and must still be zero afterwards.
    Bytes buf(static_cast<size_t>(len) + 4, 0x00);
    EXPECT_EQ(genrate_random_bytes(buf.data(), len), len);
    EXPECT_EQ(Bytes(buf.end() - 4, buf.end()), Bytes(4, 0x00)) << "wrote past " << len;
  }
  Bytes a(32), b(32);
  genrate_random_bytes(a.data(), 32);
  genrate_random_bytes(b.data(), 32);
  // Two random 32-byte draws match with a chance of about 1 in 2^256, so equality would mean a
  // generator that repeats itself.
  EXPECT_NE(a, b);

  // A null buffer and lengths of zero or below must return 0 without writing.
  unsigned char guard = 0x5A;
  EXPECT_EQ(genrate_random_bytes(nullptr, 8), 0);
  EXPECT_EQ(genrate_random_bytes(&guard, 0), 0);
  EXPECT_EQ(genrate_random_bytes(&guard, -1), 0);
  EXPECT_EQ(guard, 0x5A);
}

}  // namespace
