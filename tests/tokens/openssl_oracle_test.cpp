// The tests' OpenSSL oracle judged by itself: published digests, the DER it writes by hand
// or through OpenSSL, and each pair of its operations undoing each other. A fault here
// would let a wrong module result pass as right.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>

#include "support/OpenSslOracle.h"

namespace talmor::test {
namespace {

using oracle::Bytes;
using oracle::Hex;

// Takes exactly the characters of the string, without a terminating null, which would change every
// digest or signature over the text.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(OpenSslOracle, DigestsByObjectAndByNameGiveThePublishedValues) {
  struct Case {
    const char* name;
    const EVP_MD* md;  // null: the digest is only known by its name (legacy provider)
    const char* abc;   // the digest of "abc"
  };
  const Case cases[] = {
      {"SHA256", EVP_sha256(), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      {"SHA1", EVP_sha1(), "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {"MD5", EVP_md5(), "900150983CD24FB0D6963F7D28E17F72"},
      {"SM3", EVP_sm3(), "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0"},
      {"MD4", nullptr, "A448017AAF21D8525FC10AE87AA6729D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(oracle::Digest(c.name, Text("abc")), Hex(c.abc));
    if (c.md != nullptr) {
      EXPECT_EQ(oracle::Digest(c.md, Text("abc")), Hex(c.abc));
    }
  }
  // Sha256 takes no algorithm name, so it is held to the first row: SHA256 has to stay at index 0.
  EXPECT_EQ(oracle::Sha256(Text("abc")), Hex(cases[0].abc));
}

TEST(OpenSslOracle, DigestInfoAndTypeOneBlockAreTheFixedEncodings) {
  const Bytes hash(32, 0x5A);
  // The prefix ends in 04 20, which announces 32 hash bytes, and its outer length 0x31 is 49: the
  // 17 prefix bytes after it plus the hash. The SHA-1 form below ends in 04 14 for 20 bytes, with
  // 0x21 = 13 + 20.
  EXPECT_EQ(oracle::DigestInfo(EVP_sha256(), hash),
            oracle::Concat(Hex("3031300D060960864801650304020105000420"), hash));
  EXPECT_EQ(oracle::DigestInfo(EVP_sha1(), Bytes(20, 0x5A)),
            oracle::Concat(Hex("3021300906052B0E03021A05000414"), Bytes(20, 0x5A)));

  // The FF bytes fill whatever the payload leaves: 00 01, ten FF, 00 and the 3 payload bytes make
  // 16.
  const Bytes block = oracle::Pkcs1Block(Hex("C0FFEE"), 16);
  EXPECT_EQ(block, Hex("0001FFFFFFFFFFFFFFFFFFFF00C0FFEE"));
  const Bytes message = Text("pay 100");
  EXPECT_EQ(oracle::Pkcs1SignatureBlock(message, 128),
            oracle::Pkcs1Block(oracle::DigestInfo(EVP_sha256(), oracle::Sha256(message)), 128));
}

// Each RSA path of the oracle checked against another: what one side makes, the other
// must take, and a block that is not PKCS#1 is refused.
TEST(OpenSslOracle, RsaOperationsUndoEachOtherAndRefuseWhatIsNotTheirs) {
  const oracle::Pkey key = oracle::NewRsa(1024);
  const oracle::RsaParts parts = oracle::PartsOf(key.get());
  ASSERT_EQ(parts.n.size(), 128u);
  EXPECT_EQ(parts.e, Hex("010001"));
  EXPECT_EQ(oracle::RsaPart(key.get(), "n"), parts.n);
  // Built from n and e alone, so the checks made with it cannot lean on the private parts of the
  // key.
  const oracle::Pkey publicKey = oracle::RsaPublic(parts.n, parts.e);

  const Bytes message = Text("transfer 100 to account 42");
  const Bytes block = oracle::Pkcs1SignatureBlock(message, 128);
  // Signed by a raw private operation over a block padded beforehand, so the verifiers below judge
  // a signature that SignPkcs1 had no part in.
  const Bytes signature = oracle::RawPrivate(key.get(), block);
  EXPECT_EQ(oracle::RawPublic(publicKey.get(), signature), block);
  EXPECT_TRUE(oracle::VerifyPkcs1(publicKey.get(), "SHA256", message, signature));
  EXPECT_TRUE(oracle::VerifyPkcs1(publicKey.get(), EVP_sha256(), message, signature));
  EXPECT_TRUE(oracle::VerifyPkcs1Hash(publicKey.get(), EVP_sha256(), oracle::Sha256(message), signature));
  EXPECT_FALSE(oracle::VerifyPkcs1(publicKey.get(), "SHA256", Text("transfer 900 to account 42"), signature));
  // The DigestInfo inside the block names SHA-256, so asking for SHA-1 has to fail even with the
  // right message.
  EXPECT_FALSE(oracle::VerifyPkcs1(publicKey.get(), "SHA1", message, signature));
  // PKCS#1 v1.5 signing uses no randomness, so both ways of signing must give the same bytes.
  EXPECT_EQ(oracle::SignPkcs1(key.get(), EVP_sha256(), oracle::Sha256(message)), signature);
  // No digest: the value itself under type-1 padding.
  const Bytes value(36, 0x24);
  const Bytes rawSigned = oracle::SignPkcs1(key.get(), nullptr, value);
  EXPECT_TRUE(oracle::VerifyPkcs1Hash(publicKey.get(), nullptr, value, rawSigned));
  // Recovering without removing the padding shows the whole block: 36 value bytes leave 128 - 36 -
  // 3 = 89 FF bytes.
  EXPECT_EQ(oracle::TryRsa(publicKey.get(), oracle::RsaOperation::kRecover, RSA_NO_PADDING, rawSigned),
            oracle::Pkcs1Block(value, 128));

  const Bytes secret = Text("session key bytes");
  const Bytes cipher = oracle::EncryptPkcs1(publicKey.get(), secret);
  // Type-2 padding is random, so the ciphertext has no fixed value to compare with. It is opened
  // in two ways instead: by DecryptPkcs1, and by a raw private operation followed by UnpadType2.
  EXPECT_EQ(oracle::DecryptPkcs1(key.get(), cipher), secret);
  EXPECT_EQ(oracle::UnpadType2(oracle::RawPrivate(key.get(), cipher)), secret);
  EXPECT_TRUE(oracle::UnpadType2(block).empty()) << "a type-1 block is no type-2 block";
  // The public operation turns this back into 128 bytes of 0x11, which do not begin with 00 01. As
  // a number the input stays below the 1024-bit modulus, whose top bit is set, so the raw
  // operation can take it.
  const Bytes notPadded = oracle::RawPrivate(key.get(), Bytes(128, 0x11));
  EXPECT_TRUE(oracle::TryRsa(publicKey.get(), oracle::RsaOperation::kRecover, RSA_PKCS1_PADDING, notPadded).empty())
      << "a block without type-1 padding is refused";
}

TEST(OpenSslOracle, CiphersPadOnlyWhenAskedAndComeBack) {
  const Bytes key = Hex("000102030405060708090A0B0C0D0E0F");
  const Bytes iv(16, 0x42);
  const Bytes plain = Text("exactly sixteen!");
  const Bytes bare = oracle::Cipher("AES-128-CBC", key, iv, plain, true);
  EXPECT_EQ(bare.size(), 16u);
  // The text is exactly 16 bytes long, so padding has to add a whole block of its own.
  const Bytes padded = oracle::Cipher(EVP_aes_128_cbc(), key, iv, plain, true, true);
  ASSERT_EQ(padded.size(), 32u);
  // In CBC a block depends on itself and the blocks before it, so the padding block cannot change
  // the first one.
  EXPECT_EQ(Bytes(padded.begin(), padded.begin() + 16), bare);
  EXPECT_EQ(oracle::Cipher("AES-128-CBC", key, iv, padded, false, true), plain);
  EXPECT_THROW(oracle::Cipher("AES-128-CBC", key, iv, Text("not a block"), true), std::runtime_error);
  // FIPS-197's example block.
  EXPECT_EQ(oracle::Cipher("AES-128-ECB", key, {}, Hex("00112233445566778899AABBCCDDEEFF"), true),
            Hex("69C4E0D86A7B0430D8CDB78070B4C55A"));
}

TEST(OpenSslOracle, SingleDesIsTripleDesUnderTheKeyTwiceAndTheMacsAgree) {
  const Bytes k1 = Hex("0123456789ABCDEF");
  const Bytes block = Hex("4E6F772069732074");  // "Now is t", the classic DES example
  EXPECT_EQ(oracle::EcbEncrypt(k1, block), Hex("3FA40E8A984D4815"));
  EXPECT_EQ(oracle::EcbEncrypt(oracle::Concat(k1, k1), block), Hex("3FA40E8A984D4815"));
  EXPECT_EQ(oracle::EcbDecrypt(k1, Hex("3FA40E8A984D4815")), block);

  // Method-2 padding is one 0x80 byte and then zeros up to the next multiple of 8. It adds at
  // least one byte, so a full block grows from 8 bytes to 16.
  EXPECT_EQ(oracle::Pad2(Hex("AABB")), Hex("AABB800000000000"));
  EXPECT_EQ(oracle::Pad2(Bytes(8, 0xAA)), oracle::Concat(Bytes(8, 0xAA), Hex("8000000000000000")));
  // With K2 = K1 the retail MAC is the CBC-MAC under K1: decrypt and encrypt cancel out.
  const Bytes iv(8, 0x00);
  const Bytes data = Text("a command to protect");
  const Bytes mac = oracle::Mac(k1, iv, data);
  EXPECT_EQ(mac.size(), 4u);
  EXPECT_EQ(oracle::Mac(oracle::Concat(k1, k1), iv, data), mac);
  // A different second half stops the decrypt and encrypt from cancelling, which shows that K2
  // really takes part.
  EXPECT_NE(oracle::Mac(oracle::Concat(k1, Hex("FEDCBA9876543210")), iv, data), mac);
  EXPECT_NE(oracle::Mac(k1, Bytes(8, 0x01), data), mac) << "the chaining value counts";
}

TEST(OpenSslOracle, Sm2SignaturesAndCiphertextsPassBetweenTheCardLayoutAndOpenSsl) {
  const oracle::Pkey key = oracle::NewSm2();
  const Bytes point = oracle::Sm2PublicPoint(key.get());
  // An uncompressed point is the byte 04 followed by X and Y of 32 bytes each.
  ASSERT_EQ(point.size(), 65u);
  EXPECT_EQ(point[0], 0x04);
  EXPECT_EQ(oracle::Sm2PrivateScalar(key.get()).size(), 32u);
  const oracle::Pkey publicKey = oracle::Sm2Public(point);

  const Bytes message = Text("sign this");
  const Bytes rs = oracle::Sm2Sign(key.get(), message);
  ASSERT_EQ(rs.size(), 64u);
  EXPECT_TRUE(oracle::Sm2Verify(publicKey.get(), message, rs));
  EXPECT_TRUE(oracle::Sm2VerifyHash(publicKey.get(), oracle::Sm2Digest(point, message), rs))
      << "e = SM3(Z || M) is the hash OpenSSL signed";
  EXPECT_FALSE(oracle::Sm2Verify(publicKey.get(), Text("sign that"), rs));
  Bytes tampered = rs;
  // Byte 63 is the last byte of s, so this changes s by one and leaves r alone.
  tampered[63] ^= 0x01;
  EXPECT_FALSE(oracle::Sm2Verify(publicKey.get(), message, tampered));
  EXPECT_FALSE(oracle::Sm2VerifyHash(publicKey.get(), oracle::Sm2Digest(point, message), tampered));

  // Forty bytes are more than one 32-byte SM3 output, so the key derivation has to produce a
  // second block.
  const Bytes secret = oracle::RandomBytes(40);
  const Bytes cipher = oracle::Sm2Encrypt(publicKey.get(), secret);
  ASSERT_EQ(cipher.size(), 1 + 64 + 32 + secret.size()) << "04 X Y C3 C2";
  EXPECT_EQ(cipher[0], 0x04);
  EXPECT_EQ(oracle::Sm2Decrypt(key.get(), cipher), secret);
  Bytes wrongTag = cipher;
  // C3 takes bytes 65 to 96, so index 70 damages the tag but neither the point nor C2. Sm2Decrypt
  // reports the mismatch as an empty result.
  wrongTag[70] ^= 0x01;
  EXPECT_TRUE(oracle::Sm2Decrypt(key.get(), wrongTag).empty()) << "C3 no longer matches";
}

TEST(OpenSslOracle, BytesHelpers) {
  EXPECT_EQ(Hex("00ff7A"), (Bytes{0x00, 0xFF, 0x7A}));
  EXPECT_EQ(oracle::Concat(Hex("01"), Hex("0203")), Hex("010203"));
  EXPECT_EQ(oracle::RandomBytes(0).size(), 0u);
  EXPECT_NE(oracle::RandomBytes(16), oracle::RandomBytes(16));
  // Lengths 1, 2 and 3 cover the endings with two, one and no padding characters.
  const std::pair<const char*, const char*> base64[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                                                        {"foobar", "Zm9vYmFy"}};  // RFC 4648's examples
  for (const auto& [plain, encoded] : base64) EXPECT_EQ(oracle::Base64(Text(plain)), encoded) << plain;
}

}  // namespace
}  // namespace talmor::test
