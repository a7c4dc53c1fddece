#pragma once

#include "platform/UsbDevice.h"

// The claim of a device's first interface for one scope: taken at construction, given
// back at the end of the scope when it was taken.
class UsbInterfaceClaim {
 public:
  explicit UsbInterfaceClaim(UsbDevice& device) : device_(device), result_(device.ClaimFirstInterface()) {}
  ~UsbInterfaceClaim() {
    if (result_ == UsbResult::kOk) device_.ReleaseFirstInterface();
  }
  UsbInterfaceClaim(const UsbInterfaceClaim&) = delete;
  UsbInterfaceClaim& operator=(const UsbInterfaceClaim&) = delete;
  UsbResult Result() const { return result_; }
  // Tries again when the claim was not taken.
  void Retry() {
    if (result_ != UsbResult::kOk) result_ = device_.ClaimFirstInterface();
  }

 private:
  UsbDevice& device_;
  UsbResult result_;
};
