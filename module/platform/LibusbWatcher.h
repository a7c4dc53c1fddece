#pragma once

#include <libusb-1.0/libusb.h>

#include <memory>
#include <mutex>
#include <vector>

#include "platform/UsbWatcher.h"

// What libusb tells of a device: ids, location id and (when readInterface) the class of
// its first interface.
UsbDeviceDescription DescribeLibusbDevice(libusb_device* device, bool readInterface);

// The USB watch layer over libusb-1.0 hotplug. libusb calls back from inside its own
// functions, where no further USB work may be done; the watcher only notes the device
// there and hands it to the handlers once libusb has returned.
class LibusbWatcher : public UsbWatcher {
 public:
  // Null when libusb cannot start (no USB file system) or has no hotplug support.
  static std::unique_ptr<LibusbWatcher> Create();
  ~LibusbWatcher() override;

  int Watch(uint16_t vendorId, uint16_t productId, Handler arrived, Handler left) override;
  int HandleEvents(unsigned timeoutMs) override;
  void Interrupt() override;

 private:
  struct WatchEntry {
    LibusbWatcher* owner;
    Handler arrived;
    Handler left;
    libusb_hotplug_callback_handle handle;
  };
  struct Noted {
    WatchEntry* watch;
    bool arrived;
    UsbDeviceDescription device;
  };

  explicit LibusbWatcher(libusb_context* context) : context_(context) {}
  static int LIBUSB_CALL OnHotplug(libusb_context* context, libusb_device* device, libusb_hotplug_event event,
                                   void* user);
  void DispatchNoted();

  libusb_context* context_;
  std::vector<std::unique_ptr<WatchEntry>> watches_;
  std::mutex notedLock_;
  std::vector<Noted> noted_;
};
