#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "BuildConfig.h"
#include "platform/CProcessMutex.h"
#include "platform/UsbDevice.h"
#include "platform/UsbWatcher.h"
#include "tokens/CTokenBase.h"
#include "tokensim/usb/UsbSimControl.h"
#include "tokensim/usb/client/SimUsbBackend.h"

namespace talmor::test {

// A test of a driver for the token at one location of the simulated bus program
// (tokensim-usb, the CTest fixture), with the module's USB backend pointing at that bus.
// The location is emptied before and after each test, so that a token an earlier run left
// there is never taken for this one; without the bus the test is skipped.
class UsbsimTest : public ::testing::Test {
 protected:
  explicit UsbsimTest(uint32_t location) : location_(location) {}

  void SetUp() override {
    if (!control_.Ping()) GTEST_SKIP() << "needs the simulated USB bus (ctest fixture fixture.usbsim.start)";
    control_.Remove(location_);
    SetUsbBackend(tokensim::usb::SimUsbBackend(talmor::build::kUsbSimSocketPath));
  }
  // Called after the test's drivers are closed (CloseDriver).
  void TearDown() override {
    SetUsbBackend(UsbBackend{});
    control_.Remove(location_);
  }

  // A driver's device closed and its cross-process lock gone, as at the end of a process.
  static void CloseDriver(CTokenBase& token) {
    token.CloseDevice();
    CProcessMutex::Remove(token.MutexName());
  }

  // Plugs a token of that product in, with those settings (empty: the project's) and that
  // serial number.
  bool Plug(uint16_t productId, const std::string& settings, const std::string& serial, std::string* error) {
    tokensim::usb::PlugRequest request;
    request.productId = productId;
    request.locationId = location_;
    request.settingsPath = settings;
    request.serial = serial;
    return control_.Plug(request, error);
  }

  const uint32_t location_;
  tokensim::usb::UsbSimControl control_{talmor::build::kUsbSimSocketPath};
};

}  // namespace talmor::test
