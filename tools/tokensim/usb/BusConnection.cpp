/*
 * Keeps one socket to the bus and runs one request and reply over it at a time, closing it on any
 * failure so that replies cannot get out of step.
 */
#include "tokensim/usb/BusConnection.h"

#include <unistd.h>

namespace tokensim::usb {

BusConnection::~BusConnection() { Close(); }

bool BusConnection::Connect(const std::string& socketPath) {
  Close();
  fd_ = ConnectToBus(socketPath);
  return fd_ >= 0;
}

void BusConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool BusConnection::Request(Message type, const PayloadWriter& payload, Status* status, std::vector<uint8_t>* reply,
                            int timeoutMs) {
  Message replyType = Message::kPing;
  std::vector<uint8_t> frame;
  if (fd_ < 0 || !SendFrame(fd_, type, payload.Data()) || !ReceiveFrame(fd_, &replyType, &frame, timeoutMs) ||
      replyType != Message::kReply || frame.empty()) {
    // A reply that may still come would be taken for the next request's.
    Close();
    return false;
  }
  *status = static_cast<Status>(frame[0]);
  // The first byte of the frame is the status, which is why an empty frame counts as a failure
  // above.
  reply->assign(frame.begin() + 1, frame.end());
  return true;
}

}  // namespace tokensim::usb
