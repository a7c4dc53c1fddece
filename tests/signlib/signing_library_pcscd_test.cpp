// The signing library on two simulated cards, one in each of the shared pcscd's two
// readers, through the real module: enumeration, certificate choice per slot, RSA
// (SHA-1, MD5) and SM2 signatures judged by OpenSSL with the certificates the library
// hands out, SM_verify, and each token signing with its own key.
//
// The cards' user PIN is 10 characters, and the copy of the library used here logs in
// with it: so SM_sign runs its whole road (log out, log in, find the key, sign) without
// the on-screen PIN that the shipped login value asks for.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/VendorDefs.h"
#include "signlib/SigningCards.h"
#include "signlib/SigningClient.h"
#include "support/ChildProcess.h"
#include "support/LoadedModule.h"
#include "support/OpenSslOracle.h"
#include "support/ReaderCard.h"

namespace talmor::test {
namespace {

constexpr const char* kUserPin = "2468013579";  // the test library's login value
constexpr const char* kOtherPin = "1357924680";
const Bytes kMessage = {'P', 'a', 'y', ' ', '1', '0', '0', '.', '0', '0', ' ', 't', 'o', ' ', '1', '2', '-', '3'};

const CardPlan kCardA = {0, "5815A0000000000A", "signing A", kUserPin,
                         {{"card A RSA", {0xA1}, CardKey::kRsa, 2048},
                          {"card A SM2", {0xA2}, CardKey::kSm2, 0}}};
// The second certificate carries an identifier longer than the library keeps.
const CardPlan kCardB = {1, "5815B0000000000B", "signing B", kUserPin,
                         {{"card B RSA", {0xB1}, CardKey::kRsa, 1024},
                          {"card B long id", Bytes(40, 0xB2), CardKey::kNone, 0}}};

// Changes a card's user PIN through the module the library uses, from a session of its
// own, as another part of the application would; that session's login stays.
CK_RV ChangePin(CK_FUNCTION_LIST* p11, const char* serial, std::string from, std::string to,
                CK_SESSION_HANDLE* session) {
  CK_SLOT_ID slots[4];
  CK_ULONG count = 4;
  CK_RV rv = p11->C_GetSlotList(CK_TRUE, slots, &count);
  for (CK_ULONG i = 0; rv == CKR_OK && i < count; ++i) {
    CK_TOKEN_INFO info;
    if (p11->C_GetTokenInfo(slots[i], &info) != CKR_OK || std::memcmp(info.serialNumber, serial, 16) != 0) continue;
    rv = p11->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, session);
    auto bytes = [](std::string& t) { return reinterpret_cast<CK_UTF8CHAR*>(t.data()); };
    // The token may be logged in already (by the library's session): the login is the token's.
    if (rv == CKR_OK) rv = p11->C_Login(*session, CKU_USER, bytes(from), from.size());
    if (rv == CKR_USER_ALREADY_LOGGED_IN) rv = CKR_OK;
    if (rv == CKR_OK) rv = p11->C_SetPIN(*session, bytes(from), from.size(), bytes(to), to.size());
    return rv;
  }
  return rv == CKR_OK ? CKR_SLOT_ID_INVALID : rv;
}

class SigningWithTwoTokens : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ReaderCard::ServiceRunning()) GTEST_SKIP() << "needs the shared pcscd with its virtual readers (ctest fixture)";
    // Each card is prepared while the other is out of its reader.
    a_card_ = std::make_unique<PreparedCard>(kCardA);
    ASSERT_TRUE(a_card_->Prepare());
    ASSERT_TRUE(a_card_->Card().Pull());
    b_card_ = std::make_unique<PreparedCard>(kCardB);
    ASSERT_TRUE(b_card_->Prepare());
    ASSERT_TRUE(a_card_->Card().PutBack());

    ASSERT_TRUE(client_.Ok());
    ASSERT_EQ(client_.initialize(nullptr), 1);
    ASSERT_EQ(client_.getTokenCtx(&slots_, 0), 2);
    for (int i = 0; i < 2; ++i) {
      const CK_TOKEN_INFO* info = client_.name(&slots_[i]);
      ASSERT_NE(info, nullptr);
      contexts_[std::string(reinterpret_cast<const char*>(info->serialNumber), 16)] = &slots_[i];
    }
    a_ = contexts_[kCardA.serial];
    b_ = contexts_[kCardB.serial];
    ASSERT_TRUE(a_ != nullptr && b_ != nullptr);
  }
  void TearDown() override {
    if (client_.Ok()) client_.uninitialize(nullptr);
    std::free(slots_);
  }

  // The active certificate of a token, as the library hands it out.
  Bytes ActiveCertificate(CK_SLOT_ID* ctx) {
    int length = 0;
    if (client_.getTokenActiveCertificate(ctx, nullptr, &length) < 1 || length <= 0) return {};
    Bytes der(length);
    if (client_.getTokenActiveCertificate(ctx, der.data(), &length) < 1) return {};
    der.resize(length);
    return der;
  }
  // Signs kMessage: the length first, then the signature. Empty on any failure.
  Bytes Sign(CK_SLOT_ID* ctx, int alg, int* announced = nullptr) {
    int length = 0;
    if (client_.sign(ctx, kMessage.data(), static_cast<int>(kMessage.size()), alg, nullptr, &length) != 1) return {};
    if (announced != nullptr) *announced = length;
    Bytes signature(length);
    if (client_.sign(ctx, kMessage.data(), static_cast<int>(kMessage.size()), alg, signature.data(), &length) != 1) {
      return {};
    }
    signature.resize(length);
    return signature;
  }
  int Verify(CK_SLOT_ID* ctx, int alg, const Bytes& signature, const Bytes& message = kMessage) {
    return client_.verify(ctx, message.data(), static_cast<int>(message.size()), alg, signature.data(),
                          static_cast<int>(signature.size()));
  }

  std::unique_ptr<PreparedCard> a_card_, b_card_;
  SigningClient client_{TALMOR_TEST_SIGNLIB_TEST_LOGIN};
  CK_SLOT_ID* slots_ = nullptr;
  std::map<std::string, CK_SLOT_ID*> contexts_;
  CK_SLOT_ID* a_ = nullptr;
  CK_SLOT_ID* b_ = nullptr;
};

