/*
 * Keeps the simulated devices in a map by location and tells the listeners when one is attached or
 * detached. Each public method holds lock_ for its whole run and changes the device before it
 * notifies, so a listener sees the new state and hears of changes in order. The lock is not
 * recursive, so a listener must not call back into the bus.
 */
#include "tokensim/usb/SimUsbBus.h"

namespace tokensim::usb {

void SimUsbBus::Notify(const DeviceInfo& device, bool arrived) {
  for (const auto& [id, listener] : listeners_) listener(device, arrived);
}

bool SimUsbBus::Plug(std::shared_ptr<BulkOnlyDevice> device) {
  std::lock_guard<std::mutex> hold(lock_);
  const uint32_t location = device->Info().locationId;
  const auto it = devices_.find(location);
  // An unplugged device keeps its entry, so only an attached one blocks the location.
  if (it != devices_.end() && it->second->Attached()) return false;
  device->Attach();
  devices_[location] = device;
  Notify(device->Info(), true);
  return true;
}

bool SimUsbBus::UnplugLocked(uint32_t locationId) {
  const auto it = devices_.find(locationId);
  if (it == devices_.end() || !it->second->Attached()) return false;
  it->second->Detach();
  Notify(it->second->Info(), false);
  return true;
}

bool SimUsbBus::Unplug(uint32_t locationId) {
  std::lock_guard<std::mutex> hold(lock_);
  return UnplugLocked(locationId);
}

bool SimUsbBus::Replug(uint32_t locationId) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto it = devices_.find(locationId);
  if (it == devices_.end() || it->second->Attached()) return false;
  it->second->Attach();
  Notify(it->second->Info(), true);
  return true;
}

bool SimUsbBus::Remove(uint32_t locationId) {
  std::lock_guard<std::mutex> hold(lock_);
  // The result is ignored because a device that is already unplugged must still be forgotten; no
  // second removal is reported for it.
  UnplugLocked(locationId);
  return devices_.erase(locationId) == 1;
}

void SimUsbBus::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  // UnplugLocked leaves the entries in the map, so the loop's iterator stays valid.
  for (const auto& [location, device] : devices_) UnplugLocked(location);
  devices_.clear();
}

std::shared_ptr<BulkOnlyDevice> SimUsbBus::Device(uint32_t locationId) const {
  std::lock_guard<std::mutex> hold(lock_);
  const auto it = devices_.find(locationId);
  return it == devices_.end() ? nullptr : it->second;
}

std::shared_ptr<BulkOnlyDevice> SimUsbBus::FindAttached(uint16_t vendorId, uint16_t productId,
                                                        uint32_t locationId) const {
  std::lock_guard<std::mutex> hold(lock_);
  const auto it = devices_.find(locationId);
  if (it == devices_.end() || !it->second->Attached()) return nullptr;
  const DeviceInfo& info = it->second->Info();
  return info.vendorId == vendorId && info.productId == productId ? it->second : nullptr;
}

int SimUsbBus::Subscribe(Listener listener) {
  std::lock_guard<std::mutex> hold(lock_);
  // The present devices are reported and the listener is stored under one hold of the lock, so no
  // change can fall between the two.
  for (const auto& [location, device] : devices_) {
    if (device->Attached()) listener(device->Info(), true);
  }
  const int id = nextListener_++;
  listeners_[id] = std::move(listener);
  return id;
}

void SimUsbBus::Unsubscribe(int id) {
  std::lock_guard<std::mutex> hold(lock_);
  listeners_.erase(id);
}

}  // namespace tokensim::usb
