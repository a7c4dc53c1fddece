/*
 * Reads a run of tag, length, value entries into a fresh SecurityEnvironment; the first bad entry
 * rejects the whole input, and empty input gives an environment with nothing set.
 */
#include "tokensim/SecurityEnvironment.h"

namespace tokensim {

std::optional<SecurityEnvironment> SecurityEnvironment::Parse(const std::vector<uint8_t>& data) {
  SecurityEnvironment se;
  size_t i = 0;
  while (i < data.size()) {
    if (i + 2 > data.size()) return std::nullopt;
    const uint8_t tag = data[i];
    const size_t len = data[i + 1];
    const size_t value = i + 2;
    // Checked before any value byte is read; in 80 01 xx the value starts at 2 and the next entry
    // at 3.
    if (value + len > data.size()) return std::nullopt;
    switch (tag) {
      case 0x80:
        if (len != 1) return std::nullopt;
        se.algorithm = data[value];
        break;
      case 0x83:
      // Both tags fill the same two fields, so a later entry replaces an earlier one.
      case 0x84:
        if (len != 2) return std::nullopt;
        se.keyRef = data[value];
        se.keyKind = data[value + 1];
        break;
      case 0x89:
        if (len == 0 || len > 0x40) return std::nullopt;
        se.carried.assign(data.begin() + static_cast<long>(value), data.begin() + static_cast<long>(value + len));
        break;
      default:
        return std::nullopt;
    }
    i = value + len;
  }
  return se;
}

}  // namespace tokensim
