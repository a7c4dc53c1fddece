#pragma once

#include <memory>
#include <string>

#include "tokensim/Card5815.h"
#include "tokensim/usb/BulkOnlyDevice.h"
#include "tokensim/usb/SimUsbBus.h"
#include "tokensim/usb/UsbSimServer.h"

namespace talmor::test {

// The simulated USB bus served in this process on a socket of its own, and made the
// process's USB backend (in place of libusb) for the life of the object: the module's USB
// layer reaches it exactly as the test build of the module reaches tokensim-usb. Other
// processes of the test (forked children) reach the same bus through the socket.
class InProcessUsbBus {
 public:
  InProcessUsbBus();
  ~InProcessUsbBus();
  InProcessUsbBus(const InProcessUsbBus&) = delete;
  InProcessUsbBus& operator=(const InProcessUsbBus&) = delete;

  tokensim::usb::SimUsbBus& Bus() { return bus_; }
  const std::string& SocketPath() const { return socketPath_; }

  // Plugs the first family's token holding this card in (the card stays the caller's).
  std::shared_ptr<tokensim::usb::BulkOnlyDevice> PlugCard(tokensim::Card5815& card, uint32_t locationId,
                                                          uint16_t vendorId = kVendorId);
  // Plugs a device whose core is the caller's (its first interface of that class).
  std::shared_ptr<tokensim::usb::BulkOnlyDevice> Plug(std::unique_ptr<tokensim::usb::UsbDeviceCore> core,
                                                      uint32_t locationId, uint16_t vendorId = kVendorId,
                                                      uint16_t productId = 0x0703, uint8_t interfaceClass = 8);

  // The vendor id of the tests' settings files.
  static constexpr uint16_t kVendorId = 0x3B5D;
  // A location id of this process's own (tokens name their lock after it).
  static uint32_t OwnLocation(uint8_t index = 0);

 private:
  std::string dir_;
  std::string socketPath_;
  tokensim::usb::SimUsbBus bus_;
  std::unique_ptr<tokensim::usb::UsbSimServer> server_;
};

}  // namespace talmor::test
