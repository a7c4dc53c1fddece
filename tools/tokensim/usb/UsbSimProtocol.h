#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tokensim/usb/UsbSimTypes.h"

namespace tokensim::usb {

// The simulated bus's wire form over its Unix socket. Every frame is a 4-byte
// little-endian length, then that many bytes: a message type and its payload. Numbers in
// payloads are little-endian; byte strings and texts carry a 4-byte length first.
//
// A connection is one of three kinds, fixed by its first request:
// - a watch (kWatch): the bus reports the matching devices present with kWatchEvent, then
//   kWatchReady, then every arrival and removal as they happen;
// - a device (kOpen): one opened device, then requests and replies about it; the claim of
//   its interface dies with the connection (as with a process that exits);
// - control (kPing, kPlug ...): plugs, unplugs and faults, for tests and scripts.
enum class Message : uint8_t {
  kReply = 0,  // status byte, then the request's own answer
  kWatch = 1,
  kWatchEvent = 2,
  kWatchReady = 3,
  kOpen = 4,
  kClaim = 5,
  kRelease = 6,
  kDetachKernelDriver = 7,
  kWrite = 8,
  kRead = 9,
  kClearHalt = 10,
  kReset = 11,
  kPipeStatus = 12,  // endpoint; the reply carries 1 when it is halted
  kControl = 13,     // setup (type, request, value, index, length), time-out, data sent;
                     // the reply carries the bytes moved and the data received
  kPing = 32,
  kPlug = 33,
  kUnplug = 34,
  kReplug = 35,
  kRemove = 36,
  kClear = 37,
  kFault = 38,
  kTakeTransfers = 39,
  kOpenCount = 40,
  kDeviceControl = 41,  // location, an action the device's token understands (its button)
  kDeviceFile = 42,     // location, a file id; the reply carries what that file of the token holds
};

// No frame is longer: a longer length is a broken peer, not a reason to allocate.
inline constexpr uint32_t kMaxFrame = 1u << 20;

class PayloadWriter {
 public:
  PayloadWriter& U8(uint8_t v);
  PayloadWriter& U16(uint16_t v);
  PayloadWriter& U32(uint32_t v);
  PayloadWriter& Bytes(const std::vector<uint8_t>& v);
  PayloadWriter& Text(const std::string& v);
  PayloadWriter& Device(const DeviceInfo& d);
  const std::vector<uint8_t>& Data() const { return data_; }

 private:
  std::vector<uint8_t> data_;
};

// Reads a payload; any read past its end fails the reader (Ok() false) and yields zeros.
class PayloadReader {
 public:
  explicit PayloadReader(const std::vector<uint8_t>& data) : data_(data) {}
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  std::vector<uint8_t> Bytes();
  std::string Text();
  DeviceInfo Device();
  bool Ok() const { return ok_; }

 private:
  bool Take(size_t n, const uint8_t** p);

  const std::vector<uint8_t>& data_;
  size_t at_ = 0;
  bool ok_ = true;
};

// One frame each way. SendFrame is atomic per call only when the caller serialises
// senders on the socket. ReceiveFrame waits at most timeoutMs (forever when negative);
// false on end of stream, error, time-out or an oversized frame.
bool SendFrame(int fd, Message type, const std::vector<uint8_t>& payload);
bool ReceiveFrame(int fd, Message* type, std::vector<uint8_t>* payload, int timeoutMs);

// A connected client socket (-1 on failure) and a listening one (-1 and the reason).
int ConnectToBus(const std::string& path);
int ListenOnBus(const std::string& path, std::string* error);

}  // namespace tokensim::usb
