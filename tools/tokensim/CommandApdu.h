#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tokensim {

// One command as the card receives it, split into header, data and expected length.
struct CommandApdu {
  uint8_t cla = 0;
  uint8_t ins = 0;
  uint8_t p1 = 0;
  uint8_t p2 = 0;
  std::vector<uint8_t> data;
  // Bytes the Lc field took: 0 (no data), 1 (short) or 3 (00 hi lo).
  size_t lcFieldLength = 0;
  // Expected answer length; a zero Le byte means 256 (65536 in the long forms).
  std::optional<size_t> le;

  // Reads the short and the three-byte length forms, which a host may mix (a one-byte Lc
  // with a three-byte Le and the other way round). Zero bytes that a reader appends after a
  // complete command are ignored. Nullopt when the lengths do not add up.
  static std::optional<CommandApdu> Parse(const std::vector<uint8_t>& bytes);
};

}  // namespace tokensim
