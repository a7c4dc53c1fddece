#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tokensim/usb/UsbSimTypes.h"

namespace tokensim::usb {

// What a simulated token does with the commands that the bulk-only transport carries to
// it: one class per device kind (the first family's card, the bank token with its session
// channel and button). The transport, the descriptors and the faults of the bus are
// BulkOnlyDevice's and the same for every kind; a kind that speaks on the control pipe
// takes its class requests too.
class UsbDeviceCore {
 public:
  virtual ~UsbDeviceCore() = default;

  // The whole answer to one command: the bytes the token offers on the data-in phase that
  // follows. Empty when it has nothing to say (the host then finds the empty answer).
  virtual std::vector<uint8_t> Command(const std::vector<uint8_t>& command) = 0;
  // Plugged in (again) or reset: the token starts from its power-on state.
  virtual void PowerOn() = 0;
  // Unplugged: the token forgets its volatile state.
  virtual void PowerOff() = 0;
  // A class or vendor request on the control pipe (the standard requests are the
  // transport's). For a request to the device, data holds what the host sent; for one to
  // the host, the core puts there what it answers (at most setup.length bytes). A kind that
  // takes no such requests stalls them, as devices do.
  virtual Status ControlRequest(const ControlSetup& setup, std::vector<uint8_t>* data) { return Status::kStall; }
  // Something the user does to the token (pressing its button, say); false when the kind
  // knows no such action or it does not apply now.
  virtual bool Control(const std::string& action) { return false; }
  // True once after the token left the bus in the middle of the last command.
  virtual bool TakeLeaveRequest() { return false; }
  // What one of the token's files holds, for tests that look at the token's own bytes;
  // false for a file it does not have, or a kind that shows none.
  virtual bool FileContent(uint16_t fid, std::vector<uint8_t>* content) { return false; }
};

}  // namespace tokensim::usb
