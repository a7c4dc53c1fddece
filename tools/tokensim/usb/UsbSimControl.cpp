/*
 * Turns each control call into one request frame to the bus and decodes the reply. Calls that need
 * just a yes or no go through Simple; those that bring data back call Request themselves and read
 * the reply with a PayloadReader. The fields must be written and read in the same order as in
 * UsbSimServer::HandleControl, since the payloads carry no field names.
 */
#include "tokensim/usb/UsbSimControl.h"

#include "tokensim/usb/BusConnection.h"

namespace tokensim::usb {
namespace {

constexpr int kReplyWaitMs = 10000;

}  // namespace

// The connection is local to the call, so no state carries over between requests. True means only
// that a reply came; whether the bus did what was asked is in status.
bool UsbSimControl::Request(Message type, const PayloadWriter& payload, Status* status,
                            std::vector<uint8_t>* reply) {
  BusConnection connection;
  return connection.Connect(path_) && connection.Request(type, payload, status, reply, kReplyWaitMs);
}

// Folds two failures into one false: no reply from the bus, and a reply with a status other than
// kOk.
bool UsbSimControl::Simple(Message type, const PayloadWriter& payload) {
  Status status = Status::kError;
  std::vector<uint8_t> reply;
  return Request(type, payload, &status, &reply) && status == Status::kOk;
}

bool UsbSimControl::Ping() { return Simple(Message::kPing, PayloadWriter()); }

bool UsbSimControl::Plug(const PlugRequest& request, std::string* error) {
  PayloadWriter out;
  out.U16(request.productId).U32(request.locationId).U8(request.interfaceClass).Text(request.settingsPath).Text(
      request.serial);
  Status status = Status::kError;
  std::vector<uint8_t> reply;
  if (!Request(Message::kPlug, out, &status, &reply)) {
    *error = "the bus does not answer at " + path_;
    return false;
  }
  if (status == Status::kOk) return true;
  // A refused plug carries the bus's reason as the reply's one text.
  PayloadReader in(reply);
  *error = in.Text();
  return false;
}

bool UsbSimControl::Unplug(uint32_t locationId) { return Simple(Message::kUnplug, PayloadWriter().U32(locationId)); }
bool UsbSimControl::Replug(uint32_t locationId) { return Simple(Message::kReplug, PayloadWriter().U32(locationId)); }
bool UsbSimControl::Remove(uint32_t locationId) { return Simple(Message::kRemove, PayloadWriter().U32(locationId)); }
bool UsbSimControl::Clear() { return Simple(Message::kClear, PayloadWriter()); }

bool UsbSimControl::AddFault(uint32_t locationId, const UsbFault& fault) {
  return Simple(Message::kFault, PayloadWriter().U32(locationId).U8(static_cast<uint8_t>(fault.kind)).U32(fault.value));
}

bool UsbSimControl::DeviceControl(uint32_t locationId, const std::string& action) {
  return Simple(Message::kDeviceControl, PayloadWriter().U32(locationId).Text(action));
}

bool UsbSimControl::DeviceFile(uint32_t locationId, uint16_t fid, std::vector<uint8_t>* content) {
  Status status = Status::kError;
  std::vector<uint8_t> reply;
  if (!Request(Message::kDeviceFile, PayloadWriter().U32(locationId).U16(fid), &status, &reply) ||
      status != Status::kOk) {
    return false;
  }
  PayloadReader in(reply);
  *content = in.Bytes();
  // A reply cut short leaves content empty and gives false, which tells it from a file that is
  // really empty.
  return in.Ok();
}

std::vector<UsbTransfer> UsbSimControl::TakeTransfers(uint32_t locationId) {
  Status status = Status::kError;
  std::vector<uint8_t> reply;
  std::vector<UsbTransfer> transfers;
  if (!Request(Message::kTakeTransfers, PayloadWriter().U32(locationId), &status, &reply) || status != Status::kOk) {
    return transfers;
  }
  PayloadReader in(reply);
  const uint32_t count = in.U32();
  // The count comes from the peer, so the loop also stops at the first failed read: a count of
  // 1000 with data for two transfers ends in the third round.
  for (uint32_t i = 0; i < count && in.Ok(); ++i) {
    UsbTransfer t;
    t.in = in.U8() != 0;
    t.endpoint = in.U8();
    t.status = static_cast<Status>(in.U8());
    t.bytes = in.Bytes();
    // A transfer that was read only in part is dropped, as its missing fields would be zeros.
    if (in.Ok()) transfers.push_back(std::move(t));
  }
  return transfers;
}

long UsbSimControl::OpenCount(uint32_t locationId) {
  Status status = Status::kError;
  std::vector<uint8_t> reply;
  if (!Request(Message::kOpenCount, PayloadWriter().U32(locationId), &status, &reply) || status != Status::kOk) {
    return -1;
  }
  PayloadReader in(reply);
  const uint32_t count = in.U32();
  // Zero is a real count (a device not opened yet), so a failed read has to give -1 instead.
  return in.Ok() ? static_cast<long>(count) : -1;
}

}  // namespace tokensim::usb
