#pragma once

#include <cstddef>
#include <mutex>

#include "BR_ROZeroz_TM.h"

class DialogMessage;

// The application's side of an open PIN dialog: the callback it gave and the buffers the
// PINs go to. Each PIN the dialog hands over is copied into its buffer (one byte per byte,
// no terminating zero) and the callback runs on the thread that hands it over. The buffers
// may be replaced while the dialog is open; the next PIN goes to the new ones.
class PinRequest {
 public:
  // The longest PINs the dialogs hand on, in bytes.
  static constexpr std::size_t kMaxVerifyPinBytes = 12;
  static constexpr std::size_t kMaxNewPinBytes = 8;

  // The verify dialog: its callback, the callback's argument and the PIN buffer (which
  // holds at least kMaxVerifyPinBytes).
  void callBack(VerifyPinCallBack callback, void* args, char* userPin);
  // The verify dialog's PIN buffer from now on.
  void userPin(char* userPin);
  // The change dialog: its callback, the callback's argument and the two PIN buffers.
  void callBack(ChangeUserPinCallBack callback, void* args, char* oldPin, char* newPin);
  // The change dialog's two PIN buffers from now on.
  void oldPinNewPin(char* oldPin, char* newPin);
  // The set dialog's buffer for the new PIN.
  void newPin(char* newPin);

  // Takes what the dialog handed over: copies the PINs and runs the callback. False when
  // the message carries no PIN of this request's kind, or one that does not fit.
  bool HandOver(const DialogMessage& event);
  // Whether the set dialog's PIN was written.
  bool newPinWritten() const;

 private:
  mutable std::mutex lock_;
  VerifyPinCallBack verifyCallback_ = nullptr;
  ChangeUserPinCallBack changeCallback_ = nullptr;
  void* args_ = nullptr;
  char* userPin_ = nullptr;
  char* oldPin_ = nullptr;
  char* newPin_ = nullptr;
  bool newPinWritten_ = false;
};
