// The bank-token driver under every fault the simulated bus injects, crossed with every kind
// of command: a plain command, a PIN command, a key write, a deciphering, a signature that
// waits for the button and a format. The fault meets the command of the kind itself (or
// the first read of the button while it waits), and each row holds the driver to the same
// promises: it returns (a generous bound guards against a hang, it measures nothing), the
// token ran the command at most once, the answer is the token's or a clear error, and
// another process then finds the token usable.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "banktoken_fixtures.h"
#include "core/FormatTokenParams.h"
#include "core/QmfsHeader.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "tokens/UserPromptBridge.h"

namespace talmor::test {
namespace {

using tokensim::usb::UsbFault;

// Long enough for any row on a busy machine; a row that needs it has hung.
constexpr auto kHangGuard = std::chrono::seconds(90);

// What the token runs for a kind: its command's CLA, INS and P1.
struct Command {
  uint8_t cla, ins, p1;
  bool Matches(const Bytes& c) const { return c.size() >= 3 && c[0] == cla && c[1] == ins && c[2] == p1; }
};

class BankFaults : public BankCommands {
 protected:
  void SetUp() override {
    BankCommands::SetUp();
    UserPromptBridge::SetButtonTiming(std::chrono::milliseconds(5), std::chrono::milliseconds(0));
    ASSERT_EQ(Login(), CKR_OK);
    // A key to decipher and sign with, and its public half for OpenSSL.
    publicKey_ = MakeRsaKey(1);
    ASSERT_TRUE(publicKey_);
  }
  void TearDown() override {
    UserPromptBridge::SetButtonTiming(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    BankCommands::TearDown();
  }

  // The user at the button: presses whatever waits until the operation has returned.
  CK_RV WithUserAtButton(const std::function<CK_RV()>& operation) {
    std::atomic<bool> done{false};
    std::thread user([&] {
      while (!done) {
        if (core_->Token().Waiting()) core_->Token().PushButton(tokensim::BankToken::Button::kPress);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    auto result = std::async(std::launch::async, operation);
    const bool returned = result.wait_for(kHangGuard) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the operation hangs";
    // A hung operation cannot be abandoned safely: the test ends here.
    if (!returned) std::abort();
    done = true;
    user.join();
    return result.get();
  }

  // Another process opens the token with its own driver and reads from it.
  int OtherProcessReads() {
    ChildProcess child([this] {
      CTokenh5kPlov other(nullptr, FormatUsbLocation(location_), false);
      if (other.OpenDevice() != CKR_OK) return 1;
      unsigned char atr[32];
      unsigned long atrLen = sizeof atr;
      const CK_RV rv = other.GetAtr(atr, &atrLen);
      other.CloseDevice();
      return rv == CKR_OK ? 0 : 2;
    });
    return child.Wait();
  }

  oracle::Pkey publicKey_;
};

TEST_F(BankFaults, EveryBusFaultOnEveryKindOfCommand) {
  struct Kind {
    const char* name;
    Command command;
    uint32_t index;  // its place among the commands of the operation
    bool waits;      // for the button
    std::function<CK_RV()> run;
  };
  const std::string pin = kPin;
  const auto pinBytes = reinterpret_cast<const unsigned char*>(pin.data());
  const Bytes cipher = oracle::EncryptPkcs1(publicKey_.get(), Pattern(48, 3));
  const Bytes scalar = oracle::Concat(Hex("260F0044820020"), Pattern(32, 9));
  const Bytes message = Pattern(1000, 17);
  FormatTokenParams params{};
  const char* formatPin = "12345678";
  std::memcpy(params.bytes + FormatTokenParams::kUserPinPointer, &formatPin, sizeof formatPin);
  const Kind kinds[] = {
      {"plain", {0x80, 0xFC, 0x03}, 0, false,
       [this] {
         unsigned char atr[32];
         unsigned long atrLen = sizeof atr;
         return token_.GetAtr(atr, &atrLen);
       }},
      {"PIN", {0x84, 0x20, 0x0B}, 1, true,
       [&] {
         uint16_t sw = 0;
         return token_.VerifyPin(true, CKU_USER, pinBytes, pin.size(), &sw);
       }},
      {"key write", {0x80, 0x3C, 0x13}, 0, false,
       [&] { return token_.WriteKeyComponent(0x05, 0x13, scalar.data(), scalar.size()); }},
      {"decipher", {0x00, 0x2A, 0x80}, 1, true,
       [&] {
         Bytes out(128);
         unsigned long len = out.size();
         return token_.RsaDecrypt(1, cipher.data(), cipher.size(), out.data(), &len);
       }},
      {"sign with the button", {0x00, 0x2A, 0x9E}, 2, true,
       [&] {
         CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
         Bytes signature(128);
         unsigned long len = signature.size();
         return token_.Sign(&mechanism, 1, 128, message.data(), message.size(), signature.data(), &len, true);
       }},
      {"format", {0x84, 0x3E, 0x00}, 1, true,
       [&] {
         FormatTokenParams copy = params;
         return token_.FormatToken(&copy, nullptr, 0);
       }},
  };

  struct Fault {
    const char* name;
    UsbFault fault;
    bool recovers;  // the command never reached the token: it goes (once) after all
  };
  const Fault faults[] = {
      {"time-out", {UsbFault::Kind::kTimeout, 0}, true},
      {"abort", {UsbFault::Kind::kAbort, 0}, true},
      {"claimed elsewhere", {UsbFault::Kind::kClaimedElsewhere, 2}, true},
      {"stall", {UsbFault::Kind::kStallDataIn, 0}, false},
      {"answer cut to 2 bytes", {UsbFault::Kind::kStallDataIn, 2}, false},
      {"answer cut to 5 bytes", {UsbFault::Kind::kStallDataIn, 5}, false},
      {"lost answer", {UsbFault::Kind::kReadTimeoutHalt, 0}, false},
      {"wrong tag", {UsbFault::Kind::kCswTag, 0}, false},
      {"wrong signature", {UsbFault::Kind::kCswSignature, 0}, false},
      {"unplugged", {UsbFault::Kind::kUnplugAfterCommand, 0}, false},
  };

  for (const Kind& kind : kinds) {
    // Where the fault meets the operation: its command, and for a wait the first button read.
    for (uint32_t offset = 0; offset <= (kind.waits ? 1u : 0u); ++offset) {
      for (const Fault& f : faults) {
        const std::string row = std::string(kind.name) + (offset ? ", while it waits: " : ": ") + f.name;
        SCOPED_TRACE(row);
        core_->Token().SetNeedsButton(kind.waits);
        core_->TakeCommands();
        UsbFault fault = f.fault;
        fault.afterCommands = kind.index + offset;
        device_->AddFault(fault);

        const CK_RV rv = WithUserAtButton(kind.run);
        const auto commands = core_->TakeCommands();
        const auto runs = std::count_if(commands.begin(), commands.end(),
                                        [&](const Bytes& c) { return kind.command.Matches(c); });
        EXPECT_LE(runs, 1) << "the token ran the command twice";
        if (f.recovers) {
          EXPECT_EQ(rv, CKR_OK);
          EXPECT_EQ(runs, 1);
        } else if (offset == 0) {
          // The answer to the command was lost on its way: a clear error, never a
          // misleading one (a wrong PIN, a cancelled wait) nor the token's garbage.
          EXPECT_EQ(rv, CKR_DEVICE_ERROR) << std::hex << rv;
        } else {
          // A lost button read: the wait ends with the read's error.
          EXPECT_TRUE(rv == CKR_DEVICE_ERROR || rv == CKR_OK) << std::hex << rv;
        }
        if (fault.kind == UsbFault::Kind::kUnplugAfterCommand) {
          ASSERT_TRUE(Eventually([&] { return !device_->Attached(); }));
          ASSERT_TRUE(bus_.Bus().Replug(location_));
          token_.CloseDevice();
          ASSERT_EQ(token_.OpenDevice(), CKR_OK);
        }
        EXPECT_EQ(OtherProcessReads(), 0) << "the token is not usable by another process";
        // The row leaves the token as the next one expects it: nothing waits for the button
        // (an operation whose answer was lost may still), logged in, the PIN its own.
        core_->Token().PushButton(tokensim::BankToken::Button::kCancel);
        token_.GetButtonState(nullptr);  // takes the decision the token reports once
        core_->Token().SetNeedsButton(false);
        ASSERT_EQ(Login(), CKR_OK);
      }
    }
  }
}

}  // namespace
}  // namespace talmor::test
