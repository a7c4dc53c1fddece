#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "tokensim/usb/UsbDeviceCore.h"
#include "tokensim/usb/UsbSimTypes.h"

namespace tokensim::usb {

// A simulated token on the USB bus: its descriptor (ids, location, a first interface with
// one bulk-in and one bulk-out endpoint), the claim of that interface, and the token's
// mass-storage bulk-only transport as the host drives it:
//
//   command wrapper (31 bytes, "USBC", flags 00) -> the command in data-out pieces ->
//   status (13 bytes, "USBS") -> command wrapper (flags 80, the answer room) -> the answer
//   in data-in pieces -> status.
//
// A status with residue 0 and status 0 stands where answer data is expected once the
// answer has gone out (before any data for an empty answer), as the tokens do. A host
// claims the interface for each exchange: a claim drops whatever exchange the last holder
// left unfinished (a halted endpoint stays halted until it is cleared). The
// command block must be the tokens' vendor block. The commands themselves go to the
// device's core, which makes a device kind. Every transfer is recorded, and faults can be
// injected. Thread-safe.
class BulkOnlyDevice {
 public:
  BulkOnlyDevice(const DeviceInfo& info, std::unique_ptr<UsbDeviceCore> core);

  const DeviceInfo& Info() const { return info_; }
  UsbDeviceCore& Core() { return *core_; }

  // Owners are the bus's device connections; 0 is nobody.
  Status Claim(uint64_t owner);
  void Release(uint64_t owner);
  Status DetachKernelDriver();
  Status Write(uint64_t owner, uint8_t endpoint, const std::vector<uint8_t>& bytes, uint32_t* done);
  Status Read(uint64_t owner, uint8_t endpoint, uint32_t room, std::vector<uint8_t>* bytes);
  Status ClearHalt(uint64_t owner, uint8_t endpoint);
  // Whether an endpoint is halted (the standard GET_STATUS request).
  Status PipeStatus(uint64_t owner, uint8_t endpoint, bool* halted);
  // A request on the default control pipe: GET_STATUS of an endpoint is the transport's,
  // class and vendor requests go to the core. A request to the interface needs the
  // caller's claim of it. data as UsbDeviceCore::ControlRequest has it.
  Status Control(uint64_t owner, const ControlSetup& setup, std::vector<uint8_t>* data);
  // Whether a kernel driver holds the interface (kKernelDriver, until it is detached).
  bool KernelDriverBound() const;
  Status Reset();

  void AddFault(const UsbFault& fault);
  std::vector<UsbTransfer> TakeTransfers();
  // How often a host opened the device.
  void NoteOpened();
  uint32_t OpenCount() const;
  // True once after a kUnplugAfterCommand fault fired: the bus then takes the device off.
  bool TakeLeaveRequest();

  // Plugged in and out by the bus. Each plugging-in counts: what a host opened before is
  // gone for good once the device was unplugged, also when it comes back.
  void Attach();
  void Detach();
  bool Attached() const;
  uint32_t Plugging() const;

  // The tokens' vendor command block (the same in both command wrappers).
  static const std::vector<uint8_t>& VendorCommandBlock();

 private:
  enum class Phase { kCommand, kDataOut, kStatusOut, kDataIn, kStatusIn };

  Status Record(bool in, uint8_t endpoint, Status status, const std::vector<uint8_t>& bytes);
  // A fault of this kind that is due, taken off the list.
  bool TakeFault(UsbFault::Kind kind, UsbFault* fault = nullptr);
  Status AcceptWrapper(const std::vector<uint8_t>& bytes);
  void RunCommand();
  std::vector<uint8_t> StatusWrapper(uint8_t status) const;
  void ResetTransport();
  // Back to waiting for a command wrapper; a halted endpoint stays halted.
  void DropExchange();

  mutable std::mutex lock_;
  const DeviceInfo info_;
  std::unique_ptr<UsbDeviceCore> core_;
  bool attached_ = false;
  uint32_t plugging_ = 0;
  uint64_t claimedBy_ = 0;
  bool kernelDriver_ = false;
  uint32_t claimedElsewhere_ = 0;
  bool inHalted_ = false;
  uint32_t opens_ = 0;
  bool leaveRequested_ = false;
  uint32_t pieceSize_ = 0;  // 0: as much as the host asks for
  bool ignoreRoom_ = false;

  Phase phase_ = Phase::kCommand;
  uint32_t tag_ = 0;
  uint32_t expected_ = 0;  // data-out bytes announced, or the data-in room
  std::vector<uint8_t> command_;
  std::vector<uint8_t> answer_;
  size_t answerSent_ = 0;
  uint8_t statusOut_ = 0;  // status of the wrapper after the data-out phase
  bool badSignature_ = false;
  bool badTag_ = false;

  std::deque<UsbFault> faults_;
  std::vector<UsbTransfer> transfers_;
};

}  // namespace tokensim::usb
