#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tokensim {

// Hexadecimal text of byte strings, as the settings, the state file and the log write them.
class HexCodec {
 public:
  // Upper-case digits, no separators; with a separator, it goes between bytes.
  static std::string Encode(const uint8_t* data, size_t n, const char* separator = "");
  static std::string Encode(const std::vector<uint8_t>& data, const char* separator = "");
  // Pairs of digits of either case; spaces are skipped. Nullopt for anything else or an odd count.
  static std::optional<std::vector<uint8_t>> Decode(const std::string& text);
};

}  // namespace tokensim
