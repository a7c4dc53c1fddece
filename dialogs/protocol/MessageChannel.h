#pragma once

#include <vector>

#include "protocol/DialogMessage.h"

// One end of the socket between the dialog framework and the dialog program. Each message
// travels as a 32-bit length (little endian) and its encoded form. Sending never raises
// SIGPIPE: a gone peer is a failed send. The channel owns its descriptor.
class MessageChannel {
 public:
  enum ReceiveResult { kReceived, kTimedOut, kEnded };

  explicit MessageChannel(int fd);
  ~MessageChannel();
  MessageChannel(const MessageChannel&) = delete;
  MessageChannel& operator=(const MessageChannel&) = delete;

  int fd() const { return fd_; }
  // May run beside a Receive on another thread (one sender at a time).
  bool Send(const DialogMessage& message);
  // Waits up to timeoutMs (-1: without limit, 0: only what has arrived) for the next
  // message. kEnded when the peer closed its end, or sent something malformed or too
  // large: nothing more is read after that.
  ReceiveResult Receive(DialogMessage& out, int timeoutMs);
  bool ended() const { return ended_; }

 private:
  // A whole message from what was read, if there is one.
  bool TakeBuffered(DialogMessage& out);
  void End();

  int fd_;
  bool ended_ = false;
  std::vector<unsigned char> buffer_;
};
