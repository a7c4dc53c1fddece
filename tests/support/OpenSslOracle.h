#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// OpenSSL as the independent judge of the card's cryptography: key generation, PKCS#1
// blocks, signature checks, SM2 ciphertext and signature formats and the SM2 Z value,
// all computed here without the card's code.
namespace talmor::test::oracle {

using Bytes = std::vector<uint8_t>;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct RsaParts {
  Bytes n, e, d, p, q, dp, dq, qinv;  // big-endian
};

Pkey NewRsa(unsigned bits);
RsaParts PartsOf(const EVP_PKEY* rsa);
Pkey RsaPublic(const Bytes& n, const Bytes& e);
// 00 01 FF .. 00 DigestInfo(SHA-256) hash, of the modulus size.
Bytes Pkcs1SignatureBlock(const Bytes& message, size_t modulusSize);
bool VerifySha256Pkcs1(EVP_PKEY* key, const Bytes& message, const Bytes& signature);
// A PKCS#1 v1.5 signature of the message under the named digest ("SHA256", ...); with a
// null name, of the message itself as the signed value (no DigestInfo).
bool VerifyPkcs1(EVP_PKEY* key, const char* digestName, const Bytes& message, const Bytes& signature);
Bytes EncryptPkcs1(EVP_PKEY* key, const Bytes& message);
// The message of a type-2 block (00 02 PS 00 M); empty when the block is not one.
Bytes UnpadType2(const Bytes& block);
Bytes RawPrivate(EVP_PKEY* key, const Bytes& block);
// The raw public operation on one block of the modulus size.
Bytes RawPublic(EVP_PKEY* key, const Bytes& block);

Pkey NewSm2();
Bytes Sm2PrivateScalar(const EVP_PKEY* key);  // 32 bytes
Bytes Sm2PublicPoint(const EVP_PKEY* key);    // 65 bytes, 04 X Y
Pkey Sm2Public(const Bytes& point);
// OpenSSL's SM2 ciphertext is DER; the card's is 04 X Y C3 C2. Converted here by hand.
Bytes Sm2Encrypt(EVP_PKEY* key, const Bytes& message);  // card layout
Bytes Sm2Decrypt(EVP_PKEY* key, const Bytes& raw);      // from the card layout; empty on failure
// e = SM3(Z || M) with the default identity 1234567812345678.
Bytes Sm2Digest(const Bytes& publicPoint, const Bytes& message);
// Checks an r || s signature of the message with OpenSSL's own SM2 verification.
bool Sm2Verify(EVP_PKEY* key, const Bytes& message, const Bytes& rs);
// An r || s signature of the message by OpenSSL's own SM2 signing (SM3 over Z and the
// message).
Bytes Sm2Sign(EVP_PKEY* key, const Bytes& message);

Bytes Sha256(const Bytes& data);
Bytes RandomBytes(size_t n);

}  // namespace talmor::test::oracle
