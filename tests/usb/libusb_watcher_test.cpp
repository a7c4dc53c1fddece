// The production USB watch layer (LibusbWatcher, libusb-1.0 hot-plug) and the device
// monitor on top of it, against tokens plugged into and out of a umockdev bus: the devices
// present when a watch is armed, arrivals and removals as udev announces them, a wait
// without a time limit that ends with the change itself or with an interruption, and the
// monitor's slot events in the order the tokens came and went.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "UmockdevBus.h"
#include "platform/LibusbWatcher.h"
#include "slots/CMonitor.h"
#include "support/Eventually.h"
#include "support/FakePcsc.h"
#include "support/SlotEventRecorder.h"
#include "support/SlotTestEnvironment.h"

namespace talmor::test {
namespace {

constexpr uint16_t kVendor = UmockdevBus::kVendorId;

class IdleCore : public tokensim::usb::UsbDeviceCore {
 public:
  std::vector<uint8_t> Command(const std::vector<uint8_t>&) override { return {0x90, 0x00}; }
  void PowerOn() override {}
  void PowerOff() override {}
};

// What a watcher reported: '+' for an arrival, '-' for a removal.
struct Seen {
  char change;
  UsbDeviceDescription device;
};

bool operator==(const Seen& a, const Seen& b) {
  return a.change == b.change && a.device.vendorId == b.device.vendorId && a.device.productId == b.device.productId &&
         a.device.locationId == b.device.locationId &&
         (a.change == '-' || a.device.firstInterfaceClass == b.device.firstInterfaceClass);
}

std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << s.change << std::hex << s.device.vendorId << ":" << s.device.productId << "@"
             << s.device.locationId << " class " << std::dec << s.device.firstInterfaceClass;
}

Seen Arrived(uint16_t product, uint8_t index, int interfaceClass = 8) {
  return Seen{'+', {kVendor, product, UmockdevBus::Location(index), interfaceClass}};
}
Seen Left(uint16_t product, uint8_t index) { return Seen{'-', {kVendor, product, UmockdevBus::Location(index), -1}}; }

class LibusbWatcherTest : public ::testing::Test {
 protected:
  void Plug(uint8_t index, uint16_t product, uint16_t vendor = kVendor, uint8_t interfaceClass = 8) {
    bus_.Plug(std::make_unique<IdleCore>(), index, product, vendor, interfaceClass);
  }
  void Watch(UsbWatcher& watcher, uint16_t product) {
    ASSERT_EQ(watcher.Watch(
                  kVendor, product, [this](const UsbDeviceDescription& d) { seen_.push_back(Seen{'+', d}); },
                  [this](const UsbDeviceDescription& d) { seen_.push_back(Seen{'-', d}); }),
              0);
  }
  // Lets the watcher report until it has reported this many changes in all.
  bool Pump(UsbWatcher& watcher, size_t count) {
    return Eventually([&] {
      watcher.HandleEvents(100);
      return seen_.size() >= count;
    });
  }

