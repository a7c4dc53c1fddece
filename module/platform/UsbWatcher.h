#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The maker's USB products: the bank token, the first family's token on the
// mass-storage tunnel, and the first family's token that speaks HID reports.
inline constexpr uint16_t kUsbProductBankToken = 0x0713;
inline constexpr uint16_t kUsbProductMassStorageToken = 0x0703;
inline constexpr uint16_t kUsbProductHidToken = 0x0702;

// A wait of HandleEvents that ends only with a change or with Interrupt.
inline constexpr unsigned kUsbWaitForever = UINT_MAX;

// What the watch layer tells about one USB device.
struct UsbDeviceDescription {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint32_t locationId = 0;
  // Class of the first interface of the first configuration; -1 when it cannot be read.
  int firstInterfaceClass = -1;
};

// Watches USB devices by vendor and product id. Arrivals and departures are handed to
// the handlers on the thread that calls Watch (devices present already) or
// HandleEvents (later changes), never on a thread of the backend's own.
class UsbWatcher {
 public:
  using Handler = std::function<void(const UsbDeviceDescription&)>;

  virtual ~UsbWatcher() = default;

  // Arms a watch and reports the matching devices present now through arrived before
  // it returns. 0, or a non-zero backend error.
  virtual int Watch(uint16_t vendorId, uint16_t productId, Handler arrived, Handler left) = 0;
  // Waits at most timeoutMs for changes and reports them as soon as they come. With
  // kUsbWaitForever the wait ends only with a change or Interrupt (a backend may still
  // come back now and then without either; the caller simply calls again). 0, or a
  // backend error.
  virtual int HandleEvents(unsigned timeoutMs) = 0;
  // Makes a HandleEvents that is waiting (or the next one) return at once. Any thread.
  virtual void Interrupt() = 0;
};

// Makes a watcher; null when the system has no usable USB access.
using UsbWatcherFactory = std::function<std::unique_ptr<UsbWatcher>()>;

// The process's watcher: libusb-1.0 hotplug unless a simulated bus replaced the backend
// (SetUsbBackend, platform/UsbDevice.h); null when the system has no usable USB access.
std::unique_ptr<UsbWatcher> CreateSystemUsbWatcher();

// A device's location id: the bus number in the top byte, then one hexadecimal digit per
// port of the path from the root, as many as fit (six). Port numbers above 15 keep their
// low four bits. The monitor and the USB drivers name a device by it.
uint32_t UsbLocationId(uint8_t busNumber, const uint8_t* ports, int portCount);
// The location id as text: eight lower-case hexadecimal digits.
std::string FormatUsbLocation(uint32_t locationId);
// True for text in that form (how a USB device path differs from a reader name).
bool IsUsbLocationText(const std::string& text);
// The location id that such a text names; false for any other text.
bool ParseUsbLocation(const std::string& text, uint32_t* locationId);

// The maker's USB vendor id, the settings file's [usb] vendor_id, which the monitor and the
// USB drivers match devices by. False (with one line on standard error) when it is
// missing or not a vendor id.
bool ConfiguredUsbVendorId(uint16_t* vendorId);
