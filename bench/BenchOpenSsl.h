#pragma once

#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace bench {

// OpenSSL as the oracle for the module's results: what the benchmarks check once before
// they time anything.
using Bytes = std::vector<unsigned char>;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The RSA public key of this modulus and public exponent (big-endian, as PKCS#11 has
// them); null when OpenSSL does not take them.
Pkey RsaPublicKey(const Bytes& modulus, const Bytes& exponent);
// Whether signature is key's signature of data with that digest (PKCS#1 v1.5 for RSA).
bool OpenSslVerify(EVP_PKEY* key, const char* digest, const Bytes& data, const Bytes& signature);
// PKCS#1 v1.5 encryption with the key, or decryption with a private one.
Bytes OpenSslRsa(EVP_PKEY* key, bool encrypt, const Bytes& in);

}  // namespace bench
