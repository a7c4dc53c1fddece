#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// The independent oracle of the token tests: OpenSSL's random bytes and its two-key
// triple DES (EVP DES-EDE). Single DES under K is triple DES under K || K.
namespace talmor::test::ossl {

using Bytes = std::vector<unsigned char>;

inline Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline Bytes Random(size_t n) {
  Bytes b(n);
  if (n != 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1) throw std::runtime_error("OpenSSL RAND failed");
  return b;
}

inline Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A two-key triple-DES key for an 8-byte (single DES) or 16-byte key.
inline Bytes EdeKey(const Bytes& key) { return key.size() == 8 ? Concat(key, key) : key; }

// Raw ECB or CBC over whole blocks, no padding.
inline Bytes Crypt(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int n1 = 0;
  int n2 = 0;
  const Bytes k = EdeKey(key);
  bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, k.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("OpenSSL DES failed");
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

inline Bytes EcbEncrypt(const Bytes& key, const Bytes& in) { return Crypt(EVP_des_ede_ecb(), key, {}, in, true); }
inline Bytes EcbDecrypt(const Bytes& key, const Bytes& in) { return Crypt(EVP_des_ede_ecb(), key, {}, in, false); }

// ISO/IEC 9797-1 padding method 2: 80 then zeros to a multiple of 8, always.
inline Bytes Pad2(Bytes data) {
  data.push_back(0x80);
  while (data.size() % 8 != 0) data.push_back(0x00);
  return data;
}

// CBC-MAC with single DES under an 8-byte key, or the retail MAC (single-DES CBC under
// K1, then decrypt under K2 and encrypt under K1) under a 16-byte key; 4 bytes.
inline Bytes Mac(const Bytes& key, const Bytes& iv, const Bytes& data) {
  const Bytes padded = Pad2(data);
  const Bytes k1(key.begin(), key.begin() + 8);
  const Bytes cbc = Crypt(EVP_des_ede_cbc(), k1, iv, padded, true);
  Bytes last(cbc.end() - 8, cbc.end());
  if (key.size() == 16) {
    const Bytes k2(key.begin() + 8, key.end());
    last = EcbEncrypt(k1, EcbDecrypt(k2, last));
  }
  return Bytes(last.begin(), last.begin() + 4);
}

}  // namespace talmor::test::ossl
