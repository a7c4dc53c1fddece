/*
 * Both lambdas keep their own copy of the socket path, so the backend can outlive the caller's
 * string; nothing connects to the bus until a device is opened or a watch is started.
 */
#include "tokensim/usb/client/SimUsbBackend.h"

#include "tokensim/usb/client/SimUsbDevice.h"
#include "tokensim/usb/client/SimUsbWatcher.h"

namespace tokensim::usb {

UsbBackend SimUsbBackend(const std::string& socketPath) {
  UsbBackend backend;
  backend.watchers = [socketPath]() -> std::unique_ptr<UsbWatcher> {
    return std::make_unique<SimUsbWatcher>(socketPath);
  };
  backend.open = [socketPath](uint16_t vendorId, uint16_t productId, uint32_t locationId,
                              std::unique_ptr<UsbDevice>* device) {
    return SimUsbDevice::Open(socketPath, vendorId, productId, locationId, device);
  };
  return backend;
}

}  // namespace tokensim::usb
