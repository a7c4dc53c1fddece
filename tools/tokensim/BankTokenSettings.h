#pragma once

#include <optional>
#include <string>

#include "tokensim/KeyContainer.h"

namespace tokensim {

// The secrets a simulated bank token is made with.
struct BankTokenKeys {
  // The device-authentication key pair: the token seals the session key of its channel
  // with the private half; the module opens it with the public half from its settings.
  RsaKeyParts deviceAuth;
};

// Reads the device-authentication private key (the simulator's test data, a PEM file) and
// checks it against the public half in the [banktoken] section of the settings file the
// token is made for (device_auth_modulus, device_auth_exponent): a token whose channel the
// module could not open is refused at once, with the reason.
class BankTokenSettings {
 public:
  static std::optional<BankTokenKeys> Load(const std::string& settingsPath, const std::string& keyPath,
                                           std::string& error);
};

}  // namespace tokensim
