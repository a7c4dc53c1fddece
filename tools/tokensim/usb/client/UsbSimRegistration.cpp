// Linked only into the test build of the module (LIB_TALMORP11_usbsim): at load it puts
// the module's USB layer on the simulated bus of this build tree, in place of libusb, and
// keeps its cross-process objects apart from those of the real module, which the same
// user's other processes may have loaded (a shared device monitor would watch the wrong
// bus, and the real module would be shown the simulated tokens).
#include "BuildConfig.h"
#include "core/ModuleConfig.h"
#include "tokensim/usb/client/SimUsbBackend.h"

namespace {

[[maybe_unused]] const bool g_registered = [] {
  SetIpcBaseVariant(tokensim::usb::kUsbSimIpcVariant);
  SetUsbBackend(tokensim::usb::SimUsbBackend(talmor::build::kUsbSimSocketPath));
  return true;
}();

}  // namespace
