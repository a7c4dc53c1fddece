#pragma once

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "support/OpenSslOracle.h"
#include "tokens/CToken5815Auto.h"

// OpenSSL as the judge of the card's signatures: hashes, DigestInfo encodings, PKCS#1
// verification, raw recovery of the signed block and SM2 verification of a hash.
namespace talmor::test::sign {

using Bytes = std::vector<uint8_t>;

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

inline Bytes Digest(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  out.resize(len);
  return out;
}

// The DigestInfo of a hash, as OpenSSL encodes it.
inline Bytes DigestInfo(const EVP_MD* md, const Bytes& hash) {
  X509_SIG* sig = X509_SIG_new();
  X509_ALGOR* algorithm = nullptr;
  ASN1_OCTET_STRING* digest = nullptr;
  X509_SIG_getm(sig, &algorithm, &digest);
  X509_ALGOR_set0(algorithm, OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_NULL, nullptr);
  ASN1_OCTET_STRING_set(digest, hash.data(), static_cast<int>(hash.size()));
  unsigned char* der = nullptr;
  const int len = i2d_X509_SIG(sig, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  X509_SIG_free(sig);
  return out;
}

inline bool VerifyMessage(EVP_PKEY* key, const EVP_MD* md, const Bytes& message, const Bytes& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The block under a signature: the public-key operation without any padding check.
inline Bytes Recover(EVP_PKEY* key, const Bytes& signature) {
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  Bytes out(signature.size());
  size_t len = out.size();
  if (EVP_PKEY_verify_recover_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_verify_recover(ctx.get(), out.data(), &len, signature.data(), signature.size()) != 1) {
    return {};
  }
  out.resize(len);
  return out;
}

// An r || s signature of a 32-byte hash, checked by OpenSSL's SM2 verification of that hash.
inline bool VerifySm2Hash(EVP_PKEY* key, const Bytes& hash, const Bytes& rs) {
  if (rs.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  const bool ok = EVP_PKEY_verify_init(ctx.get()) == 1 &&
                  EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(len), hash.data(), hash.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

inline Bytes Pkcs1Block(const Bytes& content, size_t modulus) {
  Bytes block = {0x00, 0x01};
  block.resize(modulus - content.size() - 1, 0xFF);
  block.push_back(0x00);
  block.insert(block.end(), content.begin(), content.end());
  return block;
}

// One signature through the driver, cut to its length.
inline CK_RV SignWith(CToken5815Auto& token, CK_MECHANISM_TYPE type, unsigned long index, unsigned long modulus,
                      const Bytes& data, Bytes* out, bool isMessage, unsigned long room = 512) {
  CK_MECHANISM mechanism{type, nullptr, 0};
  out->assign(room, 0);
  unsigned long len = room;
  const CK_RV rv = token.Sign(&mechanism, index, modulus, data.data(), data.size(), out->data(), &len, isMessage);
  out->resize(std::min<unsigned long>(len, room));
  return rv;
}

// Every RSA signing path of the driver with the key of one position, each signature
// judged by OpenSSL with the public key: each hash-and-sign mechanism given the message,
// the bare hash or a whole DigestInfo; CKM_RSA_PKCS with a DigestInfo and with the MD5 and
// SHA-1 pair; the raw CKM_RSA_X_509.
inline void ExpectEveryRsaPath(CToken5815Auto& token, unsigned long index, unsigned long modulus, EVP_PKEY* key) {
  struct Hash {
    CK_MECHANISM_TYPE mechanism;
    const EVP_MD* md;
  };
  const Hash hashes[] = {
      {CKM_MD5_RSA_PKCS, EVP_md5()},       {CKM_SHA1_RSA_PKCS, EVP_sha1()},     {CKM_SHA224_RSA_PKCS, EVP_sha224()},
      {CKM_SHA256_RSA_PKCS, EVP_sha256()}, {CKM_SHA384_RSA_PKCS, EVP_sha384()}, {CKM_SHA512_RSA_PKCS, EVP_sha512()},
  };
  const Bytes message = oracle::RandomBytes(300);
  for (const Hash& h : hashes) {
    const Bytes hash = Digest(h.md, message);
    const std::pair<Bytes, bool> inputs[] = {{message, true}, {hash, false}, {DigestInfo(h.md, hash), false}};
    for (const auto& [data, isMessage] : inputs) {
      Bytes signature;
      ASSERT_EQ(SignWith(token, h.mechanism, index, modulus, data, &signature, isMessage), CKR_OK)
          << EVP_MD_get0_name(h.md) << " " << modulus;
      EXPECT_EQ(signature.size(), modulus);
      EXPECT_TRUE(VerifyMessage(key, h.md, message, signature))
          << EVP_MD_get0_name(h.md) << " on " << modulus * 8 << " bits, input of " << data.size();
    }
  }
  Bytes signature;
  const Bytes info = DigestInfo(EVP_sha256(), Digest(EVP_sha256(), message));
  ASSERT_EQ(SignWith(token, CKM_RSA_PKCS, index, modulus, info, &signature, false), CKR_OK);
  EXPECT_TRUE(VerifyMessage(key, EVP_sha256(), message, signature));
  Bytes pair = Digest(EVP_md5(), message);
  const Bytes sha1 = Digest(EVP_sha1(), message);
  pair.insert(pair.end(), sha1.begin(), sha1.end());
  ASSERT_EQ(SignWith(token, CKM_RSA_PKCS, index, modulus, pair, &signature, false), CKR_OK);
  EXPECT_EQ(Recover(key, signature), Pkcs1Block(pair, modulus));
  Bytes raw = oracle::RandomBytes(modulus - 1);
  ASSERT_EQ(SignWith(token, CKM_RSA_X_509, index, modulus, raw, &signature, false), CKR_OK);
  raw.insert(raw.begin(), 0x00);
  EXPECT_EQ(Recover(key, signature), raw);
}

// SM2 with both mechanisms: the card signs the SM3 hash of the data, which OpenSSL checks.
inline void ExpectSm2Signs(CToken5815Auto& token, unsigned long index, EVP_PKEY* key) {
  const Bytes message = oracle::RandomBytes(77);
  for (CK_MECHANISM_TYPE mechanism : {CK_MECHANISM_TYPE{0x10002}, CK_MECHANISM_TYPE{0x10004}}) {
    Bytes signature;
    ASSERT_EQ(SignWith(token, mechanism, index, 0, message, &signature, true), CKR_OK);
    EXPECT_EQ(signature.size(), 64u);
    EXPECT_TRUE(VerifySm2Hash(key, Digest(EVP_sm3(), message), signature));
  }
}

}  // namespace talmor::test::sign
