#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tokensim/KeyContainer.h"

namespace tokensim {

// The card's cryptographic engine, all of it on OpenSSL 3 (EVP). SM2 ciphertexts travel as
// 04 || X || Y || C3 || C2 (the point, the SM3 check value, then the masked message), the
// same layout in the encryption answer and the decryption input. SM2 signatures are r || s.
class CardCrypto {
 public:
  static std::optional<RsaKeyParts> GenerateRsa(unsigned bits);
  // A PKCS#1 v1.5 signature of a finished hash: inside its DigestInfo for the named digest
  // ("SHA256", ...), or as the bare value when digestName is null.
  static std::optional<std::vector<uint8_t>> RsaSignDigest(const RsaKeyParts& key, const char* digestName,
                                                           const std::vector<uint8_t>& hash);
  // The named digest ("MD5", "SHA1", "SHA256", "SHA384", "SHA512", "SM3") of the data.
  static std::optional<std::vector<uint8_t>> Digest(const char* digestName, const std::vector<uint8_t>& data);
  // The raw private-key operation on one modulus-sized block (no padding is added or
  // removed). Nullopt when the key does not build or the block is not below the modulus.
  static std::optional<std::vector<uint8_t>> RsaPrivate(const RsaKeyParts& key, const std::vector<uint8_t>& block);
  // The RSA key pair of a PEM file (PKCS#8 or traditional); nullopt when it cannot be read.
  static std::optional<RsaKeyParts> LoadRsaPem(const std::string& path);
  // True when n, e and the private parts form one consistent key.
  static bool RsaKeyUsable(const RsaKeyParts& key);

  static std::optional<Sm2KeyParts> GenerateSm2();
  static bool IsSm2Point(const std::vector<uint8_t>& point);
  static std::optional<std::vector<uint8_t>> Sm2Encrypt(const std::vector<uint8_t>& publicPoint,
                                                        const std::vector<uint8_t>& message);
  static std::optional<std::vector<uint8_t>> Sm2Decrypt(const Sm2KeyParts& key, const std::vector<uint8_t>& cipher);
  // Signs a 32-byte digest as it is (the host has already hashed Z and the message).
  static std::optional<std::vector<uint8_t>> Sm2SignDigest(const Sm2KeyParts& key, const std::vector<uint8_t>& digest);
  // Checks an r || s signature of a 32-byte digest with the public point of the key.
  static bool Sm2VerifyDigest(const Sm2KeyParts& key, const std::vector<uint8_t>& digest,
                              const std::vector<uint8_t>& rs);

  // The PIN form the card stores: MD5 of the PIN with every FF byte of the digest made FE.
  static std::array<uint8_t, 16> PinDigest(const std::vector<uint8_t>& pin);
  // Nullopt when the random generator fails; the card then answers with an error.
  static std::optional<std::vector<uint8_t>> Random(size_t n);
};

}  // namespace tokensim
