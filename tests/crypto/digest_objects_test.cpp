// The digest objects against OpenSSL, and SM3 against its published vector.
#include <gtest/gtest.h>

#include <random>

#include "crypto/CDigestObj.h"
#include "crypto/CSM3Obj.h"
#include "objects/ObjectTestSupport.h"

using namespace objtest;

namespace {

// One row per algorithm. The first two names reach different sides: opensslName picks the oracle's
// digest, while objectName is what GetName must return. The length is in bytes and must equal
// GetLength.
struct Algorithm {
  CK_MECHANISM_TYPE mechanism;  // 0: SM3, which sessions never create for C_DigestInit
  const char* opensslName;
  const char* objectName;
  int length;
};

// This system's OpenSSL is built without MD2; MD2 is checked against RFC 1319 below.
const Algorithm kAlgorithms[] = {
    {CKM_MD5, "MD5", "MD5 Object", 16},
    {CKM_SHA_1, "SHA1", "SHA-1 Object", 20},     {CKM_SHA224, "SHA224", "SHA-224 Object", 28},
    {CKM_SHA256, "SHA256", "SHA-256 Object", 32}, {CKM_SHA384, "SHA384", "SHA-384 Object", 48},
    {CKM_SHA512, "SHA512", "SHA-512 Object", 64}, {0, "SM3", "Digest Base Object", 32},
};

// Mechanism 0 is only a marker in the table, so it must be caught before the factory call and
// built directly. The other rows go through CDigestObj::Create, whose result may be null and is
// asserted by the first test.
std::unique_ptr<CDigestObj> Make(const Algorithm& a) {
  if (a.mechanism == 0) return std::make_unique<CSM3Obj>();
  return CDigestObj::Create(a.mechanism);
}

// Init comes first, so one object can digest many messages in turn. pieceSize must not be zero, or
// the loop would never advance. An empty message skips the loop, and Final then follows Init
// directly.
Bytes DigestOf(CDigestObj& digest, const Bytes& message, size_t pieceSize) {
  digest.Init();
  for (size_t at = 0; at < message.size(); at += pieceSize) {
    // The last piece may be shorter: 1000 bytes in pieces of 7 give 142 full pieces and one of 6.
    const size_t n = std::min(pieceSize, message.size() - at);
    digest.Update(message.data() + at, n);
  }
  Bytes out(digest.GetLength());
  digest.Final(out.data());
  return out;
}

}  // namespace

TEST(DigestObjects, EveryAlgorithmAgreesWithOpenSsl) {
  // The fixed seed gives the same long message on each run, so a failure can be repeated.
  std::mt19937 random(7);
  Bytes long1000(1000);
  for (auto& b : long1000) b = static_cast<unsigned char>(random());
  // The lengths sit at padding edges. With 64-byte blocks, 55 bytes are the most that still fit
  // one block with the 80 byte and the 8-byte length. With the 128-byte blocks of SHA-384 and
  // SHA-512, 112 bytes are the first length to need a second block.
  const Bytes messages[] = {Bytes{}, Text("abc"), Bytes(64, 'a'), Bytes(55, 'b'), Bytes(112, 'c'), long1000};
  for (const Algorithm& a : kAlgorithms) {
    SCOPED_TRACE(a.opensslName);
    std::unique_ptr<CDigestObj> digest = Make(a);
    ASSERT_NE(digest, nullptr);
    EXPECT_EQ(digest->GetName(), a.objectName);
    EXPECT_EQ(digest->GetLength(), a.length);
    for (const Bytes& message : messages) {
      const Bytes expected = oracle::Digest(a.opensslName, message);
      // The extra 1 keeps the piece size above zero for the empty message and still covers any
      // other message in one update.
      EXPECT_EQ(DigestOf(*digest, message, message.size() + 1), expected) << "one update, " << message.size() << " bytes";
      EXPECT_EQ(DigestOf(*digest, message, 7), expected) << "pieces of 7, " << message.size() << " bytes";
    }
  }
}

TEST(DigestObjects, InitStartsOverAndNullOutputWritesNothing) {
  for (const Algorithm& a : kAlgorithms) {
    SCOPED_TRACE(a.opensslName);
    std::unique_ptr<CDigestObj> digest = Make(a);
    // These nine bytes go in before any explicit Init. The Init inside DigestOf must drop them, or
    // the digest of "abc" below would differ.
    digest->Update(reinterpret_cast<const unsigned char*>("discarded"), 9);
    digest->Final(nullptr);
    EXPECT_EQ(DigestOf(*digest, Text("abc"), 3), oracle::Digest(a.opensslName, Text("abc")));
  }
  // A signature mechanism that merely includes a hash is no digest mechanism, so the factory gives
  // null.
  EXPECT_EQ(CDigestObj::Create(CKM_SHA256_RSA_PKCS), nullptr);
}

TEST(DigestObjects, Sm3PublishedVector) {
  CSM3Obj sm3;
  EXPECT_EQ(ToHex(DigestOf(sm3, Text("abc"), 3)), "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0");
}

TEST(DigestObjects, Md2MatchesRfc1319) {
  struct Vector {
    std::string message;
    const char* digest;
  };
  const Vector vectors[] = {
      {"", "8350E5A3E24C153DF2275C9F80692773"},
      {"a", "32EC01EC4A6DAC72C0AB96FB34C0B5D1"},
      {"abc", "DA853B0D3F88D99B30283A69E6DED6BB"},
      {"message digest", "AB4F496BFB2A530B219FF33031FE06B0"},
      {"abcdefghijklmnopqrstuvwxyz", "4E8DDFF3650292AB5A4108C3AA47940B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "DA33DEF2A42DF13975352846C30338CD"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "D5976F79D83D3A0DC9806C3C66F3EFD8"},
  };
  // One object takes all the vectors in turn, so each digest also depends on Init clearing the one
  // before. Pieces of 5 do not line up with MD2's 16-byte blocks, which makes the object buffer
  // across calls.
  std::unique_ptr<CDigestObj> md2 = CDigestObj::Create(CKM_MD2);
  EXPECT_EQ(md2->GetName(), "MD2 Object");
  EXPECT_EQ(md2->GetLength(), 16);
  for (const Vector& v : vectors) {
    EXPECT_EQ(ToHex(DigestOf(*md2, Text(v.message), 5)), v.digest) << v.message;
  }
}
