// The token drivers end to end over the production USB backend: the bank token's session
// channel and the first family's mass-storage tunnel through libusb's bulk transfers, and
// the first family's HID form through its control requests, each against the simulated
// token on a umockdev bus.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "UmockdevBus.h"
#include "platform/CProcessMutex.h"
#include "platform/UsbWatcher.h"
#include "tokens/bank/CTokenh5kPlov.h"
#include "tokens/bank/banktoken_harness.h"
#include "tokens/card/CToken5815Auto.h"
#include "tokens/card/token5815_harness.h"
#include "tokens/card/token5815auto_reader.h"
#include "tokensim/BankToken.h"
#include "tokensim/Card5815.h"
#include "tokensim/usb/BankTokenCore.h"
#include "tokensim/usb/Card5815Core.h"
#include "tokensim/usb/HidReportCore.h"

namespace talmor::test {
namespace {

using oracle::Hex;

// A driver's device closed and its cross-process lock gone, as at the end of a process.
void CloseDriver(CTokenBase& token) {
  // Closing comes first, while the driver can still use the lock whose name is removed next.
  token.CloseDevice();
  CProcessMutex::Remove(token.MutexName());
}

// A failed call is recorded without stopping the test, and the result then holds whatever the
// zeroed array contains.
std::vector<uint8_t> SerialOf(CTokenBase& token) {
  std::array<uint8_t, 8> serial{};
  EXPECT_EQ(token.GetSerialNumber(serial.data()), CKR_OK);
  return {serial.begin(), serial.end()};
}

// The length goes in as the room, 32 bytes, and is then used as the size of the answer.
std::vector<uint8_t> AtrOf(CTokenBase& token) {
  unsigned char atr[32] = {};
  unsigned long len = sizeof atr;
  EXPECT_EQ(token.GetAtr(atr, &len), CKR_OK);
  return {atr, atr + len};
}

// Opens the bank token with its channel on, then checks from the commands the simulated token
// received how a request for random bytes is split.
TEST(LibusbTokens, TheBankTokenKeysItsChannelAndAnswers) {
  BankKeys keys;
  UmockdevBus bus;
  std::unique_ptr<tokensim::usb::BankTokenCore> core = keys.SimulatedToken();
  // The bus takes over the core on plugging, so this plain pointer serves to inspect it and is
  // valid only while the bus keeps it.
  tokensim::usb::BankTokenCore* token = core.get();
  bus.Plug(std::move(core), 7, kUsbProductBankToken);

  CTokenh5kPlov driver(nullptr, FormatUsbLocation(UmockdevBus::Location(7)), true);
  ASSERT_EQ(driver.OpenDevice(), CKR_OK);
  ASSERT_TRUE(driver.ChannelOn());
  // Drops the commands recorded while opening, so that the later comparison sees those of
  // GenerateRandom alone.
  token->TakeCommands();
  std::vector<uint8_t> random(20, 0x00);
  ASSERT_EQ(driver.GenerateRandom(random.data(), random.size()), CKR_OK);
  EXPECT_NE(random, std::vector<uint8_t>(20, 0x00));
  // The last byte of each command is the length asked for: 20 bytes come as 8 + 8 + 4.
  EXPECT_EQ(token->TakeCommands(), (std::vector<std::vector<uint8_t>>{Hex("0084000008"), Hex("0084000008"),
                                                                       Hex("0084000004")}));
  CloseDriver(driver);
}

// Compares the ATR and serial number read through the driver with those of the simulated card, so
// an answer from elsewhere or a damaged one would show.
TEST(LibusbTokens, TheFirstFamilysTunnelReachesTheCard) {
  FamilyKeys keys;
  tokensim::CardOptions options;
  options.serial = {0x58, 0x15, 0x20, 0x24, 0x07, 0x31, 0x00, 0x42};
  // Declared before the bus, because the core plugged into it works on this card; locals are
  // destroyed in reverse order, so the card outlives the bus.
  tokensim::Card5815 card(keys.Card(), options);
  UmockdevBus bus;
  bus.Plug(std::make_unique<tokensim::usb::Card5815Core>(card), 8, kUsbProductMassStorageToken);

  CToken5815Auto driver(nullptr, FormatUsbLocation(UmockdevBus::Location(8)), true, true);
  ASSERT_EQ(driver.OpenDevice(), CKR_OK);
  ASSERT_TRUE(driver.HasUsbDevice());
  EXPECT_EQ(AtrOf(driver), card.Atr());
  EXPECT_EQ(SerialOf(driver), std::vector<uint8_t>(options.serial.begin(), options.serial.end()));
  CloseDriver(driver);
}

// Covers the path where a kernel driver holds the interface: opening must detach it before the
// card can be reached.
TEST(LibusbTokens, TheHidFormTakesTheTokenFromItsDriverAndReachesTheCard) {
  FamilyKeys keys;
  tokensim::Card5815 card(keys.Card());
  UmockdevBus bus;
  // The HID core wraps the card's core, and the final 3 is the HID interface class, for which the
  // bridge names usbhid as the bound driver.
  const auto device = bus.Plug(
      std::make_unique<tokensim::usb::HidReportCore>(std::make_unique<tokensim::usb::Card5815Core>(card)), 9,
      kUsbProductHidToken, UmockdevBus::kVendorId, 3);
  // Set before the open, so that OpenDevice meets an interface already bound; the check after it
  // shows that the driver was detached.
  device->AddFault({tokensim::usb::UsbFault::Kind::kKernelDriver, 0});

  BareToken5815 driver(nullptr, FormatUsbLocation(UmockdevBus::Location(9)));
  ASSERT_EQ(driver.OpenDevice(), CKR_OK);
  EXPECT_FALSE(device->KernelDriverBound());
  EXPECT_EQ(AtrOf(driver), card.Atr());
  const std::array<uint8_t, 8> serial = card.Serial();
  EXPECT_EQ(SerialOf(driver), std::vector<uint8_t>(serial.begin(), serial.end()));
  CloseDriver(driver);
}

}  // namespace
}  // namespace talmor::test
