#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "tokensim/usb/UsbDeviceCore.h"

namespace tokensim::usb {

// A token that takes its commands in HID reports on the control pipe (the first family's
// HID form, product 0x0702) and hands them to an inner core, which makes the device kind.
// Every report is 64 bytes: the whole length (big-endian, 2 bytes), the offset of the
// piece (2 bytes), the piece's length (2 bytes), then at most 58 bytes of the piece. A
// command arrives in SET_REPORT requests (class, to the interface, request 09); its answer
// leaves in GET_REPORT requests (request 01). While the token has no answer to give, a
// GET_REPORT gets just the two bytes 00 00.
class HidReportCore : public UsbDeviceCore {
 public:
  static constexpr size_t kReportSize = 64;
  static constexpr size_t kHeaderSize = 6;
  static constexpr size_t kPieceSize = kReportSize - kHeaderSize;

  // Misbehaviour for tests of the host; each count is used up by the GET_REPORTs (or
  // requests) it acts on.
  struct Quirks {
    uint32_t busyReports = 0;   // answers held back: just 00 00 this often first
    uint32_t echoReports = 0;   // the answer's first report comes as a copy of the last request this often
    uint32_t emptyReports = 0;  // reports with a zero total this often before the answer's first
    bool skipPiece = false;     // the answer's second piece is left out (once)
    uint32_t stallRequests = 0;  // the next requests stall
  };

  explicit HidReportCore(std::unique_ptr<UsbDeviceCore> inner) : inner_(std::move(inner)) {}

  Status ControlRequest(const ControlSetup& setup, std::vector<uint8_t>* data) override;
  // The bulk pipes carry nothing in this form.
  std::vector<uint8_t> Command(const std::vector<uint8_t>&) override { return {}; }
  void PowerOn() override;
  void PowerOff() override;
  bool Control(const std::string& action) override { return inner_->Control(action); }

  UsbDeviceCore& Inner() { return *inner_; }
  void SetQuirks(const Quirks& quirks);
  // The reports the host sent, in order, since the last call.
  std::vector<std::vector<uint8_t>> TakeRequests();

 private:
  Status SetReport(const std::vector<uint8_t>& report);
  std::vector<uint8_t> GetReport();
  void Forget();

  std::mutex lock_;
  std::unique_ptr<UsbDeviceCore> inner_;
  Quirks quirks_;
  std::vector<uint8_t> command_;
  size_t commandReceived_ = 0;
  std::vector<uint8_t> lastRequest_;
  std::vector<std::vector<uint8_t>> requests_;
  bool answering_ = false;
  bool firstPiece_ = false;
  std::vector<uint8_t> answer_;
  size_t answerSent_ = 0;
  unsigned piecesSent_ = 0;
};

}  // namespace tokensim::usb
