#include "framework/PinRequest.h"

#include <cstring>
#include <string>

#include "protocol/DialogMessage.h"

namespace {

bool PinFits(const std::string& pin, std::size_t maxBytes) { return !pin.empty() && pin.size() <= maxBytes; }

void CopyPin(const std::string& pin, char* buffer) {
  if (buffer != nullptr) std::memcpy(buffer, pin.data(), pin.size());
}

}  // namespace

void PinRequest::callBack(VerifyPinCallBack callback, void* args, char* userPin) {
  std::lock_guard<std::mutex> hold(lock_);
  verifyCallback_ = callback;
  args_ = args;
  userPin_ = userPin;
}

void PinRequest::userPin(char* userPin) {
  std::lock_guard<std::mutex> hold(lock_);
  userPin_ = userPin;
}

void PinRequest::callBack(ChangeUserPinCallBack callback, void* args, char* oldPin, char* newPin) {
  std::lock_guard<std::mutex> hold(lock_);
  changeCallback_ = callback;
  args_ = args;
  oldPin_ = oldPin;
  newPin_ = newPin;
}

void PinRequest::oldPinNewPin(char* oldPin, char* newPin) {
  std::lock_guard<std::mutex> hold(lock_);
  oldPin_ = oldPin;
  newPin_ = newPin;
}

void PinRequest::newPin(char* newPin) {
  std::lock_guard<std::mutex> hold(lock_);
  newPin_ = newPin;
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
      if (!PinFits(pin, kMaxVerifyPinBytes)) return false;
      char* const buffer = userPin_;
      const auto callback = verifyCallback_;
      CopyPin(pin, buffer);
      hold.unlock();
      if (callback != nullptr) callback(args, buffer, pin.size());
      return true;
    }
    case DialogMessage::kPins: {
      if (!PinFits(event.field(0), kMaxNewPinBytes) || !PinFits(event.field(1), kMaxNewPinBytes)) return false;
      char* const oldPin = oldPin_;
      char* const newPin = newPin_;
      const auto callback = changeCallback_;
      CopyPin(event.field(0), oldPin);
      CopyPin(event.field(1), newPin);
      hold.unlock();
      if (callback != nullptr) callback(args, oldPin, newPin);
      return true;
    }
    case DialogMessage::kNewPin:
      if (!PinFits(event.field(0), kMaxNewPinBytes)) return false;
      CopyPin(event.field(0), newPin_);
      newPinWritten_ = true;
      return true;
    default:
      return false;
  }
}
