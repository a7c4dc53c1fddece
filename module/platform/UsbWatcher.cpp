/*
 * Packs a device's bus and port path into one 32-bit id, converts it to and from fixed-width text,
 * and reads the vendor id from the settings. Parsing accepts only the form that formatting
 * produces, so equal ids have equal texts.
 */
#include "platform/UsbWatcher.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/Settings.h"

uint32_t UsbLocationId(uint8_t busNumber, const uint8_t* ports, int portCount) {
  uint32_t id = static_cast<uint32_t>(busNumber) << 24;
  for (int i = 0; i < portCount && i < 6 && ports != nullptr; ++i) {
    // Bus 1 with ports 2 and 3 gives 0x01230000. The sixth port is shifted by 0; a seventh would
    // need a negative shift.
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

bool ParseUsbLocation(const std::string& text, uint32_t* locationId) {
  if (!IsUsbLocationText(text)) return false;
  *locationId = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
  return true;
}

bool ConfiguredUsbVendorId(uint16_t* vendorId) {
  unsigned long value = 0;
  if (!Settings::Module().RequireUnsigned("usb", "vendor_id", &value)) return false;
  if (value > 0xFFFF) {
    std::fprintf(stderr, "talmor: setting [usb] vendor_id is not a USB vendor id\n");
    return false;
  }
  *vendorId = static_cast<uint16_t>(value);
  return true;
}
