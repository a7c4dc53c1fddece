/*
 * Loads a key through Settings and checks its size; a wrong-sized one is wiped in place, so the
 * vector keeps its length on failure.
 */
#include "tokens/KeySetting.h"

#include <cstdio>

#include "crypto/SecureWipe.h"
#include "platform/Settings.h"

bool LoadKeySetting(const char* section, const char* name, size_t width, std::vector<uint8_t>* key) {
  if (!Settings::Module().RequireHex(section, name, key)) return false;
  if (key->size() == width) return true;
  std::fprintf(stderr, "talmor: setting [%s] %s must be %zu bytes\n", section, name, width);
  SecureWipe(key->data(), key->size());
  return false;
}