TEST_F(SigningWithTwoTokens, EnumerationAndCertificateChoicePerSlot) {
  EXPECT_EQ(client_.getTokenNumber(), 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(client_.name(a_)->label), 9), "signing A");
  EXPECT_EQ(client_.getTokenCertificateNumber(a_), 2);
  EXPECT_EQ(client_.getTokenCertificateNumber(b_), 2);

  // Each slot walks its own token's certificates, whichever slot came first.
  EXPECT_EQ(CommonName(ActiveCertificate(b_)), "card B RSA");
  EXPECT_EQ(CommonName(ActiveCertificate(a_)), "card A RSA");
  ASSERT_EQ(client_.setTokenActiveCertificate(a_, 1), 1);
  int length = 0;
  EXPECT_EQ(client_.getTokenActiveCertificate(a_, nullptr, &length), 2);
  const Bytes sm2Certificate = ActiveCertificate(a_);
  EXPECT_EQ(static_cast<int>(sm2Certificate.size()), length);
  EXPECT_EQ(CommonName(sm2Certificate), "card A SM2");

  // A second SM_getTokenCtx keeps the choice; after SM_freeTokenCtx the slot is unknown
  // until it is registered again, with certificate 0.
  CK_SLOT_ID* again = nullptr;
  ASSERT_EQ(client_.getTokenCtx(&again, 0), 2);
  std::free(again);
  EXPECT_EQ(CommonName(ActiveCertificate(a_)), "card A SM2");
  client_.freeTokenCtx(a_);
  int sigLength = 256;
  Bytes signature(256);
  EXPECT_EQ(client_.sign(a_, kMessage.data(), 4, kAlgSha1, signature.data(), &sigLength), -1);
  EXPECT_EQ(client_.verify(a_, kMessage.data(), 4, kAlgSha1, signature.data(), 256), -1);
  EXPECT_EQ(client_.setTokenActiveCertificate(a_, 1), -1);
  EXPECT_EQ(client_.getTokenCtx(nullptr, 0), 2) << "counting registers nothing";
  EXPECT_EQ(client_.setTokenActiveCertificate(a_, 1), -1);
  ASSERT_EQ(client_.getTokenCtx(&again, 0), 2);
  std::free(again);
  EXPECT_EQ(CommonName(ActiveCertificate(a_)), "card A RSA");

  // A second SM_initialize is refused and the library goes on working.
  EXPECT_EQ(client_.initialize(nullptr), 0);
  EXPECT_EQ(client_.getTokenCertificateNumber(b_), 2);
  client_.uninitialize(nullptr);  // the module counted both initialisations
}

