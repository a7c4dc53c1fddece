// The bank-token driver against the simulated bank token on the simulated USB bus in this
// process: its device commands as the token receives them, the transport's faults and
// how the exchange recovers from them (or gives up), the channel keyed again when another
// driver has keyed the token since, answers that never reach the caller unless they
// unwrap, the unlocked exchange of the button poller, and two real processes taking turns
// on one token with their own key exchanges.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "banktoken_harness.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/InProcessUsbBus.h"
#include "tokens/UserPromptBridge.h"
#include "tokensim/BankToken.h"
#include "tokensim/usb/BankTokenCore.h"

namespace talmor::test {
namespace {

using oracle::Hex;
using tokensim::Fault;
using tokensim::usb::UsbFault;

// How many of the commands have this INS.
size_t WithIns(const std::vector<Bytes>& commands, uint8_t ins) {
  return static_cast<size_t>(
      std::count_if(commands.begin(), commands.end(), [ins](const Bytes& c) { return c.size() > 1 && c[1] == ins; }));
}

class BankTokenUsb : public ::testing::Test, protected InProcessBankToken {
 protected:
  BankTokenUsb() : InProcessBankToken(5) { core_ = PlugSimulated(); }
  void Open() {
    ASSERT_EQ(token_.OpenDevice(), CKR_OK);
    ASSERT_TRUE(token_.ChannelOn());
    core_->TakeCommands();
  }
  CK_RV Random(CTokenh5kPlov& token, unsigned long n, Bytes* out = nullptr) {
    Bytes bytes(n + 8, 0xEE);
    const CK_RV rv = token.GenerateRandom(bytes.data(), n);
    // Nothing beyond the length is written.
    EXPECT_EQ(Bytes(bytes.begin() + static_cast<long>(n), bytes.end()), Bytes(8, 0xEE));
    if (out != nullptr) out->assign(bytes.begin(), bytes.begin() + static_cast<long>(n));
    return rv;
  }

