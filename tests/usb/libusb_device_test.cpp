// The production USB device layer (LibusbDevice, libusb-1.0) against tokens on a umockdev
// bus: which device an open finds, the claim of the interface against another program and
// a kernel driver, bulk transfers with a short read, a time-out and a stall with its halt
// cleared, and a device that leaves in the middle of an exchange.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "UmockdevBus.h"
#include "platform/LibusbDevice.h"
#include "platform/UsbWatcher.h"
#include "support/Eventually.h"
#include "support/OpenSslOracle.h"
#include "support/ScriptedUsbCore.h"

namespace talmor::test {
namespace {

using Bytes = std::vector<uint8_t>;
using tokensim::usb::BulkOnlyDevice;
using tokensim::usb::UsbFault;
using oracle::Hex;

constexpr uint16_t kVendor = UmockdevBus::kVendorId;
constexpr uint8_t kIn = 0x81;
constexpr uint8_t kOut = 0x02;
constexpr unsigned kTimeoutMs = 10000;

const Bytes kGoodStatus = Hex("55534253443322110000000000");

class LibusbDeviceTest : public ::testing::Test {
 protected:
  std::shared_ptr<BulkOnlyDevice> Plug(uint8_t index, uint16_t product = kUsbProductMassStorageToken,
                                       uint16_t vendor = kVendor) {
    auto core = std::make_unique<ScriptedUsbCore>();
    core_ = core.get();
    return bus_.Plug(std::move(core), index, product, vendor);
  }
  static UsbResult Open(uint8_t index, std::unique_ptr<UsbDevice>* device,
                        uint16_t product = kUsbProductMassStorageToken, uint16_t vendor = kVendor) {
    return LibusbDevice::Open(vendor, product, UmockdevBus::Location(index), device);
  }
  std::unique_ptr<UsbDevice> Opened(uint8_t index) {
    std::unique_ptr<UsbDevice> device;
    EXPECT_EQ(Open(index, &device), UsbResult::kOk);
    return device;
  }

  static UsbResult Write(UsbDevice& device, const Bytes& bytes, unsigned timeoutMs = kTimeoutMs) {
    size_t done = 99;
    const UsbResult result = device.BulkWrite(kOut, bytes.data(), bytes.size(), &done, timeoutMs);
    EXPECT_EQ(done, result == UsbResult::kOk ? bytes.size() : 0u);
    return result;
  }
  static UsbResult Read(UsbDevice& device, Bytes* bytes, size_t room = 64, unsigned timeoutMs = kTimeoutMs) {
    bytes->assign(room + 8, 0xAA);
    size_t done = 0;
    const UsbResult result = device.BulkRead(kIn, bytes->data(), room, &done, timeoutMs);
    // Nothing beyond the room is ever written.
    EXPECT_EQ(Bytes(bytes->begin() + static_cast<long>(room), bytes->end()), Bytes(8, 0xAA));
    bytes->resize(done);
    return result;
  }
  // The data-out half of an exchange: the command and its status.
  static void SendCommand(UsbDevice& device, const Bytes& command) {
    ASSERT_EQ(Write(device, BulkOnlyWrapper(static_cast<uint32_t>(command.size()), false)), UsbResult::kOk);
    ASSERT_EQ(Write(device, command), UsbResult::kOk);
    Bytes status;
    ASSERT_EQ(Read(device, &status), UsbResult::kOk);
    ASSERT_EQ(status, kGoodStatus);
  }
  static bool Halted(UsbDevice& device) {
    bool halted = false;
    EXPECT_EQ(device.EndpointHalted(kIn, &halted), UsbResult::kOk);
    return halted;
  }

