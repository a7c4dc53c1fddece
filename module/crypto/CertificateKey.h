#pragma once

#include <cstddef>
#include <memory>
#include <vector>

struct x509_st;  // OpenSSL's certificate

// The subject public key of a DER-encoded X.509 certificate, as the certificate objects
// tie a certificate to the key objects of its key.
class CertificateKey {
 public:
  // Decodes der; a value that is no certificate leaves the key undecoded.
  CertificateKey(const unsigned char* der, size_t length);
  ~CertificateKey();
  CertificateKey(const CertificateKey&) = delete;
  CertificateKey& operator=(const CertificateKey&) = delete;

  bool Decoded() const { return cert_ != nullptr; }
  // The RSA modulus as unsigned big-endian bytes of minimal length; false when the key
  // is no RSA key or the value was no certificate.
  bool RsaModulus(std::vector<unsigned char>* modulus) const;
  // An SM2 key: an elliptic-curve key on the SM2 curve. Decoders that do not know the
  // curve give no key at all, which counts as SM2; those that do give an EC or SM2 key.
  bool IsSm2() const;
  // The subject-public-key bits as they stand (for an SM2 key the point 04 || X || Y);
  // false when there are none.
  bool PublicKeyBits(std::vector<unsigned char>* bits) const;

 private:
  struct Free {
    void operator()(x509_st* cert) const;
  };
  std::unique_ptr<x509_st, Free> cert_;
};
