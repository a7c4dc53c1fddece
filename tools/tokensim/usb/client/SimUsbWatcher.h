#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/UsbWatcher.h"
#include "tokensim/usb/BusConnection.h"

namespace tokensim::usb {

// Watches the simulated bus: one watch connection per Watch call. The bus reports the
// devices present when the watch starts (handed to arrived before Watch returns) and every
// later change (handed over by HandleEvents). A bus that goes away takes its devices with
// it: they are reported as left, and the watch is armed again once the bus is back.
class SimUsbWatcher : public UsbWatcher {
 public:
  explicit SimUsbWatcher(std::string socketPath);
  ~SimUsbWatcher() override;
  SimUsbWatcher(const SimUsbWatcher&) = delete;
  SimUsbWatcher& operator=(const SimUsbWatcher&) = delete;

  int Watch(uint16_t vendorId, uint16_t productId, Handler arrived, Handler left) override;
  int HandleEvents(unsigned timeoutMs) override;
  void Interrupt() override;

 private:
  struct WatchEntry {
    uint16_t vendorId;
    uint16_t productId;
    Handler arrived;
    Handler left;
    BusConnection connection;
    std::map<uint32_t, UsbDeviceDescription> present;
  };

  // Connects and reports the devices present; false when the bus cannot be reached.
  bool Arm(WatchEntry& watch);
  // Takes one event off the watch's connection; false when the connection has ended.
  bool TakeEvent(WatchEntry& watch, bool* ready);
  void Lost(WatchEntry& watch);

  std::string path_;
  std::vector<std::unique_ptr<WatchEntry>> watches_;
  int wake_[2] = {-1, -1};
};

}  // namespace tokensim::usb
