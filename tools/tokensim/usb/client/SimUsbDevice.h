#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/UsbDevice.h"
#include "tokensim/usb/BusConnection.h"

namespace tokensim::usb {

// A device of the simulated bus as the module's USB layer sees it: every call is one
// request on the device's own connection. Closing the device ends the connection, and
// with it the claim, as a process's exit would.
class SimUsbDevice : public UsbDevice {
 public:
  // Opens the device with these ids at this location; kNotFound when the bus has none (or
  // does not answer).
  static UsbResult Open(const std::string& socketPath, uint16_t vendorId, uint16_t productId, uint32_t locationId,
                        std::unique_ptr<UsbDevice>* device);

  const UsbDeviceDescription& Description() const override { return description_; }
  std::vector<UsbEndpoint> FirstInterfaceEndpoints() override { return endpoints_; }
  UsbResult ClaimFirstInterface() override;
  void ReleaseFirstInterface() override;
  UsbResult DetachKernelDriver() override;
  UsbResult BulkWrite(uint8_t endpoint, const uint8_t* data, size_t length, size_t* done,
                      unsigned timeoutMs) override;
  UsbResult BulkRead(uint8_t endpoint, uint8_t* data, size_t room, size_t* done, unsigned timeoutMs) override;
  UsbResult ClearHalt(uint8_t endpoint) override;
  UsbResult ControlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                            uint16_t length, size_t* done, unsigned timeoutMs) override;
  UsbResult EndpointHalted(uint8_t endpoint, bool* halted) override;
  UsbResult Reset() override;

 private:
  SimUsbDevice() = default;
  // One request; a bus that does not answer within the transfer's time-out (and a margin
  // for the socket) counts as a device that has gone.
  UsbResult Call(Message type, const PayloadWriter& payload, std::vector<uint8_t>* reply, unsigned timeoutMs);

  std::mutex lock_;
  BusConnection connection_;
  UsbDeviceDescription description_;
  std::vector<UsbEndpoint> endpoints_;
};

}  // namespace tokensim::usb
