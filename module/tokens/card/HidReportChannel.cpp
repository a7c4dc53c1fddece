#include "tokens/card/HidReportChannel.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "crypto/WipeOnExit.h"
#include "platform/UsbInterfaceClaim.h"
#include "platform/UsbWatcher.h"
#include "tokens/CTokenBase.h"
#include "tokens/TokenTransactionGuard.h"

namespace {

// HID class requests to the interface: SET_REPORT sends a report, GET_REPORT fetches one.
constexpr uint8_t kSetReportType = kUsbRequestClass | kUsbRecipientInterface;
constexpr uint8_t kGetReportType = kUsbRequestIn | kUsbRequestClass | kUsbRecipientInterface;
constexpr uint8_t kSetReport = 0x09;
constexpr uint8_t kGetReport = 0x01;
constexpr size_t kMaxLength = 0xFFFF;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void PutBe16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

CK_RV HidReportChannel::Failed(UsbResult result) {
  return CKR_VENDOR_DEFINED | static_cast<CK_RV>(UsbErrorNumber(result));
}

CK_RV HidReportChannel::Open() {
  if (device_) return CKR_OK;
  uint32_t location = 0;
  uint16_t vendor = 0;
  if (!ParseUsbLocation(token_.GetName(), &location) || !ConfiguredUsbVendorId(&vendor)) return CKR_DEVICE_ERROR;
  std::unique_ptr<UsbDevice> device;
  if (OpenSystemUsbDevice(vendor, kUsbProductHidToken, location, &device) != UsbResult::kOk) return CKR_DEVICE_ERROR;
  // The system's HID driver holds the token's interface; the module takes the device
  // for itself, as the requests of this form need.
  if (device->DetachKernelDriver() != UsbResult::kOk) return CKR_DEVICE_ERROR;
  device_ = std::move(device);
  return CKR_OK;
}

CK_RV HidReportChannel::Exchange(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                                 unsigned long* answerLen, unsigned timeoutMs) {
  const unsigned long room = *answerLen;
  *answerLen = 0;
  if (!device_) return CKR_GENERAL_ERROR;
  if (command == nullptr || commandLen > kMaxLength) return CKR_ARGUMENTS_BAD;
  TokenTransactionGuard transaction(&token_);
  if (transaction.Result() != CKR_OK) return transaction.Result();
  // Processes sharing the token take turns on its interface, under the token's lock.
  UsbInterfaceClaim claim(*device_);
  if (claim.Result() != UsbResult::kOk) return Failed(claim.Result());
  const unsigned timeout = timeoutMs == 0 ? kUsbDefaultTimeoutMs : timeoutMs;

  CK_RV rv = Run(command, commandLen, answer, room, answerLen, timeout);
  if (rv != CKR_OK || *answerLen < 2 || answer[*answerLen - 2] != kSw1MoreData) return rv;
  // The rest of the answer takes the place of the status that announced it.
  const uint8_t more = answer[*answerLen - 1];
  const unsigned char getResponse[] = {0x00, 0xC0, 0x00, 0x00, more == 0 ? uint8_t{0x80} : more};
  const unsigned long kept = *answerLen - 2;
  unsigned long rest = 0;
  rv = Run(getResponse, sizeof getResponse, answer + kept, room - kept, &rest, timeout);
  *answerLen = rv == CKR_OK ? kept + rest : 0;
  return rv;
}

CK_RV HidReportChannel::Run(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                            unsigned long room, unsigned long* answerLen, unsigned timeoutMs) {
  *answerLen = 0;
  Report last{};
  WipeOnExit wipeLast(last.data(), last.size());
  const CK_RV rv = SendCommand(command, commandLen, &last, timeoutMs);
  if (rv != CKR_OK) return rv;
  return ReceiveAnswer(last, answer, room, answerLen, timeoutMs);
}

CK_RV HidReportChannel::SendCommand(const unsigned char* command, unsigned long commandLen, Report* last,
                                    unsigned timeoutMs) {
  // Commands carry PIN digests and key parts.
  Report report{};
  WipeOnExit wipe(report.data(), report.size());
  size_t offset = 0;
  do {
    const size_t piece = std::min<size_t>(kPieceSize, commandLen - offset);
    report.fill(0);
    PutBe16(&report[0], commandLen);
    PutBe16(&report[2], offset);
    PutBe16(&report[4], piece);
    std::memcpy(&report[kHeaderSize], command + offset, piece);
    size_t done = 0;
    const UsbResult result =
        device_->ControlTransfer(kSetReportType, kSetReport, 0, 0, report.data(), kReportSize, &done, timeoutMs);
    if (result != UsbResult::kOk) return Failed(result);
    if (done != kReportSize) return Failed(UsbResult::kError);
    *last = report;
    offset += piece;
  } while (offset < commandLen);
  return CKR_OK;
}

CK_RV HidReportChannel::ReceiveAnswer(const Report& last, unsigned char* answer, unsigned long room,
                                      unsigned long* answerLen, unsigned timeoutMs) {
  // A busy token is asked again for as long as the command's time-out lasts.
  const unsigned maxBusy = std::max(1u, timeoutMs / kBusyPauseMs);
  unsigned busy = 0;
  int echoes = 0;
  int empties = 0;
  bool first = true;
  size_t total = 0;
  size_t received = 0;
  Report report{};
  WipeOnExit wipe(report.data(), report.size());
  while (first || received < total) {
    report.fill(0);
    size_t done = 0;
    const UsbResult result =
        device_->ControlTransfer(kGetReportType, kGetReport, 0, 0, report.data(), kReportSize, &done, timeoutMs);
    if (result != UsbResult::kOk) return Failed(result);
    if (done == 2 && report[0] == 0 && report[1] == 0) {
      if (++busy > maxBusy) return CKR_DEVICE_ERROR;
      std::this_thread::sleep_for(std::chrono::milliseconds(kBusyPauseMs));
      continue;
    }
    // The token can hand back the request it was given before its answer is ready.
    if (first && done == kReportSize && report == last) {
      if (++echoes > kMaxRepeats) return CKR_DATA_INVALID;
      continue;
    }
    if (done < kHeaderSize) return CKR_DATA_INVALID;
    const size_t pieceTotal = Be16(&report[0]);
    const size_t offset = Be16(&report[2]);
    const size_t piece = Be16(&report[4]);
    if (pieceTotal == 0 || piece == 0) {
      if (++empties > kMaxRepeats) return CKR_DATA_INVALID;
      continue;
    }
    if (first) {
      if (pieceTotal > room) return CKR_DATA_INVALID;
      total = pieceTotal;
      first = false;
    }
    // Every piece belongs to the same answer, follows on, and lies within the answer and
    // within the report that carried it.
    if (pieceTotal != total || offset != received || piece > total - received || piece > done - kHeaderSize) {
      return CKR_DATA_INVALID;
    }
    std::memcpy(answer + received, &report[kHeaderSize], piece);
    received += piece;
  }
  *answerLen = received;
  return CKR_OK;
}