// Out-of-range choices and buffers are refused, and every refusal ends its search: the
// next walk still finds both certificates.
TEST_F(SigningWithTwoTokens, RefusalsLeaveBuffersAndSearchesAsTheyWere) {
  ASSERT_EQ(client_.setTokenActiveCertificate(a_, 7), 1);
  Bytes buffer(4096, 0xEE);
  int length = static_cast<int>(buffer.size());
  EXPECT_EQ(client_.getTokenActiveCertificate(a_, buffer.data(), &length), 2);
  EXPECT_EQ(length, 4096);
  EXPECT_EQ(buffer[0], 0xEE);
  EXPECT_EQ(client_.sign(a_, kMessage.data(), 4, kAlgSha1, buffer.data(), &length), -1);
  EXPECT_EQ(client_.getTokenCertificateNumber(a_), 2);

  ASSERT_EQ(client_.setTokenActiveCertificate(a_, 0), 1);
  const Bytes der = ActiveCertificate(a_);
  ASSERT_FALSE(der.empty());
  length = static_cast<int>(der.size()) - 1;
  EXPECT_EQ(client_.getTokenActiveCertificate(a_, buffer.data(), &length), -1);
  EXPECT_EQ(length, static_cast<int>(der.size())) << "the length needed";
  EXPECT_EQ(buffer[0], 0xEE);
  length = -1;
  EXPECT_EQ(client_.getTokenActiveCertificate(a_, buffer.data(), &length), -1);
  EXPECT_EQ(client_.getTokenCertificateNumber(a_), 2);

  struct Case {
    const char* what;
    int dataLength;
    int alg;
    int sigLength;
  };
  for (const Case& c : {Case{"negative data length", -1, kAlgSha1, 256}, Case{"negative buffer size", 4, kAlgSha1, -5},
                        Case{"unknown algorithm", 4, 8, 256}, Case{"buffer too small", 4, kAlgSha1, 255}}) {
    SCOPED_TRACE(c.what);
    int sigLength = c.sigLength;
    EXPECT_EQ(client_.sign(a_, kMessage.data(), c.dataLength, c.alg, buffer.data(), &sigLength), -1);
    EXPECT_EQ(client_.getTokenCertificateNumber(a_), 2);
  }
  EXPECT_EQ(client_.verify(a_, kMessage.data(), -1, kAlgSha1, buffer.data(), 256), -1);
  EXPECT_EQ(client_.verify(a_, kMessage.data(), 4, kAlgSha1, buffer.data(), -256), -1);

  // An identifier longer than the library keeps: refused before any key search.
  ASSERT_EQ(client_.setTokenActiveCertificate(b_, 1), 1);
  EXPECT_EQ(CommonName(ActiveCertificate(b_)), "card B long id");
  length = 0;
  EXPECT_EQ(client_.sign(b_, kMessage.data(), 4, kAlgSha1, nullptr, &length), -1);
  EXPECT_EQ(length, 0);
  length = static_cast<int>(buffer.size());
  EXPECT_EQ(client_.sign(b_, kMessage.data(), 4, kAlgSha1, buffer.data(), &length), -1);
  EXPECT_EQ(client_.verify(b_, kMessage.data(), 4, kAlgSha1, buffer.data(), 128), -1);
  EXPECT_EQ(client_.getTokenCertificateNumber(b_), 2);
}

