/*
 * Answers usbdevfs ioctls from a simulated USB device, so that libusb can drive it through
 * umockdev. A request arrives in OnIoctl and goes to Handle, which takes the lock, looks up the
 * open file's owner number and either calls the device or passes on to Submit, Discard or Reap.
 * Submit runs a transfer at once and queues its URB as completed or pending. A pending URB moves
 * to the completed queue when it is discarded or the device leaves, and Reap hands completed ones
 * back. Each queued URB holds one reference to its data, which Reap or the destructor drops.
 */
#include "UsbdevfsBridge.h"

#include <linux/usbdevice_fs.h>
#include <openssl/crypto.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace talmor::test {
namespace {

using tokensim::usb::ControlSetup;
using tokensim::usb::Status;

constexpr size_t kSetupSize = 8;
constexpr uint8_t kEndpointIn = 0x80;
constexpr uint64_t kFirstOwner = 1000;

// Joins two little-endian bytes, as USB setup packets carry their 16-bit fields: the bytes 0x12,
// 0x01 give 0x0112.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// What a transfer that ended this way leaves in the URB's status.
int UrbStatus(Status status) {
  switch (status) {
    case Status::kOk:
      return 0;
    case Status::kStall:
      return -EPIPE;
    case Status::kNotFound:
      return -ENODEV;
    // A time-out never gets this far, because Run returns before it asks for a status.
    default:
      return -EPROTO;
  }
}

// What a request on the device that ended this way leaves in errno.
int RequestErrno(Status status) {
  switch (status) {
    case Status::kOk:
      return 0;
    case Status::kBusy:
      return EBUSY;
    case Status::kNotFound:
      return ENODEV;
    default:
      return EINVAL;
  }
}

// Answers the client's ioctl: success returns 0, and a positive errno value makes the call return
// -1 with that errno. Each path through a request must end here exactly once.
void Finish(UMockdevIoctlClient* client, int error) {
  umockdev_ioctl_client_complete(client, error == 0 ? 0 : -1, error);
}

// The data the argument points to (a new reference), or null.
UMockdevIoctlData* Pointee(UMockdevIoctlData* arg, size_t size) {
  GError* error = nullptr;
  UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, size, &error);
  // A pointer that cannot be resolved is reported by the null result alone, so the error object is
  // only freed. Callers turn the null into EFAULT.
  if (error != nullptr) g_error_free(error);
  return data;
}

}  // namespace

UsbdevfsBridge::UsbdevfsBridge(std::shared_ptr<tokensim::usb::BulkOnlyDevice> device)
    : device_(std::move(device)), handler_(umockdev_ioctl_base_new()) {
  // The bridge itself is the user data of both signals; the destructor finds the handlers again by
  // that same pointer.
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(OnIoctl), this);
  g_signal_connect(handler_, "client-connected", G_CALLBACK(OnConnected), this);
}

UsbdevfsBridge::~UsbdevfsBridge() {
  // Disconnecting comes first, so that no new request is dispatched to a bridge whose queues and
  // clients are being released.
  g_signal_handlers_disconnect_by_data(handler_, this);
  std::lock_guard<std::mutex> hold(lock_);
  // An URB sits in one queue at a time, so walking both drops each reference once.
  for (Urb& urb : pending_) g_object_unref(urb.data);
  for (Urb& urb : completed_) g_object_unref(urb.data);
  for (auto& [client, owner] : owners_) g_object_unref(client);
  g_object_unref(handler_);
}

gboolean UsbdevfsBridge::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  const bool handled = static_cast<UsbdevfsBridge*>(self)->Handle(client);
  // Requests are answered on umockdev's own thread, which may still be ending when the
  // process exits; the simulated token's cryptography leaves per-thread OpenSSL state
  // (random generators) on it that only the thread's end would free. Let it go now.
  OPENSSL_thread_stop();
  return handled ? TRUE : FALSE;
}

void UsbdevfsBridge::OnConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  auto* bridge = static_cast<UsbdevfsBridge*>(self);
  // Owner and the other private helpers take no lock themselves; their callers must already hold
  // it. The mutex is not recursive, so locking again inside one would deadlock.
  std::lock_guard<std::mutex> hold(bridge->lock_);
  bridge->Owner(client);
  bridge->device_->NoteOpened();
}

// Gives each open file a number that the device uses to tell claimants apart. Entries stay until
// the destructor, so the map's size yields a fresh number each time: 1000 for the first client,
// 1001 for the second.
uint64_t UsbdevfsBridge::Owner(UMockdevIoctlClient* client) {
  const auto found = owners_.find(client);
  if (found != owners_.end()) return found->second;
  // The client is kept, so that its address never comes back for another open file.
  g_object_ref(client);
  const uint64_t owner = kFirstOwner + owners_.size();
  owners_[client] = owner;
  return owner;
}

void UsbdevfsBridge::Leave() {
  std::lock_guard<std::mutex> hold(lock_);
  LeaveLocked();
}

