/*
 * Opens one USB device through libusb and carries its transfers, with libusb's codes reduced to
 * UsbResult. Open searches the device list for matching ids and location, and hands the context
 * and the open handle to the new object, which keeps both until its destructor. The endpoints are
 * read once at that point and served from memory. Transfers on them need ClaimFirstInterface
 * first, and DetachKernelDriver before that where a kernel driver holds the interface.
 */
#include "platform/LibusbDevice.h"

#include <climits>

#include "platform/LibusbWatcher.h"

namespace {

UsbResult FromLibusb(int rc) {
  // A device that is gone and an interface or endpoint that does not exist both become kNotFound.
  // Codes not listed, such as denied access or an overflow, become kError.
  switch (rc) {
    case LIBUSB_SUCCESS:
      return UsbResult::kOk;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
      return UsbResult::kNotFound;
    case LIBUSB_ERROR_BUSY:
      return UsbResult::kBusy;
    case LIBUSB_ERROR_TIMEOUT:
      return UsbResult::kTimeout;
    case LIBUSB_ERROR_PIPE:
      return UsbResult::kStall;
    case LIBUSB_ERROR_INTERRUPTED:
      return UsbResult::kAborted;
    default:
      return UsbResult::kError;
  }
}

// The first interface of the first configuration: its number and its endpoints.
bool ReadFirstInterface(libusb_device* device, int* number, std::vector<UsbEndpoint>* endpoints) {
  libusb_config_descriptor* config = nullptr;
  // Index 0 is the first configuration in the descriptors, whether or not it is the active one.
  if (libusb_get_config_descriptor(device, 0, &config) != 0 || config == nullptr) return false;
  bool found = false;
  if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
    const libusb_interface_descriptor& first = config->interface[0].altsetting[0];
    *number = first.bInterfaceNumber;
    for (int i = 0; i < first.bNumEndpoints; ++i) {
      // The low two bits of bmAttributes are the transfer type (2 for bulk); the others do not
      // concern it and are masked off.
      endpoints->push_back(UsbEndpoint{first.endpoint[i].bEndpointAddress,
                                       static_cast<uint8_t>(first.endpoint[i].bmAttributes & 0x03)});
    }
    found = true;
  }
  libusb_free_config_descriptor(config);
  return found;
}

}  // namespace

UsbResult OpenLibusbDevice(uint16_t vendorId, uint16_t productId, uint32_t locationId,
                           std::unique_ptr<UsbDevice>* device) {
  return LibusbDevice::Open(vendorId, productId, locationId, device);
}

UsbResult LibusbDevice::Open(uint16_t vendorId, uint16_t productId, uint32_t locationId,
                             std::unique_ptr<UsbDevice>* device) {
  libusb_context* context = nullptr;
  if (libusb_init(&context) != 0) return UsbResult::kNotFound;  // no USB here at all
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  UsbResult result = UsbResult::kNotFound;
  // The search goes on only while the result is kNotFound, so a success or a real open error ends
  // it.
  for (ssize_t i = 0; i < count && result == UsbResult::kNotFound; ++i) {
    const UsbDeviceDescription d = DescribeLibusbDevice(list[i], true);
    // The location is compared before anything is opened.
    if (d.vendorId != vendorId || d.productId != productId || d.locationId != locationId) continue;
    int number = 0;
    std::vector<UsbEndpoint> endpoints;
    if (!ReadFirstInterface(list[i], &number, &endpoints)) continue;
    libusb_device_handle* handle = nullptr;
    const int rc = libusb_open(list[i], &handle);
    if (rc != LIBUSB_SUCCESS) {
      // A device unplugged between listing and opening counts as not found, and the search
      // continues. Any other failure, for example missing permission, is kError.
      result = FromLibusb(rc) == UsbResult::kNotFound ? UsbResult::kNotFound : UsbResult::kError;
      continue;
    }
    device->reset(new LibusbDevice(context, handle, d, number, std::move(endpoints)));
    result = UsbResult::kOk;
  }
  // Drops the list's references to the devices; the open handle holds its own, so the chosen
  // device survives this.
  if (list != nullptr) libusb_free_device_list(list, 1);
  // On success the new object owns the context; otherwise it ends here.
  if (result != UsbResult::kOk) libusb_exit(context);
  return result;
}

