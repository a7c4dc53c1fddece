// The first family's USB transport against the simulated bus in this process: the exact
// wrappers and pieces the token receives, how answers end, what the driver makes of a
// misbehaving token or bus, which device it opens, a refused interface, the answer to
// reset, and two processes sharing one token.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/OpenSslOracle.h"
#include "platform/UsbWatcher.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/InProcessUsbBus.h"
#include "support/ScriptedUsbCore.h"
#include "token5815auto_reader.h"
#include "tokens/card/CToken5815Auto.h"
#include "tokensim/usb/Card5815Core.h"

namespace talmor::test {
namespace {

using Bytes = std::vector<uint8_t>;
using tokensim::usb::BulkOnlyDevice;
using tokensim::usb::UsbFault;
using tokensim::usb::UsbTransfer;
using oracle::Hex;

// In USB endpoint addresses the top bit gives the direction: 0x81 is endpoint 1 towards the host,
// 0x02 is endpoint 2 towards the device.
constexpr uint8_t kIn = 0x81;
constexpr uint8_t kOut = 0x02;
// What the scripted token replies when a test has queued no answer; the two-process test relies on
// this.
const Bytes kOk = {0x90, 0x00};
// Thirteen bytes, the size of a bulk-only status wrapper: signature, tag, residue and, last, a
// zero status byte. The tag is part of the constant, so comparing whole transfers with it also
// requires the same tag in each exchange.
const Bytes kEmptyAnswer = Hex("55534253443322110000000000");

using ScriptedCore = ScriptedUsbCore;

Bytes Wrapper(uint32_t length, bool dataIn) { return BulkOnlyWrapper(length, dataIn); }

// Builds n predictable bytes, each 7 above the one before and wrapping at 256, so lost or swapped
// neighbours show up in a comparison. Pattern(3, 250) gives 250, 1, 8.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// Gives each test its own bus with one scripted device plugged at location_, and a token set to
// that location but not yet opened. Tests queue answers through core_, then inject faults and read
// the recorded transfers through device_.
class Token5815AutoUsb : public ::testing::Test {
 protected:
  // The raw pointer has to be taken before the move, which leaves the local unique_ptr null.
  Token5815AutoUsb() {
    auto core = std::make_unique<ScriptedCore>();
    core_ = core.get();
    device_ = bus_.Plug(std::move(core), location_);
  }
  // The lock goes by a name that a second process can use too, so the name is removed explicitly,
  // after the token is closed. Tests that open a token at another location do the same for theirs.
  void TearDown() override {
    token_.CloseDevice();
    CProcessMutex::Remove(token_.MutexName());
  }

  // OpenDevice returns CKR_OK even when no device is found, so HasUsbDevice is the check that
  // counts. Taking the transfers discards whatever opening put on the bus, and a test's list then
  // starts with its first exchange. A failed ASSERT leaves only this helper, not the calling test.
  void Open() {
    ASSERT_EQ(token_.OpenDevice(), CKR_OK);
    ASSERT_TRUE(token_.HasUsbDevice());
    device_->TakeTransfers();
  }

  // Sends one command with a buffer 16 bytes longer than the room it declares. With a capacity of
  // 32 the buffer has 48 bytes, and the last 16 must still be 0xAA afterwards, whether the
  // exchange succeeded or not.
  CK_RV Exchange(CToken5815Auto& token, const Bytes& command, Bytes* answer, unsigned long capacity = 4160) {
    answer->assign(capacity + 16, 0xAA);
    unsigned long len = capacity;
    const CK_RV rv = token.Transmit(command.data(), command.size(), answer->data(), &len, 10000);
    // Nothing beyond the room is ever written.
    EXPECT_EQ(Bytes(answer->begin() + static_cast<long>(capacity), answer->end()), Bytes(16, 0xAA));
    // len may come back larger than the room; the minimum keeps the guard bytes out of the answer.
    answer->resize(std::min<unsigned long>(len, capacity));
    return rv;
  }
  CK_RV Exchange(const Bytes& command, Bytes* answer, unsigned long capacity = 4160) {
    return Exchange(token_, command, answer, capacity);
  }

