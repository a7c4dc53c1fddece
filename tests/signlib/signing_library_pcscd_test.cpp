// The signing library on two simulated cards, one in each of the shared pcscd's two
// readers, through the real module: enumeration, certificate choice per slot, RSA
// (SHA-1, MD5) and SM2 signatures judged by OpenSSL with the certificates the library
// hands out, SM_verify, and each token signing with its own key.
//
// The cards' user PIN is 10 characters, and the copy of the library used here logs in
// with it: so SM_sign runs its whole road (log out, log in, find the key, sign) without
// the on-screen PIN that the shipped login value asks for.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "api/VendorDefs.h"
#include "signlib/SigningClient.h"
#include "support/ChildProcess.h"
#include "support/LoadedModule.h"
#include "support/OpenSslOracle.h"
#include "support/ReaderCard.h"

namespace talmor::test {
namespace {

namespace oracle = talmor::test::oracle;
using Bytes = std::vector<uint8_t>;

constexpr const char* kUserPin = "2468013579";  // the test library's login value
constexpr const char* kOtherPin = "1357924680";
constexpr const char* kSoPin = "87654321";
constexpr int kAlgSha1 = 64, kAlgMd5 = 4, kAlgSm2 = 0;
const Bytes kMessage = {'P', 'a', 'y', ' ', '1', '0', '0', '.', '0', '0', ' ', 't', 'o', ' ', '1', '2', '-', '3'};

// What goes on a card: certificates in this order, each with its CKA_ID and a key pair
// of the given kind made on the card behind it, or none.
enum class CardKey { kNone, kRsa, kSm2 };
struct CertificatePlan {
  std::string commonName;
  Bytes id;
  CardKey key;
  CK_ULONG bits;
};

struct CardPlan {
  int reader;
  const char* serial;
  const char* label;
  std::vector<CertificatePlan> certificates;
};

const CardPlan kCardA = {0, "5815A0000000000A", "signing A",
                         {{"card A RSA", {0xA1}, CardKey::kRsa, 2048},
                          {"card A SM2", {0xA2}, CardKey::kSm2, 0}}};
// The second certificate carries an identifier longer than the library keeps.
const CardPlan kCardB = {1, "5815B0000000000B", "signing B",
                         {{"card B RSA", {0xB1}, CardKey::kRsa, 1024},
                          {"card B long id", Bytes(40, 0xB2), CardKey::kNone, 0}}};

// ---- OpenSSL side: certificates for the card's keys, and signature checks.

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

Bytes MakeCertificate(EVP_PKEY* subjectKey, const std::string& commonName) {
  static const oracle::Pkey issuerKey = oracle::NewRsa(1024);
  Certificate x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), std::rand() & 0x7FFFFFFF);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(x.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("talmor test issuer"), -1, -1, 0);
  if (X509_set_pubkey(x.get(), subjectKey) != 1 || X509_sign(x.get(), issuerKey.get(), EVP_sha256()) == 0) return {};
  unsigned char* der = nullptr;
  const int length = i2d_X509(x.get(), &der);
  Bytes out(der, der + std::max(length, 0));
  OPENSSL_free(der);
  return out;
}

Certificate Parse(const Bytes& der) {
  const unsigned char* p = der.data();
  return Certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string CommonName(const Bytes& der) {
  Certificate x = Parse(der);
  if (!x) return "(not a certificate)";
  char name[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), NID_commonName, name, sizeof name);
  return name;
}

