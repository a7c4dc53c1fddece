#pragma once

// What the fuzz targets share: the answers of a device as the input gives them (u16
// length, little-endian, then the bytes, one after the other; the last one cut where the
// input ends), output buffers with a guard behind them, and a check that stops the run.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace talmor::fuzz {

inline std::vector<std::vector<unsigned char>> SplitFrames(const uint8_t* data, size_t size) {
  std::vector<std::vector<unsigned char>> frames;
  for (size_t at = 0; at + 2 <= size;) {
    const size_t length = data[at] | static_cast<size_t>(data[at + 1]) << 8;
    at += 2;
    const size_t take = length < size - at ? length : size - at;
    frames.emplace_back(data + at, data + at + take);
    at += take;
  }
  return frames;
}

inline void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// An output buffer of `size` bytes with room behind it that must stay untouched.
struct Guarded {
  static constexpr size_t kGuard = 16;
  explicit Guarded(size_t size) : bytes(size + kGuard, 0xA5), size(size) {}
  unsigned char* data() { return bytes.data(); }
  bool Intact() const {
    for (size_t i = size; i < bytes.size(); ++i) {
      if (bytes[i] != 0xA5) return false;
    }
    return true;
  }
  std::vector<unsigned char> bytes;
  size_t size;
};

}  // namespace talmor::fuzz
