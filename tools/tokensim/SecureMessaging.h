#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "tokensim/CommandApdu.h"

namespace tokensim {

// The card's side of secure messaging: it checks the 4-byte command MAC (single-DES CBC-MAC
// for an 8-byte key, the ISO/IEC 9797-1 retail MAC for a 16-byte key, both with padding
// method 2 and the last challenge as initial value) and decrypts the protected data
// (DES or two-key triple DES in ECB mode, the length byte encrypted with the data).
class SecureMessaging {
 public:
  using Challenge = std::array<uint8_t, 8>;

  // MAC over data, as the host computes it; key of 8 or 16 bytes.
  static std::array<uint8_t, 4> Mac(const std::vector<uint8_t>& key, const Challenge& iv, const uint8_t* data,
                                    size_t length);

  // ECB decryption of whole blocks; nullopt for a partial block or a bad key length.
  static std::optional<std::vector<uint8_t>> DecryptEcb(const std::vector<uint8_t>& key,
                                                        const std::vector<uint8_t>& input);

  // Checks the MAC of a protected command and returns its plain data. With encrypted set,
  // the data is decrypted and its length byte and padding are checked. Nullopt when the
  // command does not verify; the caller answers 6988.
  static std::optional<std::vector<uint8_t>> Unwrap(const CommandApdu& apdu, const std::vector<uint8_t>& key,
                                                    const Challenge& iv, bool encrypted);
};

}  // namespace tokensim