  FamilyKeys keys_;
  InProcessUsbBus bus_;
  const uint32_t location_ = InProcessUsbBus::OwnLocation();
  ScriptedCore* core_ = nullptr;
  std::shared_ptr<BulkOnlyDevice> device_;
  // Must stay declared after location_, since members are initialised in declaration order and
  // this one is built from it.
  CToken5815Auto token_{nullptr, FormatUsbLocation(location_), true, true};
};

// A successful exchange takes five transfers plus one per command piece: command wrapper, pieces,
// status, answer wrapper, answer data, status. The 4160-byte command therefore makes eight.
TEST_F(Token5815AutoUsb, CommandsTravelInWrappersAndPiecesOf2048) {
  Open();
  struct Case {
    size_t length;
    std::vector<size_t> pieces;
  };
  // An exact multiple of 2048 must not be followed by an empty piece, 2049 leaves a piece of one
  // byte, and 4160 = 2048 + 2048 + 64 is the longest command accepted.
  const Case cases[] = {{4096, {2048, 2048}}, {2049, {2048, 1}}, {5, {5}}, {4160, {2048, 2048, 64}}};
  for (const Case& c : cases) {
    const Bytes command = Pattern(c.length, static_cast<uint8_t>(c.length));
    core_->answers.push_back(Hex("0102039000"));
    Bytes answer;
    ASSERT_EQ(Exchange(command, &answer), CKR_OK) << c.length;
    EXPECT_EQ(answer, Hex("0102039000"));
    EXPECT_EQ(core_->commands.back(), command) << "the token got the command whole";

    std::vector<UsbTransfer> expected = {{false, kOut, tokensim::usb::Status::kOk, Wrapper(c.length, false)}};
    size_t at = 0;
    for (size_t piece : c.pieces) {
      expected.push_back({false, kOut, tokensim::usb::Status::kOk, Bytes(command.begin() + at, command.begin() + at + piece)});
      at += piece;
    }
    expected.push_back({true, kIn, tokensim::usb::Status::kOk, kEmptyAnswer});
    // The answer is requested with the caller's whole room, 4160 by default in Exchange, although
    // only five bytes come back.
    expected.push_back({false, kOut, tokensim::usb::Status::kOk, Wrapper(4160, true)});
    expected.push_back({true, kIn, tokensim::usb::Status::kOk, Hex("0102039000")});
    expected.push_back({true, kIn, tokensim::usb::Status::kOk, kEmptyAnswer});
    const std::vector<UsbTransfer> got = device_->TakeTransfers();
    // Fatal on a mismatch, because the loop below indexes expected by the size of got.
    ASSERT_EQ(got.size(), expected.size()) << c.length;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].in, expected[i].in) << c.length << " transfer " << i;
      EXPECT_EQ(got[i].endpoint, expected[i].endpoint) << c.length << " transfer " << i;
      EXPECT_EQ(got[i].bytes, expected[i].bytes) << c.length << " transfer " << i;
    }
  }

  // A command larger than the tunnel's work area is refused before anything moves.
  Bytes answer;
  // One byte over the limit. The last round already emptied the transfer record, so anything found
  // in it now would come from this command.
  EXPECT_EQ(Exchange(Pattern(4161, 1), &answer), CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(device_->TakeTransfers().empty());
}

// This family's tokens have no session channel: the channel layer that every USB exchange
// passes hands commands and answers on unchanged, and never writes past the room given.
TEST_F(Token5815AutoUsb, TheChannelLayerPassesBytesOnUnchanged) {
  // The token is not opened in this test: wrapping and unwrapping are called directly and need no
  // device.
  EXPECT_FALSE(token_.ChannelOn());
  struct Case {
    size_t length;
    unsigned long room;
    bool fits;
  };
  // Covers no bytes at all, an exact fit (5 into 5) and one byte too many (17 into 16), which must
  // be refused.
  const Case cases[] = {{0, 16, true}, {5, 5, true}, {261, 4160, true}, {4160, 4160, true}, {17, 16, false}};
  for (const Case& c : cases) {
    const Bytes in = Pattern(c.length, 0x3C);
    for (const bool wrap : {true, false}) {
      SCOPED_TRACE(std::to_string(c.length) + (wrap ? " bytes wrapped" : " bytes unwrapped"));
      Bytes out(c.room + 8, 0xEE);
      unsigned long outLen = c.room;
      const bool ok = wrap ? token_.WrapCommand(in.data(), in.size(), out.data(), &outLen)
                           : token_.UnwrapResponse(in.data(), in.size(), out.data(), &outLen);
      EXPECT_EQ(ok, c.fits);
      const size_t written = c.fits ? c.length : 0;
      // On refusal the length keeps the room passed in, 16, and does not report the 17 bytes
      // needed.
      EXPECT_EQ(outLen, c.fits ? c.length : c.room);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + written), Bytes(in.begin(), in.begin() + written));
      // After a refusal written is 0, so this checks the whole buffer: not even a partial copy is
      // allowed.
      EXPECT_EQ(Bytes(out.begin() + written, out.end()), Bytes(out.size() - written, 0xEE));
    }
  }
}

