#pragma once

#include <string>
#include <vector>

#include "tokensim/usb/UsbSimProtocol.h"

namespace tokensim::usb {

// One client connection to a simulated bus: requests and their replies, one at a time.
class BusConnection {
 public:
  BusConnection() = default;
  ~BusConnection();
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  bool Connect(const std::string& socketPath);
  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  void Close();

  // Sends a request and waits at most timeoutMs for its reply: the status and what follows
  // it. False when the bus does not answer (the connection is closed then).
  bool Request(Message type, const PayloadWriter& payload, Status* status, std::vector<uint8_t>* reply,
               int timeoutMs);

 private:
  int fd_ = -1;
};

}  // namespace tokensim::usb
