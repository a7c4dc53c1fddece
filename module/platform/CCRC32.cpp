/*
 * Builds a 256-entry CRC table in the constructor, hashes strings with it one byte at a time, and
 * turns the hash of a name into one or several integer keys.
 */
#include "platform/CCRC32.h"

namespace {

uint32_t Reflect(uint32_t value, int bits) {
  uint32_t out = 0;
  for (int i = 0; i < bits; ++i) {
    if (value & (1u << i)) out |= 1u << (bits - 1 - i);
  }
  return out;
}

}  // namespace

CCRC32::CCRC32() {
  constexpr uint32_t kPolynomial = 0x04C11DB7;
  for (uint32_t i = 0; i < 256; ++i) {
    // The index is reflected going in and the entry coming out, around a left-shifting division:
    // entry 1 ends as 0x77073096.
    uint32_t entry = Reflect(i, 8) << 24;
    for (int bit = 0; bit < 8; ++bit) {
      entry = (entry << 1) ^ ((entry & 0x80000000u) ? kPolynomial : 0);
    }
    table_[i] = Reflect(entry, 32);
  }
}

uint32_t CCRC32::Calculate(const std::string& text) const {
  if (text.empty()) return 0;
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : text) {
    crc = (crc >> 8) ^ table_[(crc ^ byte) & 0xFF];
  }
  return ~crc;
}

int32_t NameToIpcKey(const std::string& name) {
  const uint32_t crc = CCRC32().Calculate(name);
  // An empty name has CRC 0 and stops here; 0xFFFFFFFF needs no test, as the cast already makes it
  // -1.
  if (crc == 0) return -1;
  return static_cast<int32_t>(crc);
}

std::vector<int32_t> NameToIpcKeys(const std::string& name) {
  std::vector<int32_t> keys;
  if (NameToIpcKey(name) == -1) return keys;  // a bad name has no keys at all
  for (int i = 0; i < kIpcKeyCount; ++i) {
    const int32_t key = NameToIpcKey(i == 0 ? name : name + "#" + std::to_string(i));
    if (key != -1) keys.push_back(key);
  }
  return keys;
}
