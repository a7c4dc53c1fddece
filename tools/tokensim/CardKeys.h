#pragma once

#include <array>
#include <cstdint>

namespace tokensim {

// The factory secrets of a first-family card. The erase and customer-code MAC keys and the
// customer code are burnt in at manufacture; the creation and transport keys are the values
// the host installs when it formats the card (the card itself learns them from the format
// commands and uses only these copies when it is personalised without a host).
struct CardKeys {
  std::array<uint8_t, 16> transportKey{};
  std::array<uint8_t, 16> fsCreationKey{};
  std::array<uint8_t, 8> eraseMacKey{};
  std::array<uint8_t, 8> customerCodeMacKey{};
  std::array<uint8_t, 4> customerCode{};
};

}  // namespace tokensim