// Varies the answer's length, the host's room and the size of the token's pieces. A status wrapper
// needs 13 bytes, so 20 bytes in a room of 32 leave 12, too few to read a status straight into the
// caller's buffer.
TEST_F(Token5815AutoUsb, AnswersEndAtTheEmptyAnswerOrWhenTheRoomIsFull) {
  Open();
  struct Case {
    const char* what;
    Bytes answer;
    unsigned long capacity;
    uint32_t pieces;  // 0: the token sends what the host asks for
    bool ignoresRoom;  // the token sends its answer whatever room the host gave
    CK_RV rv;
    Bytes expected;
  };
  const Bytes long300 = Pattern(300, 3);
  const Bytes exact32 = Pattern(32, 5);
  const Bytes short20 = Pattern(20, 9);
  const Bytes long40 = Pattern(40, 1);
  // With pieces of 64, 300 bytes arrive as four full pieces and one of 44. In the oversized cases
  // the return code depends on when the excess comes: 25 of 40 bytes fit into 32 and the other 15
  // do not fit the 7 left, giving CKR_DATA_LEN_RANGE, while all 40 in one piece give
  // CKR_DEVICE_ERROR.
  const Case cases[] = {
      {"data, then the empty answer", Hex("A1A2A39000"), 4160, 0, false, CKR_OK, Hex("A1A2A39000")},
      {"only the empty answer", {}, 4160, 0, false, CKR_OK, {}},
      {"pieces in the order read", long300, 4160, 64, false, CKR_OK, long300},
      {"the room filled exactly", exact32, 32, 0, false, CKR_OK, exact32},
      {"less room left than a status needs", short20, 32, 0, false, CKR_OK, short20},
      {"more than the room: cut to it", long40, 32, 0, false, CKR_OK, Bytes(long40.begin(), long40.begin() + 32)},
      {"a token that ignores the room", long40, 32, 25, true, CKR_DATA_LEN_RANGE, {}},
      {"a token that ignores the room, in one piece", long40, 32, 0, true, CKR_DEVICE_ERROR, {}},
  };
  for (const Case& c : cases) {
    // Set in each case, 0 included, so that no case depends on the piece size of the one before.
    device_->AddFault({UsbFault::Kind::kAnswerPieces, c.pieces});
    if (c.ignoresRoom) device_->AddFault({UsbFault::Kind::kIgnoreRoom, 0});
    core_->answers.push_back(c.answer);
    Bytes answer;
    EXPECT_EQ(Exchange({0x00, 0xB0, 0x00, 0x00, 0x00}, &answer, c.capacity), c.rv) << c.what;
    if (c.rv == CKR_OK) EXPECT_EQ(answer, c.expected) << c.what;
    const std::vector<UsbTransfer> transfers = device_->TakeTransfers();
    // The status that closes the answer was read: the token is ready for the next command.
    if (c.rv == CKR_OK) EXPECT_EQ(transfers.back().bytes, kEmptyAnswer) << c.what;
    // Past a refused answer the token is taken up afresh.
    if (c.rv != CKR_OK) {
      token_.CloseDevice();
      device_->Reset();
      Open();
    }
    device_->AddFault({UsbFault::Kind::kIgnoreRoom, 0xFFFFFFFF});
  }
}

