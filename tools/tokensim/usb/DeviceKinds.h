#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "tokensim/ApduLog.h"
#include "tokensim/usb/BulkOnlyDevice.h"

namespace tokensim::usb {

// The kinds of token the bus can plug in, by USB product id. Every kind is a device core
// behind the same bulk-only transport; the token's vendor id and keys come from the
// settings file the plug request names (the bus's own when it names none).
class DeviceKinds {
 public:
  // Makes a kind's core from the request and the settings file; null and the reason when
  // it cannot.
  using Maker = std::function<std::unique_ptr<UsbDeviceCore>(const PlugRequest& request,
                                                             const std::string& settingsPath, std::string* error)>;

  // The kinds the simulator knows: the first family's token (0x0703) and the bank token
  // (0x0713), whose device-authentication private key is read from deviceAuthKeyPath.
  DeviceKinds(std::string defaultSettings, std::string deviceAuthKeyPath, ApduLog* log);

  void Register(uint16_t productId, Maker maker);
  std::shared_ptr<BulkOnlyDevice> Make(const PlugRequest& request, std::string* error) const;

 private:
  std::string defaultSettings_;
  std::string deviceAuthKeyPath_;
  ApduLog* log_;
  std::map<uint16_t, Maker> makers_;
};

}  // namespace tokensim::usb