  UmockdevBus bus_;
  std::vector<Seen> seen_;
};

TEST_F(LibusbWatcherTest, PresentTokensComeWithTheWatchAndChangesAsTheyHappen) {
  Plug(1, kUsbProductBankToken);
  Plug(2, kUsbProductMassStorageToken);
  auto watcher = LibusbWatcher::Create();
  ASSERT_NE(watcher, nullptr);
  Watch(*watcher, kUsbProductBankToken);
  EXPECT_EQ(seen_, (std::vector<Seen>{Arrived(kUsbProductBankToken, 1)}));
  Watch(*watcher, kUsbProductMassStorageToken);
  EXPECT_EQ(seen_.size(), 2u);

  // Devices of another vendor or product come and go unreported, before the changes that
  // are reported in their order.
  Plug(3, kUsbProductBankToken, kVendor + 1);
  Plug(4, 0x0714);
  Plug(5, kUsbProductBankToken, kVendor, 3);
  bus_.Unplug(3);
  bus_.Unplug(1);
  Plug(6, kUsbProductMassStorageToken);
  ASSERT_TRUE(Pump(*watcher, 5));
  EXPECT_EQ(seen_, (std::vector<Seen>{Arrived(kUsbProductBankToken, 1), Arrived(kUsbProductMassStorageToken, 2),
                                      Arrived(kUsbProductBankToken, 5, 3), Left(kUsbProductBankToken, 1),
                                      Arrived(kUsbProductMassStorageToken, 6)}));
}

TEST_F(LibusbWatcherTest, AWaitWithoutLimitEndsWithTheChangeOrAnInterruption) {
  auto watcher = LibusbWatcher::Create();
  ASSERT_NE(watcher, nullptr);
  Watch(*watcher, kUsbProductBankToken);
  ASSERT_TRUE(seen_.empty());

  // The waiting thread returns with the arrival reported: nothing but the change can end
  // its wait.
  std::thread waiter([&] {
    while (seen_.empty()) ASSERT_EQ(watcher->HandleEvents(kUsbWaitForever), 0);
  });
  Plug(1, kUsbProductBankToken);
  waiter.join();
  EXPECT_EQ(seen_, (std::vector<Seen>{Arrived(kUsbProductBankToken, 1)}));

  int result = -1;
  std::thread interrupted([&] { result = watcher->HandleEvents(kUsbWaitForever); });
  watcher->Interrupt();
  interrupted.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(seen_.size(), 1u);
}

// The monitor's USB thread on libusb: the same slot events, in the same order, as the
// monitor's tests on the in-process bus expect.
class LibusbMonitorTest : public LibusbWatcherTest {
 protected:
  void SetUp() override {
    FakePcsc::Instance().Reset();
    FakePcsc::Install();
  }
  void TearDown() override {
    monitor_.reset();
    FakePcsc::Restore();
  }

  SlotTestEnvironment env_{"Lbu"};
  std::unique_ptr<CMonitor> monitor_;
  SlotEventRecorder events_;
};

void ExpectRecord(const SlotEventRecord& r, uint32_t slot, uint32_t event, uint32_t code, uint8_t index) {
  EXPECT_EQ(r.slotId, slot);
  EXPECT_EQ(r.eventCode, event);
  EXPECT_EQ(r.deviceCode, code);
  EXPECT_EQ(r.devicePath, FormatUsbLocation(UmockdevBus::Location(index)));
  EXPECT_EQ(r.slotName, "QM SLOT " + std::to_string(slot));
}

TEST_F(LibusbMonitorTest, TokensArriveAndLeaveInTheirOrder) {
  Plug(1, kUsbProductBankToken);  // present before the monitor starts
  MonitorOptions options;
  options.ipcBase = env_.Base();
  options.usbVendorId = kVendor;  // and libusb, the process's own backend
  options.pcscPeriodMs = 20;
  monitor_ = std::make_unique<CMonitor>(options);
  ASSERT_EQ(monitor_->Start(SlotEventRecorder::Collect, &events_), 0u);
  ASSERT_EQ(monitor_->StartThreads(), 0u);
  ASSERT_TRUE(monitor_->RunsUsbMonitor());
  ASSERT_TRUE(events_.WaitFor(1));

  // A token that is not mass storage, one of another vendor and another product are
  // skipped; the next still comes.
  Plug(2, kUsbProductBankToken, kVendor, 3);
  Plug(3, kUsbProductBankToken, kVendor + 1);
  Plug(4, 0x0714);
  Plug(5, kUsbProductMassStorageToken);
  ASSERT_TRUE(events_.WaitFor(2));
  bus_.Unplug(1);
  ASSERT_TRUE(events_.WaitFor(3));
  bus_.Unplug(2);  // never reported, so nothing to remove
  Plug(6, kUsbProductBankToken);
  ASSERT_TRUE(events_.WaitFor(4));
  // The USB thread, waiting in libusb without a time limit, is woken to stop.
  monitor_->StopThreads();

  const std::vector<SlotEventRecord> r = events_.Records();
  ASSERT_EQ(r.size(), 4u);
  ExpectRecord(r[0], 1, kSlotEventArrived, kDeviceBankToken, 1);
  ExpectRecord(r[1], 2, kSlotEventArrived, kDevice5815UsbMass, 5);
  ExpectRecord(r[2], 1, kSlotEventRemoved, 0, 1);
  ExpectRecord(r[3], 1, kSlotEventArrived, kDeviceBankToken, 6);
}

}  // namespace
}  // namespace talmor::test
