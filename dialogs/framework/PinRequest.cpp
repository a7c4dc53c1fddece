/*
 * Keeps an application's PIN buffers and callback for one dialog, and moves each PIN the dialog
 * delivers into them. The callBack and buffer setters fill the fields, and HandOver later picks
 * the fields that match the message type. One mutex guards them all, so a buffer can be replaced
 * from another thread while the dialog is open.
 */
#include "framework/PinRequest.h"

#include <algorithm>
#include <cstring>

#include "protocol/DialogMessage.h"

// Repeats the Takes check so that no call can write beyond capacity. With a null data pointer it
// does nothing, yet HandOver still goes on to the callback.
void PinRequest::PinBuffer::Write(const std::string& pin) const {
  if (data != nullptr && Takes(pin)) std::memcpy(data, pin.data(), pin.size());
}

void PinRequest::callBack(VerifyPinCallBack callback, void* args, char* userPin, std::size_t len) {
  std::lock_guard<std::mutex> hold(lock_);
  verifyCallback_ = callback;
  args_ = args;
  // The dialog's own limit caps what a longer buffer is offered.
  userPin_ = {userPin, std::min(len, kMaxVerifyPinBytes)};
}

void PinRequest::userPin(char* userPin) {
  std::lock_guard<std::mutex> hold(lock_);
  // Only the pointer changes. The capacity set by callBack stays, and without an earlier callBack
  // it is 0, so Takes refuses every PIN.
  userPin_.data = userPin;
}

void PinRequest::callBack(ChangeUserPinCallBack callback, void* args, char* oldPin, char* newPin) {
  std::lock_guard<std::mutex> hold(lock_);
  changeCallback_ = callback;
  args_ = args;
  oldPin_.data = oldPin;
  newPin_.data = newPin;
}

void PinRequest::oldPinNewPin(char* oldPin, char* newPin) {
  std::lock_guard<std::mutex> hold(lock_);
  oldPin_.data = oldPin;
  newPin_.data = newPin;
}

void PinRequest::newPin(char* newPin) {
  std::lock_guard<std::mutex> hold(lock_);
  newPin_.data = newPin;
}

std::size_t PinRequest::verifyPinLimit() const {
  std::lock_guard<std::mutex> hold(lock_);
  return userPin_.capacity;
}

bool PinRequest::newPinWritten() const {
  std::lock_guard<std::mutex> hold(lock_);
  return newPinWritten_;
}

bool PinRequest::HandOver(const DialogMessage& event) {
  std::unique_lock<std::mutex> hold(lock_);
  // The callback runs without the lock: it may give new buffers for the next PIN.
  const auto args = args_;
  switch (event.type()) {
    case DialogMessage::kPin: {
      const std::string& pin = event.field(0);
      if (!userPin_.Takes(pin)) return false;
      // The pointer is copied under the lock, so the callback gets the buffer just written even if
      // userPin() installs another one meanwhile.
      char* const buffer = userPin_.data;
      const auto callback = verifyCallback_;
      userPin_.Write(pin);
      // std::mutex is not recursive: a callback that called a setter with the lock still held
      // would block on itself.
      hold.unlock();
      if (callback != nullptr) callback(args, buffer, pin.size());
      return true;
    }
    case DialogMessage::kPins: {
      // Both PINs fit, or neither is written.
      if (!oldPin_.Takes(event.field(0)) || !newPin_.Takes(event.field(1))) return false;
      char* const oldPin = oldPin_.data;
      char* const newPin = newPin_.data;
      const auto callback = changeCallback_;
      oldPin_.Write(event.field(0));
      newPin_.Write(event.field(1));
      hold.unlock();
      if (callback != nullptr) callback(args, oldPin, newPin);
      return true;
    }
    case DialogMessage::kNewPin:
      if (!newPin_.Takes(event.field(0))) return false;
      newPin_.Write(event.field(0));
      newPinWritten_ = true;
      return true;
    default:
      return false;
  }
}
