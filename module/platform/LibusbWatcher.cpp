/*
 * Turns libusb hot-plug callbacks into handler calls made outside libusb. Watch registers a
 * callback and HandleEvents lets libusb run it; the callback only appends to a locked list, and
 * both functions empty that list through DispatchNoted after libusb has returned. Handlers
 * therefore run on the thread that called Watch or HandleEvents, in the order the events were
 * noted.
 */
#include "platform/LibusbWatcher.h"

#include <sys/time.h>

UsbDeviceDescription DescribeLibusbDevice(libusb_device* device, bool readInterface) {
  UsbDeviceDescription d;
  libusb_device_descriptor descriptor{};
  if (libusb_get_device_descriptor(device, &descriptor) == 0) {
    d.vendorId = descriptor.idVendor;
    d.productId = descriptor.idProduct;
  }
  uint8_t ports[8] = {};
  const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
  // A negative depth is a libusb error and is passed on as zero ports, leaving the bus number
  // alone to form the location.
  d.locationId = UsbLocationId(libusb_get_bus_number(device), ports, depth > 0 ? depth : 0);
  // OnHotplug passes false for a device that has left, so its configuration is not asked for.
  if (!readInterface) return d;
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_config_descriptor(device, 0, &config) == 0 && config != nullptr) {
    if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
      d.firstInterfaceClass = config->interface[0].altsetting[0].bInterfaceClass;
    }
    libusb_free_config_descriptor(config);
  }
  return d;
}

std::unique_ptr<LibusbWatcher> LibusbWatcher::Create() {
  libusb_context* context = nullptr;
  if (libusb_init(&context) != 0) return nullptr;
  if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
    libusb_exit(context);
    return nullptr;
  }
  return std::unique_ptr<LibusbWatcher>(new LibusbWatcher(context));
}

LibusbWatcher::~LibusbWatcher() {
  // Deregistering comes first, while the context is still valid and the entries that libusb holds
  // as user pointers still exist.
  for (const auto& watch : watches_) libusb_hotplug_deregister_callback(context_, watch->handle);
  libusb_exit(context_);
}

int LIBUSB_CALL LibusbWatcher::OnHotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event,
                                         void* user) {
  auto* watch = static_cast<WatchEntry*>(user);
  const bool arrived = event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED;
  Noted noted{watch, arrived, DescribeLibusbDevice(device, arrived)};
  std::lock_guard<std::mutex> hold(watch->owner->notedLock_);
  watch->owner->noted_.push_back(noted);
  return 0;  // stay registered
}

void LibusbWatcher::DispatchNoted() {
  std::vector<Noted> batch;
  {
    std::lock_guard<std::mutex> hold(notedLock_);
    // Swapping keeps the lock short and leaves it free while handlers run. A handler may call
    // Watch, which comes back here and takes the same non-recursive mutex.
    batch.swap(noted_);
  }
  for (const Noted& n : batch) {
    const Handler& handler = n.arrived ? n.watch->arrived : n.watch->left;
    if (handler) handler(n.device);
  }
}

int LibusbWatcher::Watch(uint16_t vendorId, uint16_t productId, Handler arrived, Handler left) {
  // Each entry has its own heap block because libusb and the noted events keep its raw address,
  // which must not move when watches_ grows.
  auto watch = std::make_unique<WatchEntry>(WatchEntry{this, std::move(arrived), std::move(left), 0});
  const int events = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
  const int rc = libusb_hotplug_register_callback(context_, events, LIBUSB_HOTPLUG_ENUMERATE, vendorId, productId,
                                                  LIBUSB_HOTPLUG_MATCH_ANY, OnHotplug, watch.get(), &watch->handle);
  if (rc != LIBUSB_SUCCESS) return rc;
  watches_.push_back(std::move(watch));
  DispatchNoted();  // the devices present already
  return 0;
}

int LibusbWatcher::HandleEvents(unsigned timeoutMs) {
  // libusb returns as soon as it has handled what woke it: a hot-plug message (its
  // callbacks have run by then) or an interruption.
  int rc = 0;
  if (timeoutMs == kUsbWaitForever) {
    rc = libusb_handle_events_completed(context_, nullptr);
  } else {
    // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us.
    timeval timeout{static_cast<time_t>(timeoutMs / 1000), static_cast<suseconds_t>((timeoutMs % 1000) * 1000)};
    rc = libusb_handle_events_timeout_completed(context_, &timeout, nullptr);
  }
  // Runs even when rc is an error, so events noted before the failure still reach their handlers.
  DispatchNoted();
  return rc == LIBUSB_ERROR_INTERRUPTED ? 0 : rc;
}

void LibusbWatcher::Interrupt() { libusb_interrupt_event_handler(context_); }
