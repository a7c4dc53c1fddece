#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "framework/PinRequest.h"
#include "protocol/MessageChannel.h"

// One window of the dialog program: the program started for it and the socket to it.
// The thread that opened it (the owner) waits for what the user does; any thread may
// close it. The program ends with its window, and when this end of the socket closes.
class DialogSession {
 public:
  enum class Kind { kVerify, kSet, kChange, kTrans, kPress, kWait };

  // Starts the program and waits until its window is up; null when no window can be
  // shown (no display, no program, or it ended before its window came up). tokenName
  // names the token the window is for (empty: none); pinLimit is the longest PIN a verify
  // dialog's field takes (0: the dialog's own limit).
  static std::shared_ptr<DialogSession> Open(Kind kind, int64_t languageId, uint32_t slotId, const std::string& text,
                                             const std::string& tokenName = std::string(), std::size_t pinLimit = 0);
  // Whether the environment names a display the program could draw on.
  static bool DisplayNamed();

  ~DialogSession();
  DialogSession(const DialogSession&) = delete;
  DialogSession& operator=(const DialogSession&) = delete;

  Kind kind() const { return kind_; }
  uint32_t slotId() const { return slotId_; }
  bool isPinDialog() const { return kind_ == Kind::kVerify || kind_ == Kind::kSet || kind_ == Kind::kChange; }
  // Where a PIN dialog's PINs go: given once, before anyone else sees the dialog.
  PinRequest& setRequest(std::unique_ptr<PinRequest> request) {
    request_ = std::move(request);
    return *request_;
  }
  PinRequest* request() const { return request_.get(); }

  // The owner's wait for the user: a kPin, kPins or kNewPin message, or kResult once the
  // dialog has ended (its field 0 the result: 15 cancelled, 0 otherwise).
  DialogMessage WaitForUser();
  void Alert(int flag, int retryTimes);
  // Input goes on after the owner has dealt with a PIN.
  void Resume();
  // Closes the window. From another thread it waits until the window is gone; from the
  // owner (inside its callback) it returns at once and the owner's wait ends.
  void Close();
  bool closeRequested() const;

 private:
  DialogSession(Kind kind, uint32_t slotId, pid_t pid, int fd);
  bool WaitUntilShown();
  // Reads one message as the reader of the socket and records how the dialog ended.
  // Called without the lock; returns the message if it is the owner's business.
  bool ReadOne(int timeoutMs, DialogMessage& out);
  void Reap();
  void Send(DialogMessage message);

  const Kind kind_;
  const uint32_t slotId_;
  const pid_t pid_;
  MessageChannel channel_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::mutex sendLock_;
  std::thread::id owner_;
  bool reading_ = false;
  bool ended_ = false;
  bool closeSent_ = false;
  int64_t result_ = -1;  // what the program reported; -1 for nothing
  bool reaped_ = false;
  std::unique_ptr<PinRequest> request_;
};