// Runs one fault per case, each on a newly opened token. A stall by itself is no failure: if a
// good status follows, the exchange succeeds with the bytes that came before it.
TEST_F(Token5815AutoUsb, TransportFaults) {
  struct Case {
    const char* what;
    UsbFault fault;
    CK_RV rv;
    Bytes expected;  // the answer, when the exchange succeeds
  };
  // A stall after three bytes leaves the caller with 0x30, 0x37, 0x3E.
  const Bytes answer10 = Pattern(8, 0x30);
  const Case cases[] = {
      {"a stall, then a good status", {UsbFault::Kind::kStallDataIn, 3}, CKR_OK, Bytes(answer10.begin(), answer10.begin() + 3)},
      {"a stall before any data", {UsbFault::Kind::kStallDataIn, 0}, CKR_OK, {}},
      {"status 1 after the command", {UsbFault::Kind::kCswStatus, 1}, CKR_DEVICE_ERROR, {}},
      {"a status with a wrong signature", {UsbFault::Kind::kCswSignature, 0}, CKR_DEVICE_ERROR, {}},
      {"a status with a wrong tag", {UsbFault::Kind::kCswTag, 0}, CKR_DEVICE_ERROR, {}},
      {"a time-out", {UsbFault::Kind::kTimeout, 0}, CKR_DEVICE_ERROR, {}},
      {"an aborted transfer", {UsbFault::Kind::kAbort, 0}, CKR_DEVICE_ERROR, {}},
      {"a bus handing back more than asked", {UsbFault::Kind::kOverlongRead, 64}, CKR_DEVICE_ERROR, {}},
  };
  for (const Case& c : cases) {
    Open();
    core_->answers.push_back(answer10);
    device_->AddFault(c.fault);
    Bytes answer;
    EXPECT_EQ(Exchange({0x80, 0xEA, 0x00, 0x00, 0x08}, &answer), c.rv) << c.what;
    if (c.rv == CKR_OK) EXPECT_EQ(answer, c.expected) << c.what;
    const std::vector<UsbTransfer> transfers = device_->TakeTransfers();
    if (c.fault.kind == UsbFault::Kind::kCswStatus) {
      // The answer is not asked for after a failed command.
      for (const UsbTransfer& t : transfers) EXPECT_NE(t.bytes, Wrapper(4160, true)) << c.what;
    }
    // The loop opens the token at its top, so each case has to end closed, with the device reset
    // after the fault.
    token_.CloseDevice();
    device_->Reset();
  }
}

// Two error codes are told apart: a token that had its device and lost it reports
// CKR_DEVICE_ERROR, on later exchanges too, while one that found no device when opened reports
// CKR_GENERAL_ERROR.
TEST_F(Token5815AutoUsb, ADeviceThatLeavesMidExchangeFailsItAndLaterOnes) {
  Open();
  device_->AddFault({UsbFault::Kind::kUnplugAfterCommand, 0});
  Bytes answer;
  EXPECT_EQ(Exchange({0x80, 0xEA, 0x00, 0x00, 0x08}, &answer), CKR_DEVICE_ERROR);
  EXPECT_FALSE(device_->Attached());
  EXPECT_EQ(Exchange({0x80, 0xEA, 0x00, 0x00, 0x08}, &answer), CKR_DEVICE_ERROR);

  // A token opened for a device that has gone: the open succeeds, every exchange fails.
  CToken5815Auto later(nullptr, FormatUsbLocation(location_), true, true);
  EXPECT_EQ(later.OpenDevice(), CKR_OK);
  EXPECT_FALSE(later.HasUsbDevice());
  EXPECT_EQ(Exchange(later, {0x80, 0xEA, 0x00, 0x00, 0x08}, &answer), CKR_GENERAL_ERROR);
  later.CloseDevice();
}

TEST_F(Token5815AutoUsb, OnlyTheDeviceAtTheTokensLocationIsOpened) {
  // Right ids at another location, and the token's location with another vendor or
  // product: none is the token's.
  const uint32_t other = InProcessUsbBus::OwnLocation(1);
  const uint32_t mine = InProcessUsbBus::OwnLocation(2);
  const auto elsewhere = bus_.Plug(std::make_unique<ScriptedCore>(), other);
  CToken5815Auto token(nullptr, FormatUsbLocation(mine), true, true);
  // One stranger differs in the vendor and the other in the product, so a match on only one of the
  // two ids would be caught.
  for (const auto& [vendor, product] : {std::pair<uint16_t, uint16_t>{0x1234, 0x0703}, {0x3B5D, 0x0713}}) {
    const auto stranger = bus_.Plug(std::make_unique<ScriptedCore>(), mine, vendor, product);
    EXPECT_EQ(token.OpenDevice(), CKR_OK) << "the slot learns of the missing device from the first exchange";
    EXPECT_FALSE(token.HasUsbDevice());
    Bytes answer;
    EXPECT_EQ(Exchange(token, {0x80, 0xEA, 0x00, 0x00, 0x08}, &answer), CKR_GENERAL_ERROR);
    // Being passed over is not enough: the stranger must not even have been opened.
    EXPECT_EQ(stranger->OpenCount(), 0u);
    token.CloseDevice();
    // Frees the location for the next stranger, which is plugged at the same place.
    bus_.Bus().Remove(mine);
  }
  EXPECT_EQ(elsewhere->OpenCount(), 0u);
  CProcessMutex::Remove(token.MutexName());
}

