#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/UsbWatcher.h"

namespace talmor::test {

// A USB bus of this process that tests plug devices into. Its watchers behave as the
// production ones: present devices are reported by Watch, later changes by HandleEvents
// on the thread that calls it.
class FakeUsbBus {
 public:
  static FakeUsbBus& Instance();

  // Watchers over this bus (for MonitorOptions::usbFactory).
  UsbWatcherFactory Factory();
  void Reset();
  // Devices plugged together arrive in one batch, in this order.
  void Plug(const std::vector<UsbDeviceDescription>& devices);
  void Unplug(uint32_t locationId);
  int WatchersMade() const;

 private:
  friend class FakeUsbWatcher;
  struct Event {
    UsbDeviceDescription device;
    bool arrived;
  };
  struct Subscription;

  void Unsubscribe(Subscription* subscription);

  mutable std::mutex lock_;
  std::vector<UsbDeviceDescription> devices_;
  std::vector<Subscription*> subscriptions_;
  int watchersMade_ = 0;
};

}  // namespace talmor::test
