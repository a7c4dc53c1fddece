/*
 * Turns calls on an open device into request and reply frames on a connection the device owns, and
 * the bus's answers into the USB layer's results. Open connects, asks for the device and keeps its
 * description and endpoints, which are later answered without the bus. All requests, Open's
 * included, go through Call, whose lock keeps a request and its reply together. Data and counts
 * reach the caller only after the reply has parsed and its sizes fit the request.
 */
#include "tokensim/usb/client/SimUsbDevice.h"

#include <cstring>

namespace tokensim::usb {
namespace {

// Added to the transfer's own time-out, so that the bus can still report kTimeout before the
// socket wait gives up: a 1000 ms transfer waits up to 6000 ms for its reply.
constexpr unsigned kSocketMarginMs = 5000;

// There is no default label, so a value outside the enum also falls through to kError.
UsbResult ToUsbResult(Status status) {
  switch (status) {
    case Status::kOk:
      return UsbResult::kOk;
    case Status::kNotFound:
      return UsbResult::kNotFound;
    case Status::kBusy:
      return UsbResult::kBusy;
    case Status::kTimeout:
      return UsbResult::kTimeout;
    case Status::kStall:
      return UsbResult::kStall;
    case Status::kAborted:
      return UsbResult::kAborted;
    case Status::kError:
      break;
  }
  return UsbResult::kError;
}

}  // namespace

UsbResult SimUsbDevice::Open(const std::string& socketPath, uint16_t vendorId, uint16_t productId,
                             uint32_t locationId, std::unique_ptr<UsbDevice>* device) {
  // Held here until the whole reply has parsed: an early return destroys it and leaves *device
  // untouched.
  std::unique_ptr<SimUsbDevice> opened(new SimUsbDevice());
  if (!opened->connection_.Connect(socketPath)) return UsbResult::kNotFound;
  std::vector<uint8_t> reply;
  const UsbResult result = opened->Call(Message::kOpen, PayloadWriter().U16(vendorId).U16(productId).U32(locationId),
                                        &reply, kUsbDefaultTimeoutMs);
  if (result != UsbResult::kOk) return result;
  PayloadReader in(reply);
  const DeviceInfo info = in.Device();
  opened->description_ = UsbDeviceDescription{info.vendorId, info.productId, info.locationId, info.interfaceClass};
  const uint8_t count = in.U8();
  // The count comes from the bus, so the loop also ends when the reader runs dry: a count of 3
  // with bytes for two endpoints ends in kError below.
  for (uint8_t i = 0; i < count && in.Ok(); ++i) {
    UsbEndpoint endpoint;
    endpoint.address = in.U8();
    endpoint.transferType = in.U8();
    opened->endpoints_.push_back(endpoint);
  }
  if (!in.Ok()) return UsbResult::kError;
  *device = std::move(opened);
  return UsbResult::kOk;
}

UsbResult SimUsbDevice::Call(Message type, const PayloadWriter& payload, std::vector<uint8_t>* reply,
                             unsigned timeoutMs) {
  std::lock_guard<std::mutex> hold(lock_);
  Status status = Status::kError;
  if (!connection_.Request(type, payload, &status, reply, static_cast<int>(timeoutMs + kSocketMarginMs))) {
    return UsbResult::kNotFound;
  }
  return ToUsbResult(status);
}

UsbResult SimUsbDevice::ClaimFirstInterface() {
  std::vector<uint8_t> reply;
  return Call(Message::kClaim, PayloadWriter(), &reply, kUsbDefaultTimeoutMs);
}

void SimUsbDevice::ReleaseFirstInterface() {
  std::vector<uint8_t> reply;
  Call(Message::kRelease, PayloadWriter(), &reply, kUsbDefaultTimeoutMs);
}

UsbResult SimUsbDevice::DetachKernelDriver() {
  std::vector<uint8_t> reply;
  return Call(Message::kDetachKernelDriver, PayloadWriter(), &reply, kUsbDefaultTimeoutMs);
}

UsbResult SimUsbDevice::BulkWrite(uint8_t endpoint, const uint8_t* data, size_t length, size_t* done,
                                  unsigned timeoutMs) {
  *done = 0;
  // Half a frame leaves room for the fields sent with the data. A longer write is refused before
  // anything is sent, with *done at 0.
  if (length > kMaxFrame / 2) return UsbResult::kError;
  std::vector<uint8_t> reply;
  const UsbResult result =
      Call(Message::kWrite, PayloadWriter().U8(endpoint).U32(timeoutMs).Bytes(std::vector<uint8_t>(data, data + length)),
           &reply, timeoutMs);
  PayloadReader in(reply);
  const uint32_t moved = in.U32();
  // kNotFound without a count, as when the exchange itself failed, is passed on instead of
  // becoming kError below.
  if (result == UsbResult::kNotFound && !in.Ok()) return result;
  // The bus cannot have taken more than it was given.
  if (!in.Ok() || moved > length) return UsbResult::kError;
  *done = moved;
  // The count is kept even when the transfer failed: a time-out after 512 of 1024 bytes returns
  // kTimeout with *done at 512.
  return result;
}

UsbResult SimUsbDevice::BulkRead(uint8_t endpoint, uint8_t* data, size_t room, size_t* done, unsigned timeoutMs) {
  *done = 0;
  // Clipped where BulkWrite refuses, since a read may return less than the room given. The size
  // check below uses the clipped value.
  if (room > kMaxFrame / 2) room = kMaxFrame / 2;
  std::vector<uint8_t> reply;
  const UsbResult result =
      Call(Message::kRead, PayloadWriter().U8(endpoint).U32(timeoutMs).U32(static_cast<uint32_t>(room)), &reply,
           timeoutMs);
  PayloadReader in(reply);
  const std::vector<uint8_t> bytes = in.Bytes();
  if (result == UsbResult::kNotFound && !in.Ok()) return result;
  // More than was asked for is never copied: the bus is broken, not the caller's buffer.
  if (!in.Ok() || bytes.size() > room) return UsbResult::kError;
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  *done = bytes.size();
  return result;
}

UsbResult SimUsbDevice::ClearHalt(uint8_t endpoint) {
  std::vector<uint8_t> reply;
  return Call(Message::kClearHalt, PayloadWriter().U8(endpoint), &reply, kUsbDefaultTimeoutMs);
}

UsbResult SimUsbDevice::ControlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                        uint8_t* data, uint16_t length, size_t* done, unsigned timeoutMs) {
  *done = 0;
  const bool in = (requestType & kUsbRequestIn) != 0;
  std::vector<uint8_t> sent;
  if (!in && length > 0) sent.assign(data, data + length);
  std::vector<uint8_t> reply;
  const UsbResult result = Call(
      Message::kControl,
      PayloadWriter().U8(requestType).U8(request).U16(value).U16(index).U16(length).U32(timeoutMs).Bytes(sent),
      &reply, timeoutMs);
  PayloadReader answer(reply);
  const uint32_t moved = answer.U32();
  const std::vector<uint8_t> received = answer.Bytes();
  // Unlike in the bulk calls, a failed request leaves *done at 0 whatever the reply counted. For a
  // successful read the count and the data must agree: with length 18, a count of 8 needs exactly
  // 8 bytes.
  if (result != UsbResult::kOk) return result;
  // A bus that claims to have moved more than the request allows is broken.
  if (!answer.Ok() || moved > length || received.size() > length || (in && received.size() != moved)) {
    return UsbResult::kError;
  }
  if (in && !received.empty()) std::memcpy(data, received.data(), received.size());
  *done = moved;
  return UsbResult::kOk;
}

UsbResult SimUsbDevice::EndpointHalted(uint8_t endpoint, bool* halted) {
  *halted = false;
  std::vector<uint8_t> reply;
  const UsbResult result = Call(Message::kPipeStatus, PayloadWriter().U8(endpoint), &reply, kUsbDefaultTimeoutMs);
  PayloadReader in(reply);
  const uint8_t flag = in.U8();
  // The bus's own failure comes before a missing flag, and *halted stays false on either.
  if (result != UsbResult::kOk) return result;
  if (!in.Ok()) return UsbResult::kError;
  *halted = flag != 0;
  return UsbResult::kOk;
}

UsbResult SimUsbDevice::Reset() {
  std::vector<uint8_t> reply;
  return Call(Message::kReset, PayloadWriter(), &reply, kUsbDefaultTimeoutMs);
}

}  // namespace tokensim::usb
