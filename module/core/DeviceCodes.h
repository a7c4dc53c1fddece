#pragma once

#include <cstdint>

// Device codes: the token model and transport that the device monitor takes a device for.
// The slot chooses its token driver by them, and the shared slot table and the notices
// between processes carry them, so every layer reads them here. The monitor finds most
// of them by USB product id or by reader-name prefix; only the bank token and the first
// model (in a reader and on the mass-storage tunnel) have a driver.
enum DeviceCode : uint8_t {
  kDeviceNone = 0,          // not a token
  kDeviceUsb0801 = 1,       // USB product 0x0801
  kDeviceUsb0401 = 2,       // USB product 0x0401
  kDeviceUsb0701 = 3,       // USB product 0x0701
  kDeviceHidToken = 4,      // USB product 0x0702, the first model's HID form
  kDeviceStatusProbe = 5,   // no device: the code under which the status query probes a card
  kDeviceUsb0803 = 6,       // USB product 0x0803
  kDeviceUnlisted = 11,     // found by neither table; a slot still retries its opening
  kDevice5815Pcsc = 13,     // first model behind a PC/SC reader
  kDevice4420 = 16,         // "BR xCask4420Auto" readers, USB product 0x0305
  kDeviceUsb0705 = 17,      // USB product 0x0705
  kDeviceZrb = 18,          // "BR Harbinger5810 ZRB" readers, USB product 0x0714
  kDeviceUsb0715 = 34,      // USB product 0x0715
  kDeviceBankToken = 35,    // the bank token ("BR Harbinger5810 Plov" readers, USB product 0x0713)
  kDevice5815UsbMass = 36,  // first model through the USB mass-storage tunnel (USB product 0x0703)
};
