// The simulated USB bus as the module's USB layer sees it, over its socket: watchers hear
// of the devices present and of every later arrival and removal (only of the products
// they watch), a wait for events can be cut short, a bus that goes away takes its devices
// with it, an opened device is gone for good once unplugged, and a peer that breaks the
// wire form is dropped without harm to the others. Its control shows what a token's file
// holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/UsbDevice.h"
#include "support/Eventually.h"
#include "support/InProcessUsbBus.h"
#include "tokensim/usb/BusConnection.h"
#include "tokensim/usb/UsbSimControl.h"
#include "tokensim/usb/UsbSimProtocol.h"

namespace talmor::test {
namespace {

using tokensim::usb::Status;

// A device with no token behind it: only its descriptor matters here.
class SilentCore : public tokensim::usb::UsbDeviceCore {
 public:
  std::vector<uint8_t> Command(const std::vector<uint8_t>&) override { return {}; }
  void PowerOn() override {}
  void PowerOff() override {}
};

// A device whose token shows one file.
class OneFileCore : public SilentCore {
 public:
  bool FileContent(uint16_t fid, std::vector<uint8_t>* content) override {
    if (fid != 0xA001) return false;
    *content = {0x51, 0x4D, 0x46, 0x53};
    return true;
  }
};

struct Seen {
  std::vector<std::string> events;  // "+location" / "-location"
  void Note(bool arrived, const UsbDeviceDescription& d) {
    events.push_back((arrived ? "+" : "-") + FormatUsbLocation(d.locationId));
  }
};

class UsbBus : public ::testing::Test {
 protected:
  std::shared_ptr<tokensim::usb::BulkOnlyDevice> Plug(uint32_t location, uint16_t product = 0x0703) {
    return bus_.Plug(std::make_unique<SilentCore>(), location, InProcessUsbBus::kVendorId, product);
  }
  std::unique_ptr<UsbWatcher> Watching(Seen* seen, uint16_t product = 0x0703) {
    std::unique_ptr<UsbWatcher> watcher = CreateSystemUsbWatcher();
    EXPECT_NE(watcher, nullptr);
    const int rc = watcher->Watch(
        InProcessUsbBus::kVendorId, product, [seen](const UsbDeviceDescription& d) { seen->Note(true, d); },
        [seen](const UsbDeviceDescription& d) { seen->Note(false, d); });
    EXPECT_EQ(rc, 0);
    return watcher;
  }
  // Hands events over until the watcher has reported `count` of them in all.
  static bool Pump(UsbWatcher& watcher, const Seen& seen, size_t count) {
    return Eventually([&] {
      watcher.HandleEvents(50);
      return seen.events.size() >= count;
    });
  }

  InProcessUsbBus bus_;
};

TEST_F(UsbBus, WatchersHearOfPresentDevicesAndOfEveryChange) {
  Plug(0x01100000);
  Plug(0x01200000, 0x0713);  // another product: not this watch's
  Seen seen;
  const auto watcher = Watching(&seen);
  EXPECT_EQ(seen.events, (std::vector<std::string>{"+01100000"})) << "reported before Watch returns";

  Plug(0x01300000);
  bus_.Bus().Unplug(0x01100000);
  bus_.Bus().Replug(0x01100000);
  bus_.Bus().Unplug(0x01200000);
  ASSERT_TRUE(Pump(*watcher, seen, 4));
  EXPECT_EQ(seen.events, (std::vector<std::string>{"+01100000", "+01300000", "-01100000", "+01100000"}));
}

TEST_F(UsbBus, AWaitForEventsIsCutShortByInterrupt) {
  Seen seen;
  const auto watcher = Watching(&seen);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    watcher->HandleEvents(2 * kPatienceMs);
    returned = true;
  });
  // Before or while the wait runs: either way it ends.
  watcher->Interrupt();
  EXPECT_TRUE(Eventually([&] { return returned.load(); }));
  waiter.join();
  EXPECT_TRUE(seen.events.empty());
}