  tokensim::usb::BankTokenCore* core_ = nullptr;
};

TEST_F(BankTokenUsb, RandomBytesComeEightAtATime) {
  Open();
  Bytes random;
  ASSERT_EQ(Random(token_, 20, &random), CKR_OK);
  EXPECT_EQ(core_->TakeCommands(), (std::vector<Bytes>{Hex("0084000008"), Hex("0084000008"), Hex("0084000004")}));
  EXPECT_NE(random, Bytes(20, 0x00));
  ASSERT_EQ(Random(token_, 0), CKR_OK);
  EXPECT_TRUE(core_->TakeCommands().empty());

  struct Case {
    const char* what;
    Fault fault;
    CK_RV rv;
  };
  Fault refused;
  refused.ins = 0x84;
  refused.sw = 0x6F87;
  Fault failed = refused;
  failed.sw = 0x6A86;
  Fault shortAnswer;
  shortAnswer.kind = Fault::Kind::kShortData;
  shortAnswer.ins = 0x84;
  shortAnswer.bytes = 1;
  const Case cases[] = {{"6F87", refused, 0x80426F87},
                        {"another status", failed, CKR_DEVICE_ERROR},
                        {"an answer shorter than asked for", shortAnswer, CKR_DEVICE_ERROR}};
  for (const Case& c : cases) {
    core_->Token().AddFault(c.fault);
    EXPECT_EQ(Random(token_, 20), c.rv) << c.what;
    EXPECT_EQ(core_->TakeCommands().size(), 1u) << c.what << ": the first refusal ends it";
  }
}

TEST_F(BankTokenUsb, DeviceCommandsAreSentAsTheTokenExpectsThem) {
  Open();
  // The answer to reset: the token's whole answer, status included.
  unsigned char atr[32] = {};
  unsigned long atrLen = sizeof atr;
  ASSERT_EQ(token_.GetAtr(atr, &atrLen), CKR_OK);
  EXPECT_EQ(Bytes(atr, atr + atrLen), oracle::Concat(tokensim::BankTokenOptions().atr, Hex("9000")));
  EXPECT_EQ(core_->TakeCommands(), std::vector<Bytes>{Hex("80FC030011")});
  unsigned char small[8];
  atrLen = sizeof small;
  EXPECT_EQ(token_.GetAtr(small, &atrLen), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(atrLen, 19u);
  EXPECT_EQ(token_.GetAtr(atr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(core_->TakeCommands().size(), 2u) << "sent also when the result has nowhere to go";

  // Applications: the store's answers, the PKCS#15 one does not.
  Bytes store(16, 0);
  std::copy_n("QUILLMARK-QMPK", 14, store.begin());
  const Bytes pkcs15 = Hex("A000000063504B43532D313500000000");
  EXPECT_EQ(token_.SelectAid(store.data(), store.size()), CKR_OK);
  EXPECT_EQ(token_.SelectAid(pkcs15.data(), pkcs15.size()), CKR_TOKEN_NOT_RECOGNIZED);
  EXPECT_EQ(core_->TakeCommands(),
            (std::vector<Bytes>{oracle::Concat(Hex("00A4040010"), store), oracle::Concat(Hex("00A4040010"), pkcs15)}));
  Fault refused;
  refused.ins = 0xA4;
  refused.sw = 0x6F87;
  core_->Token().AddFault(refused);
  EXPECT_EQ(token_.SelectAid(store.data(), store.size()), 0x80426F87);

  // The abort and the button state as the token answers them.
  EXPECT_EQ(token_.AbortCommand(), 0x9000);
  unsigned char state[3] = {0xEE, 0xEE, 0xEE};
  ASSERT_EQ(token_.GetButtonState(state), CKR_OK);
  EXPECT_EQ(Bytes(state, state + 3), Hex("009000"));
  core_->TakeCommands();
  EXPECT_EQ(token_.GetButtonState(nullptr), CKR_OK);
  EXPECT_EQ(core_->TakeCommands(), std::vector<Bytes>{Hex("8036000003")});
}

TEST_F(BankTokenUsb, TheExchangeKeepsToTheLongestCommandAndTheCallersRoom) {
  Open();
  device_->TakeTransfers();
  // Longer than the token takes: refused before it is wrapped or sent.
  Bytes command = oracle::Concat(Hex("80D60000001000"), Bytes(0x1000, 0x42));  // 4103 bytes
  Bytes answer(64);
  unsigned long len = answer.size();
  EXPECT_EQ(token_.Transmit(command.data(), command.size(), answer.data(), &len, 100000), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(len, 0u);
  EXPECT_TRUE(device_->TakeTransfers().empty());
  // The longest goes, wrapped to 4160 bytes: two pieces of 2048 and one of 64.
  command = oracle::Concat(Hex("80D60000000FFF"), Bytes(0x0FFF, 0x42));
  len = answer.size();
  ASSERT_EQ(token_.Transmit(command.data(), command.size(), answer.data(), &len, 100000), CKR_OK);
  std::vector<size_t> pieces;
  for (const auto& t : device_->TakeTransfers()) {
    if (!t.in && t.bytes.size() != 31) pieces.push_back(t.bytes.size());
  }
  EXPECT_EQ(pieces, (std::vector<size_t>{2048, 2048, 64}));

  // The answer is asked for with the caller's room, and one longer than the room is
  // refused before anything is copied.
  unsigned char atr[32];
  unsigned long atrLen = sizeof atr;
  ASSERT_EQ(token_.GetAtr(atr, &atrLen), CKR_OK);
  const auto transfers = device_->TakeTransfers();
  const auto dataIn = std::find_if(transfers.begin(), transfers.end(), [](const auto& t) {
    return !t.in && t.bytes.size() == 31 && t.bytes[12] == 0x80;
  });
  ASSERT_NE(dataIn, transfers.end());
  EXPECT_EQ(Bytes(dataIn->bytes.begin() + 8, dataIn->bytes.begin() + 12), Hex("20000000"));
  device_->AddFault({UsbFault::Kind::kIgnoreRoom, 0});
  Bytes small(8 + 16, 0xEE);
  len = 8;
  EXPECT_EQ(token_.Transmit(Hex("80FC030011").data(), 5, small.data(), &len, 100000), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(small, Bytes(24, 0xEE));
}

TEST_F(BankTokenUsb, TheButtonStateIsReadWhileAnotherThreadHoldsTheTokenLock) {
  Open();
  ASSERT_EQ(token_.BeginTransaction(), CKR_OK);
  std::promise<CK_RV> read;
  std::thread poller([&] {
    unsigned char state[3] = {};
    read.set_value(token_.GetButtonState(state));
  });
  auto result = read.get_future();
  // The poller is not kept waiting for the lock that the waiting thread holds.
  const bool done = result.wait_for(std::chrono::milliseconds(kPatienceMs)) == std::future_status::ready;
  token_.EndTransaction();
  poller.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(result.get(), CKR_OK);
}

TEST_F(BankTokenUsb, TransportFaultsRecoverOrEndInAnError) {
  struct Case {
    const char* what;
    std::vector<UsbFault> faults;
    CK_RV rv;
    uint32_t reopens;  // devices searched and opened again
    size_t runs;       // times the token carried the command out
  };
  const Case cases[] = {
      {"a write that timed out", {{UsbFault::Kind::kTimeout, 0}}, CKR_OK, 1, 1},
      {"a transfer that was aborted", {{UsbFault::Kind::kAbort, 0}}, CKR_OK, 1, 1},
      // The command ran before its status timed out: it is never sent a second time.
      {"a read that timed out with its endpoint halted", {{UsbFault::Kind::kReadTimeoutHalt, 0}}, CKR_DEVICE_ERROR, 0,
       1},
      // Another program's claim is waited for a few moments, on the device as it is.
      {"an interface claimed elsewhere twice", {{UsbFault::Kind::kClaimedElsewhere, 2}}, CKR_OK, 0, 1},
      // Still held after those moments: a clear error, and nothing went.
      {"an interface claimed elsewhere four times", {{UsbFault::Kind::kClaimedElsewhere, 4}}, CKR_DEVICE_ERROR, 0, 0},
      {"time-outs without end", std::vector<UsbFault>(4, {UsbFault::Kind::kTimeout, 0}), CKR_DEVICE_ERROR, 3, 0},
      {"status 1 after the command", {{UsbFault::Kind::kCswStatus, 1}}, CKR_DEVICE_ERROR, 0, 1},
      {"a status with a wrong tag", {{UsbFault::Kind::kCswTag, 0}}, CKR_DEVICE_ERROR, 0, 1},
      {"a bus handing back more than asked", {{UsbFault::Kind::kOverlongRead, 64}}, CKR_DEVICE_ERROR, 0, 1},
  };
  for (const Case& c : cases) {
    Open();
    const uint32_t opens = device_->OpenCount();
    for (const UsbFault& fault : c.faults) device_->AddFault(fault);
    Bytes random;
    EXPECT_EQ(Random(token_, 8, &random), c.rv) << c.what;
    EXPECT_EQ(device_->OpenCount() - opens, c.reopens) << c.what;
    EXPECT_EQ(core_->TakeCommands().size(), c.runs) << c.what;
    // The next command finds the token ready again.
    EXPECT_EQ(Random(token_, 8), CKR_OK) << c.what;
    token_.CloseDevice();
  }
  // Freed and opened again, never reset: a reset would have thrown another process's login
  // off the token.
  EXPECT_EQ(device_->Plugging(), 1u);
}

TEST_F(BankTokenUsb, AnAnswerThatDoesNotUnwrapIsNeverHandedOnNorTheCommandSentAgain) {
  struct Case {
    const char* what;
    int spoiled;           // answers wrapped without their 80 mark
    uint32_t stallAfter;   // answer bytes that arrive before the stall; 0: none
  };
  const Case cases[] = {
      {"an answer that does not unwrap", 1, 0},
      {"an answer cut to 3 bytes", 0, 3},
      // Two bytes look like a bare status word, but the token sends only 69 88 bare.
      {"an answer cut to 2 bytes", 0, 2},
      {"an answer cut to 8 bytes", 0, 8},
  };
  for (const Case& c : cases) {
    Open();
    if (c.spoiled > 0) core_->SpoilAnswers(c.spoiled);
    if (c.stallAfter > 0) device_->AddFault({UsbFault::Kind::kStallDataIn, c.stallAfter});
    const int exchanges = core_->KeyExchanges();
    Bytes out(8, 0xEE);
    EXPECT_EQ(token_.GenerateRandom(out.data(), out.size()), CKR_DEVICE_ERROR) << c.what;
    EXPECT_EQ(out, Bytes(8, 0xEE)) << c.what << ": nothing is copied";
    EXPECT_EQ(core_->TakeCommands().size(), 1u) << c.what << ": the token ran it once";
    EXPECT_EQ(core_->KeyExchanges(), exchanges) << c.what << ": no new key for a command not sent again";
    // The next command goes under a new key and is answered.
    EXPECT_EQ(Random(token_, 8), CKR_OK) << c.what;
    EXPECT_EQ(core_->KeyExchanges(), exchanges + 1) << c.what;
    EXPECT_EQ(core_->TakeCommands().size(), 1u) << c.what;
    token_.CloseDevice();
  }
}

TEST_F(BankTokenUsb, ACutPinAnswerIsAnErrorAndThePinFlagsFollowTheToken) {
  Open();
  const std::string pin = tokensim::BankTokenOptions().userPin;
  const std::string changed = "Zh\xE5\xBC\xA0-2026-04-17";  // long, with a Chinese character's bytes
  const auto bytes = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  uint16_t sw = 0;
  ASSERT_EQ(token_.VerifyPin(true, CKU_USER, bytes(pin), pin.size(), &sw), CKR_OK);
  core_->TakeCommands();

  // The token changes the PIN; its answer arrives cut to 3 bytes: an error, never a wrong
  // PIN, and the change is not sent again.
  device_->AddFault({UsbFault::Kind::kStallDataIn, 3, 1});  // the command after the challenge
  EXPECT_EQ(token_.ChangePin(CKU_USER, bytes(pin), pin.size(), bytes(changed), changed.size(), &sw),
            CKR_DEVICE_ERROR);
  EXPECT_EQ(WithIns(core_->TakeCommands(), 0x24), 1u);
  EXPECT_EQ(token_.VerifyPin(true, CKU_USER, bytes(changed), changed.size(), &sw), CKR_OK) << "the token's PIN";
  core_->TakeCommands();

  // A wrong PIN whose 63C5 is lost: an error, and the flags read again from the token show
  // the try it counted.
  device_->AddFault({UsbFault::Kind::kStallDataIn, 2, 1});
  EXPECT_EQ(token_.VerifyPin(true, CKU_USER, bytes(pin), pin.size(), &sw), CKR_DEVICE_ERROR);
  EXPECT_EQ(WithIns(core_->TakeCommands(), 0x20), 1u);
  EXPECT_EQ(core_->Token().UserTriesLeft(), 5);
  EXPECT_TRUE(token_.GetTokenFlags() & CKF_USER_PIN_COUNT_LOW);
  ASSERT_EQ(token_.ChangePin(CKU_USER, bytes(changed), changed.size(), bytes(pin), pin.size(), &sw), CKR_OK);
}

TEST_F(BankTokenUsb, AStartedPollerReadsTheButtonUntilTheTokensVerdict) {
  Open();
  UserPromptBridge::SetButtonTiming(std::chrono::milliseconds(5), std::chrono::milliseconds(0));
  core_->Token().SetNeedsButton(true);
  const std::string pin = tokensim::BankTokenOptions().userPin;
  ASSERT_EQ(VerifyUserPinByHand(token_, pin), 0x9001) << "the PIN waits for the button";
  {
    UserPromptBridge bridge(nullptr, &token_);
    EXPECT_EQ(bridge.StartPollThread(), 0x9000) << "no wait has ended yet";
    ASSERT_TRUE(core_->Token().PushButton(tokensim::BankToken::Button::kPinError));
    // A second start waits for the first poller, which ended with the token's verdict.
    EXPECT_EQ(bridge.StartPollThread(), 0x63C5);
    EXPECT_EQ(core_->Token().UserTriesLeft(), 5);
    // The second poller finds nothing that waits; the bridge's end stops it.
  }
  EXPECT_FALSE(core_->Token().Waiting());
  UserPromptBridge::SetButtonTiming(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
}

TEST_F(BankTokenUsb, AnotherDriversKeyExchangeIsFollowedByANewOne) {
  Open();
  CTokenh5kPlov other(nullptr, FormatUsbLocation(location_), false);
  ASSERT_EQ(other.OpenDevice(), CKR_OK);
  EXPECT_EQ(core_->KeyExchanges(), 2);
  ASSERT_EQ(VerifyUserPinByHand(other, tokensim::BankTokenOptions().userPin), 0x9000);

  // The token holds the other driver's key: ours is answered with a bare 69 88, keyed
  // again once and repeated; the login stays the token's.
  Bytes mine, theirs;
  ASSERT_EQ(Random(token_, 8, &mine), CKR_OK);
  EXPECT_EQ(core_->KeyExchanges(), 3);
  EXPECT_EQ(ReadPrivateArea(token_), 0x9000);
  ASSERT_EQ(Random(other, 8, &theirs), CKR_OK);
  EXPECT_EQ(core_->KeyExchanges(), 4);
  EXPECT_EQ(ReadPrivateArea(other), 0x9000);
  EXPECT_NE(mine, theirs);
  other.CloseDevice();
}

TEST_F(BankTokenUsb, TwoProcessesTakeTurnsWithTheirOwnKeys) {
  Open();
  ASSERT_EQ(VerifyUserPinByHand(token_, tokensim::BankTokenOptions().userPin), 0x9000);
  constexpr int kRounds = 40;
  Signal go;
  ChildProcess child([&] {
    CTokenh5kPlov mine(nullptr, FormatUsbLocation(location_), false);
    if (mine.OpenDevice() != CKR_OK) return 1;
    go.WaitFor(kPatienceMs);
    for (int i = 0; i < kRounds; ++i) {
      Bytes random(16);
      if (mine.GenerateRandom(random.data(), random.size()) != CKR_OK) return 2;
      if (ReadPrivateArea(mine) != 0x9000) return 3;
    }
    return 0;
  });
  go.Raise();
  int failures = 0;
  for (int i = 0; i < kRounds; ++i) {
    Bytes random;
    if (Random(token_, 16, &random) != CKR_OK) ++failures;
    if (ReadPrivateArea(token_) != 0x9000) ++failures;
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_TRUE(core_->Token().UserVerified());
  EXPECT_GE(core_->KeyExchanges(), 2);
}

}  // namespace
}  // namespace talmor::test
