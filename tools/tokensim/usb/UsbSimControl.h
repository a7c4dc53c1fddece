#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tokensim/usb/UsbSimProtocol.h"
#include "tokensim/usb/UsbSimTypes.h"

namespace tokensim::usb {

// The control side of a simulated bus, for tests and scripts: plugs and unplugs devices,
// injects faults and reads what a device saw. One connection per request.
class UsbSimControl {
 public:
  explicit UsbSimControl(std::string socketPath) : path_(std::move(socketPath)) {}

  bool Ping();
  // False with the bus's reason when the device cannot be plugged in.
  bool Plug(const PlugRequest& request, std::string* error);
  bool Unplug(uint32_t locationId);
  bool Replug(uint32_t locationId);
  bool Remove(uint32_t locationId);
  bool Clear();
  bool AddFault(uint32_t locationId, const UsbFault& fault);
  // An action of the user at the device (UsbDeviceCore::Control).
  bool DeviceControl(uint32_t locationId, const std::string& action);
  // What a file of the device's token holds (UsbDeviceCore::FileContent).
  bool DeviceFile(uint32_t locationId, uint16_t fid, std::vector<uint8_t>* content);
  // The transfers the device saw since the last call.
  std::vector<UsbTransfer> TakeTransfers(uint32_t locationId);
  // How often hosts opened the device; -1 when the bus does not know it.
  long OpenCount(uint32_t locationId);

 private:
  // Sends one request and waits (boundedly) for its reply; false when there is none.
  bool Request(Message type, const PayloadWriter& payload, Status* status, std::vector<uint8_t>* reply);
  bool Simple(Message type, const PayloadWriter& payload);

  std::string path_;
};

}  // namespace tokensim::usb
