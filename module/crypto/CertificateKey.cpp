/*
 * Decodes a certificate once in the constructor and answers questions about its public key from
 * the kept X509 object. Results are copied into the caller's vectors, so they outlive this object.
 */
#include "crypto/CertificateKey.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

void CertificateKey::Free::operator()(x509_st* cert) const { X509_free(cert); }

CertificateKey::CertificateKey(const unsigned char* der, size_t length) {
  if (der == nullptr || length == 0) {
    return;
  }
  // d2i_X509 moves the pointer it is given, here the local parameter, and returns null for bytes
  // it cannot decode.
  cert_.reset(d2i_X509(nullptr, &der, static_cast<long>(length)));
}

CertificateKey::~CertificateKey() = default;

bool CertificateKey::RsaModulus(std::vector<unsigned char>* modulus) const {
  if (!cert_) {
    return false;
  }
  // Borrowed from the certificate and not to be freed, unlike n below, which OpenSSL allocates for
  // the caller.
  EVP_PKEY* key = X509_get0_pubkey(cert_.get());
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return false;
  }
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) {
    return false;
  }
  modulus->resize(BN_num_bytes(n));
  BN_bn2bin(n, modulus->data());
  BN_free(n);
  return true;
}

bool CertificateKey::IsSm2() const {
  EVP_PKEY* key = cert_ ? X509_get0_pubkey(cert_.get()) : nullptr;
  if (key == nullptr) {
    // An undecoded certificate also ends here and answers true; Decoded tells the cases apart.
    return true;
  }
  if (EVP_PKEY_is_a(key, "SM2")) {
    return true;
  }
  char group[64] = {};
  size_t groupLen = 0;
  return EVP_PKEY_is_a(key, "EC") &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &groupLen) == 1 &&
         std::strcmp(group, "SM2") == 0;
}

bool CertificateKey::PublicKeyBits(std::vector<unsigned char>* bits) const {
  const ASN1_BIT_STRING* value = cert_ ? X509_get0_pubkey_bitstr(cert_.get()) : nullptr;
  if (value == nullptr || value->length <= 0) {
    return false;
  }
  // The length counts bytes: 65 for an uncompressed SM2 point.
  bits->assign(value->data, value->data + value->length);
  return true;
}