TEST_F(UsbBus, ADeviceOpenedBeforeItWasUnpluggedStaysGone) {
  Plug(0x01100000);
  std::unique_ptr<UsbDevice> device;
  ASSERT_EQ(OpenSystemUsbDevice(InProcessUsbBus::kVendorId, 0x0703, 0x01100000, &device), UsbResult::kOk);
  EXPECT_EQ(device->Description().locationId, 0x01100000u);
  EXPECT_EQ(device->FirstInterfaceEndpoints().size(), 2u);
  ASSERT_EQ(device->ClaimFirstInterface(), UsbResult::kOk);
  bus_.Bus().Unplug(0x01100000);
  bus_.Bus().Replug(0x01100000);
  EXPECT_EQ(device->ClaimFirstInterface(), UsbResult::kNotFound);
  uint8_t byte = 0;
  size_t done = 0;
  EXPECT_EQ(device->BulkRead(0x81, &byte, 1, &done, 1000), UsbResult::kNotFound);
  // Opened again, it is there.
  std::unique_ptr<UsbDevice> again;
  ASSERT_EQ(OpenSystemUsbDevice(InProcessUsbBus::kVendorId, 0x0703, 0x01100000, &again), UsbResult::kOk);
  EXPECT_EQ(again->ClaimFirstInterface(), UsbResult::kOk);
  // Nothing answers for an unknown location or other ids.
  std::unique_ptr<UsbDevice> none;
  EXPECT_EQ(OpenSystemUsbDevice(InProcessUsbBus::kVendorId, 0x0703, 0x01100001, &none), UsbResult::kNotFound);
  EXPECT_EQ(OpenSystemUsbDevice(InProcessUsbBus::kVendorId, 0x0713, 0x01100000, &none), UsbResult::kNotFound);
}

TEST_F(UsbBus, APeerThatBreaksTheWireFormIsDroppedAndOthersAreServed) {
  const int fd = tokensim::usb::ConnectToBus(bus_.SocketPath());
  ASSERT_GE(fd, 0);
  const uint8_t oversized[] = {0xFF, 0xFF, 0xFF, 0x7F, 0x04};
  ASSERT_EQ(::write(fd, oversized, sizeof oversized), static_cast<ssize_t>(sizeof oversized));
  uint8_t byte = 0;
  EXPECT_EQ(::read(fd, &byte, 1), 0) << "the bus hangs up";
  ::close(fd);

  // A request whose payload is cut short gets an error, not a guess.
  tokensim::usb::BusConnection connection;
  ASSERT_TRUE(connection.Connect(bus_.SocketPath()));
  Status status = Status::kOk;
  std::vector<uint8_t> reply;
  ASSERT_TRUE(connection.Request(tokensim::usb::Message::kOpen, tokensim::usb::PayloadWriter().U16(0x3B5D), &status,
                                 &reply, kPatienceMs));
  EXPECT_EQ(status, Status::kError);

  Plug(0x01100000);
  std::unique_ptr<UsbDevice> device;
  EXPECT_EQ(OpenSystemUsbDevice(InProcessUsbBus::kVendorId, 0x0703, 0x01100000, &device), UsbResult::kOk);
}

TEST(UsbBusGone, ABusThatEndsTakesItsDevicesWithIt) {
  Seen seen;
  std::unique_ptr<UsbWatcher> watcher;
  {
    InProcessUsbBus bus;
    bus.Plug(std::make_unique<SilentCore>(), 0x01100000);
    watcher = CreateSystemUsbWatcher();
    ASSERT_EQ(watcher->Watch(
                  InProcessUsbBus::kVendorId, 0x0703, [&](const UsbDeviceDescription& d) { seen.Note(true, d); },
                  [&](const UsbDeviceDescription& d) { seen.Note(false, d); }),
              0);
    // The watcher keeps the socket path it was made with after the bus is gone.
  }
  ASSERT_TRUE(Eventually([&] {
    watcher->HandleEvents(50);
    return seen.events.size() >= 2;
  }));
  EXPECT_EQ(seen.events, (std::vector<std::string>{"+01100000", "-01100000"}));
}

TEST_F(UsbBus, TheControlShowsWhatATokensFileHolds) {
  bus_.Plug(std::make_unique<OneFileCore>(), 0x01100000, InProcessUsbBus::kVendorId, 0x0713);
  Plug(0x01200000);
  tokensim::usb::UsbSimControl control(bus_.SocketPath());
  std::vector<uint8_t> content;
  ASSERT_TRUE(control.DeviceFile(0x01100000, 0xA001, &content));
  EXPECT_EQ(content, (std::vector<uint8_t>{0x51, 0x4D, 0x46, 0x53}));
  EXPECT_FALSE(control.DeviceFile(0x01100000, 0xA002, &content)) << "a file the token does not have";
  EXPECT_FALSE(control.DeviceFile(0x01200000, 0xA001, &content)) << "a kind that shows no files";
  EXPECT_FALSE(control.DeviceFile(0x01300000, 0xA001, &content)) << "nothing plugged in there";
}

}  // namespace
}  // namespace talmor::test
