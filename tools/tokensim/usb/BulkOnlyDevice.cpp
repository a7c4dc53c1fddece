/*
 * Plays a token's bulk-only transport as a state machine driven by the host's writes and reads.
 * After a data-out wrapper, Write gathers the command's bytes and the core runs them; the answer
 * is kept through the first status until a data-in wrapper asks for it, and Read hands it out in
 * pieces before the closing status. Claims, bus events and injected faults change the same state
 * under lock_. The private helpers expect that lock to be held already, and as the mutex is not
 * recursive they must not call the public methods that take it.
 */
#include "tokensim/usb/BulkOnlyDevice.h"

#include <algorithm>
#include <utility>

namespace tokensim::usb {
namespace {

constexpr size_t kWrapperSize = 31;
constexpr size_t kStatusSize = 13;
constexpr uint8_t kFlagDataIn = 0x80;
constexpr uint8_t kWrapperSignature[] = {'U', 'S', 'B', 'C'};
constexpr uint8_t kStatusSignature[] = {'U', 'S', 'B', 'S'};

// Each byte is widened before its shift, since a plain int shifted by 24 could reach the sign bit.
// The bytes 00 02 00 00 give 512.
uint32_t Le32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

void PutLe32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

const std::vector<uint8_t>& BulkOnlyDevice::VendorCommandBlock() {
  static const std::vector<uint8_t> block = {0xFF, 'X', 'C', 'A', 'S', 'K', 0x00, 0x00,
                                             0x00, 'U', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  return block;
}

BulkOnlyDevice::BulkOnlyDevice(const DeviceInfo& info, std::unique_ptr<UsbDeviceCore> core)
    : info_(info), core_(std::move(core)) {}

// --- Bus side -------------------------------------------------------------------------------

void BulkOnlyDevice::Attach() {
  std::lock_guard<std::mutex> hold(lock_);
  attached_ = true;
  ++plugging_;
  ResetTransport();
  core_->PowerOn();
}

void BulkOnlyDevice::Detach() {
  std::lock_guard<std::mutex> hold(lock_);
  attached_ = false;
  // The claim ends with the unplugging, so a host must claim again after a return, while waiting
  // faults and a bound kernel driver stay.
  claimedBy_ = 0;
  ResetTransport();
  core_->PowerOff();
}

bool BulkOnlyDevice::Attached() const {
  std::lock_guard<std::mutex> hold(lock_);
  return attached_;
}

uint32_t BulkOnlyDevice::Plugging() const {
  std::lock_guard<std::mutex> hold(lock_);
  return plugging_;
}

void BulkOnlyDevice::NoteOpened() {
  std::lock_guard<std::mutex> hold(lock_);
  ++opens_;
}

uint32_t BulkOnlyDevice::OpenCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  return opens_;
}

bool BulkOnlyDevice::TakeLeaveRequest() {
  std::lock_guard<std::mutex> hold(lock_);
  return std::exchange(leaveRequested_, false);
}

void BulkOnlyDevice::AddFault(const UsbFault& fault) {
  std::lock_guard<std::mutex> hold(lock_);
  switch (fault.kind) {
    case UsbFault::Kind::kKernelDriver:
      kernelDriver_ = true;
      break;
    case UsbFault::Kind::kClaimedElsewhere:
      // With value 3, the next three claims that get as far as this check are refused as busy.
      if (fault.afterCommands == 0) {
        claimedElsewhere_ += fault.value;
      } else {
        faults_.push_back(fault);  // taken by the claim once it is due
      }
      break;
    case UsbFault::Kind::kAnswerPieces:
      pieceSize_ = fault.value;
      break;
    case UsbFault::Kind::kIgnoreRoom:
      // The value 0xFFFFFFFF switches this off again; every other value, 0 included, switches it
      // on.
      ignoreRoom_ = fault.value != 0xFFFFFFFF;
      break;
    default:
      faults_.push_back(fault);
  }
}

std::vector<UsbTransfer> BulkOnlyDevice::TakeTransfers() {
  std::lock_guard<std::mutex> hold(lock_);
  return std::exchange(transfers_, {});
}

bool BulkOnlyDevice::TakeFault(UsbFault::Kind kind, UsbFault* fault) {
  // The earliest added due fault of the kind is taken, and a call uses up one entry, so two equal
  // faults hit two transfers.
  const auto it = std::find_if(faults_.begin(), faults_.end(),
                               [kind](const UsbFault& f) { return f.kind == kind && f.afterCommands == 0; });
  if (it == faults_.end()) return false;
  if (fault != nullptr) *fault = *it;
  faults_.erase(it);
  return true;
}

void BulkOnlyDevice::ResetTransport() {
  inHalted_ = false;
  DropExchange();
}

void BulkOnlyDevice::DropExchange() {
  phase_ = Phase::kCommand;
  command_.clear();
  answer_.clear();
  answerSent_ = 0;
  statusOut_ = 0;
  badSignature_ = badTag_ = false;
}

// --- Host side ------------------------------------------------------------------------------

Status BulkOnlyDevice::Claim(uint64_t owner) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!attached_) return Status::kNotFound;
  if (kernelDriver_) return Status::kBusy;
  UsbFault due;
  if (TakeFault(UsbFault::Kind::kClaimedElsewhere, &due)) claimedElsewhere_ += due.value;
  if (claimedElsewhere_ > 0) {
    --claimedElsewhere_;
    return Status::kBusy;
  }
  if (claimedBy_ != 0 && claimedBy_ != owner) return Status::kBusy;
  claimedBy_ = owner;
  DropExchange();
  return Status::kOk;
}