  UmockdevBus bus_;
  ScriptedUsbCore* core_ = nullptr;
};

TEST_F(LibusbDeviceTest, TheDeviceIsFoundByVendorProductAndLocation) {
  const auto first = Plug(1);
  const auto second = Plug(2);
  const auto bank = Plug(3, kUsbProductBankToken);
  struct Case {
    const char* what;
    uint16_t vendor;
    uint16_t product;
    uint8_t index;
    UsbResult expected;
  };
  const Case cases[] = {
      {"the first token", kVendor, kUsbProductMassStorageToken, 1, UsbResult::kOk},
      {"the second token", kVendor, kUsbProductMassStorageToken, 2, UsbResult::kOk},
      {"the bank token", kVendor, kUsbProductBankToken, 3, UsbResult::kOk},
      {"another product there", kVendor, kUsbProductBankToken, 1, UsbResult::kNotFound},
      {"another vendor there", kVendor + 1, kUsbProductMassStorageToken, 1, UsbResult::kNotFound},
      {"an empty port", kVendor, kUsbProductMassStorageToken, 4, UsbResult::kNotFound},
  };
  for (const Case& c : cases) {
    std::unique_ptr<UsbDevice> device;
    ASSERT_EQ(Open(c.index, &device, c.product, c.vendor), c.expected) << c.what;
    if (c.expected != UsbResult::kOk) continue;
    const UsbDeviceDescription& d = device->Description();
    EXPECT_EQ(d.vendorId, c.vendor) << c.what;
    EXPECT_EQ(d.productId, c.product) << c.what;
    EXPECT_EQ(d.locationId, UmockdevBus::Location(c.index)) << c.what;
    EXPECT_EQ(d.firstInterfaceClass, 8) << c.what;
    const std::vector<UsbEndpoint> endpoints = device->FirstInterfaceEndpoints();
    ASSERT_EQ(endpoints.size(), 2u) << c.what;
    EXPECT_EQ(endpoints[0].address, kIn);
    EXPECT_EQ(endpoints[0].transferType, kUsbTransferBulk);
    EXPECT_EQ(endpoints[1].address, kOut);
    EXPECT_EQ(endpoints[1].transferType, kUsbTransferBulk);
  }
  // A device whose location differs is passed over without being opened.
  EXPECT_EQ(first->OpenCount(), 1u);
  EXPECT_EQ(second->OpenCount(), 1u);
  EXPECT_EQ(bank->OpenCount(), 1u);
}

TEST_F(LibusbDeviceTest, TheInterfaceIsClaimedAgainstOtherProgramsAndKernelDrivers) {
  const auto token = Plug(1);
  const auto mine = Opened(1);
  const auto other = Opened(1);
  ASSERT_TRUE(mine && other);

  ASSERT_EQ(mine->ClaimFirstInterface(), UsbResult::kOk);
  EXPECT_EQ(other->ClaimFirstInterface(), UsbResult::kBusy);
  mine->ReleaseFirstInterface();
  ASSERT_EQ(other->ClaimFirstInterface(), UsbResult::kOk);
  other->ReleaseFirstInterface();

  token->AddFault({UsbFault::Kind::kClaimedElsewhere, 1});
  EXPECT_EQ(mine->ClaimFirstInterface(), UsbResult::kBusy);
  ASSERT_EQ(mine->ClaimFirstInterface(), UsbResult::kOk);
  mine->ReleaseFirstInterface();

  // A kernel driver keeps the interface until it is detached; with none, detaching is
  // nothing to do.
  token->AddFault({UsbFault::Kind::kKernelDriver, 0});
  EXPECT_EQ(mine->ClaimFirstInterface(), UsbResult::kBusy);
  EXPECT_EQ(mine->DetachKernelDriver(), UsbResult::kOk);
  EXPECT_FALSE(token->KernelDriverBound());
  EXPECT_EQ(mine->DetachKernelDriver(), UsbResult::kOk);
  EXPECT_EQ(mine->ClaimFirstInterface(), UsbResult::kOk);
}

TEST_F(LibusbDeviceTest, BulkTransfersReadShortTimeOutAndRecoverFromAStall) {
  const auto token = Plug(1);
  const auto device = Opened(1);
  ASSERT_TRUE(device);
  ASSERT_EQ(device->ClaimFirstInterface(), UsbResult::kOk);

  // An answer shorter than the room is a short read, not a failure.
  const Bytes answer = Hex("0102030405060708091011121314151617189000");
  core_->answers.push_back(answer);
  SendCommand(*device, Hex("80CA9F7F00"));
  ASSERT_EQ(Write(*device, BulkOnlyWrapper(64, true)), UsbResult::kOk);
  Bytes bytes;
  ASSERT_EQ(Read(*device, &bytes, 64), UsbResult::kOk);
  EXPECT_EQ(bytes, answer);
  ASSERT_EQ(Read(*device, &bytes), UsbResult::kOk);
  EXPECT_EQ(bytes, kGoodStatus);

  // A transfer the device never completes times out with nothing moved.
  token->AddFault({UsbFault::Kind::kTimeout, 0});
  EXPECT_EQ(Write(*device, BulkOnlyWrapper(5, false), 200), UsbResult::kTimeout);
  EXPECT_FALSE(Halted(*device));

  // A stall halts the endpoint until the halt is cleared; the status follows.
  core_->answers.push_back(answer);
  SendCommand(*device, Hex("80CA9F7F00"));
  token->AddFault({UsbFault::Kind::kStallDataIn, 6});
  ASSERT_EQ(Write(*device, BulkOnlyWrapper(64, true)), UsbResult::kOk);
  ASSERT_EQ(Read(*device, &bytes), UsbResult::kOk);
  EXPECT_EQ(bytes, Bytes(answer.begin(), answer.begin() + 6));
  EXPECT_EQ(Read(*device, &bytes), UsbResult::kStall);
  EXPECT_TRUE(Halted(*device));
  EXPECT_EQ(Read(*device, &bytes), UsbResult::kStall) << "halted until cleared";
  ASSERT_EQ(device->ClearHalt(kIn), UsbResult::kOk);
  EXPECT_FALSE(Halted(*device));
  ASSERT_EQ(Read(*device, &bytes), UsbResult::kOk);
  EXPECT_EQ(bytes, kGoodStatus);

  // A read that times out and halts the endpoint, as the host finds by asking.
  SendCommand(*device, Hex("0084000008"));
  ASSERT_EQ(Write(*device, BulkOnlyWrapper(64, true)), UsbResult::kOk);
  token->AddFault({UsbFault::Kind::kReadTimeoutHalt, 0});
  EXPECT_EQ(Read(*device, &bytes, 64, 200), UsbResult::kTimeout);
  EXPECT_TRUE(Halted(*device));
  ASSERT_EQ(device->ClearHalt(kIn), UsbResult::kOk);
  EXPECT_FALSE(Halted(*device));
}

TEST_F(LibusbDeviceTest, ADeviceThatLeavesMidExchangeIsGone) {
  // It leaves once its command is in: the status is never read.
  const auto token = Plug(1);
  auto device = Opened(1);
  ASSERT_TRUE(device);
  ASSERT_EQ(device->ClaimFirstInterface(), UsbResult::kOk);
  token->AddFault({UsbFault::Kind::kUnplugAfterCommand, 0});
  ASSERT_EQ(Write(*device, BulkOnlyWrapper(5, false)), UsbResult::kOk);
  ASSERT_EQ(Write(*device, Hex("0084000008")), UsbResult::kOk);
  Bytes bytes;
  EXPECT_EQ(Read(*device, &bytes), UsbResult::kNotFound);
  EXPECT_EQ(Write(*device, BulkOnlyWrapper(5, false)), UsbResult::kNotFound);
  EXPECT_EQ(device->ClearHalt(kIn), UsbResult::kNotFound);
  bus_.Unplug(1);
  std::unique_ptr<UsbDevice> again;
  EXPECT_EQ(Open(1, &again), UsbResult::kNotFound);
  device.reset();

  // It is pulled out while a read waits for an answer that has not come.
  const auto waiting = Plug(2);
  device = Opened(2);
  ASSERT_TRUE(device);
  ASSERT_EQ(device->ClaimFirstInterface(), UsbResult::kOk);
  UsbResult result = UsbResult::kOk;
  std::thread reader([&] {
    Bytes answer;
    result = Read(*device, &answer, 64, 60000);
  });
  ASSERT_TRUE(Eventually([&] {
    for (const auto& t : waiting->TakeTransfers()) {
      if (t.in) return true;
    }
    return false;
  }));
  bus_.Unplug(2);
  reader.join();
  EXPECT_EQ(result, UsbResult::kNotFound);
}

}  // namespace
}  // namespace talmor::test
