#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tokensim {

// What MANAGE SECURITY ENVIRONMENT set for the next operations: the algorithm (80 01 xx),
// the key (83 02 ref kind or 84 02 ref kind) and up to 64 bytes carried ahead of the
// operation's own data (89 40 ...). Volatile: a reset clears it.
struct SecurityEnvironment {
  static constexpr uint8_t kRsa = 0x80;
  static constexpr uint8_t kSm2Cipher = 0xC0;
  static constexpr uint8_t kSm2Sign = 0x52;

  std::optional<uint8_t> algorithm;
  std::optional<uint8_t> keyRef;
  std::optional<uint8_t> keyKind;
  std::vector<uint8_t> carried;

  // Nullopt for an unknown tag or a length that does not fit.
  static std::optional<SecurityEnvironment> Parse(const std::vector<uint8_t>& data);
  bool Is(uint8_t alg, uint8_t kind) const { return algorithm == alg && keyKind == kind; }
};

}  // namespace tokensim