void BulkOnlyDevice::Release(uint64_t owner) {
  std::lock_guard<std::mutex> hold(lock_);
  if (claimedBy_ == owner) claimedBy_ = 0;
}

Status BulkOnlyDevice::DetachKernelDriver() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!attached_) return Status::kNotFound;
  kernelDriver_ = false;
  return Status::kOk;
}

Status BulkOnlyDevice::ClearHalt(uint64_t owner, uint8_t endpoint) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!attached_) return Status::kNotFound;
  if (claimedBy_ != owner) return Status::kError;
  // Only the halt goes and phase_ stays, so after a stalled answer the next read gets the closing
  // status.
  if (endpoint == kBulkInEndpoint) inHalted_ = false;
  return Status::kOk;
}

Status BulkOnlyDevice::PipeStatus(uint64_t owner, uint8_t endpoint, bool* halted) {
  std::lock_guard<std::mutex> hold(lock_);
  *halted = false;
  if (!attached_) return Status::kNotFound;
  if (claimedBy_ != owner) return Status::kError;
  *halted = endpoint == kBulkInEndpoint && inHalted_;
  return Status::kOk;
}

bool BulkOnlyDevice::KernelDriverBound() const {
  std::lock_guard<std::mutex> hold(lock_);
  return kernelDriver_;
}

Status BulkOnlyDevice::Control(uint64_t owner, const ControlSetup& setup, std::vector<uint8_t>* data) {
  constexpr uint8_t kGetStatus = 0x00;
  constexpr uint8_t kStandard = 0;
  constexpr uint8_t kToInterface = 1;
  constexpr uint8_t kToEndpoint = 2;
  std::lock_guard<std::mutex> hold(lock_);
  if (!attached_) return Status::kNotFound;
  if (setup.Kind() == kStandard) {
    if (setup.request != kGetStatus || setup.Recipient() != kToEndpoint || !setup.In()) return Status::kStall;
    const bool halted = static_cast<uint8_t>(setup.index) == kBulkInEndpoint && inHalted_;
    // Bit 0 of the two-byte reply is the halt; a request with length 1 gets just that first byte.
    data->assign({static_cast<uint8_t>(halted ? 1 : 0), 0x00});
    data->resize(std::min<size_t>(data->size(), setup.length));
    return Status::kOk;
  }
  if (setup.Recipient() == kToInterface && claimedBy_ != owner) {
    // Busy means that somebody else holds the interface, error that nobody does and the caller has
    // yet to claim it.
    return kernelDriver_ || claimedBy_ != 0 ? Status::kBusy : Status::kError;
  }
  if (setup.In()) data->clear();
  const Status status = core_->ControlRequest(setup, data);
  // The host never receives more than it asked for.
  if (setup.In() && data->size() > setup.length) data->resize(setup.length);
  return status;
}

