#pragma once

#include <cstddef>
#include <cstdint>

// The 114-byte record at the start of the token's header file: the token's label, PIN
// state flags, PIN limits, area sizes, key-position counts and idle-logout time. A byte
// image (the token drivers write it as it stands); numbers are little-endian.
struct QmfsHeader {
  static constexpr size_t kSize = 114;

  static constexpr size_t kTag = 0;  // "QMFS"
  static constexpr size_t kVersionHigh = 4;
  static constexpr size_t kVersionLow = 5;
  static constexpr size_t kCustomerCode = 6;  // 4 bytes
  static constexpr size_t kLabel = 10;
  static constexpr size_t kLabelSize = 32;
  static constexpr size_t kModel = 42;
  static constexpr size_t kModelSize = 16;
  static constexpr size_t kSerial = 58;
  static constexpr size_t kSerialSize = 16;
  static constexpr size_t kFlags = 74;
  static constexpr size_t kMaxPinLength = 78;
  static constexpr size_t kMinPinLength = 82;
  static constexpr size_t kPublicAreaSize = 86;
  static constexpr size_t kPrivateAreaSize = 90;
  static constexpr size_t kPublicEntries = 94;
  static constexpr size_t kPrivateEntries = 95;
  static constexpr size_t kRsaKeyPositions = 96;
  static constexpr size_t kSm2KeyPositions = 97;
  static constexpr size_t kLoginTimeout = 98;
  static constexpr size_t kHardwareVersion = 102;  // major, minor
  static constexpr size_t kFirmwareVersion = 104;  // major, minor
  static constexpr size_t kReserved = 106;         // 8 bytes

  uint8_t bytes[kSize];

  uint32_t U32(size_t offset) const;
  void SetU32(size_t offset, uint32_t value);

  uint32_t Flags() const { return U32(kFlags); }
  uint32_t PublicAreaSize() const { return U32(kPublicAreaSize); }
  uint32_t PrivateAreaSize() const { return U32(kPrivateAreaSize); }
  uint32_t LoginTimeout() const { return U32(kLoginTimeout); }
  // The area size of store file kind 1 (public) or 2 (private).
  uint32_t AreaSize(int kind) const { return kind == 1 ? PublicAreaSize() : PrivateAreaSize(); }

  // 32 blanks, then the first min(length, 32) bytes of the text, without a UTF-8
  // character those bytes would cut.
  void SetLabel(const char* text, size_t length);
  // A blank-padded text field; the text is cut at the field's size.
  void SetPaddedText(size_t offset, size_t fieldSize, const char* text, size_t length);
};

static_assert(sizeof(QmfsHeader) == QmfsHeader::kSize);
