#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tokensim::usb {

// What a request on the simulated bus ended with (the same meanings as the module's USB
// device layer gives its results).
enum class Status : uint8_t {
  kOk = 0,
  kNotFound = 1,
  kBusy = 2,
  kTimeout = 3,
  kStall = 4,
  kAborted = 5,
  kError = 6,
};

// A device as the bus describes it to watchers.
struct DeviceInfo {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint32_t locationId = 0;
  uint8_t interfaceClass = 8;  // of the first interface: 8 is mass storage
};

// The endpoints of every simulated device's first interface.
inline constexpr uint8_t kBulkInEndpoint = 0x81;
inline constexpr uint8_t kBulkOutEndpoint = 0x02;

// Misbehaviour a device is told to show. Each fault acts once, in the order added.
struct UsbFault {
  enum class Kind : uint8_t {
    kStallDataIn = 1,     // the data-in phase stalls once `value` answer bytes went out
    kCswStatus = 2,       // the status after the data-out phase carries status `value`
    kCswSignature = 3,    // that status has a wrong signature
    kCswTag = 4,          // that status has a wrong tag
    kTimeout = 5,         // the next transfer times out without effect
    kAbort = 6,           // the next transfer is aborted without effect
    kOverlongRead = 7,    // the next answer read hands back `value` bytes more than the host asked for
    kKernelDriver = 8,    // a kernel driver holds the interface until it is detached
    kClaimedElsewhere = 9,  // another program holds the interface for the next `value` claims
    kUnplugAfterCommand = 10,  // the device leaves the bus once its next command is in
    kAnswerPieces = 11,   // answers go out in pieces of at most `value` bytes (stays)
    kIgnoreRoom = 12,     // answers go out whatever room the host gave (stays; `value`
                          // 0xFFFFFFFF ends it)
    kReadTimeoutHalt = 13,  // the next read times out without effect and halts the endpoint
  };
  Kind kind = Kind::kTimeout;
  uint32_t value = 0;
  // The fault waits until this many more commands have ended (their closing status read;
  // in-process buses only), so that it meets one command of a sequence.
  uint32_t afterCommands = 0;
};

// The setup of a request on the default control pipe. Bit 7 of requestType: device to
// host; bits 5-6: standard (0), class (1) or vendor (2); bits 0-4: the recipient (0
// device, 1 interface, 2 endpoint).
struct ControlSetup {
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;  // of the data stage

  bool In() const { return (requestType & 0x80) != 0; }
  uint8_t Kind() const { return static_cast<uint8_t>((requestType >> 5) & 0x03); }
  uint8_t Recipient() const { return static_cast<uint8_t>(requestType & 0x1F); }
};

// One bulk transfer as the device saw it.
struct UsbTransfer {
  bool in = false;  // device to host
  uint8_t endpoint = 0;
  Status status = Status::kOk;
  std::vector<uint8_t> bytes;  // what moved
};

// What a control client asks to be plugged in.
struct PlugRequest {
  uint16_t productId = 0;
  uint32_t locationId = 0;
  uint8_t interfaceClass = 8;
  std::string settingsPath;  // the keys and vendor id of the token; the bus's own when empty
  std::string serial;        // 16 hexadecimal digits; the kind's default when empty
};

}  // namespace tokensim::usb
