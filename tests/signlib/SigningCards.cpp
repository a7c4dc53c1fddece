/*
 * Prepares cards with keys and certificates, and judges the signatures made with them through
 * OpenSSL. PreparedCard::Prepare formats the card, then runs WriteCertificates in a child process
 * and takes its exit status as the step that failed. For each plan the child gets a public key,
 * from a pair made on the card or from OpenSSL, has MakeCertificate wrap it, and stores the result
 * as a certificate object. CommonName and OpenSslVerifies need no card: they work from the DER
 * bytes alone.
 */
#include "signlib/SigningCards.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/VendorDefs.h"
#include "support/ChildProcess.h"
#include "support/LoadedModule.h"
#include "support/OpenSslOracle.h"

namespace talmor::test {
namespace {

namespace oracle = talmor::test::oracle;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

// Returns the DER bytes, or none if setting the key, signing or encoding fails. The issuer key is
// static, so a process generates it once however many certificates it makes; it is RSA even when
// the subject key is SM2.
Bytes MakeCertificate(EVP_PKEY* subjectKey, const std::string& commonName) {
  static const oracle::Pkey issuerKey = oracle::NewRsa(1024);
  Certificate x(X509_new());
  // X.509 versions count from zero, so 2 means v3.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), std::rand() & 0x7FFFFFFF);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  // Valid for 86400 seconds, one day from its making.
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(x.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("talmor test issuer"), -1, -1, 0);
  if (X509_set_pubkey(x.get(), subjectKey) != 1 || X509_sign(x.get(), issuerKey.get(), EVP_sha256()) == 0) return {};
  // A null pointer makes i2d_X509 allocate the buffer, which is therefore released with
  // OPENSSL_free once copied.
  unsigned char* der = nullptr;
  const int length = i2d_X509(x.get(), &der);
  // A failed encoding returns a negative length; taken as 0 it gives an empty result, which the
  // caller reports as step 15.
  Bytes out(der, der + std::max(length, 0));
  OPENSSL_free(der);
  return out;
}

Certificate Parse(const Bytes& der) {
  // d2i_X509 moves the pointer it is given, so it gets a copy; bytes it cannot parse give a null
  // certificate.
  const unsigned char* p = der.data();
  return Certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// ---- Card preparation, through the module in a process of its own.

CK_RV Attribute(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                Bytes* value) {
  // With a null pValue the first call only reports the length; the second fills the buffer sized
  // from it.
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
  // With bits at 0 the template carries no modulus size at all.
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
  // The SM2 public key is built from what the card returns as CKA_MODULUS; the exponent and the
  // publicKeyObject choice below concern RSA pairs only.
  if (plan.key == CardKey::kSm2) return oracle::Sm2Public(modulus);
  if (Attribute(p11, s, publicKey, CKA_PUBLIC_EXPONENT, &exponent) != CKR_OK) return nullptr;
  // Destroyed only after both attributes are read, since the certificate still needs the public
  // key; the private key stays on the card.
  if (!plan.publicKeyObject && p11->C_DestroyObject(s, publicKey) != CKR_OK) return nullptr;
  return oracle::RsaPublic(modulus, exponent);
}

// Returns 0, or a number from 10 to 16 for the step that failed, 14 being the key and 16 the
// certificate object.
int WriteCertificates(const CardPlan& card) {
  LoadedModule module;
  if (!module.Ok() || module->C_Initialize(nullptr) != CKR_OK) return 10;
  CK_SLOT_ID slot = 0;
  // Room for one slot: no token leaves a count of 0 and a second token does not fit, so either
  // ends in 11.
  CK_ULONG count = 1;
  if (module->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count != 1) return 11;
  CK_SESSION_HANDLE s = 0;
  if (module->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) return 12;
  std::string pin = card.userPin;
  if (module->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()) != CKR_OK) return 13;
  for (const CertificatePlan& plan : card.certificates) {
    // Without a card key the certificate gets a fresh OpenSSL key whose private half is never
    // stored on the card.
    oracle::Pkey key = plan.key == CardKey::kNone ? oracle::NewRsa(1024) : GenerateOnCard(module.Functions(), s, plan);
    if (!key) return 14;
    Bytes der = MakeCertificate(key.get(), plan.commonName);
    if (der.empty()) return 15;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    // The same CKA_ID as the key pair's ties the certificate to its keys; copies are taken because
    // the attributes need writable pointers.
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

}  // namespace

std::string CommonName(const Bytes& der) {
  Certificate x = Parse(der);
  if (!x) return "(not a certificate)";
  // Holds up to 127 characters, longer names being cut; a subject without a common name leaves it
  // empty.
  char name[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), NID_commonName, name, sizeof name);
  return name;
}

bool OpenSslVerifies(const Bytes& certificateDer, int alg, const Bytes& message, const Bytes& signature) {
  Certificate x = Parse(certificateDer);
  if (!x) return false;
  // Borrowed from the certificate, so it is not freed here and is valid only while x lives.
  EVP_PKEY* key = X509_get0_pubkey(x.get());
  if (alg == kAlgSm2) return oracle::Sm2Verify(key, message, signature);
  // Any number other than those for SM2 and SHA-1 is checked as MD5.
  return oracle::VerifyPkcs1(key, alg == kAlgSha1 ? EVP_sha1() : EVP_md5(), message, signature);
}

// The plan is held by reference and must still exist here. A card that is not ready or not
// formatted returns false without a recorded test failure; a failed write also records its step.
bool PreparedCard::Prepare() {
  if (!card_.Ready() || !card_.Format(plan_.label, kSigningSoPin, plan_.userPin)) return false;
  const int status = ChildProcess([&] { return WriteCertificates(plan_); }).Wait();
  if (status != 0) ADD_FAILURE() << "writing the keys and certificates stopped at step " << status;
  return status == 0;
}

}  // namespace talmor::test
