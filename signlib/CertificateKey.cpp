/*
 * Takes the public key out of a certificate on the token and can put it back into the module as a
 * session object. The constructor reads the DER bytes and Decode fills modulus_ and, for RSA,
 * exponent_; a failure leaves modulus_ empty. VerifyKey creates the object on first use and the
 * destructor removes it, so the session must stay open for as long as this object lives.
 */
#include "CertificateKey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};

// A big number of the key, big-endian without leading zeros.
bool KeyNumber(const EVP_PKEY* key, const char* name, std::vector<uint8_t>* out) {
  // Has to start as null so that OpenSSL allocates the number; the unique_ptr then frees it.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return false;
  const std::unique_ptr<BIGNUM, BnFree> number(raw);
  out->resize(static_cast<std::size_t>(BN_num_bytes(number.get())));
  BN_bn2bin(number.get(), out->data());
  // A zero number takes no bytes and counts as a failure. The usual exponent 65537 gives three
  // bytes, 01 00 01.
  return !out->empty();
}

}  // namespace

CertificateKey::CertificateKey(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate)
    : p11_(p11), session_(session) {
  // A null value pointer asks only for the length; the second call fetches the bytes into a buffer
  // of that size.
  CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
  if (p11_->C_GetAttributeValue(session_, certificate, &value, 1) != CKR_OK || value.ulValueLen == 0 ||
      value.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
    return;
  }
  std::vector<uint8_t> der(value.ulValueLen);
  value.pValue = der.data();
  if (p11_->C_GetAttributeValue(session_, certificate, &value, 1) != CKR_OK) return;
  der.resize(value.ulValueLen);
  Decode(der);
}

CertificateKey::~CertificateKey() {
  if (object_ != 0) p11_->C_DestroyObject(session_, object_);
}

bool CertificateKey::Decode(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  // d2i_X509 moves the pointer it is given past the parsed bytes, hence the separate `p`.
  const std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // The key is borrowed from the certificate and valid only while `x` lives.
  const EVP_PKEY* key = x ? X509_get0_pubkey(x.get()) : nullptr;
  if (key == nullptr) return false;
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    rsa_ = KeyNumber(key, OSSL_PKEY_PARAM_RSA_N, &modulus_) && KeyNumber(key, OSSL_PKEY_PARAM_RSA_E, &exponent_);
    // The modulus may have been read before the exponent failed; clearing it keeps ModulusLength
    // at 0 for an unusable key.
    if (!rsa_) modulus_.clear();
    return rsa_;
  }
  // An SM2 (or other EC) key: its point, as the module keeps it.
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &length) != 1) return false;
  modulus_.resize(length);
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, modulus_.data(), length, &length) != 1) {
    modulus_.clear();
    return false;
  }
  modulus_.resize(length);
  return true;
}

// In bytes: 256 for a 2048-bit RSA key, 65 for an uncompressed SM2 point (a prefix byte and two
// 32-byte coordinates).
CK_ULONG CertificateKey::ModulusLength() const { return modulus_.size(); }

CK_OBJECT_HANDLE CertificateKey::VerifyKey() {
  // Returns the object made earlier, or 0 for a key that is not RSA. After a refusal object_ is
  // still 0, so the next call tries again.
  if (object_ != 0 || !rsa_) return object_;
  CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  // CKA_TOKEN false makes it a session object, so nothing is written to the token.
  CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
  CK_ATTRIBUTE pattern[] = {
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_KEY_TYPE, &type, sizeof type},
      {CKA_TOKEN, &no, sizeof no},
      {CKA_VERIFY, &yes, sizeof yes},
      {CKA_MODULUS, modulus_.data(), modulus_.size()},
      {CKA_PUBLIC_EXPONENT, exponent_.data(), exponent_.size()},
  };
  if (p11_->C_CreateObject(session_, pattern, sizeof pattern / sizeof pattern[0], &object_) != CKR_OK) object_ = 0;
  return object_;
}
