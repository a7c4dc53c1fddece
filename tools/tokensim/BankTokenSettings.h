#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "tokensim/KeyContainer.h"

namespace tokensim {

// The secrets a simulated bank token is made with.
struct BankTokenKeys {
  // The device-authentication key pair: the token seals the session key of its channel
  // with the private half; the module opens it with the public half from its settings.
  RsaKeyParts deviceAuth;
  // The single-DES key that MACs the erase of the file system.
  std::array<uint8_t, 8> eraseMacKey{};
};

// Reads the device-authentication private key (the simulator's test data, a PEM file) and
// checks it against the public half in the [banktoken] section of the settings file the
// token is made for (device_auth_modulus, device_auth_exponent): a token whose channel the
// module could not open is refused at once, with the reason. The erase key is that
// section's erase_mac_key (8 bytes, hexadecimal).
class BankTokenSettings {
 public:
  static std::optional<BankTokenKeys> Load(const std::string& settingsPath, const std::string& keyPath,
                                           std::string& error);
};

}  // namespace tokensim
