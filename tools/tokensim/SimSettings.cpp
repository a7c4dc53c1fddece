/*
 * Loads the card's secrets from one section of a settings file into a CardKeys. Load reads the
 * file and then has Take fetch each entry, check its width and copy it into place; a single
 * failure means no keys are returned.
 */
#include "tokensim/SimSettings.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <vector>

#include "platform/Settings.h"

namespace tokensim {
namespace {

constexpr const char* kSection = "token5815";

// N is deduced from the destination array, so the width an entry must have follows from the type
// of its field.
template <size_t N>
bool Take(const Settings& settings, const char* key, std::array<uint8_t, N>& out, std::string& error) {
  std::vector<uint8_t> bytes;
  const bool ok = settings.RequireHex(kSection, key, &bytes) && bytes.size() == N;
  if (ok) std::copy(bytes.begin(), bytes.end(), out.begin());
  // The temporary copy is wiped on failure too, for instance when the text was valid but had the
  // wrong width.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!ok)
    error =
        std::string("setting [") + kSection + "] " + key + " must be " + std::to_string(N) + " bytes of hexadecimal";
  return ok;
}

}  // namespace

std::optional<CardKeys> SimSettings::Load(const std::string& path, std::string& error) {
  Settings settings;
  if (!settings.Load(path)) {
    error = "cannot read settings file " + path;
    return std::nullopt;
  }
  CardKeys keys;
  // The chain stops at the first entry that fails, so the error names that one.
  if (!Take(settings, "transport_key", keys.transportKey, error) ||
      !Take(settings, "fs_creation_key", keys.fsCreationKey, error) ||
      !Take(settings, "erase_mac_key", keys.eraseMacKey, error) ||
      !Take(settings, "customer_code_mac_key", keys.customerCodeMacKey, error) ||
      !Take(settings, "customer_code", keys.customerCode, error)) {
    return std::nullopt;
  }
  return keys;
}

}  // namespace tokensim
