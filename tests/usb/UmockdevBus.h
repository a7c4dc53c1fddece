#pragma once

#include <umockdev.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "UsbdevfsBridge.h"
#include "tokensim/usb/BulkOnlyDevice.h"
#include "tokensim/usb/UsbDeviceCore.h"

namespace talmor::test {

// A USB bus that libusb finds for itself: umockdev's test bed gives the process a sysfs,
// a /dev and uevents of its own, and the simulated tokens are plugged into it as USB
// devices behind a chain of hubs. libusb enumerates them, reads their descriptors and
// port paths from sysfs, hears of arrivals and removals through udev, and opens their
// device files, whose usbdevfs requests a UsbdevfsBridge answers from the simulator's
// BulkOnlyDevice. The process must run with umockdev's preload library (UmockdevMain).
//
// Every device sits on bus 125 behind four hubs whose ports come from the process id, so
// that tests running side by side never share a location (the tokens' cross-process
// locks are named after it); the device's own port is its index.
class UmockdevBus {
 public:
  // The vendor id of the tests' settings files.
  static constexpr uint16_t kVendorId = 0x3B5D;
  static constexpr uint8_t kBusNumber = 125;

  UmockdevBus();
  ~UmockdevBus();
  UmockdevBus(const UmockdevBus&) = delete;
  UmockdevBus& operator=(const UmockdevBus&) = delete;

  // The location id of the device with this index (1 to 15).
  static uint32_t Location(uint8_t index);

  // Plugs a token whose core is the caller's in at the index's location, announced to
  // libusb's hot-plug watchers; its first interface has one bulk endpoint each way.
  std::shared_ptr<tokensim::usb::BulkOnlyDevice> Plug(std::unique_ptr<tokensim::usb::UsbDeviceCore> core,
                                                      uint8_t index, uint16_t productId,
                                                      uint16_t vendorId = kVendorId, uint8_t interfaceClass = 8);
  // Pulls the device out: its pending transfers end as at a removal, its requests fail
  // from now on, and the watchers hear of it. The port stays taken.
  void Unplug(uint8_t index);

 private:
  struct Plugged {
    std::string sysPath;  // empty once unplugged
    std::string node;
    std::shared_ptr<tokensim::usb::BulkOnlyDevice> device;
    std::unique_ptr<UsbdevfsBridge> bridge;
  };

  std::string AddDevice(const std::string& path, int deviceNumber, const std::string& node,
                        const std::string& descriptors);

  std::mutex lock_;
  UMockdevTestbed* testbed_ = nullptr;
  std::string hubPath_;
  int nextDeviceNumber_ = 2;
  std::map<uint8_t, Plugged> plugged_;
};

}  // namespace talmor::test
