/*
 * Packs editable fields into the raw bytes of a FormatTokenParams, so a test can change one value
 * and call Make() for a new block.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "core/FormatTokenParams.h"
#include "platform/ByteUtils.h"

namespace talmor::test {

// A parameter block as the store hands it down. The block points into this object, which
// must outlive it.
struct FormatBlock {
  std::string soPin = "87654321";
  std::string userPin = "2468";
  uint8_t soTries = 10;
  uint8_t userTries = 6;
  uint8_t containers = 2;
  uint32_t publicSize = 0x2000;
  uint32_t privateSize = 0x1000;
  uint64_t storeType = 0;
  // When set, Make() stores a null pointer in place of soPin; an empty soPin still gives a
  // non-null one.
  bool noSoPin = false;

  FormatTokenParams Make() const {
    FormatTokenParams p{};
    p.bytes[FormatTokenParams::kVersion] = 0x01;
    p.bytes[FormatTokenParams::kVersion + 1] = 0x01;
    const char* so = noSoPin ? nullptr : soPin.c_str();
    const char* user = userPin.c_str();
    // Copies the pointer itself, not the characters, so changing either string after Make() can
    // leave the block's pointer dangling.
    std::memcpy(p.bytes + FormatTokenParams::kSoPinPointer, &so, sizeof so);
    std::memcpy(p.bytes + FormatTokenParams::kUserPinPointer, &user, sizeof user);
    p.bytes[FormatTokenParams::kSoPinTries] = soTries;
    p.bytes[FormatTokenParams::kUserPinTries] = userTries;
    p.bytes[FormatTokenParams::kRsaKeyPositions] = containers;
    PutLEUInt32(p.bytes + FormatTokenParams::kPublicAreaSize, publicSize);
    PutLEUInt32(p.bytes + FormatTokenParams::kPrivateAreaSize, privateSize);
    // Lowest byte first on any host: 0x0102 is stored as 02 01, then six zeros.
    for (int i = 0; i < 8; ++i) p.bytes[FormatTokenParams::kStoreType + i] = static_cast<uint8_t>(storeType >> (8 * i));
    return p;
  }
};

}  // namespace talmor::test