// Checks an RSA PKCS#1 v1.5 or an SM2 signature with the certificate's public key.
bool OpenSslVerifies(const Bytes& certificateDer, int alg, const Bytes& message, const Bytes& signature) {
  Certificate x = Parse(certificateDer);
  if (!x) return false;
  EVP_PKEY* key = X509_get0_pubkey(x.get());
  if (alg == kAlgSm2) return oracle::Sm2Verify(key, message, signature);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(md, nullptr, alg == kAlgSha1 ? EVP_sha1() : EVP_md5(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

// ---- Card preparation, through the module in a process of its own.

CK_RV Attribute(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                Bytes* value) {
  CK_ATTRIBUTE a = {type, nullptr, 0};
  CK_RV rv = p11->C_GetAttributeValue(s, object, &a, 1);
  if (rv != CKR_OK) return rv;
  value->resize(a.ulValueLen);
  a.pValue = value->data();
  return p11->C_GetAttributeValue(s, object, &a, 1);
}

// The public key OpenSSL makes of a key pair generated on the card.
oracle::Pkey GenerateOnCard(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE s, const CertificatePlan& plan) {
  CK_BBOOL yes = CK_TRUE;
  Bytes id = plan.id;
  CK_ULONG bits = plan.bits;
  // The label names the key container; the certificate takes the same one.
  std::string label = plan.commonName;
  std::vector<CK_ATTRIBUTE> pub = {{CKA_TOKEN, &yes, 1},     {CKA_ID, id.data(), id.size()},
                                   {CKA_ENCRYPT, &yes, 1},   {CKA_VERIFY, &yes, 1},
                                   {CKA_LABEL, label.data(), label.size()}};
  if (bits != 0) pub.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
  CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1},  {CKA_PRIVATE, &yes, 1},  {CKA_ID, id.data(), id.size()},
                         {CKA_SIGN, &yes, 1},   {CKA_DECRYPT, &yes, 1},  {CKA_LABEL, label.data(), label.size()}};
  CK_MECHANISM mechanism = {plan.key == CardKey::kSm2 ? CKM_SM2_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  if (p11->C_GenerateKeyPair(s, &mechanism, pub.data(), pub.size(), priv, 6, &publicKey, &privateKey) != CKR_OK) {
    return nullptr;
  }
  Bytes modulus, exponent;
  if (Attribute(p11, s, publicKey, CKA_MODULUS, &modulus) != CKR_OK) return nullptr;
  if (plan.key == CardKey::kSm2) return oracle::Sm2Public(modulus);
  if (Attribute(p11, s, publicKey, CKA_PUBLIC_EXPONENT, &exponent) != CKR_OK) return nullptr;
  return oracle::RsaPublic(modulus, exponent);
}

int WriteCertificates(const CardPlan& card) {
  LoadedModule module;
  if (!module.Ok() || module->C_Initialize(nullptr) != CKR_OK) return 10;
  CK_SLOT_ID slot = 0;
  CK_ULONG count = 1;
  if (module->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count != 1) return 11;
  CK_SESSION_HANDLE s = 0;
  if (module->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) return 12;
  std::string pin = kUserPin;
  if (module->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()) != CKR_OK) return 13;
  for (const CertificatePlan& plan : card.certificates) {
    oracle::Pkey key = plan.key == CardKey::kNone ? oracle::NewRsa(1024) : GenerateOnCard(module.Functions(), s, plan);
    if (!key) return 14;
    Bytes der = MakeCertificate(key.get(), plan.commonName);
    if (der.empty()) return 15;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    Bytes id = plan.id;
    std::string label = plan.commonName;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},       {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                           {CKA_TOKEN, &yes, 1},                {CKA_ID, id.data(), id.size()},
                           {CKA_LABEL, label.data(), label.size()}, {CKA_VALUE, der.data(), der.size()}};
    CK_OBJECT_HANDLE certificate = 0;
    if (module->C_CreateObject(s, tmpl, 6, &certificate) != CKR_OK) return 16;
  }
  module->C_Logout(s);
  module->C_CloseSession(s);
  module->C_Finalize(nullptr);
  return 0;
}

// A card in its reader, formatted and given its keys and certificates while it is the
// only token the module sees.
class PreparedCard {
 public:
  explicit PreparedCard(const CardPlan& plan) : plan_(plan), card_(plan.reader, {"--serial", plan.serial}) {}

  bool Prepare() {
    if (!card_.Ready() || !card_.Format(plan_.label, kSoPin, kUserPin)) return false;
    const int status = ChildProcess([&] { return WriteCertificates(plan_); }).Wait();
    if (status != 0) ADD_FAILURE() << "writing the keys and certificates stopped at step " << status;
    return status == 0;
  }
  ReaderCard& Card() { return card_; }

 private:
  const CardPlan& plan_;
  ReaderCard card_;
};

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

}  // namespace
}  // namespace talmor::test
