#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace tokensim {

// The bank token's side of its session channel, on OpenSSL: single DES in ECB form over
// whole 8-byte blocks under a rolling key (block 0 under the session key S, block i+1
// under ciphertext block i XOR S), and the padding around it (80, then 00 bytes up to the
// next multiple of the block: 64 bytes for commands, 8 for answers).
class SessionChannel {
 public:
  using Key = std::array<uint8_t, 8>;

  // Nullopt for a length that is not whole blocks (or when OpenSSL fails).
  static std::optional<std::vector<uint8_t>> Encrypt(const Key& key, const std::vector<uint8_t>& plain);
  static std::optional<std::vector<uint8_t>> Decrypt(const Key& key, const std::vector<uint8_t>& cipher);

  // Padded to a multiple of `multiple` (always at least one 80 byte) and encrypted.
  static std::optional<std::vector<uint8_t>> Wrap(const Key& key, const std::vector<uint8_t>& plain, size_t multiple);
  // Decrypted and unpadded; nullopt when the length is not a non-zero multiple of
  // `multiple` or the 80 mark is missing.
  static std::optional<std::vector<uint8_t>> Unwrap(const Key& key, const std::vector<uint8_t>& wrapped,
                                                    size_t multiple);
};

}  // namespace tokensim
