// The bank token's signature of a transaction text on the virtual X server: the driver on
// the simulated bus program shows the real press-confirm window (the dialog framework and
// its dialog program) while the token waits for its button, the user presses the button
// through the bus's control, the poller closes the window, and the signature verifies with
// OpenSSL.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "BuildConfig.h"
#include "DialogTestSupport.h"
#include "XDoTool.h"
#include "banktoken_harness.h"
#include "platform/UsbDevice.h"
#include "platform/UsbWatcher.h"
#include "support/Eventually.h"
#include "tokens/bank/CTokenh5kPlov.h"
#include "tokensim/BankToken.h"
#include "tokensim/usb/UsbSimControl.h"
#include "tokensim/usb/client/SimUsbBackend.h"

namespace talmor::test {
namespace {

constexpr uint32_t kLocation = 0x01300000;

TEST(BankTokenOnScreen, ThePressConfirmWindowStandsUntilTheButtonIsPressed) {
  tokensim::usb::UsbSimControl control(talmor::build::kUsbSimSocketPath);
  if (!control.Ping()) GTEST_SKIP() << "needs the simulated USB bus (ctest fixture fixture.usbsim.start)";
  TestApplication();
  ASSERT_TRUE(XDoTool::WaitForWindowCount(0));
  control.Remove(kLocation);
  SetUsbBackend(tokensim::usb::SimUsbBackend(talmor::build::kUsbSimSocketPath));
  tokensim::usb::PlugRequest request;
  request.productId = kUsbProductBankToken;
  request.locationId = kLocation;
  request.serial = "5810C0DE00000036";
  std::string error;
  ASSERT_TRUE(control.Plug(request, &error)) << error;

  CTokenh5kPlov token(nullptr, FormatUsbLocation(kLocation), true);
  ASSERT_EQ(token.OpenDevice(), CKR_OK);
  const std::string pin = tokensim::BankTokenOptions().userPin;
  uint16_t sw = 0;
  ASSERT_EQ(token.VerifyPin(true, CKU_USER, reinterpret_cast<const unsigned char*>(pin.data()), pin.size(), &sw),
            CKR_OK);
  ASSERT_EQ(token.GenerateRsaKeyPair(0, 0, 1024, nullptr, 0, nullptr, nullptr), CKR_OK);
  Bytes modulus(256), exponent(8);
  unsigned long modulusLen = modulus.size(), exponentLen = exponent.size();
  ASSERT_EQ(token.ReadRsaPublicKey(0, modulus.data(), &modulusLen, exponent.data(), &exponentLen, 0), CKR_OK);
  modulus.resize(modulusLen);
  exponent.resize(exponentLen);

  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><T><D><M><k>Payee</k><v>Harbour Supplies Ltd</v></M>"
      "<M><k>Amount</k><v>1250.00 EUR</v></M></D></T>";
  Bytes signature(256);
  unsigned long signatureLen = signature.size();
  auto signing = std::async(std::launch::async, [&] {
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    return token.Sign(&mechanism, 0, 128, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                      signature.data(), &signatureLen, true);
  });
  // The window is up while the token waits; the user looks, then presses the button.
  ASSERT_TRUE(XDoTool::WaitForWindowCount(1));
  SaveDialogShot("bank_token_press_confirm");
  EXPECT_TRUE(control.DeviceControl(kLocation, "waiting"));
  EXPECT_TRUE(Eventually([&] { return control.DeviceControl(kLocation, "press"); }));
  ASSERT_EQ(signing.get(), CKR_OK);
  EXPECT_TRUE(XDoTool::WaitForWindowCount(0)) << "the poller closes the window after the press";
  signature.resize(signatureLen);
  EXPECT_TRUE(oracle::VerifyPkcs1(oracle::RsaPublic(modulus, exponent).get(), "SHA256", Bytes(text.begin(), text.end()),
                                  signature));

  token.CloseDevice();
  CProcessMutex::Remove(token.MutexName());
  SetUsbBackend(UsbBackend{});
  control.Remove(kLocation);
}

}  // namespace
}  // namespace talmor::test
