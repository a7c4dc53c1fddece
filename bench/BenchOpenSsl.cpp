/*
 * Rebuilds a public key in OpenSSL from raw numbers and uses OpenSSL keys to verify signatures and
 * run RSA, independently of the module. Failures surface in three ways: building a key gives a
 * null pointer, verifying gives false, and encryption or decryption throws through Check.
 */
#include "BenchOpenSsl.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "BenchModule.h"

namespace bench {

Pkey RsaPublicKey(const Bytes& modulus, const Bytes& exponent) {
  BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
  BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  // The chain stops at the first failure and leaves key null; the frees below accept null, so one
  // cleanup path serves every outcome.
  if (n != nullptr && e != nullptr && build != nullptr && ctx != nullptr &&
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(build)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(e);
  BN_free(n);
  return Pkey(key);
}

bool OpenSslVerify(EVP_PKEY* key, const char* digest, const Bytes& data, const Bytes& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // EVP_DigestVerify gives 0 for a mismatch and may give a negative value for other errors, so
  // only 1 counts.
  const bool ok = EVP_DigestVerifyInit_ex(ctx, nullptr, digest, nullptr, nullptr, key, nullptr) == 1 &&
                  EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

Bytes OpenSslRsa(EVP_PKEY* key, bool encrypt, const Bytes& in) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  // Room for keys up to 4096 bits; OpenSSL replaces len with the bytes written, so encrypting with
  // a 2048-bit key cuts out to 256.
  size_t len = 512;
  Bytes out(len);
  const bool ok = ctx != nullptr && (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  (encrypt ? EVP_PKEY_encrypt(ctx, out.data(), &len, in.data(), in.size())
                           : EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), in.size())) == 1;
  // Freed before Check, which may throw.
  EVP_PKEY_CTX_free(ctx);
  Check(ok ? CKR_OK : CKR_GENERAL_ERROR, "OpenSSL RSA");
  out.resize(len);
  return out;
}

}  // namespace bench
