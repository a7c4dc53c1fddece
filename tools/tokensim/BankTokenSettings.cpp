/*
 * Loads the secrets a simulated token is made with from a settings file and a PEM key, as one
 * result or none. Load stops at the first thing it cannot read or accept, puts the reason in error
 * and returns nullopt, so a caller never gets a half-filled set of keys.
 */
#include "tokensim/BankTokenSettings.h"

#include <algorithm>
#include <vector>

#include "platform/Settings.h"
#include "tokensim/CardCrypto.h"

namespace tokensim {
namespace {

constexpr const char* kSection = "banktoken";

// Big-endian numbers compare without their leading zero bytes.
std::vector<uint8_t> Significant(const std::vector<uint8_t>& v) {
  // The settings give the exponent as four bytes, while the key may hold it shorter: 00 01 00 01
  // and 01 00 01 both come out as 01 00 01. A value of zeros alone becomes empty.
  const auto first = std::find_if(v.begin(), v.end(), [](uint8_t b) { return b != 0; });
  return std::vector<uint8_t>(first, v.end());
}

}  // namespace

std::optional<BankTokenKeys> BankTokenSettings::Load(const std::string& settingsPath, const std::string& keyPath,
                                                     std::string& error) {
  Settings settings;
  if (!settings.Load(settingsPath)) {
    error = "cannot read settings file " + settingsPath;
    return std::nullopt;
  }
  std::vector<uint8_t> modulus;
  std::vector<uint8_t> exponent;
  if (!settings.RequireHex(kSection, "device_auth_modulus", &modulus) || modulus.size() != 128 ||
      !settings.RequireHex(kSection, "device_auth_exponent", &exponent) || exponent.size() != 4) {
    error = "settings [banktoken] device_auth_modulus (128 bytes) and device_auth_exponent (4 bytes) are needed in " +
            settingsPath;
    return std::nullopt;
  }
  BankTokenKeys keys;
  std::vector<uint8_t> eraseKey;
  // The length is checked before the copy below, which writes into a fixed array of eight bytes.
  if (!settings.RequireHex(kSection, "erase_mac_key", &eraseKey) || eraseKey.size() != keys.eraseMacKey.size()) {
    error = "setting [banktoken] erase_mac_key (8 bytes) is needed in " + settingsPath;
    return std::nullopt;
  }
  std::copy(eraseKey.begin(), eraseKey.end(), keys.eraseMacKey.begin());
  const auto pair = CardCrypto::LoadRsaPem(keyPath);
  if (!pair) {
    error = "cannot read the device-authentication key " + keyPath;
    return std::nullopt;
  }
  if (Significant(pair->n) != Significant(modulus) || Significant(pair->e) != Significant(exponent)) {
    error = "the device-authentication key " + keyPath + " is not the one whose public half " + settingsPath + " names";
    return std::nullopt;
  }
  keys.deviceAuth = *pair;
  return keys;
}

}  // namespace tokensim
