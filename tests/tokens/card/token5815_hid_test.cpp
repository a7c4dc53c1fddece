// The first family's HID device form against a token on the simulated USB bus in this
// process that takes its commands in HID reports on the control pipe: the reports as the
// token receives them, the answer put together from its pieces (and completed with GET
// RESPONSE), what the driver makes of a busy or misbehaving token, and which device it
// opens.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/CProcessMutex.h"
#include "platform/UsbWatcher.h"
#include "support/InProcessUsbBus.h"
#include "support/OpenSslOracle.h"
#include "support/ScriptedUsbCore.h"
#include "token5815_harness.h"
#include "token5815_transports.h"
#include "tokensim/Card5815.h"
#include "tokensim/usb/HidReportCore.h"

namespace talmor::test {
namespace {

using Bytes = std::vector<uint8_t>;
using tokensim::usb::HidReportCore;
using oracle::Hex;

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A report as the token expects it: total, offset and piece length (big-endian), the
// piece, zeros up to 64 bytes.
Bytes Report(size_t total, size_t offset, const Bytes& piece) {
  Bytes r = {static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), static_cast<uint8_t>(offset >> 8),
             static_cast<uint8_t>(offset),     static_cast<uint8_t>(piece.size() >> 8),
             static_cast<uint8_t>(piece.size())};
  r.insert(r.end(), piece.begin(), piece.end());
  r.resize(64, 0x00);
  return r;
}

class Token5815Hid : public ::testing::Test {
 protected:
  Token5815Hid() {
    auto scripted = std::make_unique<ScriptedUsbCore>();
    script_ = scripted.get();
    auto core = std::make_unique<HidReportCore>(std::move(scripted));
    core_ = core.get();
    device_ = bus_.Plug(std::move(core), location_, InProcessUsbBus::kVendorId, kUsbProductHidToken,
                        kHidInterfaceClass);
  }
  void TearDown() override {
    token_.CloseDevice();
    CProcessMutex::Remove(token_.MutexName());
  }

  CK_RV Exchange(const Bytes& command, Bytes* answer, unsigned long capacity = 4160, unsigned long timeoutMs = 10000) {
    answer->assign(capacity + 16, 0xAA);
    unsigned long len = capacity;
    const CK_RV rv = token_.Transmit(command.data(), command.size(), answer->data(), &len, timeoutMs);
    // Nothing beyond the room is ever written.
    EXPECT_EQ(Bytes(answer->begin() + static_cast<long>(capacity), answer->end()), Bytes(16, 0xAA));
    answer->resize(std::min<unsigned long>(len, capacity));
    return rv;
  }

