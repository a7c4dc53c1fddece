/*
 * Puts one open USB device behind the UsbDevice interface. The constructor is private, so callers
 * get a device through the static Open, which reports by UsbResult and passes the object out as a
 * UsbDevice pointer. Construction only stores values: context, handle, description and endpoint
 * list must be settled before the object exists, while claiming the interface is a separate call
 * made on the finished object.
 */
#pragma once

#include <libusb-1.0/libusb.h>

#include <memory>
#include <vector>

#include "platform/UsbDevice.h"

// A device opened through libusb-1.0: one context of its own (so that closing the device
// leaves nothing behind), the open handle and the number of its first interface.
class LibusbDevice : public UsbDevice {
 public:
  static UsbResult Open(uint16_t vendorId, uint16_t productId, uint32_t locationId,
                        std::unique_ptr<UsbDevice>* device);
  ~LibusbDevice() override;

  // The reference points into this object, so it must not be kept beyond the device's life.
  const UsbDeviceDescription& Description() const override { return description_; }
  std::vector<UsbEndpoint> FirstInterfaceEndpoints() override;
  UsbResult ClaimFirstInterface() override;
  void ReleaseFirstInterface() override;
  UsbResult DetachKernelDriver() override;
  UsbResult BulkWrite(uint8_t endpoint, const uint8_t* data, size_t length, size_t* done,
                      unsigned timeoutMs) override;
  UsbResult BulkRead(uint8_t endpoint, uint8_t* data, size_t room, size_t* done, unsigned timeoutMs) override;
  UsbResult ClearHalt(uint8_t endpoint) override;
  UsbResult ControlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                            uint16_t length, size_t* done, unsigned timeoutMs) override;
  UsbResult EndpointHalted(uint8_t endpoint, bool* halted) override;
  UsbResult Reset() override;

 private:
  LibusbDevice(libusb_context* context, libusb_device_handle* handle, const UsbDeviceDescription& description,
               int interfaceNumber, std::vector<UsbEndpoint> endpoints)
      : context_(context),
        handle_(handle),
        description_(description),
        interfaceNumber_(interfaceNumber),
        endpoints_(std::move(endpoints)) {}
  // The buffer is non-const so that one signature fits both directions. In USB the top bit of the
  // endpoint address tells them apart: 0x81 is IN endpoint 1, 0x01 is OUT endpoint 1.
  UsbResult Transfer(uint8_t endpoint, uint8_t* data, size_t length, size_t* done, unsigned timeoutMs);

  libusb_context* context_;
  libusb_device_handle* handle_;
  UsbDeviceDescription description_;
  int interfaceNumber_;
  std::vector<UsbEndpoint> endpoints_;
  bool claimed_ = false;
};
