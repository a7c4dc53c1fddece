#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <vector>

// The public key of a certificate on the token, for a token that keeps a key pair's
// certificate and private key but no public-key object: its size, and a key object of
// the session made from it for the module to verify with. The object lives as long as
// this does.
class CertificateKey {
 public:
  // Reads the certificate's value through the module and decodes its key.
  CertificateKey(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate);
  ~CertificateKey();
  CertificateKey(const CertificateKey&) = delete;
  CertificateKey& operator=(const CertificateKey&) = delete;

  // The length of what a public-key object keeps in CKA_MODULUS for this key: an RSA
  // key's modulus, an SM2 key's 65-byte point. 0 when the certificate could not be read
  // or holds neither.
  CK_ULONG ModulusLength() const;
  // A session object of the RSA key that verifies; 0 for another key or when the module
  // refuses it.
  CK_OBJECT_HANDLE VerifyKey();

 private:
  bool Decode(const std::vector<uint8_t>& der);

  CK_FUNCTION_LIST* p11_;
  CK_SESSION_HANDLE session_;
  bool rsa_ = false;
  std::vector<uint8_t> modulus_;   // RSA modulus, or the encoded point
  std::vector<uint8_t> exponent_;  // RSA public exponent
  CK_OBJECT_HANDLE object_ = 0;
};