TEST_F(SigningWithTwoTokens, RsaAndSm2SignaturesVerifyWithOpenSsl) {
  const Bytes rsaCertificate = ActiveCertificate(a_);
  for (int alg : {kAlgSha1, kAlgMd5}) {
    SCOPED_TRACE(alg);
    int announced = 0;
    const Bytes signature = Sign(a_, alg, &announced);
    ASSERT_EQ(signature.size(), 256u);
    EXPECT_EQ(announced, 256);
    EXPECT_TRUE(OpenSslVerifies(rsaCertificate, alg, kMessage, signature));
    EXPECT_EQ(Verify(a_, alg, signature), 1);
    Bytes changed = kMessage;
    changed[0] ^= 1;
    EXPECT_EQ(Verify(a_, alg, signature, changed), -1);
    EXPECT_EQ(Verify(a_, alg == kAlgSha1 ? kAlgMd5 : kAlgSha1, signature), -1);
  }

  ASSERT_EQ(client_.setTokenActiveCertificate(a_, 1), 1);
  int announced = 0;
  const Bytes signature = Sign(a_, kAlgSm2, &announced);
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_EQ(announced, 64);
  EXPECT_TRUE(OpenSslVerifies(ActiveCertificate(a_), kAlgSm2, kMessage, signature));
  EXPECT_EQ(Verify(a_, kAlgSm2, signature), -1) << "SM2 signatures are not verified by the library";
}

TEST_F(SigningWithTwoTokens, EachTokenSignsWithItsOwnKey) {
  int announcedA = 0, announcedB = 0;
  const Bytes fromA = Sign(a_, kAlgSha1, &announcedA);
  const Bytes fromB = Sign(b_, kAlgSha1, &announcedB);
  EXPECT_EQ(announcedA, 256);
  EXPECT_EQ(announcedB, 128);
  ASSERT_EQ(fromA.size(), 256u);
  ASSERT_EQ(fromB.size(), 128u);
  const Bytes certificateA = ActiveCertificate(a_), certificateB = ActiveCertificate(b_);
  EXPECT_TRUE(OpenSslVerifies(certificateA, kAlgSha1, kMessage, fromA));
  EXPECT_TRUE(OpenSslVerifies(certificateB, kAlgSha1, kMessage, fromB));
  EXPECT_FALSE(OpenSslVerifies(certificateB, kAlgSha1, kMessage, fromA));
  EXPECT_EQ(Verify(b_, kAlgSha1, fromB), 1);
  EXPECT_EQ(Verify(b_, kAlgSha1, fromA), -1);
  EXPECT_EQ(Verify(a_, kAlgSha1, fromA), 1);
}

// Every signature logs out and in again: with the PIN changed and the token logged in
// with the new one (by another session of the application), a signature still fails,
// because the library's own login is checked; with the PIN back it works again.
TEST_F(SigningWithTwoTokens, EverySignatureLogsInAfresh) {
  ASSERT_EQ(Sign(a_, kAlgSha1).size(), 256u);
  LoadedModule module;  // the library's module: the same one, already initialised
  ASSERT_TRUE(module.Ok());
  CK_SESSION_HANDLE other = 0;
  ASSERT_EQ(ChangePin(module.Functions(), kCardA.serial, kUserPin, kOtherPin, &other), CKR_OK);
  std::string pin = kOtherPin;
  module->C_Logout(other);
  ASSERT_EQ(module->C_Login(other, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()), CKR_OK);
  EXPECT_TRUE(Sign(a_, kAlgSha1).empty());
  EXPECT_EQ(Sign(b_, kAlgSha1).size(), 128u) << "the other token is not concerned";
  module->C_CloseSession(other);
  ASSERT_EQ(ChangePin(module.Functions(), kCardA.serial, kOtherPin, kUserPin, &other), CKR_OK);
  module->C_CloseSession(other);
  EXPECT_EQ(Sign(a_, kAlgSha1).size(), 256u);
}

// The token objects of a class, counted through the module the library uses.
CK_ULONG CountObjects(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls, CK_BBOOL onToken) {
  CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &onToken, sizeof onToken}};
  if (p11->C_FindObjectsInit(session, pattern, 2) != CKR_OK) return 1000;
  CK_OBJECT_HANDLE found[16];
  CK_ULONG count = 0;
  p11->C_FindObjects(session, found, 16, &count);
  p11->C_FindObjectsFinal(session);
  return count;
}

