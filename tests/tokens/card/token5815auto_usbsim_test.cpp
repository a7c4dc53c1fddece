// The first family's USB driver against the simulated bus program (tokensim-usb, the
// CTest fixture): a token plugged in through the bus's control answers with the serial it
// was given, fails once it is unplugged, and is found again when it comes back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "token5815auto_reader.h"
#include "tokens/UsbsimTest.h"
#include "tokens/card/CToken5815Auto.h"

namespace talmor::test {
namespace {

using Bytes = std::vector<uint8_t>;
// The tests of the bus program plug their tokens in here (see ModuleIpcNames.h).
constexpr uint32_t kLocation = 0x01200000;

class Token5815AutoUsbsim : public UsbsimTest {
 protected:
  Token5815AutoUsbsim() : UsbsimTest(kLocation) {}
  void SetUp() override {
    UsbsimTest::SetUp();
    if (IsSkipped()) return;
    std::string error;
    ASSERT_TRUE(Plug(kUsbProductMassStorageToken, keys_.Path(), "5815C0DE00000036", &error)) << error;
  }
  void TearDown() override {
    CloseDriver(token_);
    UsbsimTest::TearDown();
  }

  CK_RV Serial(CToken5815Auto& token, Bytes* serial) {
    serial->assign(8, 0);
    return token.GetSerialNumber(serial->data());
  }

  FamilyKeys keys_;
  CToken5815Auto token_{nullptr, FormatUsbLocation(kLocation), true, true};
};

TEST_F(Token5815AutoUsbsim, ATokenOnTheBusProgramGoesAndComesBackWithItsDevice) {
  ASSERT_EQ(token_.OpenDevice(), CKR_OK);
  ASSERT_TRUE(token_.HasUsbDevice());
  Bytes serial;
  ASSERT_EQ(Serial(token_, &serial), CKR_OK);
  EXPECT_EQ(serial, (Bytes{0x58, 0x15, 0xC0, 0xDE, 0x00, 0x00, 0x00, 0x36}));
  unsigned char atr[32];
  unsigned long atrLen = sizeof atr;
  ASSERT_EQ(token_.GetAtr(atr, &atrLen), CKR_OK);
  EXPECT_EQ(Bytes(atr, atr + atrLen), tokensim::CardOptions().atr);

  ASSERT_TRUE(control_.Unplug(kLocation));
  EXPECT_EQ(Serial(token_, &serial), CKR_DEVICE_ERROR);
  ASSERT_TRUE(control_.Replug(kLocation));
  // The token object of the device that went keeps failing; the slot makes a new one.
  EXPECT_EQ(Serial(token_, &serial), CKR_DEVICE_ERROR);
  CToken5815Auto again(nullptr, FormatUsbLocation(kLocation), true, true);
  ASSERT_EQ(again.OpenDevice(), CKR_OK);
  ASSERT_EQ(Serial(again, &serial), CKR_OK);
  EXPECT_EQ(serial, (Bytes{0x58, 0x15, 0xC0, 0xDE, 0x00, 0x00, 0x00, 0x36}));
  again.CloseDevice();
}

}  // namespace
}  // namespace talmor::test