Status BulkOnlyDevice::Reset() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!attached_) return Status::kNotFound;
  ResetTransport();
  core_->PowerOn();
  return Status::kOk;
}

Status BulkOnlyDevice::Record(bool in, uint8_t endpoint, Status status, const std::vector<uint8_t>& bytes) {
  transfers_.push_back(UsbTransfer{in, endpoint, status, bytes});
  return status;
}

Status BulkOnlyDevice::Write(uint64_t owner, uint8_t endpoint, const std::vector<uint8_t>& bytes, uint32_t* done) {
  std::lock_guard<std::mutex> hold(lock_);
  *done = 0;
  if (!attached_) return Record(false, endpoint, Status::kNotFound, {});
  if (claimedBy_ != owner || endpoint != kBulkOutEndpoint) return Record(false, endpoint, Status::kError, {});
  // These faults are taken before the phase is looked at, so the exchange stays as it was and the
  // host can repeat the transfer. Read draws on the same two kinds, so whichever transfer comes
  // first uses them up.
  if (TakeFault(UsbFault::Kind::kTimeout)) return Record(false, endpoint, Status::kTimeout, {});
  if (TakeFault(UsbFault::Kind::kAbort)) return Record(false, endpoint, Status::kAborted, {});

  Status status = Status::kOk;
  if (phase_ == Phase::kCommand) {
    status = AcceptWrapper(bytes);
  } else if (phase_ == Phase::kDataOut && command_.size() + bytes.size() <= expected_) {
    command_.insert(command_.end(), bytes.begin(), bytes.end());
    if (command_.size() == expected_) RunCommand();
  } else {
    status = Status::kError;  // not the phase for data from the host
  }
  if (status == Status::kOk) *done = static_cast<uint32_t>(bytes.size());
  return Record(false, endpoint, status, bytes);
}

Status BulkOnlyDevice::AcceptWrapper(const std::vector<uint8_t>& bytes) {
  const std::vector<uint8_t>& block = VendorCommandBlock();
  // The size check must come first, as the others index up to byte 30. The vendor block fills
  // bytes 15 to 30 and all 16 are compared, although byte 14 has to give a length of 10.
  if (bytes.size() != kWrapperSize || !std::equal(std::begin(kWrapperSignature), std::end(kWrapperSignature), bytes.begin()) ||
      bytes[14] != 10 || !std::equal(block.begin(), block.end(), bytes.begin() + 15)) {
    return Status::kStall;
  }
  tag_ = Le32(&bytes[4]);
  expected_ = Le32(&bytes[8]);
  // A data-in wrapper runs nothing: it sends whatever answer_ holds from its start, so a second
  // one without a new claim or command repeats the same answer.
  if (bytes[12] == kFlagDataIn) {
    phase_ = Phase::kDataIn;
    answerSent_ = 0;
    return Status::kOk;
  }
  if (bytes[12] != 0x00) return Status::kStall;
  command_.clear();
  phase_ = Phase::kDataOut;
  // No data is due after an announced length of 0, so the empty command has to run here.
  if (expected_ == 0) RunCommand();
  return Status::kOk;
}

void BulkOnlyDevice::RunCommand() {
  answer_ = core_->Command(command_);
  answerSent_ = 0;
  UsbFault fault;
  // The faults that spoil the status are drawn now and kept in members until Read builds the
  // wrapper.
  statusOut_ = TakeFault(UsbFault::Kind::kCswStatus, &fault) ? static_cast<uint8_t>(fault.value) : 0;
  badSignature_ = TakeFault(UsbFault::Kind::kCswSignature);
  badTag_ = TakeFault(UsbFault::Kind::kCswTag);
  // When the fault fires the core is not asked, so a request of its own is not taken here. The
  // flag is up before the host has read the status.
  if (TakeFault(UsbFault::Kind::kUnplugAfterCommand) || core_->TakeLeaveRequest()) leaveRequested_ = true;
  phase_ = Phase::kStatusOut;
}

std::vector<uint8_t> BulkOnlyDevice::StatusWrapper(uint8_t status) const {
  std::vector<uint8_t> out(std::begin(kStatusSignature), std::end(kStatusSignature));
  PutLe32(&out, tag_);
  PutLe32(&out, 0);  // the tokens always report residue 0
  out.push_back(status);
  return out;
}