// Ends the device once; a second call returns early, so Detach is not repeated. It is separate
// from Leave because Submit needs it while already holding the lock.
void UsbdevfsBridge::LeaveLocked() {
  if (gone_) return;
  gone_ = true;
  device_->Detach();
  // Complete appends to the other queue, so this loop's iterators stay valid. The references move
  // along with the entries, which is why clearing the queue releases nothing.
  for (const Urb& urb : pending_) Complete(urb, -ESHUTDOWN, 0);
  pending_.clear();
}

// Writes the result into the URB and queues it for reaping. The reference passes to the completed
// queue, so the caller must remove its own entry without dropping it.
void UsbdevfsBridge::Complete(const Urb& urb, int status, int length) {
  auto* u = reinterpret_cast<usbdevfs_urb*>(urb.data->data);
  u->status = status;
  u->actual_length = length;
  completed_.push_back(urb);
}

bool UsbdevfsBridge::Handle(UMockdevIoctlClient* client) {
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  std::lock_guard<std::mutex> hold(lock_);
  const uint64_t owner = Owner(client);
  // What completed before the device left can still be reaped.
  if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
    Reap(client, arg);
    return true;
  }
  if (gone_) {
    Finish(client, ENODEV);
    return true;
  }
  if (request == USBDEVFS_SUBMITURB) {
    Submit(client, arg);
  } else if (request == USBDEVFS_DISCARDURB) {
    Discard(client, arg);
  } else if (request == USBDEVFS_CLAIMINTERFACE || request == USBDEVFS_RELEASEINTERFACE ||
             request == USBDEVFS_CLEAR_HALT) {
    UMockdevIoctlData* number = Pointee(arg, sizeof(unsigned int));
    if (number == nullptr) {
      Finish(client, EFAULT);
      return true;
    }
    unsigned int value = 0;
    // The value is copied out so that the data can be released before the branches below: an
    // endpoint address for a halt, an interface number for a claim or release.
    std::memcpy(&value, number->data, sizeof value);
    g_object_unref(number);
    if (request == USBDEVFS_CLEAR_HALT) {
      Finish(client, RequestErrno(device_->ClearHalt(owner, static_cast<uint8_t>(value))));
    } else if (value != 0) {
      Finish(client, EINVAL);  // the tokens have one interface
    } else if (request == USBDEVFS_CLAIMINTERFACE) {
      Finish(client, RequestErrno(device_->Claim(owner)));
    } else {
      device_->Release(owner);
      Finish(client, 0);
    }
  } else if (request == USBDEVFS_GETDRIVER) {
    UMockdevIoctlData* query = Pointee(arg, sizeof(usbdevfs_getdriver));
    if (query == nullptr) {
      Finish(client, EFAULT);
      return true;
    }
    const bool bound = device_->KernelDriverBound();
    if (bound) {
      auto* driver = reinterpret_cast<usbdevfs_getdriver*>(query->data);
      // Interface class 3 is HID; a device of another class is shown as bound to the storage
      // driver.
      const char* name = device_->Info().interfaceClass == 3 ? "usbhid" : "usb-storage";
      std::snprintf(driver->driver, sizeof driver->driver, "%s", name);
    }
    g_object_unref(query);
    Finish(client, bound ? 0 : ENODATA);
  } else if (request == USBDEVFS_IOCTL) {
    UMockdevIoctlData* command = Pointee(arg, sizeof(usbdevfs_ioctl));
    if (command == nullptr) {
      Finish(client, EFAULT);
      return true;
    }
    // The code is read before the data is released, since it lies inside that memory.
    const int code = reinterpret_cast<usbdevfs_ioctl*>(command->data)->ioctl_code;
    g_object_unref(command);
    if (code != static_cast<int>(USBDEVFS_DISCONNECT)) {
      Finish(client, ENOTTY);
    } else if (!device_->KernelDriverBound()) {
      Finish(client, ENODATA);
    } else {
      Finish(client, RequestErrno(device_->DetachKernelDriver()));
    }
  } else if (request == USBDEVFS_RESET) {
    Finish(client, RequestErrno(device_->Reset()));
  } else {
    // Capabilities and the rest: what a kernel without them answers.
    Finish(client, ENOTTY);
  }
  return true;
}

// Checks the URB, runs it at once and queues it. The ioctl succeeds even when the transfer failed,
// as that failure travels in the URB's status and is seen on reaping.
void UsbdevfsBridge::Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  UMockdevIoctlData* urbData = Pointee(arg, sizeof(usbdevfs_urb));
  if (urbData == nullptr) {
    Finish(client, EFAULT);
    return;
  }
  const auto* urb = reinterpret_cast<const usbdevfs_urb*>(urbData->data);
  // A negative length must be refused here, because Run converts it to an unsigned size.
  if ((urb->type != USBDEVFS_URB_TYPE_BULK && urb->type != USBDEVFS_URB_TYPE_CONTROL) || urb->buffer_length < 0) {
    g_object_unref(urbData);
    Finish(client, EINVAL);
    return;
  }
  UMockdevIoctlData* buffer = nullptr;
  if (urb->buffer_length > 0) {
    GError* error = nullptr;
    // The buffer pointer is a field inside the URB, so it is resolved from the URB's data at that
    // field's offset. An empty transfer skips this and runs with a null buffer.
    buffer = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer), urb->buffer_length, &error);
    if (error != nullptr) g_error_free(error);
    if (buffer == nullptr) {
      g_object_unref(urbData);
      Finish(client, EFAULT);
      return;
    }
  }
  const bool done = Run(client, urbData, buffer);
  // Run alone uses the buffer, so this reference can go even when the URB stays pending. The URB's
  // own reference passes to a queue.
  if (buffer != nullptr) g_object_unref(buffer);
  if (done) {
    completed_.push_back(Urb{urbData, client});
  } else {
    pending_.push_back(Urb{urbData, client});
  }
  Finish(client, 0);
  // Checked after the answer, so the submission that made the device leave still succeeds, and its
  // completed URB can still be reaped.
  if (device_->TakeLeaveRequest()) LeaveLocked();
}

