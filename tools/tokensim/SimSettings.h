#pragma once

#include <optional>
#include <string>

#include "tokensim/CardKeys.h"

namespace tokensim {

// The card's factory secrets from the [token5815] section of the project's settings file:
// transport_key, fs_creation_key, erase_mac_key, customer_code_mac_key and customer_code,
// each hexadecimal of the exact width. A missing or malformed entry is an error that names
// it; nothing is ever guessed.
class SimSettings {
 public:
  static std::optional<CardKeys> Load(const std::string& path, std::string& error);
};

}  // namespace tokensim
