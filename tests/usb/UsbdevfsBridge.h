#pragma once

#include <umockdev.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "tokensim/usb/BulkOnlyDevice.h"

namespace talmor::test {

// The device file of one simulated token as libusb meets it under umockdev: umockdev hands
// every usbdevfs request on the file to this bridge (on its own worker thread), and the
// bridge answers it as the kernel would, from the simulator's device:
//   CLAIMINTERFACE / RELEASEINTERFACE  the device's claim, one owner per open file
//   GETDRIVER / IOCTL(DISCONNECT)      a kernel driver bound to the interface, and its
//                                      detachment
//   SUBMITURB / REAPURB(NDELAY)        bulk transfers and control requests; a transfer the
//   DISCARDURB                         device does not complete (a time-out) stays pending
//                                      until libusb gives up on it
//   CLEAR_HALT, RESET
// A device that has left fails every request with ENODEV and ends its pending transfers as
// a removal does (-ESHUTDOWN). Every open of the file counts as an open of the device.
class UsbdevfsBridge {
 public:
  explicit UsbdevfsBridge(std::shared_ptr<tokensim::usb::BulkOnlyDevice> device);
  ~UsbdevfsBridge();
  UsbdevfsBridge(const UsbdevfsBridge&) = delete;
  UsbdevfsBridge& operator=(const UsbdevfsBridge&) = delete;

  UMockdevIoctlBase* Handler() const { return handler_; }
  // The device has left: pending transfers end, and every later request fails.
  void Leave();

 private:
  struct Urb {
    UMockdevIoctlData* data = nullptr;  // the client's struct usbdevfs_urb (buffer resolved)
    UMockdevIoctlClient* client = nullptr;
  };

  static gboolean OnIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer self);
  static void OnConnected(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer self);
  // Answers one request; false for one the bridge leaves to umockdev.
  bool Handle(UMockdevIoctlClient* client);
  void Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  // Runs a transfer on the device: true when it completed (status and length set), false
  // when the device lets it wait.
  bool Run(UMockdevIoctlClient* client, UMockdevIoctlData* urbData, UMockdevIoctlData* buffer);
  void Complete(const Urb& urb, int status, int length);
  uint64_t Owner(UMockdevIoctlClient* client);
  void LeaveLocked();

  std::shared_ptr<tokensim::usb::BulkOnlyDevice> device_;
  UMockdevIoctlBase* handler_ = nullptr;
  std::mutex lock_;
  bool gone_ = false;
  std::map<UMockdevIoctlClient*, uint64_t> owners_;
  std::vector<Urb> pending_;
  std::deque<Urb> completed_;
};

}  // namespace talmor::test
