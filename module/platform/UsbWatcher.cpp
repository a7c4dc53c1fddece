#include "platform/UsbWatcher.h"

#include <cctype>
#include <cstdio>

uint32_t UsbLocationId(uint8_t busNumber, const uint8_t* ports, int portCount) {
  uint32_t id = static_cast<uint32_t>(busNumber) << 24;
  for (int i = 0; i < portCount && i < 6 && ports != nullptr; ++i) {
    id |= static_cast<uint32_t>(ports[i] & 0x0F) << (20 - 4 * i);
  }
  return id;
}

std::string FormatUsbLocation(uint32_t locationId) {
  char text[16];
  std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(locationId));
  return text;
}

bool IsUsbLocationText(const std::string& text) {
  if (text.size() != 8) return false;
  for (const char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
  }
  return true;
}
