#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tokensim/usb/SimUsbBus.h"
#include "tokensim/usb/UsbSimProtocol.h"

namespace tokensim::usb {

// Serves a simulated bus on a Unix socket (the wire form is in UsbSimProtocol.h): one
// thread accepts, one thread serves each connection. Device kinds come from the factory,
// which makes the device a plug request names by its product id.
class UsbSimServer {
 public:
  using DeviceFactory = std::function<std::shared_ptr<BulkOnlyDevice>(const PlugRequest&, std::string* error)>;
  // Where the bus notes what a host did that did not succeed; none when empty.
  using Note = std::function<void(const std::string& text)>;

  UsbSimServer(SimUsbBus& bus, DeviceFactory factory, Note note = {});
  ~UsbSimServer();
  UsbSimServer(const UsbSimServer&) = delete;
  UsbSimServer& operator=(const UsbSimServer&) = delete;

  bool Start(const std::string& socketPath, std::string* error);
  // Ends every connection and the socket (which is removed); joins the threads.
  void Stop();

 private:
  struct Connection {
    uint64_t id = 0;
    int fd = -1;
    std::mutex sendLock;
    std::shared_ptr<BulkOnlyDevice> device;
    uint32_t plugging = 0;  // of the device when it was opened
    int subscription = 0;
    std::thread thread;
    bool done = false;
  };

  void AcceptLoop();
  void Serve(Connection* c);
  void Send(Connection* c, Message type, const std::vector<uint8_t>& payload);
  void Reply(Connection* c, Status status, const PayloadWriter& rest = PayloadWriter());
  void Handle(Connection* c, Message type, const std::vector<uint8_t>& payload);
  void HandleWatch(Connection* c, PayloadReader& in);
  void HandleOpen(Connection* c, PayloadReader& in);
  void HandleDevice(Connection* c, Message type, PayloadReader& in);
  void HandleControl(Connection* c, Message type, PayloadReader& in);
  void ReapFinished();

  void Log(const Connection* c, const std::string& text) const;

  SimUsbBus& bus_;
  DeviceFactory factory_;
  Note note_;
  std::string path_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::thread acceptThread_;
  std::atomic<bool> stopping_{false};
  std::mutex connectionsLock_;
  std::list<std::unique_ptr<Connection>> connections_;
  uint64_t nextId_ = 1;
};

}  // namespace tokensim::usb
