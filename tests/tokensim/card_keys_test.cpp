/*
 * Runs the card's RSA and SM2 key operations and lets OpenSSL judge the results, both for keys
 * generated on the card and for keys imported into it. The fixture starts from a formatted card
 * with the user PIN verified, and its helpers build the commands. Most operations take two steps:
 * Mse names a key reference and kind in the security environment, and the command after it works
 * with that selection, so the order matters. RSA numbers mostly cross the interface least
 * significant byte first while OpenSSL has them the other way round, hence the many reversals. The
 * last tests cover a missing PIN, absent key slots and malformed input.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "CardTestFixture.h"
#include "support/OpenSslOracle.h"

namespace talmor::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes a copy, so the caller's bytes keep their order.
Bytes Reversed(Bytes v) {
  std::reverse(v.begin(), v.end());
  return v;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Both numbers are most significant byte first, the order OpenSSL works with.
struct RsaPublic {
  Bytes n, e;
};

// What the host reads out of an RSA public-key answer: byte 1 the exponent length E, the
// exponent LSB first from byte 2, the modulus length at E + 4, the modulus LSB first after.
std::optional<RsaPublic> ParseRsaAnswer(const Bytes& a) {
  if (a.size() < 2) return std::nullopt;
  const size_t e = a[1];
  // Covers the two length bytes at e + 4 and e + 5 before they are read.
  if (a.size() < e + 6) return std::nullopt;
  // With E = 3 the exponent fills bytes 2 to 4, the length sits in bytes 7 and 8, and the modulus
  // starts at 9. For 1024 bits the length bytes are 00 80, so the whole answer has 3 + 6 + 128 =
  // 137 bytes.
  const size_t n = static_cast<size_t>(a[e + 4]) << 8 | a[e + 5];
  // An exact match: trailing bytes make the answer invalid just as missing ones do.
  if (a.size() != e + 6 + n) return std::nullopt;
  return RsaPublic{Reversed(Bytes(a.begin() + static_cast<long>(e + 6), a.end())),
                   Reversed(Bytes(a.begin() + 2, a.begin() + static_cast<long>(2 + e)))};
}

// Drops leading zeros only: 00 01 00 01 becomes 01 00 01. Input made of zeros alone becomes empty.
Bytes StripZeros(Bytes v) {
  v.erase(v.begin(), std::find_if(v.begin(), v.end(), [](uint8_t b) { return b != 0; }));
  return v;
}

class CardKeysTest : public FormattedCard {
 protected:
  // The base class formats the card and must run first. Without the PIN, key generation and
  // private-key use answer 6982.
  void SetUp() override {
    FormattedCard::SetUp();
    ASSERT_EQ(client.Verify(0x00, plan.userPin), 0x9000);
  }

  // The data is a chain of tag, length and value: 83 02 01 2A selects reference 1 of kind 2A. Only
  // the status comes back.
  uint16_t Mse(uint8_t p1, uint8_t p2, const Bytes& data) { return client.Plain(0x00, 0x22, p1, p2, data).sw; }

  // The size travels as two bytes, high byte first, so 1024 becomes 04 00. The selection is
  // checked with EXPECT because a gtest ASSERT cannot be used in a function that returns a value;
  // the generation command is therefore sent even if the selection failed.
  CardAnswer GenerateRsa(uint8_t ref, unsigned bits) {
    EXPECT_EQ(Mse(0x01, 0xB8, {0x83, 0x02, ref, 0x2A}), 0x9000);
    return client.Plain(0x00, 0x46, 0x00, 0x00, {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)});
  }
  // Needs no Mse before it: kind and reference are in P1 and P2.
  CardAnswer ReadRsa(uint8_t ref) { return client.Plain(0x80, 0xE6, 0x2A, ref); }

  // The raw private-key operation, with a block of 256 bytes split between the security
  // environment (its first 64 bytes) and the command (the rest, Le 256).
  CardAnswer Decipher(uint8_t ref, const Bytes& block) {
    // The one-byte length field of a short command ends at 255, so a 128-byte block fits whole and
    // a 256-byte block does not.
    if (block.size() < 256) {
      EXPECT_EQ(Mse(0x41, 0xB8, {0x80, 0x01, 0x80, 0x83, 0x02, ref, 0x22}), 0x9000);
      return client.Plain(0x00, 0x2A, 0x86, 0x80, block);
    }
    // The entry 89 40 carries the first 0x40 = 64 bytes, which leaves 192 for the command itself.
    EXPECT_EQ(Mse(0x41, 0xB8,
                  Cat({0x80, 0x01, 0x80, 0x83, 0x02, ref, 0x22, 0x89, 0x40}, Bytes(block.begin(), block.begin() + 64))),
              0x9000);
    return client.Plain(0x00, 0x2A, 0x86, 0x80, Bytes(block.begin() + 64, block.end()), 256);
  }

  // Sends the record encrypted and MACed under the transport key, with the key kind in P1 and the
  // reference in P2.
  uint16_t WriteSecured(uint8_t kind, uint8_t ref, const Bytes& record) {
    return client.Secured(0x84, 0xF4, kind, ref, record, TransportKey(), true).sw;
  }

  // Keys below 1032 bits: private exponent record, then the public-key record.
  uint16_t ImportRsaShort(uint8_t ref, const oracle::RsaParts& k) {
    // OpenSSL may give an exponent shorter than the modulus. It is padded in front to the modulus
    // size, and after the reversal those zeros are at the end. The private exponent must not be
    // longer than the modulus, or the unsigned subtraction would wrap.
    const Bytes d = Reversed(Cat(Bytes(k.n.size() - k.d.size(), 0), k.d));
    // The length 82 00 80 stands for 128 bytes. Only its last byte varies, so this record form is
    // limited to moduli of at most 255 bytes.
    const Bytes priv = Cat(Cat({0x00, 0x00, 0x45, static_cast<uint8_t>(k.e.size())}, k.e),
                           Cat({0x44, 0x82, 0x00, static_cast<uint8_t>(k.n.size())}, d));
    // If the private record is refused, its status is returned and the public record is not sent.
    const uint16_t sw = WriteSecured(0x22, ref, priv);
    if (sw != 0x9000) return sw;
    const Bytes pub = Cat(Cat({0x00, 0x00, 0x45, static_cast<uint8_t>(k.e.size())}, Reversed(k.e)),
                          Cat({0x4E, 0x82, 0x00, static_cast<uint8_t>(k.n.size())}, Reversed(k.n)));
    return WriteSecured(0x2A, ref, pub);
  }

  // 2048-bit keys: the five CRT parts in the clear, then the public key in four commands.
  uint16_t ImportRsaCrt(uint8_t ref, const oracle::RsaParts& k) {
    // A refused selection yields 0, which is no status word, so a comparison with 9000 still
    // fails.
    if (Mse(0x01, 0xB8, {0x84, 0x02, ref, 0x22}) != 0x9000) return 0;
    // The order is part of the protocol: index + 1 becomes P1, so p is sent as 1, q as 2 and qinv
    // as 5.
    const Bytes* parts[] = {&k.p, &k.q, &k.dp, &k.dq, &k.qinv};
    for (uint8_t i = 0; i < 5; ++i) {
      // Each part is padded to 128 bytes, half the size of the 256-byte modulus, before it is
      // reversed.
      const Bytes value = Reversed(Cat(Bytes(128 - parts[i]->size(), 0), *parts[i]));
      const uint16_t sw = client.Plain(0x00, 0x46, static_cast<uint8_t>(i + 1), 0x00, value).sw;
      if (sw != 0x9000) return sw;
    }
    const Bytes modulus = Reversed(k.n);
    // The modulus is split like a long block in Decipher: 64 bytes here and the other 192 in the
    // command with P1 0B.
    if (Mse(0x01, 0xB8, Cat({0x83, 0x02, ref, 0x2A, 0x89, 0x40}, Bytes(modulus.begin(), modulus.begin() + 64))) !=
        0x9000)
      return 0;
    uint16_t sw = client.Plain(0x00, 0x46, 0x0B, 0x00, Bytes(modulus.begin() + 64, modulus.end())).sw;
    if (sw != 0x9000) return sw;
    // Selects the key again without modulus bytes before the exponent is sent with P1 0D.
    if (Mse(0x01, 0xB8, {0x83, 0x02, ref, 0x2A}) != 0x9000) return 0;
    return client.Plain(0x00, 0x46, 0x0D, 0x00, Reversed(k.e)).sw;
  }

  // The data 01 00 is the key size, 256 bits. P2 is 01 here and 00 for RSA.
  CardAnswer GenerateSm2(uint8_t ref) {
    EXPECT_EQ(Mse(0x01, 0xB8, {0x83, 0x02, ref, 0x1B}), 0x9000);
    return client.Plain(0x00, 0x46, 0x00, 0x01, {0x01, 0x00});
  }
  CardAnswer ReadSm2(uint8_t ref) { return client.Plain(0x80, 0xE6, 0x1B, ref); }
  // The public point goes in first, then the private scalar. The last length byte is 0x41 = 65 for
  // the point (04, X and Y) and 0x20 = 32 for the scalar.
  uint16_t ImportSm2(uint8_t ref, EVP_PKEY* key) {
    const uint16_t sw =
        WriteSecured(0x1B, ref, Cat({0x47, 0x0F, 0x00, 0x51, 0x82, 0x00, 0x41}, oracle::Sm2PublicPoint(key)));
    if (sw != 0x9000) return sw;
    return WriteSecured(0x13, ref, Cat({0x26, 0x0F, 0x00, 0x64, 0x82, 0x00, 0x20}, oracle::Sm2PrivateScalar(key)));
  }
  CardAnswer Sm2Encrypt(uint8_t ref, const Bytes& message) {
    EXPECT_EQ(Mse(0x41, 0xB8, {0x80, 0x01, 0xC0, 0x83, 0x02, ref, 0x1B}), 0x9000);
    return client.Plain(0x00, 0x2A, 0x86, 0x80, message);
  }
  // Decryption selects the private kind 13 under tag 84, where encryption selects the public kind
  // 1B under tag 83, and the operation's P1 and P2 change places.
  CardAnswer Sm2Decrypt(uint8_t ref, const Bytes& cipher) {
    EXPECT_EQ(Mse(0x81, 0xB8, {0x80, 0x01, 0xC0, 0x84, 0x02, ref, 0x13}), 0x9000);
    return client.Plain(0x00, 0x2A, 0x80, 0x86, cipher);
  }
  // Signing takes two commands: the first hands over the digest, the second fetches the signature.
  // A refused digest ends the sequence, and its status is returned with empty data.
  CardAnswer Sm2Sign(uint8_t ref, const Bytes& digest) {
    EXPECT_EQ(Mse(0x41, 0xB6, {0x80, 0x01, 0x52, 0x84, 0x02, ref, 0x13}), 0x9000);
    const uint16_t sw = client.Plain(0x00, 0x2A, 0x90, 0x81, digest).sw;
    if (sw != 0x9000) return {{}, sw};
    return client.Plain(0x00, 0x2A, 0x9E, 0x00);
  }

  // Signs and deciphers with the card's key at ref and lets OpenSSL judge both results.
  void CheckRsaKeyWorks(uint8_t ref, EVP_PKEY* publicKey, size_t modulusSize) {
    const Bytes message = oracle::RandomBytes(100);
    // Signing and deciphering are the same raw operation on the card. Padding is the host's work:
    // added here before signing, removed by UnpadType2 after deciphering.
    const CardAnswer sig = Decipher(ref, oracle::Pkcs1SignatureBlock(message, modulusSize));
    ASSERT_EQ(sig.sw, 0x9000);
    EXPECT_EQ(sig.data.size(), modulusSize);
    EXPECT_TRUE(oracle::VerifyPkcs1(publicKey, EVP_sha256(), message, sig.data));

    const Bytes secret = oracle::RandomBytes(32);
    const CardAnswer plain = Decipher(ref, oracle::EncryptPkcs1(publicKey, secret));
    ASSERT_EQ(plain.sw, 0x9000);
    EXPECT_EQ(oracle::UnpadType2(plain.data), secret);
  }
};

TEST_F(CardKeysTest, RsaKeysMadeOnTheCardWork) {
  // The 1024-bit key goes to reference 1 and the 2048-bit key to reference 2, the two slots of the
  // formatted card.
  uint8_t ref = 1;
  for (unsigned bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    const CardAnswer generated = GenerateRsa(ref, bits);
    ASSERT_EQ(generated.sw, 0x9000);
    const CardAnswer read = ReadRsa(ref);
    ASSERT_EQ(read.sw, 0x9000);
    EXPECT_EQ(read.data, generated.data);
    const auto pub = ParseRsaAnswer(read.data);
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub->n.size(), bits / 8);
    EXPECT_EQ(pub->e, Hex("010001"));
    // The OpenSSL key is rebuilt from the card's answer alone, so a wrong byte order there would
    // also make the checks below fail.
    auto key = oracle::RsaPublic(pub->n, pub->e);
    CheckRsaKeyWorks(ref, key.get(), bits / 8);
    ++ref;
  }
}

TEST_F(CardKeysTest, RsaKeysImportedFromOpenSslWork) {
  auto small = oracle::NewRsa(1024);
  auto large = oracle::NewRsa(2048);
  const auto smallParts = oracle::PartsOf(small.get());
  const auto largeParts = oracle::PartsOf(large.get());
  ASSERT_EQ(ImportRsaShort(1, smallParts), 0x9000);
  ASSERT_EQ(ImportRsaCrt(2, largeParts), 0x9000);
  for (auto [ref, key, parts] :
       {std::tuple{uint8_t{1}, small.get(), &smallParts}, std::tuple{uint8_t{2}, large.get(), &largeParts}}) {
    SCOPED_TRACE(static_cast<int>(ref));
    const auto pub = ParseRsaAnswer(ReadRsa(ref).data);
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub->n, parts->n);
    // Zeros in front do not change the exponent's value, so they are dropped before the
    // comparison.
    EXPECT_EQ(StripZeros(pub->e), parts->e);
    CheckRsaKeyWorks(ref, key, parts->n.size());
    // The raw operation itself, block for block.
    Bytes block = oracle::RandomBytes(parts->n.size());
    // Keeps the block below the modulus, whose top byte is not zero. A larger block would be
    // refused with 6A80.
    block[0] = 0x00;
    EXPECT_EQ(Decipher(ref, block).data, oracle::RawPrivate(key, block));
  }
}

TEST_F(CardKeysTest, Sm2KeysMadeOnTheCardWork) {
  const CardAnswer generated = GenerateSm2(1);
  ASSERT_EQ(generated.sw, 0x9000);
  ASSERT_EQ(generated.data.size(), 64u);
  const CardAnswer read = ReadSm2(1);
  EXPECT_EQ(read.data, generated.data);
  // The card answers with X and Y only, 32 bytes each. The prefix 04 marks an uncompressed point
  // and makes it 65 bytes long.
  const Bytes point = Cat({0x04}, read.data);
  auto pub = oracle::Sm2Public(point);

  const Bytes message = oracle::RandomBytes(45);
  const CardAnswer fromOpenSsl = Sm2Decrypt(1, oracle::Sm2Encrypt(pub.get(), message));
  ASSERT_EQ(fromOpenSsl.sw, 0x9000);
  EXPECT_EQ(fromOpenSsl.data, message);

  const CardAnswer cipher = Sm2Encrypt(1, message);
  ASSERT_EQ(cipher.sw, 0x9000);
  // SM2 adds a 65-byte point and a 32-byte hash to the text, so 45 bytes become 142.
  EXPECT_EQ(cipher.data.size(), message.size() + 97);
  EXPECT_EQ(Sm2Decrypt(1, cipher.data).data, message);

  const Bytes signed_ = oracle::RandomBytes(300);
  // The SM2 digest covers the signer's public key as well as the message, so the point is needed
  // here. The card sees only the finished digest.
  const CardAnswer sig = Sm2Sign(1, oracle::Sm2Digest(point, signed_));
  ASSERT_EQ(sig.sw, 0x9000);
  EXPECT_TRUE(oracle::Sm2Verify(pub.get(), signed_, sig.data));
  // A different message must fail, which shows that the check above can tell a bad signature from
  // a good one.
  EXPECT_FALSE(oracle::Sm2Verify(pub.get(), oracle::RandomBytes(300), sig.data));
}

TEST_F(CardKeysTest, Sm2KeysImportedFromOpenSslWork) {
  auto key = oracle::NewSm2();
  ASSERT_EQ(ImportSm2(2, key.get()), 0x9000);
  EXPECT_EQ(Cat({0x04}, ReadSm2(2).data), oracle::Sm2PublicPoint(key.get()));
  // 512 is the longest message accepted, as the check with 513 below shows. At 255 the ciphertext
  // already has 255 + 97 = 352 bytes, too many for a one-byte length.
  for (size_t length : {1u, 32u, 255u, 512u}) {
    SCOPED_TRACE(length);
    const Bytes message = oracle::RandomBytes(length);
    const CardAnswer cipher = Sm2Encrypt(2, message);
    ASSERT_EQ(cipher.sw, 0x9000);
    EXPECT_EQ(oracle::Sm2Decrypt(key.get(), cipher.data), message);
    EXPECT_EQ(Sm2Decrypt(2, oracle::Sm2Encrypt(key.get(), message)).data, message);
  }
  Bytes tampered = oracle::Sm2Encrypt(key.get(), oracle::RandomBytes(20));
  // One flipped bit is enough for the hash inside the ciphertext to stop matching.
  tampered.back() ^= 0x01;
  EXPECT_EQ(Sm2Decrypt(2, tampered).sw, 0x6A80);
  EXPECT_EQ(Sm2Encrypt(2, oracle::RandomBytes(513)).sw, 0x6700);
}

TEST_F(CardKeysTest, PrivateKeysNeedTheUserPin) {
  ASSERT_EQ(GenerateRsa(1, 1024).sw, 0x9000);
  ASSERT_EQ(GenerateSm2(1).sw, 0x9000);
  // The reset drops the verified PIN and the selected application but not the keys. Only the
  // application is selected again, so the refusals below come from the missing PIN.
  card.Reset();
  ASSERT_EQ(client.SelectApplication(), 0x9000);
  // As long as the 1024-bit modulus, so the size cannot be the reason for the refusal.
  const Bytes block(128, 0x01);
  EXPECT_EQ(Decipher(1, block).sw, 0x6982);
  EXPECT_EQ(Sm2Decrypt(1, Bytes(120, 0x04)).sw, 0x6982);
  EXPECT_EQ(Sm2Sign(1, Bytes(32, 0x11)).sw, 0x6982);
  EXPECT_EQ(GenerateRsa(2, 1024).sw, 0x6982);
  EXPECT_EQ(GenerateSm2(2).sw, 0x6982);
  // Public keys stay public.
  EXPECT_EQ(ReadRsa(1).sw, 0x9000);
  EXPECT_EQ(ReadSm2(1).sw, 0x9000);
  EXPECT_EQ(Sm2Encrypt(1, Bytes(16, 0x33)).sw, 0x9000);
}

TEST_F(CardKeysTest, OnlyTheFormattedKeySlotsExist) {
  // Two containers: references 01 and 02.
  struct Case {
    const char* name;
    CardAnswer answer;
    uint16_t sw;
  };
  // The commands run while the table is built, in the order of its rows. Mse itself accepts
  // references 3 and 0, since the helper expects 9000 from it, and the 6A88 comes from the
  // generation.
  const std::vector<Case> cases = {
      {"generation at reference 3", GenerateRsa(3, 1024), 0x6A88},
      {"generation at reference 0", GenerateRsa(0, 1024), 0x6A88},
      {"read at reference 9", ReadRsa(9), 0x6A88},
      {"read of an empty slot", ReadRsa(2), 0x6A88},
      {"read of an unknown key kind", client.Plain(0x80, 0xE6, 0x22, 0x01), 0x6A86},
      {"SM2 read of an empty slot", ReadSm2(1), 0x6A88},
  };
  for (const auto& c : cases) EXPECT_EQ(c.answer.sw, c.sw) << c.name;
}

TEST_F(CardKeysTest, MalformedKeyCommandsAreRefused) {
  // The first two rows need a working key at reference 1, or they would not reach the block
  // checks.
  ASSERT_EQ(GenerateRsa(1, 1024).sw, 0x9000);
  const Bytes goodPoint = oracle::Sm2PublicPoint(oracle::NewSm2().get());
  Bytes offCurve = goodPoint;
  // Changes the last byte of Y while X stays the same, which takes the point off the curve.
  offCurve[64] ^= 0x01;
  struct Case {
    const char* name;
    uint16_t sw;
    uint16_t expected;
  };
  // Each row breaks one rule. The template 80 02 80 promises two bytes and holds one; the short
  // modulus announces four bytes and holds two; 00 C0 asks for a 192-bit SM2 key. That row uses
  // the comma operator to select the key first and keep only the status of the generation.
  const std::vector<Case> cases = {
      {"block of the wrong size", Decipher(1, Bytes(100, 0x01)).sw, 0x6700},
      {"block above the modulus", Decipher(1, Bytes(128, 0xFF)).sw, 0x6A80},
      {"modulus size out of range", GenerateRsa(2, 4096).sw, 0x6A80},
      {"SM2 size other than 256",
       (Mse(0x01, 0xB8, {0x83, 0x02, 2, 0x1B}), client.Plain(0x00, 0x46, 0x00, 0x01, {0x00, 0xC0}).sw), 0x6A80},
      {"unknown template tag", Mse(0x41, 0xB8, {0x85, 0x01, 0x00}), 0x6A80},
      {"template running past its data", Mse(0x41, 0xB8, {0x80, 0x02, 0x80}), 0x6A80},
      {"SM2 point off the curve", WriteSecured(0x1B, 2, Cat({0x47, 0x0F, 0x00, 0x51, 0x82, 0x00, 0x41}, offCurve)),
       0x6A80},
      {"public record with a bad tag", WriteSecured(0x2A, 2, Hex("0000450301000140820001FF")), 0x6A80},
      {"public record with a short modulus", WriteSecured(0x2A, 2, Hex("000045030100014E820004FFFF")), 0x6A80},
      {"unknown key kind", WriteSecured(0x2B, 2, Hex("00")), 0x6A86},
      {"hash of the wrong length", Sm2Sign(1, Bytes(31, 0x01)).sw, 0x6700},
  };
  for (const auto& c : cases) EXPECT_EQ(c.sw, c.expected) << c.name;
  // A signature needs its hash first; a fresh environment has no key at all.
  ASSERT_EQ(GenerateSm2(1).sw, 0x9000);
  EXPECT_EQ(Mse(0x41, 0xB6, {0x80, 0x01, 0x52, 0x84, 0x02, 1, 0x13}), 0x9000);
  EXPECT_EQ(client.Plain(0x00, 0x2A, 0x9E, 0x00).sw, 0x6985);
  card.Reset();
  ASSERT_EQ(client.SelectApplication(), 0x9000);
  EXPECT_EQ(client.Plain(0x00, 0x2A, 0x86, 0x80, Bytes(128, 0x01)).sw, 0x6985);
}

}  // namespace
}  // namespace talmor::test
