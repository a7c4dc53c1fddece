#pragma once

#include <p11-kit/pkcs11.h>

// Commands report a failed exchange as a device error whatever the cause; the transport
// alone knows that the card was pulled out. It marks that on the calling thread, and the
// entry point that started the call turns its device error into CKR_DEVICE_REMOVED.
class DeviceRemovalScope {
 public:
  DeviceRemovalScope();
  ~DeviceRemovalScope();
  DeviceRemovalScope(const DeviceRemovalScope&) = delete;
  DeviceRemovalScope& operator=(const DeviceRemovalScope&) = delete;

  // The call's result as the application should see it.
  CK_RV Translate(CK_RV rv) const;

  // Called by a transport whose device has gone during this thread's call.
  static void NoteRemoved();

 private:
  bool outer_;
};
