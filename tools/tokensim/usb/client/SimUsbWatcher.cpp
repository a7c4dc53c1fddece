/*
 * Turns the bus's event frames into handler calls, keeping for each watch a connection and a map
 * of present devices by location. Watch takes events until the bus says its list is complete;
 * HandleEvents then polls the connections together with a pipe that Interrupt writes to. Handlers
 * run on the thread that calls Watch or HandleEvents.
 */
#include "tokensim/usb/client/SimUsbWatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace tokensim::usb {
namespace {

// How long the bus may take to list its devices or to finish sending one event.
constexpr int kBusAnswerMs = 10000;
constexpr int kWatchFailed = 1;

}  // namespace

SimUsbWatcher::SimUsbWatcher(std::string socketPath) : path_(std::move(socketPath)) {
  // Non-blocking, so that draining stops at an empty pipe and Interrupt cannot hang on a full one.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

SimUsbWatcher::~SimUsbWatcher() {
  watches_.clear();
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

int SimUsbWatcher::Watch(uint16_t vendorId, uint16_t productId, Handler arrived, Handler left) {
  auto watch = std::make_unique<WatchEntry>();
  watch->vendorId = vendorId;
  watch->productId = productId;
  watch->arrived = std::move(arrived);
  watch->left = std::move(left);
  // A watch that fails here is not kept, so HandleEvents retries only those that were armed once.
  if (!Arm(*watch)) return kWatchFailed;
  watches_.push_back(std::move(watch));
  return 0;
}

bool SimUsbWatcher::Arm(WatchEntry& watch) {
  if (!watch.connection.Connect(path_) ||
      !SendFrame(watch.connection.Fd(), Message::kWatch, PayloadWriter().U16(watch.vendorId).U16(watch.productId).Data())) {
    watch.connection.Close();
    return false;
  }
  bool ready = false;
  while (!ready) {
    if (!TakeEvent(watch, &ready)) {
      // Devices already announced before the failure are reported as left, so no arrival stays
      // unmatched.
      Lost(watch);
      return false;
    }
  }
  return true;
}

bool SimUsbWatcher::TakeEvent(WatchEntry& watch, bool* ready) {
  Message type = Message::kReply;
  std::vector<uint8_t> payload;
  if (!ReceiveFrame(watch.connection.Fd(), &type, &payload, kBusAnswerMs)) return false;
  if (type == Message::kWatchReady) {
    *ready = true;
    return true;
  }
  if (type != Message::kWatchEvent) return false;
  PayloadReader in(payload);
  const bool arrived = in.U8() != 0;
  const DeviceInfo info = in.Device();
  if (!in.Ok()) return false;
  const UsbDeviceDescription d{info.vendorId, info.productId, info.locationId, info.interfaceClass};
  if (arrived) {
    watch.present[d.locationId] = d;
  } else {
    watch.present.erase(d.locationId);
  }
  const Handler& handler = arrived ? watch.arrived : watch.left;
  if (handler) handler(d);
  return true;
}

void SimUsbWatcher::Lost(WatchEntry& watch) {
  watch.connection.Close();
  // Moved out so that the map is already empty when the handlers run.
  const auto present = std::move(watch.present);
  watch.present.clear();
  for (const auto& [location, d] : present) {
    if (watch.left) watch.left(d);
  }
}

int SimUsbWatcher::HandleEvents(unsigned timeoutMs) {
  std::vector<pollfd> fds;
  std::vector<WatchEntry*> owners;
  bool disarmed = false;
  for (auto& watch : watches_) {
    if (!watch->connection.Connected() && !Arm(*watch)) {
      disarmed = true;
      continue;
    }
    fds.push_back(pollfd{watch->connection.Fd(), POLLIN, 0});
    owners.push_back(watch.get());
  }
  // Added last, so that fds[i] still belongs to owners[i] and back() is the pipe.
  if (wake_[0] >= 0) fds.push_back(pollfd{wake_[0], POLLIN, 0});
  // Capped because a larger value could turn negative as an int, which poll takes as waiting
  // without end.
  const int wait = timeoutMs == kUsbWaitForever ? -1 : static_cast<int>(std::min<unsigned>(timeoutMs, INT_MAX));
  const int ready = ::poll(fds.data(), fds.size(), wait);
  if (ready < 0) return 0;  // a signal: the caller comes back
  for (size_t i = 0; i < owners.size(); ++i) {
    // A hang-up or error also sets revents; TakeEvent then fails and Lost runs.
    if (fds[i].revents == 0) continue;
    bool watchReady = false;
    if (!TakeEvent(*owners[i], &watchReady)) Lost(*owners[i]);
  }
  if (wake_[0] >= 0 && fds.back().revents != 0) {
    char drain[16];
    while (::read(wake_[0], drain, sizeof drain) > 0) {
    }
  }
  return disarmed ? kWatchFailed : 0;
}

void SimUsbWatcher::Interrupt() {
  const char wake = 1;
  // The byte stays in the pipe until drained, so an Interrupt before poll still ends that wait. If
  // the pipe is full, a wake-up is already pending.
  if (wake_[1] >= 0) (void)!::write(wake_[1], &wake, 1);
}

}  // namespace tokensim::usb