// A token that keeps a key pair's certificate and private key but no public-key object
// (as tokens issued by other tools do): the library signs, tells the signature's length,
// and verifies with the certificate's key; OpenSSL agrees, and a damaged signature or
// message is refused. The key the library makes for a verification does not stay behind.
TEST(SigningWithoutPublicKeyObject, TheCertificatesKeyVerifies) {
  if (!ReaderCard::ServiceRunning()) GTEST_SKIP() << "needs the shared pcscd with its virtual readers (ctest fixture)";
  const CardPlan plan = {0, "5815C0000000000C", "no public key", kUserPin,
                         {{"card C RSA", {0xC1, 0x07}, CardKey::kRsa, 2048, false}}};
  PreparedCard card(plan);
  ASSERT_TRUE(card.Prepare());
  SigningClient client(TALMOR_TEST_SIGNLIB_TEST_LOGIN);
  ASSERT_TRUE(client.Ok());
  ASSERT_EQ(client.initialize(nullptr), 1);
  CK_SLOT_ID* slots = nullptr;
  ASSERT_EQ(client.getTokenCtx(&slots, 0), 1);
  CK_SLOT_ID* ctx = &slots[0];

  LoadedModule module;  // the library's module, already initialised
  ASSERT_TRUE(module.Ok());
  CK_SESSION_HANDLE look = 0;
  ASSERT_EQ(module->C_OpenSession(*ctx, CKF_SERIAL_SESSION, nullptr, nullptr, &look), CKR_OK);
  EXPECT_EQ(CountObjects(module.Functions(), look, CKO_PUBLIC_KEY, CK_TRUE), 0u);
  EXPECT_EQ(CountObjects(module.Functions(), look, CKO_CERTIFICATE, CK_TRUE), 1u);

  int length = 0;
  ASSERT_EQ(client.getTokenActiveCertificate(ctx, nullptr, &length), 1);
  Bytes certificate(length);
  ASSERT_EQ(client.getTokenActiveCertificate(ctx, certificate.data(), &length), 1);
  for (const int alg : {kAlgSha1, kAlgMd5}) {
    SCOPED_TRACE(alg);
    int sigLength = 0;
    ASSERT_EQ(client.sign(ctx, kMessage.data(), static_cast<int>(kMessage.size()), alg, nullptr, &sigLength), 1);
    EXPECT_EQ(sigLength, 256);
    Bytes signature(256);
    sigLength = 256;
    ASSERT_EQ(client.sign(ctx, kMessage.data(), static_cast<int>(kMessage.size()), alg, signature.data(), &sigLength),
              1);
    ASSERT_EQ(sigLength, 256);
    EXPECT_TRUE(OpenSslVerifies(certificate, alg, kMessage, signature));
    const auto verify = [&](const Bytes& message, const Bytes& sig) {
      return client.verify(ctx, message.data(), static_cast<int>(message.size()), alg, sig.data(),
                           static_cast<int>(sig.size()));
    };
    EXPECT_EQ(verify(kMessage, signature), 1);
    Bytes damaged = signature;
    damaged[128] ^= 0x40;
    EXPECT_EQ(verify(kMessage, damaged), -1);
    EXPECT_FALSE(OpenSslVerifies(certificate, alg, kMessage, damaged));
    EXPECT_EQ(verify(kMessage, Bytes(signature.begin(), signature.end() - 1)), -1);
    Bytes changed = kMessage;
    changed.back() ^= 1;
    EXPECT_EQ(verify(changed, signature), -1);
    EXPECT_EQ(verify(kMessage, signature), 1) << "a refusal leaves the next verification working";
  }
  EXPECT_EQ(CountObjects(module.Functions(), look, CKO_PUBLIC_KEY, CK_FALSE), 0u) << "a verification key stayed";
  EXPECT_EQ(CountObjects(module.Functions(), look, CKO_PUBLIC_KEY, CK_TRUE), 0u);
  module->C_CloseSession(look);
  client.uninitialize(nullptr);
  std::free(slots);
}

}  // namespace
}  // namespace talmor::test
