/*
 * Delivers simulated plug and unplug events to watchers through a queue in each watcher. Plug and
 * Unplug update the device list and queue an event for each matching subscription, all under the
 * bus lock; HandleEvents later runs the handlers on its caller's thread. Queue takes the watcher's
 * lock while the bus lock is held, so code holding a watcher's lock must not call into the bus.
 * Handlers run with neither lock held and may call the bus themselves.
 */
#include "support/FakeUsbBus.h"

#include <algorithm>
#include <chrono>
#include <deque>

namespace talmor::test {

// One watch of one watcher; its events wait in the watcher's queue.
struct FakeUsbBus::Subscription {
  class FakeUsbWatcher* watcher;
  uint16_t vendorId;
  uint16_t productId;
  UsbWatcher::Handler arrived;
  UsbWatcher::Handler left;

  bool Matches(const UsbDeviceDescription& d) const { return d.vendorId == vendorId && d.productId == productId; }
};

class FakeUsbWatcher : public UsbWatcher {
 public:
  explicit FakeUsbWatcher(FakeUsbBus& bus) : bus_(bus) {}
  // Unsubscribing waits for the bus lock, so no Plug or Unplug can still be using a subscription
  // when the members are destroyed.
  ~FakeUsbWatcher() override {
    for (auto& s : subscriptions_) bus_.Unsubscribe(s.get());
  }

  int Watch(uint16_t vendorId, uint16_t productId, Handler arrived, Handler left) override {
    auto subscription = std::unique_ptr<FakeUsbBus::Subscription>(
        new FakeUsbBus::Subscription{this, vendorId, productId, std::move(arrived), std::move(left)});
    std::vector<UsbDeviceDescription> present;
    {
      // Listing the devices and registering share one lock hold: a device plugged by another
      // thread is either in present or queued later, not missed or reported twice.
      std::lock_guard<std::mutex> hold(bus_.lock_);
      for (const auto& d : bus_.devices_) {
        if (subscription->Matches(d)) present.push_back(d);
      }
      bus_.subscriptions_.push_back(subscription.get());
    }
    for (const auto& d : present) subscription->arrived(d);
    subscriptions_.push_back(std::move(subscription));
    return 0;
  }

  int HandleEvents(unsigned timeoutMs) override {
    std::deque<std::pair<FakeUsbBus::Subscription*, FakeUsbBus::Event>> batch;
    {
      std::unique_lock<std::mutex> hold(lock_);
      const auto due = [this] { return interrupted_ || !queue_.empty(); };
      if (timeoutMs == kUsbWaitForever) {
        wake_.wait(hold, due);
      } else {
        wake_.wait_for(hold, std::chrono::milliseconds(timeoutMs), due);
      }
      // An Interrupt made before this call is remembered and ends the wait at once; it is used up
      // here, so it wakes one call.
      interrupted_ = false;
      // Takes all the events, so that handlers run without the lock; what they cause to be queued
      // waits for the next call.
      batch.swap(queue_);
    }
    for (auto& [subscription, event] : batch) {
      const Handler& handler = event.arrived ? subscription->arrived : subscription->left;
      if (handler) handler(event.device);
    }
    return 0;
  }

  void Interrupt() override {
    std::lock_guard<std::mutex> hold(lock_);
    interrupted_ = true;
    wake_.notify_all();
  }

  void Queue(FakeUsbBus::Subscription* subscription, const FakeUsbBus::Event& event) {
    std::lock_guard<std::mutex> hold(lock_);
    queue_.emplace_back(subscription, event);
    wake_.notify_all();
  }

 private:
  FakeUsbBus& bus_;
  std::vector<std::unique_ptr<FakeUsbBus::Subscription>> subscriptions_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::pair<FakeUsbBus::Subscription*, FakeUsbBus::Event>> queue_;
  bool interrupted_ = false;
};

FakeUsbBus& FakeUsbBus::Instance() {
  static FakeUsbBus instance;
  return instance;
}

UsbWatcherFactory FakeUsbBus::Factory() {
  return [this]() -> std::unique_ptr<UsbWatcher> {
    {
      std::lock_guard<std::mutex> hold(lock_);
      ++watchersMade_;
    }
    return std::make_unique<FakeUsbWatcher>(*this);
  };
}

void FakeUsbBus::Reset() {
  std::lock_guard<std::mutex> hold(lock_);
  // Devices vanish without unplug events, and subscriptions stay because live watchers own them.
  devices_.clear();
  watchersMade_ = 0;
}

int FakeUsbBus::WatchersMade() const {
  std::lock_guard<std::mutex> hold(lock_);
  return watchersMade_;
}

void FakeUsbBus::Plug(const std::vector<UsbDeviceDescription>& devices) {
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& d : devices) {
    devices_.push_back(d);
    for (Subscription* s : subscriptions_) {
      if (s->Matches(d)) s->watcher->Queue(s, Event{d, true});
    }
  }
}

void FakeUsbBus::Unplug(uint32_t locationId) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = std::find_if(devices_.begin(), devices_.end(),
                                  [&](const UsbDeviceDescription& d) { return d.locationId == locationId; });
  if (found == devices_.end()) return;
  // Copied because erase ends the life of the element the events are built from.
  const UsbDeviceDescription device = *found;
  devices_.erase(found);
  for (Subscription* s : subscriptions_) {
    if (s->Matches(device)) s->watcher->Queue(s, Event{device, false});
  }
}

void FakeUsbBus::Unsubscribe(Subscription* subscription) {
  std::lock_guard<std::mutex> hold(lock_);
  subscriptions_.erase(std::remove(subscriptions_.begin(), subscriptions_.end(), subscription), subscriptions_.end());
}

}  // namespace talmor::test