Status BulkOnlyDevice::Read(uint64_t owner, uint8_t endpoint, uint32_t room, std::vector<uint8_t>* bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  bytes->clear();
  if (!attached_) return Record(true, endpoint, Status::kNotFound, {});
  if (claimedBy_ != owner || endpoint != kBulkInEndpoint) return Record(true, endpoint, Status::kError, {});
  if (TakeFault(UsbFault::Kind::kTimeout)) return Record(true, endpoint, Status::kTimeout, {});
  if (TakeFault(UsbFault::Kind::kReadTimeoutHalt)) {
    inHalted_ = true;
    return Record(true, endpoint, Status::kTimeout, {});
  }
  if (TakeFault(UsbFault::Kind::kAbort)) return Record(true, endpoint, Status::kAborted, {});
  if (inHalted_) return Record(true, endpoint, Status::kStall, {});

  // With room for 512 announced and an answer of 600, 512 bytes go out and then the status, and
  // the other 88 are left. Under ignoreRoom_ the limit is all 600.
  const size_t limit = ignoreRoom_ ? answer_.size() : std::min<size_t>(answer_.size(), expected_);
  const bool statusDue = phase_ == Phase::kStatusOut || phase_ == Phase::kStatusIn ||
                         (phase_ == Phase::kDataIn && answerSent_ >= limit);
  if (statusDue) {
    // A host that leaves less room than the status needs overflows, as on a real bus.
    if (room < kStatusSize) return Record(true, endpoint, Status::kError, {});
    *bytes = StatusWrapper(phase_ == Phase::kStatusOut ? statusOut_ : 0);
    // Both faults touch only the status after the data-out phase: USBS becomes USBX, and a first
    // tag byte of 01 becomes FE.
    if (phase_ == Phase::kStatusOut && badSignature_) (*bytes)[3] = 'X';
    if (phase_ == Phase::kStatusOut && badTag_) (*bytes)[4] ^= 0xFF;
    badSignature_ = badTag_ = false;
    // The closing status ends a command: faults aimed at a later one come nearer.
    if (phase_ != Phase::kStatusOut) {
      for (UsbFault& waiting : faults_) {
        if (waiting.afterCommands > 0) --waiting.afterCommands;
      }
    }
    phase_ = Phase::kCommand;
    return Record(true, endpoint, Status::kOk, *bytes);
  }
  if (phase_ != Phase::kDataIn) return Record(true, endpoint, Status::kTimeout, {});  // nothing to send

  size_t piece = std::min<size_t>(limit - answerSent_, room);
  if (pieceSize_ > 0) piece = std::min<size_t>(piece, pieceSize_);
  const auto stall = std::find_if(faults_.begin(), faults_.end(), [](const UsbFault& f) {
    return f.kind == UsbFault::Kind::kStallDataIn && f.afterCommands == 0;
  });
  if (stall != faults_.end()) {
    // The fault's value is an offset into the answer. With value 100, a longer answer and reads of
    // 64, the host gets 64 bytes, then 36, then the stall. An answer that ends by then goes on to
    // its status and leaves the fault waiting.
    if (answerSent_ >= stall->value) {
      faults_.erase(stall);
      inHalted_ = true;
      phase_ = Phase::kStatusIn;  // the status follows once the host cleared the halt
      return Record(true, endpoint, Status::kStall, {});
    }
    piece = std::min<size_t>(piece, stall->value - answerSent_);
  }
  bytes->assign(answer_.begin() + static_cast<long>(answerSent_),
                answer_.begin() + static_cast<long>(answerSent_ + piece));
  answerSent_ += piece;
  UsbFault overlong;
  // answerSent_ has counted the real bytes only, so the 0xEE filling does not shift the next
  // piece. With room 64 and value 8 the host gets 72 bytes.
  if (TakeFault(UsbFault::Kind::kOverlongRead, &overlong)) bytes->resize(size_t{room} + overlong.value, 0xEE);
  return Record(true, endpoint, Status::kOk, *bytes);
}

}  // namespace tokensim::usb
