#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The 96-byte block that E_FormatToken hands down to the slot, the store and the token
// driver. A binary layout: numbers little-endian unless noted, pointers are host
// pointers stored at (possibly odd) byte offsets, so fields are read with memcpy.
struct FormatTokenParams {
  static constexpr size_t kSize = 96;
  static constexpr size_t kVersion = 0;          // u16, big-endian
  static constexpr size_t kLabelPointer = 2;     // const char*, NUL-terminated label
  static constexpr size_t kSoPinPointer = 18;    // const char*
  static constexpr size_t kUserPinPointer = 26;  // const char*
  static constexpr size_t kSoPinTries = 34;
  static constexpr size_t kUserPinTries = 35;
  static constexpr size_t kRsaKeyPositions = 36;
  static constexpr size_t kSm2KeyPositions = 37;
  static constexpr size_t kPublicAreaSize = 38;   // u32
  static constexpr size_t kPrivateAreaSize = 46;  // u32
  static constexpr size_t kCustomerCodeMode = 62;
  static constexpr size_t kLoginTimeout = 63;  // 4 bytes, taken as they stand
  static constexpr size_t kStoreType = 71;     // u64; bytes 73 and 74 the file-system kind

  unsigned char bytes[kSize];

  uint16_t Version() const { return static_cast<uint16_t>(bytes[kVersion] << 8 | bytes[kVersion + 1]); }
  const char* Pointer(size_t offset) const {
    const char* p = nullptr;
    std::memcpy(&p, bytes + offset, sizeof p);
    return p;
  }
  // Host order, which is the block's little-endian order on every host the module serves.
  uint32_t U32(size_t offset) const {
    uint32_t value = 0;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
  }
};

static_assert(sizeof(FormatTokenParams) == FormatTokenParams::kSize);
