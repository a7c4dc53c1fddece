#include "tokens/KeySetting.h"

#include <mbedtls/platform_util.h>

#include <cstdio>

#include "platform/Settings.h"

bool LoadKeySetting(const char* section, const char* name, size_t width, std::vector<uint8_t>* key) {
  if (!Settings::Module().RequireHex(section, name, key)) return false;
  if (key->size() == width) return true;
  std::fprintf(stderr, "talmor: setting [%s] %s must be %zu bytes\n", section, name, width);
  mbedtls_platform_zeroize(key->data(), key->size());
  return false;
}
