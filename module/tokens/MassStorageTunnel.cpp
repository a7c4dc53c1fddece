#include "tokens/MassStorageTunnel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "crypto/WipeOnExit.h"
#include "platform/UsbInterfaceClaim.h"
#include "platform/UsbWatcher.h"
#include "tokens/CTokenBase.h"
#include "tokens/TokenTransactionGuard.h"

namespace {

constexpr size_t kWrapperSize = 31;
constexpr size_t kStatusSize = 13;
constexpr uint32_t kTag = 0x11223344;
constexpr uint8_t kFlagDataOut = 0x00;
constexpr uint8_t kFlagDataIn = 0x80;
constexpr uint8_t kCommandBlockLength = 10;
// The vendor command block, the same in both wrappers: FF "XCASK" 00 00 00 "U", then zeros.
constexpr uint8_t kCommandBlock[16] = {0xFF, 'X', 'C',  'A',  'S',  'K',  0x00, 0x00,
                                       0x00, 'U', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr uint8_t kStatusSignature[4] = {'U', 'S', 'B', 'S'};
// A status with the tokens' tag, residue 0 and status 0 where answer data is expected:
// the answer is complete (or empty).
constexpr uint8_t kEmptyAnswer[kStatusSize] = {'U', 'S', 'B', 'S', 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0};
// Zero-length reads in a row that end an answer that makes no progress.
constexpr int kMaxEmptyReads = 4;
// What the holder of a refused interface is given before the device is searched again.
constexpr auto kReEnumerationPause = std::chrono::milliseconds(250);

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

MassStorageTunnel::MassStorageTunnel(CTokenBase& token, Options options) : token_(token), options_(options) {}

MassStorageTunnel::~MassStorageTunnel() = default;

// --- Opening --------------------------------------------------------------------------------

CK_RV MassStorageTunnel::Open() { return Search(true); }

CK_RV MassStorageTunnel::Search(bool takeTokenLock) {
  uint32_t location = 0;
  uint16_t vendor = 0;
  if (!ParseUsbLocation(token_.GetName(), &location) || !ConfiguredUsbVendorId(&vendor)) return CKR_DEVICE_ERROR;
  for (int reEnumerations = 0;; ++reEnumerations) {
    std::unique_ptr<UsbDevice> device;
    if (OpenSystemUsbDevice(vendor, options_.productId, location, &device) != UsbResult::kOk) return CKR_DEVICE_ERROR;
    UsbResult claimed = UsbResult::kError;
    {
      // Another process of ours claims the interface only inside an exchange, under the
      // token's lock: with the lock held, a refusal comes from outside the module. Where the
      // caller's exchange already runs under it (held by this thread, or by the one this
      // thread polls the button for), taking it here would wait for ourselves.
      std::optional<TokenTransactionGuard> transaction;
      if (takeTokenLock) {
        transaction.emplace(&token_);
        if (transaction->Result() != CKR_OK) return CKR_DEVICE_ERROR;
      }
      UsbInterfaceClaim claim(*device);
      claimed = claim.Result();
    }
    device_ = std::move(device);
    if (claimed == UsbResult::kOk) {
      TakeEndpoints();
      return CKR_OK;
    }
    if (claimed != UsbResult::kBusy || reEnumerations == kMaxReEnumerations) {
      Close();
      return CKR_DEVICE_ERROR;
    }
    if (ReEnumerate() != CKR_OK) return CKR_DEVICE_ERROR;
  }
}

void MassStorageTunnel::TakeEndpoints() {
  for (const UsbEndpoint& endpoint : device_->FirstInterfaceEndpoints()) {
    if (endpoint.transferType != kUsbTransferBulk) continue;
    // A later endpoint of the same direction replaces an earlier one.
    if (endpoint.address & kUsbEndpointIn) {
      inPipe_ = endpoint.address;
    } else {
      outPipe_ = endpoint.address;
    }
  }
}

CK_RV MassStorageTunnel::ReEnumerate() {
  if (!device_) return CKR_DEVICE_ERROR;
  const UsbResult detached = device_->DetachKernelDriver();
  Close();
  if (detached != UsbResult::kOk) return CKR_DEVICE_ERROR;
  std::this_thread::sleep_for(kReEnumerationPause);
  return CKR_OK;
}

void MassStorageTunnel::Close() {
  device_.reset();
  inPipe_ = outPipe_ = 0;
}

// --- Exchange ---------------------------------------------------------------------------------

CK_RV MassStorageTunnel::Exchange(const unsigned char* command, unsigned long len, unsigned char* answer,
                                  unsigned long capacity, unsigned long* answerLen, unsigned timeoutMs) {
  *answerLen = 0;
  if (len > kAreaSize || capacity > kAreaSize) return CKR_ARGUMENTS_BAD;
  for (int restarts = 0;; ++restarts) {
    if (!device_) return CKR_GENERAL_ERROR;
    {
      UsbInterfaceClaim claim(*device_);
      if (!ClaimedAfterWaiting(claim)) return CKR_DEVICE_ERROR;
      const Attempt attempt = ExchangeOnce(command, len, answer, capacity, answerLen, timeoutMs);
      if (attempt.rv == CKR_OK) return CKR_OK;
      *answerLen = 0;
      // What the failed transfer left halted is cleared either way: the next exchange must
      // find the pipes as they should be.
      const bool cleared = PrepareRestart(attempt);
      // Once the command may have reached the token it may have run: starting over would
      // run it a second time (a PIN try, a PIN change, a key write).
      if (attempt.commandSent || restarts >= options_.maxRestarts || !cleared) return attempt.rv;
    }
    // The exchange starts over on the device found again; the interface was let go first.
    // The caller holds the token's lock for the exchange: the search must not take it.
    Close();
    if (Search(false) != CKR_OK) return CKR_DEVICE_ERROR;
  }
}

bool MassStorageTunnel::ClaimedAfterWaiting(UsbInterfaceClaim& claim) {
  // A program outside the module that holds the interface is given a few moments, as when
  // the device is opened.
  for (int waits = 0; claim.Result() == UsbResult::kBusy && waits < kMaxReEnumerations; ++waits) {
    std::this_thread::sleep_for(kReEnumerationPause);
    claim.Retry();
  }
  return claim.Result() == UsbResult::kOk;
}

bool MassStorageTunnel::PrepareRestart(const Attempt& failed) {
  if (failed.transfer == UsbResult::kTimeout) {
    // A token that timed out may have halted its answer pipe; that is cleared first.
    bool halted = false;
    if (device_->EndpointHalted(inPipe_, &halted) != UsbResult::kOk) return false;
    return !halted || device_->ClearHalt(inPipe_) == UsbResult::kOk;
  }
  if (failed.transfer == UsbResult::kAborted) return device_->ClearHalt(failed.endpoint) == UsbResult::kOk;
  return false;
}

MassStorageTunnel::Attempt MassStorageTunnel::ExchangeOnce(const unsigned char* command, unsigned long len,
                                                           unsigned char* answer, unsigned long capacity,
                                                           unsigned long* answerLen, unsigned timeoutMs) {
  Attempt attempt = SendCommand(command, len, timeoutMs);
  if (attempt.rv != CKR_OK) return attempt;
  // Without room there is no answer to fetch.
  if (capacity == 0) return Attempt{CKR_GENERAL_ERROR};
  attempt = ReceiveAnswer(answer, capacity, answerLen, timeoutMs);
  attempt.commandSent = true;
  return attempt;
}

MassStorageTunnel::Attempt MassStorageTunnel::WriteWrapper(bool dataIn, unsigned long transferLength,
                                                           unsigned timeoutMs) {
  uint8_t wrapper[kWrapperSize] = {'U', 'S', 'B', 'C'};
  PutLe32(wrapper + 4, kTag);
  PutLe32(wrapper + 8, static_cast<uint32_t>(transferLength));
  wrapper[12] = dataIn ? kFlagDataIn : kFlagDataOut;
  wrapper[13] = 0;  // logical unit
  wrapper[14] = kCommandBlockLength;
  std::memcpy(wrapper + 15, kCommandBlock, sizeof kCommandBlock);
  size_t done = 0;
  const UsbResult result = device_->BulkWrite(outPipe_, wrapper, sizeof wrapper, &done, timeoutMs);
  if (result != UsbResult::kOk) return Attempt{CKR_DEVICE_ERROR, result, outPipe_};
  return Attempt{done == sizeof wrapper ? CKR_OK : CKR_DEVICE_ERROR};
}

MassStorageTunnel::Attempt MassStorageTunnel::ReadStatus(bool requireSuccess, unsigned timeoutMs) {
  uint8_t status[kStatusSize] = {};
  size_t got = 0;
  const UsbResult result = device_->BulkRead(inPipe_, status, sizeof status, &got, timeoutMs);
  if (result != UsbResult::kOk) return Attempt{CKR_DEVICE_ERROR, result, inPipe_};
  // A status of another form is not the token's: the transport has lost its step.
  if (got != kStatusSize || std::memcmp(status, kStatusSignature, sizeof kStatusSignature) != 0 ||
      Le32(status + 4) != kTag) {
    return Attempt{CKR_DEVICE_ERROR};
  }
  return Attempt{requireSuccess && status[12] != 0 ? CKR_DEVICE_ERROR : CKR_OK};
}

MassStorageTunnel::Attempt MassStorageTunnel::SendCommand(const unsigned char* command, unsigned long len,
                                                          unsigned timeoutMs) {
  Attempt attempt = WriteWrapper(false, len, timeoutMs);
  if (attempt.rv != CKR_OK) return attempt;
  // From the first byte of the command on, the token may have it whole.
  attempt = SendCommandData(command, len, timeoutMs);
  attempt.commandSent = true;
  return attempt;
}

MassStorageTunnel::Attempt MassStorageTunnel::SendCommandData(const unsigned char* command, unsigned long len,
                                                              unsigned timeoutMs) {
  for (unsigned long sent = 0; sent < len;) {
    const size_t piece = std::min<size_t>(len - sent, kPieceSize);
    size_t done = 0;
    const UsbResult result = device_->BulkWrite(outPipe_, command + sent, piece, &done, timeoutMs);
    if (result != UsbResult::kOk) return Attempt{CKR_DEVICE_ERROR, result, outPipe_};
    if (done != piece) return Attempt{CKR_DEVICE_ERROR};
    sent += piece;
  }
  return ReadStatus(true, timeoutMs);
}

MassStorageTunnel::Attempt MassStorageTunnel::ReceiveAnswer(unsigned char* answer, unsigned long capacity,
                                                            unsigned long* answerLen, unsigned timeoutMs) {
  Attempt attempt = WriteWrapper(true, capacity, timeoutMs);
  if (attempt.rv != CKR_OK) return attempt;
  // Room for a whole status even where less answer room is left: the status that ends a
  // short answer must not overflow the read.
  unsigned char receive[kAreaSize + kStatusSize] = {};
  WipeOnExit wipeReceive(receive, sizeof receive);
  unsigned long total = 0;
  int emptyReads = 0;
  while (total < capacity) {
    const size_t ask = std::max<size_t>(capacity - total, kStatusSize);
    size_t got = 0;
    const UsbResult result = device_->BulkRead(inPipe_, receive + total, ask, &got, timeoutMs);
    if (options_.readPause.count() > 0) std::this_thread::sleep_for(options_.readPause);
    if (result == UsbResult::kStall) {
      // The token has no more to give: after the halt is cleared its status ends the answer.
      const UsbResult cleared = device_->ClearHalt(inPipe_);
      if (cleared != UsbResult::kOk) return Attempt{CKR_DEVICE_ERROR};
      attempt = ReadStatus(true, timeoutMs);
      if (attempt.rv != CKR_OK) return attempt;
      std::memcpy(answer, receive, total);
      *answerLen = total;
      return attempt;
    }
    if (result != UsbResult::kOk) {
      if (options_.printReadFailures) std::printf("kr:%x\n", static_cast<unsigned>(result));
      return Attempt{CKR_DEVICE_ERROR, result, inPipe_};
    }
    if (got > ask) return Attempt{CKR_DEVICE_ERROR};  // a backend that broke its promise
    if (got == kStatusSize && std::memcmp(receive + total, kEmptyAnswer, kStatusSize) == 0) {
      std::memcpy(answer, receive, total);
      *answerLen = total;
      return Attempt{CKR_OK};
    }
    // Checked before anything is copied: the answer must fit the caller's room.
    if (got > capacity - total) return Attempt{CKR_DATA_LEN_RANGE};
    if (got == 0 && ++emptyReads > kMaxEmptyReads) return Attempt{CKR_DEVICE_ERROR};
    total += got;
  }
  // The room is full: the token's closing status follows.
  attempt = ReadStatus(false, timeoutMs);
  if (attempt.rv != CKR_OK) return attempt;
  std::memcpy(answer, receive, capacity);
  *answerLen = capacity;
  return attempt;
}
