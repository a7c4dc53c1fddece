// Linked only into the test build of the module (LIB_TALMORP11_usbsim): at load it puts
// the module's USB layer on the simulated bus of this build tree, in place of libusb.
#include "BuildConfig.h"
#include "tokensim/usb/client/SimUsbBackend.h"

namespace {

[[maybe_unused]] const bool g_registered = [] {
  SetUsbBackend(tokensim::usb::SimUsbBackend(talmor::build::kUsbSimSocketPath));
  return true;
}();

}  // namespace
