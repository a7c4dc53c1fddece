// The bank-token driver against the simulated bus program (tokensim-usb, the CTest
// fixture): a bank token plugged in through the bus's control opens its channel with the
// project's settings, answers, and is refused at the plug when the settings name another
// device-authentication key.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "banktoken_harness.h"
#include "support/Eventually.h"
#include "tokens/UsbsimTest.h"
#include "tokens/UserPromptBridge.h"
#include "tokens/bank/CTokenh5kPlov.h"
#include "tokensim/BankToken.h"

namespace talmor::test {
namespace {

// The tests of the bus program plug their tokens in here (see ModuleIpcNames.h).
constexpr uint32_t kLocation = 0x01300000;

class BankTokenUsbsim : public UsbsimTest {
 protected:
  BankTokenUsbsim() : UsbsimTest(kLocation) {}
  void TearDown() override {
    CloseDriver(token_);
    UsbsimTest::TearDown();
  }
  bool Plug(const std::string& settings, std::string* error) {
    return UsbsimTest::Plug(kUsbProductBankToken, settings, "5810C0DE00000035", error);
  }

  CTokenh5kPlov token_{nullptr, FormatUsbLocation(kLocation), true};
};

TEST_F(BankTokenUsbsim, ATokenOnTheBusProgramOpensItsChannelWithTheProjectsKey) {
  std::string error;
  ASSERT_TRUE(Plug("", &error)) << error;
  ASSERT_EQ(token_.OpenDevice(), CKR_OK);
  EXPECT_TRUE(token_.ChannelOn());
  unsigned char random[20] = {};
  EXPECT_EQ(token_.GenerateRandom(random, sizeof random), CKR_OK);
  unsigned char atr[32] = {};
  unsigned long atrLen = sizeof atr;
  ASSERT_EQ(token_.GetAtr(atr, &atrLen), CKR_OK);
  EXPECT_EQ(Bytes(atr, atr + atrLen), oracle::Concat(tokensim::BankTokenOptions().atr, oracle::Hex("9000")));
  // What crossed the bus is the channel's: no command went in clear but the key exchange.
  for (const auto& transfer : control_.TakeTransfers(kLocation)) {
    if (transfer.in || transfer.bytes.size() == 31) continue;
    EXPECT_TRUE(transfer.bytes == oracle::Hex("0047474B80") || transfer.bytes.size() % 64 == 0);
  }

  // Unplugged, the token fails; a driver made for it when it is back opens it again.
  ASSERT_TRUE(control_.Unplug(kLocation));
  EXPECT_EQ(token_.GenerateRandom(random, 8), CKR_DEVICE_ERROR);
  ASSERT_TRUE(control_.Replug(kLocation));
  CTokenh5kPlov again(nullptr, FormatUsbLocation(kLocation), true);
  ASSERT_EQ(again.OpenDevice(), CKR_OK);
  EXPECT_EQ(again.GenerateRandom(random, 8), CKR_OK);
  again.CloseDevice();
}

TEST_F(BankTokenUsbsim, TheButtonIsPressedThroughTheBusControl) {
  std::string error;
  ASSERT_TRUE(Plug("", &error)) << error;
  ASSERT_EQ(token_.OpenDevice(), CKR_OK);
  EXPECT_FALSE(control_.DeviceControl(kLocation, "press")) << "nothing waits for the button";
  ASSERT_TRUE(control_.DeviceControl(kLocation, "needs-button"));
  // The driver waits for the button through its poller (without a display the window is
  // not shown) until the user presses it through the bus's control.
  UserPromptBridge::SetButtonTiming(std::chrono::milliseconds(10), std::chrono::milliseconds(0));
  auto user = std::async(std::launch::async,
                         [this] { return Eventually([this] { return control_.DeviceControl(kLocation, "press"); }); });
  const std::string pin = tokensim::BankTokenOptions().userPin;
  uint16_t sw = 0;
  EXPECT_EQ(token_.VerifyPin(true, CKU_USER, reinterpret_cast<const unsigned char*>(pin.data()), pin.size(), &sw),
            CKR_OK);
  EXPECT_TRUE(user.get());
  EXPECT_EQ(sw, 0x9000);
  UserPromptBridge::SetButtonTiming(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  EXPECT_EQ(ReadPrivateArea(token_), 0x9000);
  EXPECT_FALSE(control_.DeviceControl(kLocation, "wave"));
}

TEST_F(BankTokenUsbsim, SettingsNamingAnotherDeviceKeyAreRefusedAtThePlug) {
  BankKeys other;
  std::string error;
  EXPECT_FALSE(Plug(other.Path(), &error));
  EXPECT_NE(error.find("is not the one"), std::string::npos) << error;
}

}  // namespace
}  // namespace talmor::test