TEST_F(Token5815AutoUsb, ARefusedInterfaceIsFreedAndTriedAgainAFewTimes) {
  struct Case {
    const char* what;
    UsbFault fault;
    bool opens;
    uint32_t deviceOpens;
  };
  // Each refusal costs one further open: two refusals succeed on the third, and a lasting refusal
  // is given up after the fourth.
  const Case cases[] = {
      {"a kernel driver holds it", {UsbFault::Kind::kKernelDriver, 0}, true, 2},
      {"another program holds it for a while", {UsbFault::Kind::kClaimedElsewhere, 2}, true, 3},
      {"another program keeps it", {UsbFault::Kind::kClaimedElsewhere, 100}, false, 4},
  };
  for (const Case& c : cases) {
    // The count runs on across the cases, so each one compares the difference.
    const uint32_t before = device_->OpenCount();
    device_->AddFault(c.fault);
    // Calls OpenUsbDevice directly because OpenDevice can return CKR_OK without a device, which
    // would hide a refusal.
    EXPECT_EQ(token_.OpenUsbDevice(), c.opens ? CKR_OK : CKR_DEVICE_ERROR) << c.what;
    EXPECT_EQ(token_.HasUsbDevice(), c.opens) << c.what;
    EXPECT_EQ(device_->OpenCount() - before, c.deviceOpens) << c.what;
    token_.CloseDevice();
  }
  // Freed without a reset: the token kept its power-on state (a reset would have thrown
  // another process's login off it).
  EXPECT_EQ(core_->powerOns, 1);
}

// Uses the simulated card instead of a scripted core, so the bytes can be compared with what the
// card itself gives as its answer to reset.
TEST_F(Token5815AutoUsb, TheAnswerToResetComesFromTheTokenWithoutItsStatus) {
  FamilyKeys keys;
  tokensim::Card5815 card(keys.Card());
  const uint32_t location = InProcessUsbBus::OwnLocation(3);
  const auto device = bus_.PlugCard(card, location);
  CToken5815Auto token(nullptr, FormatUsbLocation(location), true, true);
  ASSERT_EQ(token.OpenDevice(), CKR_OK);
  unsigned char atr[32] = {};
  // Goes in as the room and comes back as the length, which must leave out the trailing status
  // bytes.
  unsigned long atrLen = sizeof atr;
  ASSERT_EQ(token.GetAtr(atr, &atrLen), CKR_OK);
  EXPECT_EQ(Bytes(atr, atr + atrLen), card.Atr());
  // The request went to the token.
  bool asked = false;
  for (const UsbTransfer& t : device->TakeTransfers()) asked = asked || t.bytes == Bytes{'W', 'R', 'S', 'T', 0x00};
  EXPECT_TRUE(asked);

  // Cut to a smaller room, as the caller's buffer reaches.
  const Bytes request = {'W', 'R', 'S', 'T', 0x00};
  Bytes answer;
  // The same request sent as an ordinary command: a room of 10 yields the first ten bytes and
  // CKR_OK, and Exchange checks that nothing was written past them.
  ASSERT_EQ(Exchange(token, request, &answer, 10), CKR_OK);
  const Bytes atrBytes = card.Atr();
  EXPECT_EQ(answer, Bytes(atrBytes.begin(), atrBytes.begin() + 10));
  token.CloseDevice();
  CProcessMutex::Remove(token.MutexName());
}

TEST_F(Token5815AutoUsb, TwoProcessesTakeTurnsOnOneToken) {
  // Each exchange claims the interface under the token's lock: interleaved wrappers would
  // throw the token's transport out of step and fail an exchange.
  Open();
  constexpr int kRounds = 150;
  Signal go;
  // The child opens a token object of its own and reports through its exit code: 1 if it could not
  // open the device, 2 if a round failed, 0 if all rounds passed.
  ChildProcess child([&] {
    CToken5815Auto mine(nullptr, FormatUsbLocation(location_), false, true);
    if (mine.OpenDevice() != CKR_OK || !mine.HasUsbDevice()) return 1;
    go.WaitFor(kPatienceMs);
    for (int i = 0; i < kRounds; ++i) {
      Bytes answer;
      if (Exchange(mine, {0x80, 0xEA, 0x00, 0x00, 0x08}, &answer) != CKR_OK || answer != kOk) return 2;
    }
    return 0;
  });
  go.Raise();
  // Failures are counted and do not end the loop, so the parent keeps competing for the token
  // through all its rounds.
  int failures = 0;
  for (int i = 0; i < kRounds; ++i) {
    Bytes answer;
    if (Exchange({0x80, 0xEA, 0x00, 0x00, 0x08}, &answer) != CKR_OK || answer != kOk) ++failures;
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
}  // namespace talmor::test
