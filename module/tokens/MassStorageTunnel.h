#pragma once

#include <p11-kit/pkcs11.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/UsbDevice.h"

class CTokenBase;
class UsbInterfaceClaim;

// The USB mass-storage tunnel that both token families speak when they sit on USB: a
// command travels as the data-out phase of a vendor command of the bulk-only transport,
// the answer comes back in the data-in phase of a second one.
//
//   command wrapper (31 bytes, "USBC", flags 00, the command's length) -> the command in
//   pieces of at most 2048 bytes -> status (13 bytes, "USBS") -> command wrapper (flags 80,
//   the answer room) -> the answer -> status
//
// A status with the tokens' tag, residue 0 and status 0 where answer data is expected ends
// the answer (or is the whole of an empty one).
//
// The tunnel holds the opened device of one token, found by the token's name (its USB
// location id), and claims the device's first interface around each exchange only, so
// that the processes sharing the token take turns under the token's lock. It never resets
// the device: another process's exchange would be lost.
class MassStorageTunnel {
 public:
  // The largest command and the largest answer of one exchange.
  static constexpr size_t kAreaSize = 4160;
  // Command data goes to the token in pieces of at most this many bytes.
  static constexpr size_t kPieceSize = 2048;
  // How often the device is freed and searched again after its interface was refused.
  static constexpr int kMaxReEnumerations = 3;

  struct Options {
    uint16_t productId = 0;
    // A pause after every answer read (the first family's tokens need it).
    std::chrono::microseconds readPause{0};
    // Whether a failed answer read is printed ("kr:%x" with the failure) on standard output.
    bool printReadFailures = false;
    // How often one exchange may start over, on a device searched and opened again, after a
    // transfer timed out or was aborted; 0: such a failure ends the exchange.
    int maxRestarts = 0;
  };

  MassStorageTunnel(CTokenBase& token, Options options);
  ~MassStorageTunnel();
  MassStorageTunnel(const MassStorageTunnel&) = delete;
  MassStorageTunnel& operator=(const MassStorageTunnel&) = delete;

  // Finds the device named by the token's location id (the maker's vendor id and the
  // product of the options), opens it, checks under the token's lock that its first
  // interface can be claimed and learns its bulk endpoints. An interface refused by a
  // kernel driver or another program frees the device (ReEnumerate) and searches again, a
  // few times at most. The token's named mutex must be open. 0, or CKR_DEVICE_ERROR.
  CK_RV Open();
  // Frees the held device for this process: a kernel driver bound to its interface is
  // detached (never a reset), the device is closed, and the holder is given a moment.
  // 0, or CKR_DEVICE_ERROR.
  CK_RV ReEnumerate();
  void Close();
  bool IsOpen() const { return device_ != nullptr; }

  // One exchange, under the token's lock that the caller holds: the command (at most
  // kAreaSize bytes), and at most capacity answer bytes into answer (capacity at most
  // kAreaSize), *answerLen the bytes received. 0; CKR_GENERAL_ERROR without a device or
  // without room for an answer; CKR_DATA_LEN_RANGE for an answer longer than the room;
  // CKR_DEVICE_ERROR for any other failure. A transfer that timed out (a halted bulk-in
  // endpoint is cleared first) or was aborted (the halt of its endpoint is cleared) starts
  // the exchange over on the device searched and opened again, as often as the options
  // allow, but only while none of the command has gone out: a command that may have run is
  // never sent again. An interface held by another program is waited for a few moments.
  // The search for the device again takes no lock: the caller's exchange holds it.
  CK_RV Exchange(const unsigned char* command, unsigned long len, unsigned char* answer, unsigned long capacity,
                 unsigned long* answerLen, unsigned timeoutMs);

 private:
  // What one attempt ended with: the result, and for a failed transfer its outcome and
  // endpoint.
  struct Attempt {
    CK_RV rv = CKR_OK;
    UsbResult transfer = UsbResult::kOk;
    uint8_t endpoint = 0;
    // Whether any of the command went to the token: then it may have run.
    bool commandSent = false;
  };

  // The search of Open; takeTokenLock false where the caller's exchange holds the lock.
  CK_RV Search(bool takeTokenLock);
  // Waits a few moments for an interface that another program holds.
  bool ClaimedAfterWaiting(UsbInterfaceClaim& claim);
  Attempt SendCommandData(const unsigned char* command, unsigned long len, unsigned timeoutMs);

  Attempt ExchangeOnce(const unsigned char* command, unsigned long len, unsigned char* answer, unsigned long capacity,
                       unsigned long* answerLen, unsigned timeoutMs);
  Attempt SendCommand(const unsigned char* command, unsigned long len, unsigned timeoutMs);
  Attempt ReceiveAnswer(unsigned char* answer, unsigned long capacity, unsigned long* answerLen, unsigned timeoutMs);
  Attempt ReadStatus(bool requireSuccess, unsigned timeoutMs);
  Attempt WriteWrapper(bool dataIn, unsigned long transferLength, unsigned timeoutMs);
  // Clears what a failed transfer left halted, on the still claimed interface; false when
  // the failure is not one an exchange recovers from.
  bool PrepareRestart(const Attempt& failed);
  void TakeEndpoints();

  CTokenBase& token_;
  const Options options_;
  std::unique_ptr<UsbDevice> device_;
  uint8_t inPipe_ = 0;
  uint8_t outPipe_ = 0;
};
