/*
 * Carries commands and answers for an inner core in fixed-size reports on the control pipe. Each
 * report starts with total length, offset and piece length, two bytes each with the high byte
 * first. SetReport collects the pieces and runs the completed command, and GetReport then hands
 * out the answer piece by piece. The quirks change what the host sees on the way, and lock_ guards
 * all of this state.
 */
#include "tokensim/usb/HidReportCore.h"

#include <algorithm>
#include <utility>

namespace tokensim::usb {
namespace {

constexpr uint8_t kClass = 1;
constexpr uint8_t kToInterface = 1;
constexpr uint8_t kGetReport = 0x01;
constexpr uint8_t kSetReport = 0x09;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void PutBe16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

void HidReportCore::SetQuirks(const Quirks& quirks) {
  std::lock_guard<std::mutex> hold(lock_);
  quirks_ = quirks;
}

std::vector<std::vector<uint8_t>> HidReportCore::TakeRequests() {
  std::lock_guard<std::mutex> hold(lock_);
  return std::exchange(requests_, {});
}

// The caller holds lock_. The quirks and recorded requests stay, and the piece counters are set
// anew when the next answer is made.
void HidReportCore::Forget() {
  command_.clear();
  commandReceived_ = 0;
  answering_ = false;
  answer_.clear();
  answerSent_ = 0;
}

void HidReportCore::PowerOn() {
  std::lock_guard<std::mutex> hold(lock_);
  Forget();
  inner_->PowerOn();
}

void HidReportCore::PowerOff() {
  std::lock_guard<std::mutex> hold(lock_);
  Forget();
  inner_->PowerOff();
}

Status HidReportCore::ControlRequest(const ControlSetup& setup, std::vector<uint8_t>* data) {
  std::lock_guard<std::mutex> hold(lock_);
  if (setup.Kind() != kClass || setup.Recipient() != kToInterface) return Status::kStall;
  if (quirks_.stallRequests > 0) {
    --quirks_.stallRequests;
    return Status::kStall;
  }
  if (!setup.In() && setup.request == kSetReport) return SetReport(*data);
  if (setup.In() && setup.request == kGetReport) {
    *data = GetReport();
    return Status::kOk;
  }
  return Status::kStall;
}

// One piece of a command; the last one runs it. A piece that does not continue the
// command (or starts a new one at offset 0) is refused with a stall.
Status HidReportCore::SetReport(const std::vector<uint8_t>& report) {
  // Recorded before the checks, so refused reports show up in TakeRequests too.
  requests_.push_back(report);
  if (report.size() != kReportSize) return Status::kStall;
  const size_t total = Be16(&report[0]);
  const size_t offset = Be16(&report[2]);
  const size_t piece = Be16(&report[4]);
  if (offset == 0) {
    Forget();
    command_.assign(total, 0);
  }
  // The order matters: once offset and total match the stored command, offset cannot exceed total
  // and the subtraction cannot wrap. After 100 of 300 bytes only offset 100 is accepted, so a
  // repeated or skipped piece drops the command.
  if (piece > kPieceSize || offset != commandReceived_ || total != command_.size() || piece > total - offset) {
    Forget();
    return Status::kStall;
  }
  std::copy_n(report.begin() + kHeaderSize, piece, command_.begin() + static_cast<long>(offset));
  commandReceived_ += piece;
  lastRequest_ = report;
  if (commandReceived_ == total) {
    answer_ = inner_->Command(command_);
    answerSent_ = 0;
    piecesSent_ = 0;
    answering_ = true;
    firstPiece_ = true;
  }
  return Status::kOk;
}

std::vector<uint8_t> HidReportCore::GetReport() {
  if (!answering_ || quirks_.busyReports > 0) {
    // Only polls with an answer waiting use up the count; earlier ones get the same two zero bytes
    // for free.
    if (answering_) --quirks_.busyReports;
    return {0x00, 0x00};
  }
  // An echo can only come before the first real piece, whereas the empty reports below can also
  // fall between pieces.
  if (firstPiece_ && quirks_.echoReports > 0) {
    --quirks_.echoReports;
    return lastRequest_;
  }
  std::vector<uint8_t> report(kReportSize, 0x00);
  if (quirks_.emptyReports > 0) {
    --quirks_.emptyReports;
    return report;
  }
  firstPiece_ = false;
  // Drops the second piece, and the host can tell from the jump in the next offset. An answer that
  // fits one piece never gets here, so the quirk waits for a longer one.
  if (quirks_.skipPiece && piecesSent_ == 1) {
    quirks_.skipPiece = false;
    answerSent_ += std::min(kPieceSize, answer_.size() - answerSent_);
  }
  const size_t piece = std::min(kPieceSize, answer_.size() - answerSent_);
  PutBe16(&report[0], answer_.size());
  PutBe16(&report[2], answerSent_);
  PutBe16(&report[4], piece);
  std::copy_n(answer_.begin() + static_cast<long>(answerSent_), piece, report.begin() + kHeaderSize);
  answerSent_ += piece;
  ++piecesSent_;
  // Tested after sending, so an empty answer still gives one report with total 0.
  if (answerSent_ >= answer_.size()) answering_ = false;
  return report;
}

}  // namespace tokensim::usb