bool UsbdevfsBridge::Run(UMockdevIoctlClient* client, UMockdevIoctlData* urbData, UMockdevIoctlData* buffer) {
  auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
  const uint64_t owner = Owner(client);
  uint8_t* bytes = buffer != nullptr ? buffer->data : nullptr;
  const size_t length = static_cast<size_t>(urb->buffer_length);
  Status status = Status::kError;
  size_t moved = 0;
  bool overflow = false;
  if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
    ControlSetup setup;
    // A control buffer starts with the 8-byte setup packet, and its data follows. A shorter buffer
    // leaves the status at kError, which becomes -EPROTO.
    if (length >= kSetupSize) {
      setup = ControlSetup{bytes[0], bytes[1], Le16(bytes + 2), Le16(bytes + 4), Le16(bytes + 6)};
    }
    // The first test keeps the subtraction from wrapping. A buffer of 26 bytes has room for 18
    // bytes of data, so a setup length of 18 passes and 19 fails.
    if (length >= kSetupSize && setup.length <= length - kSetupSize) {
      std::vector<uint8_t> data;
      if (!setup.In()) data.assign(bytes + kSetupSize, bytes + kSetupSize + setup.length);
      status = device_->Control(owner, setup, &data);
      if (status == Status::kOk && setup.In()) {
        // The count leaves out the setup packet, and an answer longer than the requested length is
        // cut to it.
        moved = std::min<size_t>(data.size(), setup.length);
        std::copy_n(data.begin(), moved, bytes + kSetupSize);
      } else if (status == Status::kOk) {
        moved = setup.length;
      }
    }
  } else if (urb->endpoint & kEndpointIn) {
    std::vector<uint8_t> data;
    status = device_->Read(owner, urb->endpoint, static_cast<uint32_t>(length), &data);
    moved = std::min(data.size(), length);
    if (moved > 0) std::copy_n(data.begin(), moved, bytes);
    // If the device returns 80 bytes for a room of 64, 64 are copied and the URB ends with
    // -EOVERFLOW. A failed read keeps its own status instead.
    overflow = data.size() > length;
  } else {
    uint32_t done = 0;
    status = device_->Write(owner, urb->endpoint, std::vector<uint8_t>(bytes, bytes + length), &done);
    moved = done;
  }
  // The device lets the transfer wait: libusb gives up on it at its time-out.
  if (status == Status::kTimeout) return false;
  urb->status = overflow && status == Status::kOk ? -EOVERFLOW : UrbStatus(status);
  urb->actual_length = static_cast<int>(moved);
  return true;
}

// Hands back the oldest completed URB of this open file, passing over those of others. With none
// it answers at once: EAGAIN, or ENODEV when the device has left.
void UsbdevfsBridge::Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  const auto found =
      std::find_if(completed_.begin(), completed_.end(), [client](const Urb& urb) { return urb.client == client; });
  if (found == completed_.end()) {
    Finish(client, gone_ ? ENODEV : EAGAIN);
    return;
  }
  // Resolved before the URB leaves the queue, so a bad pointer loses no completion.
  UMockdevIoctlData* slot = Pointee(arg, sizeof(void*));
  if (slot == nullptr) {
    Finish(client, EFAULT);
    return;
  }
  const Urb urb = *found;
  completed_.erase(found);
  umockdev_ioctl_data_set_ptr(slot, 0, urb.data);
  g_object_unref(slot);
  g_object_unref(urb.data);
  Finish(client, 0);
}

void UsbdevfsBridge::Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  unsigned long address = 0;
  // The argument is the URB's address in the client, used only as a key against the pending
  // entries and not followed.
  if (arg->data_len >= static_cast<int>(sizeof address)) std::memcpy(&address, arg->data, sizeof address);
  const auto found = std::find_if(pending_.begin(), pending_.end(), [&](const Urb& urb) {
    return urb.client == client && urb.data->client_addr == address;
  });
  // A transfer that already completed cannot be discarded any more.
  if (found == pending_.end()) {
    Finish(client, EINVAL);
    return;
  }
  // Completing copies the entry, so it must come before the erase that invalidates it. The client
  // then reaps the URB with -ENOENT.
  Complete(*found, -ENOENT, 0);
  pending_.erase(found);
  Finish(client, 0);
}

}  // namespace talmor::test