  InProcessUsbBus bus_;
  const uint32_t location_ = InProcessUsbBus::OwnLocation(2);
  ScriptedUsbCore* script_ = nullptr;
  HidReportCore* core_ = nullptr;
  std::shared_ptr<tokensim::usb::BulkOnlyDevice> device_;
  BareToken5815 token_{nullptr, FormatUsbLocation(location_)};
};

TEST_F(Token5815Hid, CommandsTravelInReportsAndAnswersArePutTogetherFromTheirPieces) {
  ASSERT_EQ(token_.OpenDevice(), CKR_OK);
  struct Case {
    size_t command;
    size_t answer;  // data bytes before the status
  };
  const Case cases[] = {{5, 0}, {58, 56}, {59, 57}, {300, 1000}, {4100, 4000}};
  for (const Case& c : cases) {
    const Bytes command = Pattern(c.command, static_cast<uint8_t>(c.command));
    const Bytes data = Pattern(c.answer, 0x5A);
    script_->answers.push_back(Join(data, {0x90, 0x00}));
    Bytes answer;
    ASSERT_EQ(Exchange(command, &answer), CKR_OK) << c.command;
    EXPECT_EQ(answer, Join(data, {0x90, 0x00})) << c.command;
    EXPECT_EQ(script_->commands.back(), command) << c.command;

    std::vector<Bytes> expected;
    for (size_t offset = 0; offset < c.command; offset += 58) {
      const size_t piece = std::min<size_t>(58, c.command - offset);
      expected.push_back(Report(c.command, offset, Bytes(command.begin() + offset, command.begin() + offset + piece)));
    }
    EXPECT_EQ(core_->TakeRequests(), expected) << c.command;
  }
}

TEST_F(Token5815Hid, AnAnswerThatAnnouncesMoreIsCompletedWithGetResponse) {
  ASSERT_EQ(token_.OpenDevice(), CKR_OK);
  struct Case {
    uint8_t sw2;
    const char* getResponse;
  };
  for (const Case& c : {Case{0x30, "00C0000030"}, Case{0x00, "00C0000080"}}) {
    const Bytes first = Pattern(70, 1);
    const Bytes rest = Pattern(c.sw2 == 0 ? 128 : c.sw2, 2);
    script_->answers = {Join(first, {0x61, c.sw2}), Join(rest, {0x90, 0x00})};
    script_->commands.clear();
    Bytes answer;
    ASSERT_EQ(Exchange(Hex("80CA000000"), &answer), CKR_OK);
    EXPECT_EQ(answer, Join(Join(first, rest), {0x90, 0x00})) << c.getResponse;
    EXPECT_EQ(script_->commands, (std::vector<Bytes>{Hex("80CA000000"), Hex(c.getResponse)}));
  }
  // The rest must fit behind what came first.
  script_->answers = {Join(Pattern(40, 3), {0x61, 0x20}), Join(Pattern(0x20, 4), {0x90, 0x00})};
  Bytes answer;
  EXPECT_EQ(Exchange(Hex("80CA000000"), &answer, 60), CKR_DATA_INVALID);
}

TEST_F(Token5815Hid, MisbehavingTokensGiveTheirErrorsAndTheNextExchangeWorks) {
  ASSERT_EQ(token_.OpenDevice(), CKR_OK);
  struct Case {
    const char* what;
    HidReportCore::Quirks quirks;
    unsigned long capacity;
    unsigned long timeoutMs;
    CK_RV expected;
  };
  auto quirks = [](auto set) {
    HidReportCore::Quirks q;
    set(q);
    return q;
  };
  const Case cases[] = {
      {"busy for a while", quirks([](auto& q) { q.busyReports = 3; }), 4160, 10000, CKR_OK},
      {"busy beyond the time-out", quirks([](auto& q) { q.busyReports = 6; }), 4160, 100, CKR_DEVICE_ERROR},
      {"the request handed back 20 times", quirks([](auto& q) { q.echoReports = 20; }), 4160, 10000, CKR_OK},
      {"the request handed back 21 times", quirks([](auto& q) { q.echoReports = 21; }), 4160, 10000, CKR_DATA_INVALID},
      {"20 empty reports", quirks([](auto& q) { q.emptyReports = 20; }), 4160, 10000, CKR_OK},
      {"21 empty reports", quirks([](auto& q) { q.emptyReports = 21; }), 4160, 10000, CKR_DATA_INVALID},
      {"a piece left out", quirks([](auto& q) { q.skipPiece = true; }), 4160, 10000, CKR_DATA_INVALID},
      {"an answer beyond the room", {}, 150, 10000, CKR_DATA_INVALID},
      {"a stalled request", quirks([](auto& q) { q.stallRequests = 1; }), 4160, 10000, CKR_VENDOR_DEFINED | EPIPE},
  };
  const Bytes data = Pattern(200, 9);
  for (const Case& c : cases) {
    core_->SetQuirks(c.quirks);
    script_->answers = {Join(data, {0x90, 0x00})};
    Bytes answer;
    EXPECT_EQ(Exchange(Hex("80B0000000"), &answer, c.capacity, c.timeoutMs), c.expected) << c.what;
    if (c.expected == CKR_OK) EXPECT_EQ(answer, Join(data, {0x90, 0x00})) << c.what;

    core_->SetQuirks({});
    script_->answers = {Hex("0102039000")};
    ASSERT_EQ(Exchange(Hex("80B0000003"), &answer), CKR_OK) << "after " << c.what;
    EXPECT_EQ(answer, Hex("0102039000")) << "after " << c.what;
  }
}

TEST_F(Token5815Hid, TheTokenIsOpenedByItsLocationAndTakenFromTheKernelDriver) {
  // Without an open device there is no exchange.
  Bytes answer;
  EXPECT_EQ(Exchange(Hex("0084000008"), &answer), CKR_GENERAL_ERROR);

  // A token of the same kind elsewhere is never opened, and none at this location
  // leaves the driver without a device.
  BareToken5815 elsewhere(nullptr, FormatUsbLocation(InProcessUsbBus::OwnLocation(3)));
  EXPECT_EQ(elsewhere.OpenDevice(), CKR_DEVICE_ERROR);
  EXPECT_EQ(device_->OpenCount(), 0u);
  BareToken5815 unnamed(nullptr, "BR xCask5815Auto 00 00");
  EXPECT_EQ(unnamed.OpenDevice(), CKR_DEVICE_ERROR);

  // The system's HID driver gives the interface up at the open.
  device_->AddFault({tokensim::usb::UsbFault::Kind::kKernelDriver, 0});
  ASSERT_EQ(token_.OpenDevice(), CKR_OK);
  EXPECT_FALSE(device_->KernelDriverBound());
  EXPECT_EQ(token_.OpenDevice(), CKR_OK);
  EXPECT_EQ(device_->OpenCount(), 1u) << "an open driver keeps its device";

  // Two drivers of the token take turns on the interface.
  BareToken5815 second(nullptr, token_.GetName());
  ASSERT_EQ(second.OpenDevice(), CKR_OK);
  for (BareToken5815* driver : {&token_, &second, &token_}) {
    unsigned long len = 16;
    answer.assign(len, 0);
    const Bytes command = Hex("0084000008");
    EXPECT_EQ(driver->Transmit(command.data(), command.size(), answer.data(), &len, 10000), CKR_OK);
  }
  second.CloseDevice();

  // A closed driver has no device, and a token that has gone gives the system's number.
  token_.CloseDevice();
  EXPECT_EQ(Exchange(Hex("0084000008"), &answer), CKR_GENERAL_ERROR);
  ASSERT_EQ(token_.OpenDevice(), CKR_OK);
  bus_.Bus().Unplug(location_);
  EXPECT_EQ(Exchange(Hex("0084000008"), &answer), CKR_VENDOR_DEFINED | ENODEV);
}

TEST(Token5815HidCard, TheAnswerToResetComesFromTheTokenWithoutItsStatus) {
  FamilyKeys keys;
  tokensim::Card5815 card(keys.Card());
  CardTransport transport(Transport::kHid, card);
  BareToken5815 token(nullptr, transport.DeviceName());
  ASSERT_EQ(token.OpenDevice(), CKR_OK);
  unsigned char atr[32] = {};
  unsigned long len = sizeof atr;
  ASSERT_EQ(token.GetAtr(atr, &len), CKR_OK);
  EXPECT_EQ(Bytes(atr, atr + len), card.Atr());
  token.CloseDevice();
  CProcessMutex::Remove(token.MutexName());
}

}  // namespace
}  // namespace talmor::test
