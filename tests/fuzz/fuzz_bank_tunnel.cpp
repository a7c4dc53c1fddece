// The mass-storage tunnel under the bank token, whatever the device does on its bulk pipes:
// the token's device is opened on a USB device of the input's making and keyed as a token
// keys it (or told that it has no channel), and then one command goes through the driver's
// exchange, the channel and the tunnel. The device takes every write; each of its reads
// gives the next frame of the input (u16 length, little-endian, then the frame: a first
// byte for the outcome, 0 ok, 1 time-out, 2 stall, 3 aborted, 4 error, 5 gone, and the
// bytes read). Byte 0 of the input picks the answer room, byte 1 whether the channel is on.
// Whatever comes, the answer stays within its room and the exchange ends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "bank_channel_key.h"
#include "fuzz_frames.h"
#include "platform/CProcessMutex.h"
#include "platform/UsbDevice.h"
#include "platform/UsbWatcher.h"
#include "tokens/MassStorageTunnel.h"
#include "tokens/bank/CTokenh5kPlov.h"

namespace {

using talmor::fuzz::Check;
using talmor::fuzz::Guarded;
using Bytes = std::vector<unsigned char>;

constexpr uint32_t kLocation = 0x7F3A0000;
constexpr uint8_t kIn = 0x81;
constexpr uint8_t kOut = 0x02;

struct Read {
  UsbResult result = UsbResult::kOk;
  Bytes bytes;
};

// The reads the device will give, in order; shared by every device the tunnel opens (it
// opens the device again when it starts an exchange over).
std::deque<Read>& Script() {
  static std::deque<Read> script;
  return script;
}

class ScriptedDevice : public UsbDevice {
 public:
  ScriptedDevice() {
    description_.vendorId = talmor::fuzz::BankChannelKey::kVendorId;
    description_.productId = kUsbProductBankToken;
    description_.locationId = kLocation;
    description_.firstInterfaceClass = 8;
  }
  const UsbDeviceDescription& Description() const override { return description_; }
  std::vector<UsbEndpoint> FirstInterfaceEndpoints() override {
    return {{kIn, kUsbTransferBulk}, {kOut, kUsbTransferBulk}};
  }
  UsbResult ClaimFirstInterface() override { return UsbResult::kOk; }
  void ReleaseFirstInterface() override {}
  UsbResult DetachKernelDriver() override { return UsbResult::kOk; }
  UsbResult BulkWrite(uint8_t endpoint, const uint8_t*, size_t length, size_t* done, unsigned) override {
    Check(endpoint == kOut);
    *done = length;
    return UsbResult::kOk;
  }
  UsbResult BulkRead(uint8_t endpoint, uint8_t* data, size_t room, size_t* done, unsigned) override {
    Check(endpoint == kIn);
    *done = 0;
    if (Script().empty()) return UsbResult::kNotFound;
    Read read = std::move(Script().front());
    Script().pop_front();
    // A device never gives more than was asked for.
    *done = std::min(read.bytes.size(), room);
    if (*done != 0) std::memcpy(data, read.bytes.data(), *done);
    return read.result;
  }
  UsbResult ClearHalt(uint8_t) override { return UsbResult::kOk; }
  UsbResult ControlTransfer(uint8_t, uint8_t, uint16_t, uint16_t, uint8_t*, uint16_t, size_t* done,
                            unsigned) override {
    *done = 0;
    return UsbResult::kError;
  }
  UsbResult EndpointHalted(uint8_t, bool* halted) override {
    *halted = true;
    return UsbResult::kOk;
  }
  UsbResult Reset() override { return UsbResult::kError; }

 private:
  UsbDeviceDescription description_;
};

Bytes Status(uint8_t status) { return {'U', 'S', 'B', 'S', 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, status}; }

// One exchange as a token that behaves makes it: the status of the command, the answer,
// the status that ends it.
void ScriptAnswer(const Bytes& answer) {
  Script().push_back({UsbResult::kOk, Status(0)});
  Script().push_back({UsbResult::kOk, answer});
  Script().push_back({UsbResult::kOk, Status(0)});
}

const talmor::fuzz::BankChannelKey& ChannelKey() {
  static const talmor::fuzz::BankChannelKey key;
  return key;
}

void SetUp() {
  ChannelKey();
  UsbBackend backend;
  backend.open = [](uint16_t, uint16_t, uint32_t location, std::unique_ptr<UsbDevice>* device) {
    if (location != kLocation) return UsbResult::kNotFound;
    *device = std::make_unique<ScriptedDevice>();
    return UsbResult::kOk;
  };
  SetUsbBackend(std::move(backend));
}

// The name of the tokens' lock, removed when the run ends.
std::string& MutexName() {
  static std::string name;
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool setUp = (SetUp(), true);
  (void)setUp;
  if (size < 2) return 0;
  static const unsigned long kRooms[] = {2, 10, 32, 258, CTokenh5kPlov::kAnswerRoom};
  const unsigned long room = kRooms[data[0] % (sizeof kRooms / sizeof kRooms[0])];
  const bool channel = data[1] % 2 == 0;

  Script().clear();
  if (channel) {
    Bytes sealed = ChannelKey().Seal({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF});
    sealed.insert(sealed.end(), {0x90, 0x00});
    ScriptAnswer(sealed);
  } else {
    ScriptAnswer({0x6D, 0x00});
  }
  for (const Bytes& frame : talmor::fuzz::SplitFrames(data + 2, size - 2)) {
    if (frame.empty()) continue;
    static const UsbResult kResults[] = {UsbResult::kOk,      UsbResult::kTimeout, UsbResult::kStall,
                                         UsbResult::kAborted, UsbResult::kError,   UsbResult::kNotFound};
    Script().push_back({kResults[frame[0] % 6], Bytes(frame.begin() + 1, frame.end())});
  }

  CTokenh5kPlov token(nullptr, FormatUsbLocation(kLocation), true);
  if (MutexName().empty()) {
    MutexName() = token.MutexName();
    std::atexit([] { CProcessMutex::Remove(MutexName()); });
  }
  Check(token.OpenDevice() == CKR_OK);
  Check(token.ChannelOn() == channel);
  const unsigned char command[] = {0x80, 0xFC, 0x02, 0x00, 0x20};
  Guarded answer(room);
  unsigned long answerLen = room;
  if (token.Transmit(command, sizeof command, answer.data(), &answerLen, 1000) == CKR_OK) Check(answerLen <= room);
  Check(answer.Intact());
  token.CloseDevice();
  return 0;
}
