#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "BR_ROZeroz_TM.h"

class DialogMessage;

// The application's side of an open PIN dialog: the callback it gave and the buffers the
// PINs go to. Each PIN the dialog hands over is copied into its buffer (one byte per byte,
// no terminating zero) only when it fits that buffer, and the callback runs on the thread
// that hands it over. The buffers may be replaced while the dialog is open; the next PIN
// goes to the new ones, which hold as many bytes as the ones they replace.
class PinRequest {
 public:
  // The shortest PIN the dialogs accept, and the longest each hands on, in bytes.
  static constexpr std::size_t kMinPinBytes = 6;
  static constexpr std::size_t kMaxVerifyPinBytes = 12;
  static constexpr std::size_t kMaxNewPinBytes = 8;

  // The verify dialog: its callback, the callback's argument and the PIN buffer with the
  // number of bytes it holds.
  void callBack(VerifyPinCallBack callback, void* args, char* userPin, std::size_t len);
  // The verify dialog's PIN buffer from now on.
  void userPin(char* userPin);
  // The change dialog: its callback, the callback's argument and the two PIN buffers
  // (each holds kMaxNewPinBytes, the most the change dialog hands on).
  void callBack(ChangeUserPinCallBack callback, void* args, char* oldPin, char* newPin);
  // The change dialog's two PIN buffers from now on.
  void oldPinNewPin(char* oldPin, char* newPin);
  // The set dialog's buffer for the new PIN (it holds kMaxNewPinBytes).
  void newPin(char* newPin);

  // The longest PIN the verify dialog may take: its own limit, or the length of the
  // caller's buffer when that is shorter.
  std::size_t verifyPinLimit() const;

  // Takes what the dialog handed over: copies the PINs and runs the callback. False when
  // the message carries no PIN of this request's kind, or one that does not fit its
  // buffer (then nothing is written and no callback runs).
  bool HandOver(const DialogMessage& event);
  // Whether the set dialog's PIN was written.
  bool newPinWritten() const;

 private:
  // A caller's buffer for one PIN and the most bytes it takes.
  struct PinBuffer {
    char* data = nullptr;
    std::size_t capacity = 0;
    // Whether a PIN is one to hand on and fits.
    bool Takes(const std::string& pin) const { return !pin.empty() && pin.size() <= capacity; }
    // Copies a PIN that Takes; a missing buffer gets nothing.
    void Write(const std::string& pin) const;
  };

  mutable std::mutex lock_;
  VerifyPinCallBack verifyCallback_ = nullptr;
  ChangeUserPinCallBack changeCallback_ = nullptr;
  void* args_ = nullptr;
  PinBuffer userPin_;
  PinBuffer oldPin_{nullptr, kMaxNewPinBytes};
  PinBuffer newPin_{nullptr, kMaxNewPinBytes};
  bool newPinWritten_ = false;
};