LibusbDevice::~LibusbDevice() {
  // The order matters: the interface is released through the handle, and the handle has to be
  // closed before its context ends.
  ReleaseFirstInterface();
  libusb_close(handle_);
  libusb_exit(context_);
}

std::vector<UsbEndpoint> LibusbDevice::FirstInterfaceEndpoints() { return endpoints_; }

UsbResult LibusbDevice::ClaimFirstInterface() {
  const UsbResult result = FromLibusb(libusb_claim_interface(handle_, interfaceNumber_));
  // Remembered so that ReleaseFirstInterface, also called by the destructor, releases just what
  // was claimed.
  claimed_ = result == UsbResult::kOk;
  return result;
}

void LibusbDevice::ReleaseFirstInterface() {
  if (!claimed_) return;
  libusb_release_interface(handle_, interfaceNumber_);
  claimed_ = false;
}

UsbResult LibusbDevice::DetachKernelDriver() {
  const int active = libusb_kernel_driver_active(handle_, interfaceNumber_);
  // No driver bound, or a platform where libusb cannot detach one, leaves nothing to do and counts
  // as success.
  if (active == 0 || active == LIBUSB_ERROR_NOT_SUPPORTED) return UsbResult::kOk;
  if (active < 0) return FromLibusb(active);
  return FromLibusb(libusb_detach_kernel_driver(handle_, interfaceNumber_));
}

UsbResult LibusbDevice::Transfer(uint8_t endpoint, uint8_t* data, size_t length, size_t* done, unsigned timeoutMs) {
  *done = 0;
  if (length > INT_MAX) return UsbResult::kError;
  int moved = 0;
  // A timeout of 0 makes libusb wait without limit. After a timeout some bytes may still have
  // moved, so *done is set on failure too and callers have to look at it.
  const int rc = libusb_bulk_transfer(handle_, endpoint, data, static_cast<int>(length), &moved, timeoutMs);
  *done = moved > 0 ? static_cast<size_t>(moved) : 0;
  return FromLibusb(rc);
}

UsbResult LibusbDevice::BulkWrite(uint8_t endpoint, const uint8_t* data, size_t length, size_t* done,
                                  unsigned timeoutMs) {
  // libusb takes a non-const buffer for both directions; an OUT transfer only reads it.
  return Transfer(endpoint & ~kUsbEndpointIn, const_cast<uint8_t*>(data), length, done, timeoutMs);
}

UsbResult LibusbDevice::BulkRead(uint8_t endpoint, uint8_t* data, size_t room, size_t* done, unsigned timeoutMs) {
  // The direction bit is set here and cleared in BulkWrite, so either form of the endpoint's
  // address works.
  return Transfer(endpoint | kUsbEndpointIn, data, room, done, timeoutMs);
}

UsbResult LibusbDevice::ClearHalt(uint8_t endpoint) { return FromLibusb(libusb_clear_halt(handle_, endpoint)); }

UsbResult LibusbDevice::ControlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                        uint8_t* data, uint16_t length, size_t* done, unsigned timeoutMs) {
  *done = 0;
  const int rc = libusb_control_transfer(handle_, requestType, request, value, index, data, length, timeoutMs);
  // Unlike a bulk transfer, one return value carries both the error (negative) and the byte count.
  if (rc < 0) return FromLibusb(rc);
  *done = static_cast<size_t>(rc);
  return UsbResult::kOk;
}

UsbResult LibusbDevice::EndpointHalted(uint8_t endpoint, bool* halted) {
  *halted = false;
  uint8_t status[2] = {};
  size_t done = 0;
  const UsbResult result = ControlTransfer(kUsbRequestIn | kUsbRecipientEndpoint, LIBUSB_REQUEST_GET_STATUS, 0,
                                           endpoint, status, sizeof status, &done, kUsbDefaultTimeoutMs);
  if (result != UsbResult::kOk) return result;
  // The status is two bytes; a shorter answer is an error, and *halted stays false.
  if (done != sizeof status) return UsbResult::kError;
  *halted = (status[0] & 0x01) != 0;  // bit 0 of an endpoint's status: halted
  return UsbResult::kOk;
}

// If the device comes back as a new one after the reset, libusb answers NOT_FOUND, seen here as
// kNotFound; the handle is then useless and the device has to be opened again.
UsbResult LibusbDevice::Reset() { return FromLibusb(libusb_reset_device(handle_)); }
