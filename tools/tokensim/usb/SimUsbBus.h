#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "tokensim/usb/BulkOnlyDevice.h"

namespace tokensim::usb {

// The simulated USB bus: the devices it knows by location id, plugged in or not, and the
// watchers that hear of every arrival and removal. An unplugged device stays known (with
// its token's contents) until it is plugged in again or removed. Thread-safe; listeners
// are called under the bus's lock, in the order of the changes.
class SimUsbBus {
 public:
  using Listener = std::function<void(const DeviceInfo& device, bool arrived)>;

  // Plugs a new device in. False when a device is plugged in at its location already; an
  // unplugged one there is replaced.
  bool Plug(std::shared_ptr<BulkOnlyDevice> device);
  // Takes a device off the bus: its claim and every open of it end.
  bool Unplug(uint32_t locationId);
  // Plugs a known device in again, powered up afresh.
  bool Replug(uint32_t locationId);
  // Unplugs and forgets a device.
  bool Remove(uint32_t locationId);
  // Unplugs and forgets every device.
  void Clear();

  // A known device, plugged in or not; null when none is known there.
  std::shared_ptr<BulkOnlyDevice> Device(uint32_t locationId) const;
  // The plugged-in device with these ids and this location; null when there is none.
  std::shared_ptr<BulkOnlyDevice> FindAttached(uint16_t vendorId, uint16_t productId, uint32_t locationId) const;

  // Reports every plugged-in device as arrived at once, then every change. The id is for
  // Unsubscribe.
  int Subscribe(Listener listener);
  void Unsubscribe(int id);

 private:
  void Notify(const DeviceInfo& device, bool arrived);
  bool UnplugLocked(uint32_t locationId);

  mutable std::mutex lock_;
  std::map<uint32_t, std::shared_ptr<BulkOnlyDevice>> devices_;
  std::map<int, Listener> listeners_;
  int nextListener_ = 1;
};

}  // namespace tokensim::usb
