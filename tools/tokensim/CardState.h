#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "tokensim/CardFileSystem.h"

namespace tokensim {

// What the card keeps across power cycles (its EEPROM): identity, customer code, vendor
// data and the file system with its keys and PINs.
struct CardState {
  std::array<uint8_t, 8> serial{};
  std::array<uint8_t, 4> customerCode{};
  std::map<uint16_t, std::vector<uint8_t>> vendorData;
  CardFileSystem files;
};

}  // namespace tokensim
