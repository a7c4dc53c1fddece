/*
 * Routes watcher creation and device opening to the registered backend or, where its member is
 * empty, to libusb, and turns results into texts and error numbers. One lock guards the shared
 * backend: callers copy the function they need under it and call the copy after letting it go.
 */
#include "platform/UsbDevice.h"

#include <cerrno>
#include <mutex>

#include "platform/LibusbWatcher.h"

namespace {

std::mutex g_backendLock;

// Callers hold g_backendLock while they use the reference. Both members start empty, which selects
// libusb.
UsbBackend& Backend() {
  static UsbBackend backend;
  return backend;
}

}  // namespace

void SetUsbBackend(UsbBackend backend) {
  std::lock_guard<std::mutex> hold(g_backendLock);
  Backend() = std::move(backend);
}

std::unique_ptr<UsbWatcher> CreateSystemUsbWatcher() {
  UsbWatcherFactory factory;
  {
    std::lock_guard<std::mutex> hold(g_backendLock);
    // The copy stays callable if another thread replaces the backend meanwhile, and a factory that
    // itself calls SetUsbBackend does not deadlock.
    factory = Backend().watchers;
  }
  if (factory) return factory();
  return LibusbWatcher::Create();
}

UsbResult OpenSystemUsbDevice(uint16_t vendorId, uint16_t productId, uint32_t locationId,
                              std::unique_ptr<UsbDevice>* device) {
  UsbDeviceOpener open;
  {
    std::lock_guard<std::mutex> hold(g_backendLock);
    open = Backend().open;
  }
  if (open) return open(vendorId, productId, locationId, device);
  return OpenLibusbDevice(vendorId, productId, locationId, device);
}

const char* UsbResultName(UsbResult result) {
  switch (result) {
    case UsbResult::kOk:
      return "ok";
    case UsbResult::kNotFound:
      return "no device";
    case UsbResult::kBusy:
      return "busy";
    case UsbResult::kTimeout:
      return "time-out";
    case UsbResult::kStall:
      return "stall";
    case UsbResult::kAborted:
      return "aborted";
    case UsbResult::kError:
      break;
  }
  return "error";
}

int UsbErrorNumber(UsbResult result) {
  switch (result) {
    case UsbResult::kOk:
      return 0;
    case UsbResult::kNotFound:
      return ENODEV;
    case UsbResult::kBusy:
      return EBUSY;
    case UsbResult::kTimeout:
      return ETIMEDOUT;
    case UsbResult::kStall:
      return EPIPE;
    case UsbResult::kAborted:
      return ECANCELED;
    // Shares the fallback with values outside the enumeration, so no failure maps to 0.
    case UsbResult::kError:
      break;
  }
  return EIO;
}
