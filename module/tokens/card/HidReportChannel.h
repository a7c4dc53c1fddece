#pragma once

#include <p11-kit/pkcs11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/UsbDevice.h"

class CTokenBase;

// The first family's HID device form: a token of product 0x0702 that takes commands in HID
// reports on its control pipe. Every report is 64 bytes: the whole length (big-endian, 2
// bytes), the piece's offset (2), the piece's length (2), then at most 58 bytes.
//
//   the command in SET_REPORT requests (21 09, value 0, index 0, 64 bytes), piece by piece
//   -> GET_REPORT requests (A1 01, 64 bytes) until the answer's pieces are all in: an
//   answer of just 00 00 means the token is still busy (asked again 50 ms later); the
//   first answer must not be a copy of the last request, no answer may have a zero total
//   or piece (each asked again, 20 times at most); pieces follow on, within the room
//   -> an answer ending in 61 xx fetches the rest with GET RESPONSE (00 C0 00 00 xx).
//
// The channel holds the opened device of one token, found by the token's name (its USB
// location id); a kernel driver bound to the interface is detached when it is opened, and
// the interface is claimed around each exchange only.
class HidReportChannel {
 public:
  static constexpr size_t kReportSize = 64;
  static constexpr size_t kHeaderSize = 6;
  static constexpr size_t kPieceSize = kReportSize - kHeaderSize;
  // How often a copy of the request or an empty answer is asked for again.
  static constexpr int kMaxRepeats = 20;
  static constexpr unsigned kBusyPauseMs = 50;

  explicit HidReportChannel(CTokenBase& token) : token_(token) {}
  HidReportChannel(const HidReportChannel&) = delete;
  HidReportChannel& operator=(const HidReportChannel&) = delete;

  // Finds the device named by the token's location id (the maker's vendor id, product
  // 0x0702), opens it and takes it from a kernel driver. 0, or CKR_DEVICE_ERROR. The
  // token's named mutex must be open before the first exchange.
  CK_RV Open();
  void Close() { device_.reset(); }
  bool IsOpen() const { return device_ != nullptr; }

  // One exchange under the token's lock: the command (at most 65535 bytes), the whole
  // answer into answer (room *answerLen, which gets the answer's length). 0;
  // CKR_GENERAL_ERROR without a device; CKR_DATA_INVALID for answers that break the
  // rules above; CKR_DEVICE_ERROR for a token that stays busy through the time-out; a
  // failed request gives the system's error number for it, in the vendor range
  // (CKR_VENDOR_DEFINED | errno) so that it never reads as another PKCS#11 result.
  CK_RV Exchange(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                 unsigned long* answerLen, unsigned timeoutMs);

 private:
  using Report = std::array<uint8_t, kReportSize>;

  CK_RV Run(const unsigned char* command, unsigned long commandLen, unsigned char* answer, unsigned long room,
            unsigned long* answerLen, unsigned timeoutMs);
  CK_RV SendCommand(const unsigned char* command, unsigned long commandLen, Report* last, unsigned timeoutMs);
  CK_RV ReceiveAnswer(const Report& last, unsigned char* answer, unsigned long room, unsigned long* answerLen,
                      unsigned timeoutMs);
  static CK_RV Failed(UsbResult result);

  CTokenBase& token_;
  std::unique_ptr<UsbDevice> device_;
};
