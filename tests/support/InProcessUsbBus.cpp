#include "support/InProcessUsbBus.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/UsbDevice.h"
#include "tokensim/usb/Card5815Core.h"
#include "tokensim/usb/client/SimUsbBackend.h"

namespace talmor::test {

InProcessUsbBus::InProcessUsbBus() {
  char dir[] = "/tmp/talmor-usbbus-XXXXXX";
  if (mkdtemp(dir) == nullptr) throw std::runtime_error("cannot create the bus directory");
  dir_ = dir;
  socketPath_ = dir_ + "/bus.sock";
  server_ = std::make_unique<tokensim::usb::UsbSimServer>(bus_, nullptr);
  std::string error;
  if (!server_->Start(socketPath_, &error)) throw std::runtime_error("the bus did not start: " + error);
  SetUsbBackend(tokensim::usb::SimUsbBackend(socketPath_));
}

InProcessUsbBus::~InProcessUsbBus() {
  SetUsbBackend(UsbBackend{});
  // The devices go with the bus without being unplugged: a card the test owns keeps its
  // power for whatever it is used for next.
  server_->Stop();
  rmdir(dir_.c_str());
}

uint32_t InProcessUsbBus::OwnLocation(uint8_t index) {
  // The bus number 0x7E is one no test of the simulated bus program uses.
  return 0x7E000000u | (static_cast<uint32_t>(index & 0x0F) << 20) | (static_cast<uint32_t>(getpid()) & 0xFFFFF);
}

std::shared_ptr<tokensim::usb::BulkOnlyDevice> InProcessUsbBus::Plug(std::unique_ptr<tokensim::usb::UsbDeviceCore> core,
                                                                     uint32_t locationId, uint16_t vendorId,
                                                                     uint16_t productId, uint8_t interfaceClass) {
  const tokensim::usb::DeviceInfo info{vendorId, productId, locationId, interfaceClass};
  auto device = std::make_shared<tokensim::usb::BulkOnlyDevice>(info, std::move(core));
  if (!bus_.Plug(device)) throw std::runtime_error("a device is plugged in at that location already");
  return device;
}

std::shared_ptr<tokensim::usb::BulkOnlyDevice> InProcessUsbBus::PlugCard(tokensim::Card5815& card, uint32_t locationId,
                                                                         uint16_t vendorId) {
  return Plug(std::make_unique<tokensim::usb::Card5815Core>(card), locationId, vendorId);
}

}  // namespace talmor::test
