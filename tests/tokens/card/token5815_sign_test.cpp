// The first family's card signature through its driver, against the simulated card in an
// in-process reader and on the simulated USB bus. OpenSSL judges every signature with the
// public key read back from the card, and computes every hash the driver is given.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "token5815_sign_oracle.h"
#include "token5815_transports.h"
#include "tokens/card/CToken5815Auto.h"

namespace talmor::test {
namespace {

using namespace sign;

using Bytes = std::vector<uint8_t>;
const std::string kUserPin = "24681357";
// This count is used both for the containers the card is personalised with and for the driver's
// limit, so positions 0 to 2 exist and 3 is the first one refused.
constexpr uint8_t kPositions = 3;
// Positions count from zero while the card's references count from one: position 0 appears as 01
// in the expected commands, position 1 as 02 and position 2 as 03.
constexpr unsigned long kRsa1024 = 0;  // key positions
constexpr unsigned long kRsa2048 = 1;
constexpr unsigned long kSm2 = 2;
constexpr CK_MECHANISM_TYPE kSm2Sign = 0x10002;
constexpr CK_MECHANISM_TYPE kSm2Sm3Sign = 0x10004;

// One card with an RSA 1024, an RSA 2048 and an SM2 key, made once for all tests.
class Token5815Sign : public ::testing::TestWithParam<Transport> {
 protected:
  // Key generation is done once here because each fixture object is new for every test, while the
  // static card keeps its keys. The card is set up through the in-process transport whatever the
  // test's parameter is; that transport and its driver are gone before the first test attaches its
  // own to the same card.
  static void SetUpTestSuite() {
    keys_ = new FamilyKeys;
    card_ = new tokensim::Card5815(keys_->Card());
    tokensim::PersonalizeSpec spec;
    spec.soPin = "1122334455";
    spec.userPin = kUserPin;
    spec.containers = kPositions;
    card_->Personalize(spec);
    CardTransport line(Transport::kInProcess, *card_);
    const std::unique_ptr<CToken5815Auto> driver = line.MakeToken();
    CToken5815Auto& token = *driver;
    Prepare(token);
    unsigned long len = 0;
    ASSERT_EQ(token.GenerateRsaKeyPair(kRsa1024, 0, 1024, nullptr, 0, nullptr, &len), CKR_OK);
    ASSERT_EQ(token.GenerateRsaKeyPair(kRsa2048, 0, 2048, nullptr, 0, nullptr, &len), CKR_OK);
    ASSERT_EQ(token.GenerateSm2KeyPair(kSm2, 0, 0, nullptr, &len), CKR_OK);
    rsa1024_ = ReadRsa(token, kRsa1024);
    rsa2048_ = ReadRsa(token, kRsa2048);
    Bytes point(65);
    unsigned long pointLen = point.size();
    ASSERT_EQ(token.ReadSm2PublicKey(kSm2, point.data(), &pointLen, nullptr, nullptr), CKR_OK);
    // The released key is owned by the suite from here on and is freed in TearDownTestSuite, like
    // the two RSA keys.
    sm2_ = oracle::Sm2Public(point).release();
    token.CloseDevice();
    CProcessMutex::Remove(token.MutexName());
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(rsa1024_);
    EVP_PKEY_free(rsa2048_);
    EVP_PKEY_free(sm2_);
    delete card_;
    delete keys_;
  }

  // Opened, the application selected and the user logged in.
  static void Prepare(CToken5815Auto& token) {
    // A failed assertion here leaves only this function, not its caller. Called from SetUp, it
    // still counts as a fatal failure of the test, so GoogleTest skips the test body.
    ASSERT_EQ(token.OpenDevice(), CKR_OK);
    token.SetKeyPositionSource([](CK_ULONG) { return kPositions; });
    // The name fills 14 of the 16 bytes and the last two stay zero.
    Bytes aid(16, 0);
    std::memcpy(aid.data(), "QUILLMARK-QMPK", 14);
    ASSERT_EQ(token.SelectAid(aid.data(), aid.size()), CKR_OK);
    const auto* pin = reinterpret_cast<const unsigned char*>(kUserPin.data());
    ASSERT_EQ(token.VerifyPin(true, CKU_USER, pin, kUserPin.size(), nullptr), CKR_OK);
  }

