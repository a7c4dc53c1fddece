#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// OpenSSL as the independent judge of everything the tests check the module's and the
// card's cryptography against: digests, block and stream ciphers (RC2, RC4 and single DES
// through the legacy provider), the DES MACs of secure messaging, RSA keys, PKCS#1 blocks
// and signatures, SM2 ciphertext and signature formats, the SM2 Z value, and the openssl
// command for certificates. Nothing here uses the module's code.
namespace talmor::test::oracle {

using Bytes = std::vector<uint8_t>;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// --- bytes -------------------------------------------------------------------------------

Bytes Hex(const std::string& hex);
Bytes Concat(Bytes a, const Bytes& b);
Bytes RandomBytes(size_t n);
// Base64 without line breaks.
std::string Base64(const Bytes& data);

// --- digests -----------------------------------------------------------------------------

struct MdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
using Md = std::unique_ptr<EVP_MD, MdFree>;

// A digest by OpenSSL's name ("SHA256", "SM3", "MD4" ...), the legacy provider's too.
Md FetchDigest(const char* name);
Bytes Digest(const EVP_MD* md, const Bytes& data);
Bytes Digest(const char* name, const Bytes& data);
Bytes Sha256(const Bytes& data);
// The DER DigestInfo of a hash, as OpenSSL encodes it.
Bytes DigestInfo(const EVP_MD* md, const Bytes& hash);

// --- symmetric ciphers -------------------------------------------------------------------

// ECB, CBC or stream ciphering, with PKCS#7 padding or over whole blocks only; rc2Bits
// sets RC2's effective key bits. Throws when OpenSSL refuses.
Bytes Cipher(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt,
             bool pad = false, int rc2Bits = 0);
// By OpenSSL's name ("AES-128-CBC", "RC2-ECB", "DES-EDE3-ECB" ...).
Bytes Cipher(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt, bool pad = false,
             int rc2Bits = 0);

// Two-key triple DES (DES-EDE) in ECB without padding; single DES under an 8-byte K is
// triple DES under K || K.
Bytes EcbEncrypt(const Bytes& key, const Bytes& in);
Bytes EcbDecrypt(const Bytes& key, const Bytes& in);
// ISO/IEC 9797-1 padding method 2: 80 then zeros to a multiple of 8, always.
Bytes Pad2(Bytes data);
// CBC-MAC with single DES under an 8-byte key, or the retail MAC (single-DES CBC under
// K1, then decrypt under K2 and encrypt under K1) under a 16-byte key; 4 bytes.
Bytes Mac(const Bytes& key, const Bytes& iv, const Bytes& data);

// --- RSA ---------------------------------------------------------------------------------

struct RsaParts {
  Bytes n, e, d, p, q, dp, dq, qinv;  // big-endian
};

Pkey NewRsa(unsigned bits);
RsaParts PartsOf(const EVP_PKEY* rsa);
// One RSA parameter (OSSL_PKEY_PARAM_RSA_N, _E, _D, _FACTOR1 ...) as big-endian bytes.
Bytes RsaPart(const EVP_PKEY* rsa, const char* param);
Pkey RsaPublic(const Bytes& n, const Bytes& e);

enum class RsaOperation { kEncrypt, kDecrypt, kSign, kRecover };
// One RSA operation under that padding (RSA_PKCS1_PADDING, RSA_NO_PADDING ...); with a
// digest, signing takes a hash of it and puts the DigestInfo around it. Empty when OpenSSL
// refuses, so that a padding check that fails can be seen.
Bytes TryRsa(EVP_PKEY* key, RsaOperation operation, int padding, const Bytes& in, const EVP_MD* md = nullptr);

Bytes EncryptPkcs1(EVP_PKEY* key, const Bytes& message);
// The message of a type-2 block; throws when the block does not unpad.
Bytes DecryptPkcs1(EVP_PKEY* key, const Bytes& cipher);
// The message of a type-2 block (00 02 PS 00 M); empty when the block is not one.
Bytes UnpadType2(const Bytes& block);
// The raw private or public operation on one block of the modulus size.
Bytes RawPrivate(EVP_PKEY* key, const Bytes& block);
Bytes RawPublic(EVP_PKEY* key, const Bytes& block);

// 00 01 FF .. 00 content, of the modulus size.
Bytes Pkcs1Block(const Bytes& content, size_t modulusSize);
// The type-1 block of the SHA-256 DigestInfo of the message.
Bytes Pkcs1SignatureBlock(const Bytes& message, size_t modulusSize);
// A PKCS#1 v1.5 signature of a hash under that digest; with no digest, of the value
// itself (no DigestInfo).
Bytes SignPkcs1(EVP_PKEY* key, const EVP_MD* md, const Bytes& hash);
bool VerifyPkcs1Hash(EVP_PKEY* key, const EVP_MD* md, const Bytes& hash, const Bytes& signature);
// A signature of the whole message under the digest (never null), given as OpenSSL's
// object or name.
bool VerifyPkcs1(EVP_PKEY* key, const EVP_MD* md, const Bytes& message, const Bytes& signature);
bool VerifyPkcs1(EVP_PKEY* key, const char* digestName, const Bytes& message, const Bytes& signature);

// --- SM2 ---------------------------------------------------------------------------------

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
// Checks an r || s signature of a 32-byte hash given as it is (Z and the message already
// in it).
bool Sm2VerifyHash(EVP_PKEY* key, const Bytes& hash, const Bytes& rs);
// An r || s signature of the message by OpenSSL's own SM2 signing (SM3 over Z and the
// message).
Bytes Sm2Sign(EVP_PKEY* key, const Bytes& message);

// --- the openssl command -----------------------------------------------------------------

// Runs the openssl command without a shell; true when it exits with 0.
bool RunOpenssl(const std::vector<std::string>& args);

}  // namespace talmor::test::oracle
