#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <vector>

#include "support/OpenSslOracle.h"
#include "tokens/card/CToken5815Auto.h"

// Every signing path of the first family's driver, each signature judged by OpenSSL.
namespace talmor::test::sign {

using Bytes = std::vector<uint8_t>;

// The block under a signature: the public-key operation without any padding check.
inline Bytes Recover(EVP_PKEY* key, const Bytes& signature) {
  return oracle::TryRsa(key, oracle::RsaOperation::kRecover, RSA_NO_PADDING, signature);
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
    const Bytes hash = oracle::Digest(h.md, message);
    const std::pair<Bytes, bool> inputs[] = {{message, true}, {hash, false}, {oracle::DigestInfo(h.md, hash), false}};
    for (const auto& [data, isMessage] : inputs) {
      Bytes signature;
      ASSERT_EQ(SignWith(token, h.mechanism, index, modulus, data, &signature, isMessage), CKR_OK)
          << EVP_MD_get0_name(h.md) << " " << modulus;
      EXPECT_EQ(signature.size(), modulus);
      EXPECT_TRUE(oracle::VerifyPkcs1(key, h.md, message, signature))
          << EVP_MD_get0_name(h.md) << " on " << modulus * 8 << " bits, input of " << data.size();
    }
  }
  Bytes signature;
  const Bytes info = oracle::DigestInfo(EVP_sha256(), oracle::Sha256(message));
  ASSERT_EQ(SignWith(token, CKM_RSA_PKCS, index, modulus, info, &signature, false), CKR_OK);
  EXPECT_TRUE(oracle::VerifyPkcs1(key, EVP_sha256(), message, signature));
  const Bytes pair = oracle::Concat(oracle::Digest(EVP_md5(), message), oracle::Digest(EVP_sha1(), message));
  ASSERT_EQ(SignWith(token, CKM_RSA_PKCS, index, modulus, pair, &signature, false), CKR_OK);
  EXPECT_EQ(Recover(key, signature), oracle::Pkcs1Block(pair, modulus));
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
    EXPECT_TRUE(oracle::Sm2VerifyHash(key, oracle::Digest(EVP_sm3(), message), signature));
  }
}

}  // namespace talmor::test::sign