  static EVP_PKEY* ReadRsa(CToken5815Auto& token, unsigned long index) {
    // 256 bytes hold the larger, 2048-bit modulus. The driver writes the real lengths back, so the
    // 1024-bit key is cut to 128 bytes before OpenSSL gets it.
    Bytes n(256), e(8);
    unsigned long nLen = n.size(), eLen = e.size();
    // This is an EXPECT because GoogleTest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_EQ(token.ReadRsaPublicKey(index, n.data(), &nLen, e.data(), &eLen, 0), CKR_OK);
    n.resize(nLen);
    e.resize(eLen);
    return oracle::RsaPublic(n, e).release();
  }

  void SetUp() override {
    Prepare(token_);
    // Drops the commands of opening, selecting and logging in, so that the tests can count exactly
    // what one signature sends.
    line_.TakeSent();
  }
  void TearDown() override {
    token_.CloseDevice();
    CProcessMutex::Remove(token_.MutexName());
  }

  CK_RV Sign(CK_MECHANISM_TYPE type, unsigned long index, unsigned long modulus, const Bytes& data, Bytes* out,
             bool isMessage) {
    return SignWith(token_, type, index, modulus, data, out, isMessage);
  }

  static inline FamilyKeys* keys_ = nullptr;
  static inline tokensim::Card5815* card_ = nullptr;
  static inline EVP_PKEY* rsa1024_ = nullptr;
  static inline EVP_PKEY* rsa2048_ = nullptr;
  static inline EVP_PKEY* sm2_ = nullptr;
  // The order of these members matters: the driver is made from the transport and the reference
  // from the driver. Destruction runs the other way, so the driver goes before the transport it
  // came from.
  CardTransport line_{GetParam(), *card_};
  std::unique_ptr<CToken5815Auto> driver_ = line_.MakeToken();
  CToken5815Auto& token_ = *driver_;
};

TEST_P(Token5815Sign, EveryHashAndSignPathVerifiesWithOpenSsl) {
  // The modulus is given in bytes: 128 for 1024 bits, 256 for 2048.
  ExpectEveryRsaPath(token_, kRsa1024, 128, rsa1024_);
  ExpectEveryRsaPath(token_, kRsa2048, 256, rsa2048_);
  // An empty message has a hash like any other.
  Bytes signature;
  ASSERT_EQ(Sign(CKM_SHA256_RSA_PKCS, kRsa1024, 128, {}, &signature, true), CKR_OK);
  EXPECT_TRUE(oracle::VerifyPkcs1(rsa1024_, EVP_sha256(), {}, signature));
}

TEST_P(Token5815Sign, TheCardReceivesTheBlockAsTheFamilyFramesIt) {
  const Bytes message = {'p', 'a', 'y', ' ', '1', '0', '0'};
  const Bytes content = oracle::DigestInfo(EVP_sha1(), oracle::Digest(EVP_sha1(), message));
  // 15 bytes of DigestInfo prefix and the 20-byte SHA-1 hash.
  ASSERT_EQ(content.size(), 35u);

  Bytes signature;
  ASSERT_EQ(Sign(CKM_SHA1_RSA_PKCS, kRsa1024, 128, message, &signature, true), CKR_OK);
  std::vector<Bytes> sent = line_.TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  // The length 07 covers two objects: 80 01 80 (three bytes) and 83 02 01 22 (four), the latter
  // with the reference of position 0.
  EXPECT_EQ(sent[0], (Bytes{0x00, 0x22, 0x41, 0xB8, 0x07, 0x80, 0x01, 0x80, 0x83, 0x02, 0x01, 0x22}));
  Bytes pso = {0x00, 0x2A, 0x86, 0x80, 0x80};
  const Bytes block = oracle::Pkcs1Block(content, 128);
  pso.insert(pso.end(), block.begin(), block.end());
  // Only the header and the block are compared, so whatever follows them is left open. The size
  // check must stop the test first, or the range below could run past the end of the command.
  ASSERT_GE(sent[1].size(), pso.size());
  EXPECT_EQ(Bytes(sent[1].begin(), sent[1].begin() + pso.size()), pso);

  // 2048 bits: the first 64 block bytes travel in the security environment.
  ASSERT_EQ(Sign(CKM_SHA1_RSA_PKCS, kRsa2048, 256, message, &signature, true), CKR_OK);
  sent = line_.TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  const Bytes longBlock = oracle::Pkcs1Block(content, 256);
  // A one-byte length cannot announce a 256-byte block, hence the split into 64 and 192 bytes. The
  // length 0x49 is 73: 3 + 4 for the objects seen above, 2 for 89 40, and 64 block bytes.
  Bytes mse = {0x00, 0x22, 0x41, 0xB8, 0x49, 0x80, 0x01, 0x80, 0x83, 0x02, 0x02, 0x22, 0x89, 0x40};
  mse.insert(mse.end(), longBlock.begin(), longBlock.begin() + 64);
  EXPECT_EQ(sent[0], mse);
  Bytes rest = {0x00, 0x2A, 0x86, 0x80, 0xC0};
  rest.insert(rest.end(), longBlock.begin() + 64, longBlock.end());
  rest.insert(rest.end(), {0x00, 0x01, 0x00});  // Le 256, in the three-byte form
  EXPECT_EQ(sent[1], rest);
}

// The hash is made in the driver: the second command carries its 32 bytes (0x20), and the third
// fetches the signature. The message is hashed as it stands, without Z, so the check uses the
// plain SM3 hash.
TEST_P(Token5815Sign, Sm2SignsTheSm3HashOnTheCard) {
  const Bytes message = oracle::RandomBytes(77);
  const Bytes hash = oracle::Digest(EVP_sm3(), message);
  for (CK_MECHANISM_TYPE mechanism : {kSm2Sign, kSm2Sm3Sign}) {
    Bytes signature;
    ASSERT_EQ(Sign(mechanism, kSm2, 0, message, &signature, true), CKR_OK);
    EXPECT_EQ(signature.size(), 64u);
    EXPECT_TRUE(oracle::Sm2VerifyHash(sm2_, hash, signature));
    const std::vector<Bytes> sent = line_.TakeSent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], (Bytes{0x00, 0x22, 0x41, 0xB6, 0x07, 0x80, 0x01, 0x52, 0x84, 0x02, 0x03, 0x13}));
    Bytes put = {0x00, 0x2A, 0x90, 0x81, 0x20};
    put.insert(put.end(), hash.begin(), hash.end());
    EXPECT_EQ(sent[1], put);
    EXPECT_EQ(sent[2], (Bytes{0x00, 0x2A, 0x9E, 0x00, 0x00})) << "a bare header goes with a zero fifth byte";
  }
  // With the message signed as the session engine hands it (Z in front), OpenSSL's own
  // SM2 verification with the default identity accepts it.
  Bytes point(65);
  unsigned long pointLen = point.size();
  ASSERT_EQ(token_.ReadSm2PublicKey(kSm2, point.data(), &pointLen, nullptr, nullptr), CKR_OK);
  Bytes signature(64);
  unsigned long len = signature.size();
  const Bytes e = oracle::Sm2Digest(point, message);
  // Sm2SignHash signs the 32 bytes as given. Hashing them again would make the verification below
  // fail.
  ASSERT_EQ(token_.Sm2SignHash(kSm2, e.data(), e.size(), signature.data(), &len), CKR_OK);
  EXPECT_TRUE(oracle::Sm2Verify(sm2_, message, signature));
  // The length is both input and output, so it is set back to the room before each further call.
  len = signature.size();
  EXPECT_EQ(token_.Sm2SignHash(kSm2, e.data(), 20, signature.data(), &len), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(token_.Sm2SignHash(9, e.data(), e.size(), signature.data(), &len), CKR_ARGUMENTS_BAD);
}

TEST_P(Token5815Sign, RefusedRequestsSendNothing) {
  const Bytes hash = oracle::Digest(EVP_sha256(), {1, 2, 3});
  struct Case {
    const char* what;
    CK_MECHANISM_TYPE mechanism;
    unsigned long index;
    unsigned long modulus;
    Bytes data;
    bool isMessage;
    CK_RV expected;
  };
  // The limits are hit just past the edge where there is one: PKCS#1 padding takes at least 11
  // bytes, so a 128-byte modulus holds 117 bytes of content and 118 are refused; a raw block may
  // have 128 bytes, not 129. SHA-256 needs 32 bytes, not 20. The last modulus, 512 bytes, means
  // 4096 bits.
  const Case cases[] = {
      {"position past the header's count", CKM_SHA256_RSA_PKCS, kPositions, 128, hash, false, CKR_ARGUMENTS_BAD},
      {"position without a card reference", CKM_SHA256_RSA_PKCS, 9, 128, hash, false, CKR_ARGUMENTS_BAD},
      {"content too long", CKM_RSA_PKCS, kRsa1024, 128, Bytes(118, 1), false, CKR_DATA_LEN_RANGE},
      {"raw block too long", CKM_RSA_X_509, kRsa1024, 128, Bytes(129, 1), false, CKR_DATA_LEN_RANGE},
      {"hash of another length", CKM_SHA256_RSA_PKCS, kRsa1024, 128, Bytes(20, 1), false, CKR_DATA_LEN_RANGE},
      {"not a signing mechanism", CKM_DES_ECB, kRsa1024, 128, hash, false, CKR_MECHANISM_INVALID},
      {"modulus beyond the card", CKM_SHA256_RSA_PKCS, kRsa1024, 512, hash, false, CKR_KEY_SIZE_RANGE},
  };
  for (const Case& c : cases) {
    Bytes signature;
    EXPECT_EQ(Sign(c.mechanism, c.index, c.modulus, c.data, &signature, c.isMessage), c.expected) << c.what;
    // Taking the commands also empties the record, so a stray command is blamed on its own case.
    EXPECT_TRUE(line_.TakeSent().empty()) << c.what;
  }
  EXPECT_EQ(token_.VerifySignature(kRsa1024, hash.data(), hash.size(), hash.data(), hash.size()),
            CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_TRUE(line_.TakeSent().empty());
}

TEST_P(Token5815Sign, OutputBufferRules) {
  const Bytes hash = oracle::Digest(EVP_sha256(), {4, 5, 6});
  CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
  unsigned long len = 0;
  // Without a buffer the card still signs, and the length comes back.
  ASSERT_EQ(token_.Sign(&mechanism, kRsa2048, 256, hash.data(), hash.size(), nullptr, &len, false), CKR_OK);
  EXPECT_EQ(len, 256u);
  EXPECT_EQ(line_.TakeSent().size(), 2u);
  Bytes small(100);
  len = small.size();
  EXPECT_EQ(token_.Sign(&mechanism, kRsa2048, 256, hash.data(), hash.size(), small.data(), &len, false),
            CKR_BUFFER_TOO_SMALL);
  // The needed length is reported even when the 100-byte buffer is refused, so a caller can retry
  // with enough room.
  EXPECT_EQ(len, 256u);
  // A card that no longer knows the login refuses: a device error.
  card_->Reset();
  Bytes signature;
  EXPECT_EQ(Sign(CKM_SHA256_RSA_PKCS, kRsa1024, 128, hash, &signature, false), CKR_DEVICE_ERROR);
  EXPECT_EQ(Sign(kSm2Sign, kSm2, 0, hash, &signature, true), CKR_DEVICE_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Transports, Token5815Sign, BothTransports(), TransportName);

}  // namespace
}  // namespace talmor::test
