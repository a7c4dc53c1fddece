#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/UsbWatcher.h"

// What a call of the USB device layer ended with.
enum class UsbResult : int {
  kOk = 0,
  kNotFound,  // no such device, or it has gone since it was opened
  kBusy,      // the interface is held by a kernel driver or another program
  kTimeout,   // the transfer did not complete in time (part of it may have)
  kStall,     // the endpoint halted; ClearHalt makes it usable again
  kAborted,   // the transfer was cancelled
  kError,     // any other failure
};

inline constexpr uint8_t kUsbEndpointIn = 0x80;     // direction bit of an endpoint address
inline constexpr uint8_t kUsbTransferBulk = 2;      // transfer type of a bulk endpoint
// Bits of a control request's type: device to host, and the kinds and recipients.
inline constexpr uint8_t kUsbRequestIn = 0x80;
inline constexpr uint8_t kUsbRequestClass = 0x20;
inline constexpr uint8_t kUsbRecipientInterface = 0x01;
inline constexpr uint8_t kUsbRecipientEndpoint = 0x02;
inline constexpr unsigned kUsbDefaultTimeoutMs = 10000;

struct UsbEndpoint {
  uint8_t address = 0;       // bit 7 set: IN (device to host)
  uint8_t transferType = 0;  // 0 control, 1 isochronous, 2 bulk, 3 interrupt
};

// One opened USB device. The first interface of its first configuration is the one the
// token drivers use; it is claimed around each exchange and released after it, so that
// the processes that share the device take turns (under the token's own lock).
class UsbDevice {
 public:
  virtual ~UsbDevice() = default;

  virtual const UsbDeviceDescription& Description() const = 0;
  // The endpoints of the first interface, as its descriptor lists them.
  virtual std::vector<UsbEndpoint> FirstInterfaceEndpoints() = 0;

  // kBusy when a kernel driver or another program holds the interface; kNotFound when the
  // device has gone.
  virtual UsbResult ClaimFirstInterface() = 0;
  virtual void ReleaseFirstInterface() = 0;
  // Takes the interface away from a kernel driver bound to it (kOk also when none is).
  // Never resets the device: another process's exchange would be lost.
  virtual UsbResult DetachKernelDriver() = 0;

  // Bulk transfers; *done gets the bytes moved, also when the result is a failure.
  // A read never writes more than room bytes.
  virtual UsbResult BulkWrite(uint8_t endpoint, const uint8_t* data, size_t length, size_t* done,
                              unsigned timeoutMs) = 0;
  virtual UsbResult BulkRead(uint8_t endpoint, uint8_t* data, size_t room, size_t* done, unsigned timeoutMs) = 0;
  virtual UsbResult ClearHalt(uint8_t endpoint) = 0;
  // One request on the default control pipe. Bit 7 of requestType set: the device sends
  // at most length bytes into data; clear: length bytes of data go to the device. *done
  // gets the bytes moved (never more than length).
  virtual UsbResult ControlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                    uint8_t* data, uint16_t length, size_t* done, unsigned timeoutMs) = 0;
  // Asks the device whether the endpoint is halted (the standard GET_STATUS request), as a
  // host does before it decides how to recover from a transfer that timed out.
  virtual UsbResult EndpointHalted(uint8_t endpoint, bool* halted) = 0;
  virtual UsbResult Reset() = 0;
};

// Finds the device with this vendor, product and location id and opens it. A device whose
// location differs is passed over without being opened. kOk with *device set, kNotFound,
// or another failure.
using UsbDeviceOpener =
    std::function<UsbResult(uint16_t vendorId, uint16_t productId, uint32_t locationId, std::unique_ptr<UsbDevice>*)>;

// The process's USB backend: device watchers and device opening. libusb-1.0 unless a
// simulated bus replaced it (a test build of the module registers one at load).
struct UsbBackend {
  UsbWatcherFactory watchers;
  UsbDeviceOpener open;
};
// Replaces the backend for the whole process; empty members fall back to libusb.
void SetUsbBackend(UsbBackend backend);
UsbResult OpenSystemUsbDevice(uint16_t vendorId, uint16_t productId, uint32_t locationId,
                              std::unique_ptr<UsbDevice>* device);

// The libusb-1.0 device opener.
UsbResult OpenLibusbDevice(uint16_t vendorId, uint16_t productId, uint32_t locationId,
                           std::unique_ptr<UsbDevice>* device);

// The name of a result, for diagnostics.
const char* UsbResultName(UsbResult result);
// The system's error number for a failed result, as the USB device file system gives it
// (ENODEV, EBUSY, ETIMEDOUT, EPIPE, ECANCELED, EIO); 0 for kOk.
int UsbErrorNumber(UsbResult result);
