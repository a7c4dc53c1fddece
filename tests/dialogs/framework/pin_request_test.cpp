// Where the PINs of an open dialog go in the application: into the caller's buffers, and
// only as far as each buffer reaches. Guard bytes after every buffer show any write past it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/PinRequest.h"
#include "protocol/DialogMessage.h"

namespace {

constexpr unsigned char kGuard = 0xA5;
constexpr std::size_t kGuardBytes = 16;

// A caller's buffer of some length with guard bytes behind it, zero-filled as callers
// give it.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(std::size_t length) : length_(length), bytes_(length + kGuardBytes, kGuard) {
    std::memset(bytes_.data(), 0, length);
  }
  char* data() { return reinterpret_cast<char*>(bytes_.data()); }
  std::size_t length() const { return length_; }
  std::string Held() const { return std::string(bytes_.begin(), bytes_.begin() + length_); }
  bool GuardsIntact() const {
    for (std::size_t i = length_; i < bytes_.size(); ++i) {
      if (bytes_[i] != kGuard) return false;
    }
    return true;
  }

 private:
  std::size_t length_;
  std::vector<unsigned char> bytes_;
};

std::string Padded(const std::string& pin, std::size_t length) { return pin + std::string(length - pin.size(), '\0'); }

struct Seen {
  std::vector<std::string> verify;  // the PIN bytes each verify callback was given
  std::vector<char*> buffers;
  std::vector<std::string> change;
};

long RecordVerify(void* args, char* pin, size_t len) {
  auto* seen = static_cast<Seen*>(args);
  seen->verify.emplace_back(pin, len);
  seen->buffers.push_back(pin);
  return 0;
}

long RecordChange(void* args, char* oldPin, char* newPin) {
  static_cast<Seen*>(args)->change.emplace_back(std::string(oldPin, 8) + "/" + std::string(newPin, 8));
  return 0;
}

bool HandOverPin(PinRequest& request, const std::string& pin) {
  return request.HandOver(DialogMessage(DialogMessage::kPin, {pin}));
}

TEST(PinRequest, AVerifyPinIsWrittenOnlyWhenItFitsTheCallersBuffer) {
  struct Case {
    std::size_t length;  // of the caller's buffer
    std::size_t limit;   // the longest PIN the dialog may then take
    std::string pin;
    bool handed;
  };
  const Case cases[] = {
      {8, 8, "20190417", true},
      {8, 8, "201904170", false},  // one byte past the buffer
      {8, 8, "Zh4ng-W3i#2024", false},
      {6, 6, "246801", true},
      {5, 5, "246801", false},  // shorter than any PIN: nothing fits
      {31, 12, "Zh4ng-W3i#20", true},
      {31, 12, "Zh4ng-W3i#202", false},  // the dialog's own limit holds for a larger buffer
      {0, 0, "246801", false},
      {8, 8, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes, PIN \"" + c.pin + "\"");
    GuardedBuffer buffer(c.length);
    Seen seen;
    PinRequest request;
    request.callBack(RecordVerify, &seen, buffer.data(), buffer.length());
    EXPECT_EQ(request.verifyPinLimit(), c.limit);
    EXPECT_EQ(HandOverPin(request, c.pin), c.handed);
    EXPECT_TRUE(buffer.GuardsIntact());
    if (c.handed) {
      EXPECT_EQ(buffer.Held(), Padded(c.pin, c.length));
      EXPECT_EQ(seen.verify, std::vector<std::string>{c.pin});
    } else {
      EXPECT_EQ(buffer.Held(), std::string(c.length, '\0'));
      EXPECT_TRUE(seen.verify.empty()) << "no callback for a PIN that was not written";
    }
  }
}

// A buffer given later for the next PIN holds as many bytes as the request's.
TEST(PinRequest, ABufferGivenLaterIsBoundByTheRequestsLength) {
  GuardedBuffer first(8), later(8);
  Seen seen;
  PinRequest request;
  request.callBack(RecordVerify, &seen, first.data(), first.length());
  ASSERT_TRUE(HandOverPin(request, "20190417"));
  request.userPin(later.data());
  EXPECT_EQ(request.verifyPinLimit(), 8u);
  EXPECT_FALSE(HandOverPin(request, "201904171"));
  EXPECT_EQ(later.Held(), std::string(8, '\0'));
  ASSERT_TRUE(HandOverPin(request, "83920561"));
  EXPECT_EQ(later.Held(), "83920561");
  EXPECT_EQ(first.Held(), "20190417");
  EXPECT_TRUE(first.GuardsIntact());
  EXPECT_TRUE(later.GuardsIntact());
  EXPECT_EQ(seen.buffers, (std::vector<char*>{first.data(), later.data()}));
}

// The set and change dialogs' buffers hold 8 bytes per PIN: a longer PIN is refused, and
// for a change neither PIN is written unless both fit.
TEST(PinRequest, NewPinsReachTheirBuffersOnlyWhenTheyFitEightBytes) {
  struct Case {
    std::string oldPin, newPin;
    bool handed;
  };
  const Case cases[] = {
      {"20190417", "83920561", true},
      {"201904170", "83920561", false},
      {"20190417", "839205610", false},
      {"", "83920561", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oldPin + "/" + c.newPin);
    GuardedBuffer oldBuffer(8), newBuffer(8);
    Seen seen;
    PinRequest change;
    change.callBack(RecordChange, &seen, oldBuffer.data(), newBuffer.data());
    EXPECT_EQ(change.HandOver(DialogMessage(DialogMessage::kPins, {c.oldPin, c.newPin})), c.handed);
    EXPECT_TRUE(oldBuffer.GuardsIntact());
    EXPECT_TRUE(newBuffer.GuardsIntact());
    EXPECT_EQ(oldBuffer.Held(), c.handed ? c.oldPin : std::string(8, '\0'));
    EXPECT_EQ(newBuffer.Held(), c.handed ? c.newPin : std::string(8, '\0'));
    EXPECT_EQ(seen.change.size(), c.handed ? 1u : 0u);

    GuardedBuffer setBuffer(8);
    PinRequest set;
    set.newPin(setBuffer.data());
    EXPECT_EQ(set.HandOver(DialogMessage(DialogMessage::kNewPin, {c.newPin})), c.newPin.size() <= 8);
    EXPECT_EQ(set.newPinWritten(), c.newPin.size() <= 8);
    EXPECT_TRUE(setBuffer.GuardsIntact());
  }
}

}  // namespace
