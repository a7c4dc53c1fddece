#pragma once

#include <string>

#include "platform/UsbDevice.h"

namespace tokensim::usb {

// The variant of the cross-process names of the module build on the simulated bus.
inline constexpr const char* kUsbSimIpcVariant = "usbsim";

// The module's USB backend on the simulated bus at this socket: its watchers and its
// device opener. SetUsbBackend(SimUsbBackend(path)) puts a process on that bus.
UsbBackend SimUsbBackend(const std::string& socketPath);

}  // namespace tokensim::usb
