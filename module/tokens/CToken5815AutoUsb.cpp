// The first family's USB transport: commands travel to the token inside the mass-storage
// bulk-only transport, as a vendor command with a data-out phase, and the answer comes
// back in the data-in phase of a second vendor command.
#include <mbedtls/platform_util.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tokens/CToken5815Auto.h"
#include "slots/TokenTransactionGuard.h"

namespace {

constexpr size_t kWrapperSize = 31;
constexpr size_t kStatusSize = 13;
constexpr uint32_t kTag = 0x11223344;
constexpr uint8_t kFlagDataOut = 0x00;
constexpr uint8_t kFlagDataIn = 0x80;
constexpr uint8_t kCommandBlockLength = 10;
// The vendor command block, the same in both wrappers: FF "XCASK" 00 00 00 "U", then zeros.
constexpr uint8_t kCommandBlock[16] = {0xFF, 'X', 'C', 'A', 'S', 'K', 0x00, 0x00,
                                       0x00, 'U', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr uint8_t kStatusSignature[4] = {'U', 'S', 'B', 'S'};
// A status with the tokens' tag, residue 0 and status 0 where answer data is expected:
// the answer is complete (or empty).
constexpr uint8_t kEmptyAnswer[kStatusSize] = {'U', 'S', 'B', 'S', 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0};
// The tokens' pause after every answer read.
constexpr auto kReadPause = std::chrono::microseconds(50);
// Zero-length reads in a row that end an answer that makes no progress.
constexpr int kMaxEmptyReads = 4;
// What the holder of a refused interface is given before the device is searched again.
constexpr auto kReEnumerationPause = std::chrono::milliseconds(250);

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t Le32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

// The claim of the device's first interface for one scope.
class InterfaceClaim {
 public:
  explicit InterfaceClaim(UsbDevice& device) : device_(device), result_(device.ClaimFirstInterface()) {}
  ~InterfaceClaim() {
    if (result_ == UsbResult::kOk) device_.ReleaseFirstInterface();
  }
  InterfaceClaim(const InterfaceClaim&) = delete;
  InterfaceClaim& operator=(const InterfaceClaim&) = delete;
  UsbResult Result() const { return result_; }

 private:
  UsbDevice& device_;
  UsbResult result_;
};

// Clears a work area on every way out: it holds PIN digests and decrypted data.
class WipeOnExit {
 public:
  WipeOnExit(void* area, size_t size) : area_(area), size_(size) {}
  ~WipeOnExit() { mbedtls_platform_zeroize(area_, size_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  void* area_;
  size_t size_;
};

}  // namespace

// --- Opening --------------------------------------------------------------------------------

CK_RV CToken5815Auto::OpenUsb() {
  if (usbDevice_) return CKR_OK;
  // A device that cannot be found leaves the token without one: its first exchange fails
  // and the slot does not recognise it.
  OpenUsbDevice();
  if (OpenTransactionMutex() != CKR_OK) return CKR_MUTEX_BAD;
  channelOn_ = false;
  if (!usbDevice_) return CKR_OK;
  for (const UsbEndpoint& endpoint : usbDevice_->FirstInterfaceEndpoints()) {
    if (endpoint.transferType != kUsbTransferBulk) continue;
    // A later endpoint of the same direction replaces an earlier one.
    if (endpoint.address & kUsbEndpointIn) {
      inPipe_ = endpoint.address;
    } else {
      outPipe_ = endpoint.address;
    }
  }
  return CKR_OK;
}

CK_RV CToken5815Auto::OpenUsbDevice() {
  uint32_t location = 0;
  uint16_t vendor = 0;
  if (!ParseUsbLocation(name_, &location) || !ConfiguredUsbVendorId(&vendor)) return CKR_DEVICE_ERROR;
  for (int reEnumerations = 0;; ++reEnumerations) {
    std::unique_ptr<UsbDevice> device;
    if (OpenSystemUsbDevice(vendor, kUsbProductMassStorageToken, location, &device) != UsbResult::kOk) {
      return CKR_DEVICE_ERROR;
    }
    if (OpenTransactionMutex() != CKR_OK) return CKR_DEVICE_ERROR;
    UsbResult claimed = UsbResult::kError;
    {
      // Another process of ours claims the interface only inside an exchange, under the
      // token's lock: with the lock held, a refusal comes from outside the module.
      if (BeginTransaction() != CKR_OK) return CKR_DEVICE_ERROR;
      TokenTransactionGuard transaction(this);
      InterfaceClaim claim(*device);
      claimed = claim.Result();
    }
    usbDevice_ = std::move(device);
    if (claimed == UsbResult::kOk) return CKR_OK;
    if (claimed != UsbResult::kBusy || reEnumerations == kMaxReEnumerations) {
      CloseUsbDevice();
      return CKR_DEVICE_ERROR;
    }
    if (ReEnumerateDevice() != CKR_OK) return CKR_DEVICE_ERROR;
  }
}

CK_RV CToken5815Auto::ReEnumerateDevice() {
  if (!usbDevice_) return CKR_DEVICE_ERROR;
  const UsbResult detached = usbDevice_->DetachKernelDriver();
  CloseDevice();
  if (detached != UsbResult::kOk) return CKR_DEVICE_ERROR;
  std::this_thread::sleep_for(kReEnumerationPause);
  return CKR_OK;
}

void CToken5815Auto::CloseUsbDevice() {
  usbDevice_.reset();
  inPipe_ = outPipe_ = 0;
}

// --- Channel hooks ----------------------------------------------------------------------------

bool CToken5815Auto::WrapCommand(const unsigned char* command, unsigned long len, unsigned char* out,
                                 unsigned long* outLen) const {
  if (len > *outLen) return false;
  if (len > 0) std::memcpy(out, command, len);
  *outLen = len;
  return true;
}

bool CToken5815Auto::UnwrapResponse(const unsigned char* answer, unsigned long len, unsigned char* out,
                                    unsigned long* outLen) const {
  return WrapCommand(answer, len, out, outLen);
}

// --- Exchange ---------------------------------------------------------------------------------

CK_RV CToken5815Auto::TransmitUsb(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                                  unsigned long* answerLen, unsigned long timeoutMs) {
  // A failed exchange has no answer.
  const unsigned long room = *answerLen;
  *answerLen = 0;
  if (!usbDevice_) return CKR_GENERAL_ERROR;
  if (commandLen > kUsbAreaSize) return CKR_ARGUMENTS_BAD;
  unsigned char sendArea[kUsbAreaSize] = {};
  WipeOnExit wipeSend(sendArea, sizeof sendArea);
  unsigned long sendLen = sizeof sendArea;
  if (!WrapCommand(command, commandLen, sendArea, &sendLen)) return CKR_ARGUMENTS_BAD;

  CK_RV rv = BeginTransaction();
  if (rv != CKR_OK) return rv;
  TokenTransactionGuard transaction(this);
  // Every wait of the exchange is bounded, also when the caller gives no time-out.
  const unsigned timeout = timeoutMs == 0 ? kUsbDefaultTimeoutMs : static_cast<unsigned>(timeoutMs);
  const unsigned long capacity = std::min<unsigned long>(room & 0xFFFF, kUsbAreaSize);

  InterfaceClaim claim(*usbDevice_);
  if (claim.Result() != UsbResult::kOk) return CKR_DEVICE_ERROR;
  rv = SendUsbCommand(sendArea, sendLen, timeout);
  if (rv != CKR_OK) return rv;
  // Without room there is no answer to fetch.
  if (capacity == 0) return CKR_GENERAL_ERROR;
  rv = ReceiveUsbAnswer(answer, capacity, answerLen, timeout);
  if (rv != CKR_OK) {
    *answerLen = 0;
    return rv;
  }
  // The token answers the request for its answer to reset like a command.
  if (IsAtrRequest(command, commandLen) && *answerLen >= 2 && answer[*answerLen - 2] == 0x90 &&
      answer[*answerLen - 1] == 0x00) {
    *answerLen -= 2;
  }
  return CKR_OK;
}

CK_RV CToken5815Auto::WriteUsbWrapper(bool dataIn, unsigned long transferLength, unsigned timeoutMs) {
  uint8_t wrapper[kWrapperSize] = {'U', 'S', 'B', 'C'};
  PutLe32(wrapper + 4, kTag);
  PutLe32(wrapper + 8, static_cast<uint32_t>(transferLength));
  wrapper[12] = dataIn ? kFlagDataIn : kFlagDataOut;
  wrapper[13] = 0;  // logical unit
  wrapper[14] = kCommandBlockLength;
  std::memcpy(wrapper + 15, kCommandBlock, sizeof kCommandBlock);
  size_t done = 0;
  const UsbResult result = usbDevice_->BulkWrite(outPipe_, wrapper, sizeof wrapper, &done, timeoutMs);
  return result == UsbResult::kOk && done == sizeof wrapper ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV CToken5815Auto::ReadUsbStatus(bool requireSuccess, unsigned timeoutMs) {
  uint8_t status[kStatusSize] = {};
  size_t got = 0;
  if (usbDevice_->BulkRead(inPipe_, status, sizeof status, &got, timeoutMs) != UsbResult::kOk) return CKR_DEVICE_ERROR;
  // A status of another form is not the token's: the transport has lost its step.
  if (got != kStatusSize || std::memcmp(status, kStatusSignature, sizeof kStatusSignature) != 0 ||
      Le32(status + 4) != kTag) {
    return CKR_DEVICE_ERROR;
  }
  return requireSuccess && status[12] != 0 ? CKR_DEVICE_ERROR : CKR_OK;
}

CK_RV CToken5815Auto::SendUsbCommand(const unsigned char* command, unsigned long len, unsigned timeoutMs) {
  CK_RV rv = WriteUsbWrapper(false, len, timeoutMs);
  if (rv != CKR_OK) return rv;
  for (unsigned long sent = 0; sent < len;) {
    const size_t piece = std::min<size_t>(len - sent, kUsbPieceSize);
    size_t done = 0;
    if (usbDevice_->BulkWrite(outPipe_, command + sent, piece, &done, timeoutMs) != UsbResult::kOk || done != piece) {
      return CKR_DEVICE_ERROR;
    }
    sent += piece;
  }
  return ReadUsbStatus(true, timeoutMs);
}

CK_RV CToken5815Auto::ReceiveUsbAnswer(unsigned char* answer, unsigned long capacity, unsigned long* answerLen,
                                       unsigned timeoutMs) {
  CK_RV rv = WriteUsbWrapper(true, capacity, timeoutMs);
  if (rv != CKR_OK) return rv;
  // Room for a whole status even where less answer room is left: the status that ends a
  // short answer must not overflow the read.
  unsigned char receive[kUsbAreaSize + kStatusSize] = {};
  WipeOnExit wipeReceive(receive, sizeof receive);
  unsigned long total = 0;
  int emptyReads = 0;
  while (total < capacity) {
    const size_t ask = std::max<size_t>(capacity - total, kStatusSize);
    size_t got = 0;
    const UsbResult result = usbDevice_->BulkRead(inPipe_, receive + total, ask, &got, timeoutMs);
    std::this_thread::sleep_for(kReadPause);
    if (result == UsbResult::kStall) {
      // The token has no more to give: after the halt is cleared its status ends the answer.
      if (usbDevice_->ClearHalt(inPipe_) != UsbResult::kOk) return CKR_DEVICE_ERROR;
      rv = ReadUsbStatus(true, timeoutMs);
      if (rv == CKR_OK) *answerLen = total;
      return rv;
    }
    if (result != UsbResult::kOk) {
      std::printf("kr:%x\n", static_cast<unsigned>(result));
      return CKR_DEVICE_ERROR;
    }
    if (got > ask) return CKR_DEVICE_ERROR;  // a backend that broke its promise
    if (got == kStatusSize && std::memcmp(receive + total, kEmptyAnswer, kStatusSize) == 0) {
      *answerLen = total;
      return CKR_OK;
    }
    // Checked before anything is copied: the answer must fit the caller's room.
    if (got > capacity - total) return CKR_DATA_LEN_RANGE;
    if (got == 0 && ++emptyReads > kMaxEmptyReads) return CKR_DEVICE_ERROR;
    unsigned long delivered = capacity - total;
    if (!UnwrapResponse(receive + total, got, answer + total, &delivered)) return CKR_DATA_LEN_RANGE;
    total += delivered;
    if (total >= capacity) {
      // The room is full: the token's closing status follows.
      rv = ReadUsbStatus(false, timeoutMs);
      if (rv == CKR_OK) *answerLen = capacity;
      return rv;
    }
  }
  return CKR_GENERAL_ERROR;
}
