// The first family's driver against the simulated card, through the in-process harness,
// through CToken5815Auto on the simulated USB bus and through the family's HID device form
// on that bus: the card checks the driver's secure messaging, PIN digests, records and
// pieces as a real card would, and OpenSSL judges every key and every cryptographic result.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/OpenSslOracle.h"
#include "token5815_harness.h"
#include "token5815_settings.h"
#include "token5815_transports.h"
#include "tokensim/Card5815.h"

namespace talmor::test {
namespace {

using Bytes = std::vector<unsigned char>;
namespace oracle = talmor::test::oracle;

// Runs one set of tests over several transports: the parameter chooses how the driver reaches the
// simulated card, and the test bodies stay almost free of that choice. The fixture builds the card
// and the driver while its members are initialised; SetUp then personalises the card, opens the
// device on the USB forms and selects the application, in that order. Tests call the driver
// through token_ and turn to card_ to compare data, spoil answers or reset. Where commands are
// counted, TakeSent empties the record so that each count covers one operation. Keys and
// ciphertexts cross in both directions between the card and OpenSSL.
const std::string kSoPin = "87654321";
const std::string kUserPin = "2468";
// Six tries let the run-down test see five wrong answers, with 5 to 1 left, before the sixth
// blocks the PIN. The SO limit differs, so mixing up the two counters shows.
constexpr uint8_t kUserTries = 6;
constexpr uint8_t kSoTries = 10;
constexpr uint16_t kPublicSize = 0x2000;

// Borrows the string's own bytes without copying. The string has to live through the call that
// takes the pointer; a temporary does, since it lasts to the end of the full expression.
const unsigned char* Pin(const std::string& pin) { return reinterpret_cast<const unsigned char*>(pin.data()); }

// Puts leading zeros before a big-endian number: 127 bytes at width 128 gain one zero. The min
// keeps the unsigned subtraction from wrapping, so a value already longer than the width comes
// back whole, neither padded nor cut.
Bytes LeftPad(const Bytes& value, size_t width) {
  Bytes out(width - std::min(width, value.size()), 0x00);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// Gives the card the transport key the driver's settings also hold, and random values for the
// rest. One draw of 36 bytes is cut at 0, 16, 24 and 32, so no two of these keys share bytes. The
// transport key must fit its array, because the copy takes its length from the argument.
tokensim::CardKeys KeysWith(const Bytes& transportKey) {
  tokensim::CardKeys keys;
  std::copy(transportKey.begin(), transportKey.end(), keys.transportKey.begin());
  const Bytes other = oracle::RandomBytes(16 + 8 + 8 + 4);
  std::copy_n(other.begin(), 16, keys.fsCreationKey.begin());
  std::copy_n(other.begin() + 16, 8, keys.eraseMacKey.begin());
  std::copy_n(other.begin() + 24, 8, keys.customerCodeMacKey.begin());
  std::copy_n(other.begin() + 32, 4, keys.customerCode.begin());
  return keys;
}

// A personalised card with two key positions, its application selected by the driver.
class Token5815OnCard : public ::testing::TestWithParam<Transport> {
 protected:
  // One random key goes to both sides, or the card would refuse the driver's secured commands.
  // transportKey_ is declared first because the other two initialisers read it.
  Token5815OnCard() : transportKey_(oracle::RandomBytes(16)), settings_(transportKey_), card_(KeysWith(transportKey_)) {}

  // Called from the initialiser of driver_, before the fixture's constructor body and SetUp, so it
  // may use only members declared above driver_. Either usb_ or harness_ is set here, and later
  // code tells the transports apart by which one is non-null.
  std::unique_ptr<CToken5815> MakeDriver() {
    if (GetParam() == Transport::kHid) {
      usb_ = std::make_unique<CardTransport>(Transport::kHid, card_);
      return std::make_unique<BareToken5815>(nullptr, usb_->DeviceName());
    }
    if (GetParam() == Transport::kUsb) {
      usb_ = std::make_unique<CardTransport>(Transport::kUsb, card_);
      return usb_->MakeToken();
    }
    // The lambda keeps a pointer to the fixture and hands each APDU straight to card_, which is
    // declared before driver_ and therefore outlives the harness.
    auto harness = std::make_unique<Token5815UnderTest>([this](const Bytes& apdu) { return card_.Transmit(apdu); });
    // Ownership moves to driver_ on return; this plain pointer stays behind for the calls that
    // only the harness type offers.
    harness_ = harness.get();
    return harness;
  }

  // The device is closed while driver_ and usb_ still exist, and before the mutex is removed by
  // name. The in-process harness opened no device and returns at once.
  void TearDown() override {
    if (!usb_) return;
    token_.CloseDevice();
    CProcessMutex::Remove(token_.MutexName());
  }

  // The commands the card received since the last call.
  std::vector<Bytes> TakeSent() { return usb_ ? usb_->TakeSent() : harness_->TakeSent(); }

  // The card is personalised before anything selects its application. A fatal failure here, or in
  // a helper called from here, makes GoogleTest skip the test body.
  void SetUp() override {
    Personalize();
    // The harness is not opened through OpenDevice here, so it is told the card's ATR directly;
    // the status record test later compares it.
    if (harness_ != nullptr) harness_->SetAtr(card_.Atr());
    if (usb_) ASSERT_EQ(token_.OpenDevice(), CKR_OK);
    // Answers 2 for whatever it is asked, the same number as the containers made by Personalize.
    // The tests use positions 0 and 1.
    token_.SetKeyPositionSource([](CK_ULONG) -> uint8_t { return 2; });
    SelectApplication();
  }

  // Also called in the middle of a test, to bring PINs and try counters back to their starting
  // values. The application is selected again after it.
  void Personalize() {
    tokensim::PersonalizeSpec spec;
    spec.soPin = kSoPin;
    spec.userPin = kUserPin;
    spec.userTries = kUserTries;
    spec.soTries = kSoTries;
    spec.containers = 2;
    spec.publicSize = kPublicSize;
    card_.Personalize(spec);
  }

  // The name is 16 bytes long: 14 characters and two zero bytes, all of which are sent as part of
  // it.
  void SelectApplication() {
    Bytes name(16, 0);
    std::memcpy(name.data(), "QUILLMARK-QMPK", 14);
    ASSERT_EQ(token_.SelectAid(name.data(), name.size()), CKR_OK);
  }

  // A failed ASSERT leaves only this helper. The test is marked as failed but its body goes on.
  void LogIn() { ASSERT_EQ(token_.VerifyPin(true, CKU_USER, Pin(kUserPin), kUserPin.size(), nullptr), CKR_OK); }

  // 99 is above both try limits, so a call that leaves the count unwritten cannot pass for a real
  // answer.
  unsigned long TriesLeft(CK_ULONG user) {
    unsigned long count = 99;
    EXPECT_EQ(token_.GetPinRetryCount(user, &count), CKR_OK);
    return count;
  }

  // The RSA public key of a position (big-endian modulus and exponent), checked by
  // OpenSSL as a key of the expected size.
  struct RsaPublic {
    Bytes n, e;
    oracle::Pkey key;
  };
  // Uses EXPECT throughout, because GoogleTest's ASSERT macros return without a value and do not
  // compile in a function that returns one.
  RsaPublic ReadRsaKey(unsigned long index, size_t expectedBits) {
    // The modulus buffer fits the largest key used here, 2048 bits or 256 bytes. Both lengths go
    // in as capacities and come back as the sizes to cut the buffers to.
    RsaPublic out{Bytes(256), Bytes(8), nullptr};
    unsigned long nLen = out.n.size(), eLen = out.e.size();
    EXPECT_EQ(token_.ReadRsaPublicKey(index, out.n.data(), &nLen, out.e.data(), &eLen, 0), CKR_OK);
    out.n.resize(nLen);
    out.e.resize(eLen);
    out.key = oracle::RsaPublic(out.n, out.e);
    EXPECT_EQ(static_cast<size_t>(EVP_PKEY_get_bits(out.key.get())), expectedBits);
    // The context must be freed by hand, while the key stays with out.key and remains usable by
    // the caller.
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, out.key.get(), nullptr);
    EXPECT_EQ(EVP_PKEY_public_check(check), 1);
    EVP_PKEY_CTX_free(check);
    return out;
  }

  // Deciphers on the card what OpenSSL enciphered with the position's public key.
  void ExpectDeciphers(unsigned long index, EVP_PKEY* publicKey, size_t modulusBytes) {
    const Bytes message = oracle::RandomBytes(32);
    const Bytes cipher = oracle::EncryptPkcs1(publicKey, message);
    ASSERT_EQ(cipher.size(), modulusBytes);
    // Larger than the 256 bytes of the longest modulus; the driver sets the length to what it
    // wrote.
    Bytes block(300);
    unsigned long len = block.size();
    ASSERT_EQ(token_.RsaDecrypt(index, cipher.data(), cipher.size(), block.data(), &len), CKR_OK);
    // The driver hands back the padded block, not the message. Type 2 padding starts with a zero
    // byte, so the block is widened to the modulus size before unpadding, which holds whether or
    // not that zero was returned.
    block.resize(len);
    EXPECT_EQ(oracle::UnpadType2(LeftPad(block, modulusBytes)), message);
  }

  // The order of these members matters: each initialiser reads those above it, and destruction
  // runs backwards, so driver_ goes before the bus and the card it talks to.
  Bytes transportKey_;
  Token5815Settings settings_;
  tokensim::Card5815 card_;
  std::unique_ptr<CardTransport> usb_;
  // Has to stay above driver_: declared below it, this null initialiser would run after MakeDriver
  // and wipe the pointer stored there.
  Token5815UnderTest* harness_ = nullptr;
  std::unique_ptr<CToken5815> driver_ = MakeDriver();
  CToken5815& token_ = *driver_;
};

// --- Device information ---------------------------------------------------------------------

TEST_P(Token5815OnCard, IdentityOfTheCard) {
  unsigned char serial[8];
  ASSERT_EQ(token_.GetSerialNumber(serial), CKR_OK);
  const auto expectedSerial = card_.Serial();
  EXPECT_TRUE(std::equal(serial, serial + 8, expectedSerial.begin()));

  int code = 0;
  ASSERT_EQ(token_.GetCustomerCode(&code), CKR_OK);
  const auto expectedCode = card_.CustomerCode();
  // Compares the int's memory with the card's four bytes, so the code is expected in the card's
  // byte order, without conversion.
  EXPECT_EQ(std::memcmp(&code, expectedCode.data(), 4), 0);

  unsigned char version[2] = {};
  ASSERT_EQ(token_.GetFirmwareVersion(version, nullptr, 0), CKR_OK);
  // card_ is built from keys alone, so a default set of options shows the firmware version it
  // should report.
  const tokensim::CardOptions defaults;
  EXPECT_EQ(Bytes(version, version + 2), Bytes(defaults.firmware.begin(), defaults.firmware.end()));

  // The whole status record, through the base class's own walk over these operations.
  TokenStatusRecord status{};
  ASSERT_EQ(token_.GetTokenStatus(&status), CKR_OK);
  EXPECT_EQ(status.appKind, 1);
  const Bytes atr = card_.Atr();
  EXPECT_EQ(Bytes(status.atr, status.atr + status.atrLength), atr);
  EXPECT_EQ(Bytes(status.firmware, status.firmware + 2), Bytes(version, version + 2));
  EXPECT_TRUE(std::equal(status.serial, status.serial + 8, expectedSerial.begin()));
}

TEST_P(Token5815OnCard, RawCommandsReachTheCard) {
  const Bytes raw = {0x80, 0xEA, 0x00, 0x00, 0x00, 0x08};
  unsigned char answer[8];
  // Goes in as the buffer's capacity and comes back as 8, the data alone: the status word is not
  // counted.
  unsigned long len = sizeof answer;
  ASSERT_EQ(token_.SendRawApdu(raw.data(), raw.size(), answer, &len, 0, nullptr, 0), CKR_OK);
  EXPECT_EQ(len, 8u);
  const auto serial = card_.Serial();
  EXPECT_TRUE(std::equal(answer, answer + 8, serial.begin()));
  // A status word other than 9000 is a device error.
  const Bytes unknown = {0x80, 0xEA, 0x00, 0x07};
  // Both answer pointers are null here, so the status word alone decides the result.
  EXPECT_EQ(token_.SendRawApdu(unknown.data(), unknown.size(), nullptr, nullptr, 0, nullptr, 0), CKR_DEVICE_ERROR);
}

// --- PINs -------------------------------------------------------------------------------------

TEST_P(Token5815OnCard, UserPinTriesRunDownAndBlock) {
  const std::string wrong = "0000";
  // Counts 5, 4, 3, 2, 1 and stops when left reaches 0, so the unsigned counter does not wrap. The
  // sixth wrong PIN follows after the loop.
  for (unsigned left = kUserTries - 1; left >= 1; --left) {
    uint16_t sw = 0;
    EXPECT_EQ(token_.VerifyPin(true, CKU_USER, Pin(wrong), wrong.size(), &sw), CKR_PIN_INCORRECT);
    // The card's status carries the tries left in its last digit: 63C5 after the first wrong PIN,
    // 63C1 before the block.
    EXPECT_EQ(sw, 0x63C0 | left);
    EXPECT_EQ(TriesLeft(CKU_USER), left);
    EXPECT_TRUE(token_.GetTokenFlags() & CKF_USER_PIN_COUNT_LOW);
    EXPECT_EQ((token_.GetTokenFlags() & CKF_USER_PIN_FINAL_TRY) != 0, left == 1);
  }
  EXPECT_EQ(token_.VerifyPin(true, CKU_USER, Pin(wrong), wrong.size(), nullptr), CKR_PIN_LOCKED);
  // The mask leaves out unrelated token flags. Equality with the locked bit alone also proves that
  // the low-count and final-try bits were cleared.
  EXPECT_EQ(token_.GetTokenFlags() & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED),
            CKF_USER_PIN_LOCKED);
  // Blocked: even the right PIN is refused.
  EXPECT_EQ(token_.VerifyPin(true, CKU_USER, Pin(kUserPin), kUserPin.size(), nullptr), CKR_PIN_LOCKED);

  PinStatusRecord record{};
  ASSERT_EQ(token_.GetPinStatus(&record), CKR_OK);
  EXPECT_EQ(record.userMaxTries, kUserTries);
  EXPECT_EQ(record.userTriesLeft, 0);
  EXPECT_EQ(record.soMaxTries, kSoTries);
  EXPECT_EQ(record.soTriesLeft, kSoTries);

  // The SO sets a new user PIN, which unblocks it with a full counter.
  ASSERT_EQ(token_.VerifyPin(true, CKU_SO, Pin(kSoPin), kSoPin.size(), nullptr), CKR_OK);
  const std::string fresh = "13579";
  ASSERT_EQ(token_.InitPin(nullptr, Pin(fresh), fresh.size()), CKR_OK);
  EXPECT_EQ(TriesLeft(CKU_USER), kUserTries);
  EXPECT_EQ(token_.VerifyPin(true, CKU_USER, Pin(fresh), fresh.size(), nullptr), CKR_OK);
  EXPECT_EQ(token_.GetTokenFlags() & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED), 0u);
}

TEST_P(Token5815OnCard, RightPinRestoresTheCounter) {
  const std::string wrong = "9999";
  EXPECT_EQ(token_.VerifyPin(true, CKU_USER, Pin(wrong), wrong.size(), nullptr), CKR_PIN_INCORRECT);
  // The 1u makes the expected value unsigned like the count it is compared with; a uint8_t minus a
  // plain 1 would be a signed int.
  EXPECT_EQ(TriesLeft(CKU_USER), kUserTries - 1u);
  uint16_t sw = 0;
  EXPECT_EQ(token_.VerifyPin(true, CKU_USER, Pin(kUserPin), kUserPin.size(), &sw), CKR_OK);
  EXPECT_EQ(sw, 0x9000);
  EXPECT_EQ(TriesLeft(CKU_USER), kUserTries);
  EXPECT_EQ(token_.GetTokenFlags(), 0u);
  // The SO PIN is counted apart.
  EXPECT_EQ(token_.VerifyPin(true, CKU_SO, Pin(wrong), wrong.size(), nullptr), CKR_PIN_INCORRECT);
  EXPECT_EQ(TriesLeft(CKU_SO), kSoTries - 1u);
  // Compared without a mask: the user's bits were just cleared, so the SO's low-count bit has to
  // be the only flag set.
  EXPECT_EQ(token_.GetTokenFlags(), CKF_SO_PIN_COUNT_LOW);
}

TEST_P(Token5815OnCard, PinChanges) {
  struct Case {
    CK_ULONG user;
    std::string current;
  };
  for (const Case& c : {Case{CKU_USER, kUserPin}, Case{CKU_SO, kSoPin}}) {
    const std::string next = c.current + "-new";
    // A wrong old PIN changes nothing and costs a try.
    EXPECT_EQ(token_.ChangePin(c.user, Pin(next), next.size(), Pin(next), next.size(), nullptr), CKR_PIN_INCORRECT);
    ASSERT_EQ(token_.ChangePin(c.user, Pin(c.current), c.current.size(), Pin(next), next.size(), nullptr), CKR_OK);
    // Trying both PINs shows that the card really changed its reference value. The right one comes
    // last and must still pass after the failure.
    EXPECT_EQ(token_.VerifyPin(true, c.user, Pin(c.current), c.current.size(), nullptr), CKR_PIN_INCORRECT);
    EXPECT_EQ(token_.VerifyPin(true, c.user, Pin(next), next.size(), nullptr), CKR_OK);
  }
}

// An answer to VERIFY or CHANGE REFERENCE DATA that the PIN table does not know: a bit
// flipped on the way in an answer to a command the card carried out, a status the card
// should not give for a command it did not run, an answer cut short. None of them is a
// wrong PIN: the driver answers CKR_DEVICE_ERROR, and its PIN bits follow the card's own
// counters, read again.
TEST_P(Token5815OnCard, UnknownPinAnswersAreDeviceErrorsAndThePinBitsFollowTheCard) {
  using Kind = tokensim::Fault::Kind;
  // One way of spoiling an answer. carriedOut says whether the card ran the command before its
  // answer was spoilt, and so whether its counter and PIN may have moved.
  struct Answer {
    const char* name;
    Kind kind;
    uint16_t sw;     // bits flipped, or the status forced
    size_t bytes;    // what a cut answer keeps
    bool carriedOut;
  };
  // Flipped bits act on the status the card gave. For 9000 the three masks yield 9010, 1000 and
  // 9100; for a first wrong user PIN, 63C5, they yield 63D5, E3C5 and 62C5.
  const Answer answers[] = {
      {"a low bit of the status flipped", Kind::kFlipStatus, 0x0010, 0, true},
      {"high bit of the status flipped", Kind::kFlipStatus, 0x8000, 0, true},
      {"a bit of the status's first byte flipped", Kind::kFlipStatus, 0x0100, 0, true},
      {"wrong length", Kind::kForceStatus, 0x6700, 0, false},
      {"wrong data", Kind::kForceStatus, 0x6A80, 0, false},
      {"reference data not found", Kind::kForceStatus, 0x6A88, 0, false},
      {"answer cut to one byte", Kind::kTruncateAnswer, 0, 1, true},
  };
  // bits covers the flags of this role alone, so the other role's state cannot disturb the check;
  // countLow is the one expected once a try is missing.
  struct Role {
    CK_ULONG user;
    std::string pin;
    unsigned tries;
    CK_FLAGS bits;
    CK_FLAGS countLow;
  };
  const Role roles[] = {
      {CKU_USER, kUserPin, kUserTries, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED,
       CKF_USER_PIN_COUNT_LOW},
      {CKU_SO, kSoPin, kSoTries, CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED,
       CKF_SO_PIN_COUNT_LOW},
  };
  // Differs from both PINs, so one value serves as the wrong PIN for either role.
  const std::string wrong = "00000000";
  for (const Answer& answer : answers) {
    for (const Role& role : roles) {
      for (const bool change : {false, true}) {
        for (const bool rightPin : {true, false}) {
          SCOPED_TRACE(std::string(answer.name) + (role.user == CKU_SO ? ", SO" : ", user") +
                       (change ? ", change" : ", verify") + (rightPin ? ", right PIN" : ", wrong PIN"));
          // Each of the 56 combinations starts from full counters and the original PINs; otherwise
          // a change made in one round would spoil the next.
          Personalize();
          SelectApplication();
          PinStatusRecord fresh{};
          ASSERT_EQ(token_.GetPinStatus(&fresh), CKR_OK);
          // A right PIN comes after a wrong one, so that the bits have something to clear.
          if (rightPin) {
            ASSERT_EQ(token_.VerifyPin(true, role.user, Pin(wrong), wrong.size(), nullptr), CKR_PIN_INCORRECT);
          }
          const std::string& given = rightPin ? role.pin : wrong;
          const std::string next = role.pin + "-new";
          tokensim::Fault fault;
          fault.kind = answer.kind;
          // The instruction byte is 24 for CHANGE REFERENCE DATA and 20 for VERIFY. The fault is
          // added only now, after the preparatory wrong try, which has to get its normal answer.
          fault.ins = change ? 0x24 : 0x20;
          fault.sw = answer.sw;
          fault.bytes = answer.bytes;
          card_.AddFault(fault);
          const CK_RV rv = change ? token_.ChangePin(role.user, Pin(given), given.size(), Pin(next), next.size(), nullptr)
                                  : token_.VerifyPin(true, role.user, Pin(given), given.size(), nullptr);
          // Cleared before the checks below, whose VERIFY has to reach the card and return
          // unspoilt.
          card_.ClearFaults();
          EXPECT_EQ(rv, CKR_DEVICE_ERROR);

          // Four cases, for the user's six tries. Right PIN, carried out: the counter refills to
          // 6. Right PIN, not run: the earlier wrong try still counts, 5. Wrong PIN, carried out:
          // 5. Wrong PIN, not run: nothing was spent, 6. Full counters therefore go with rightPin
          // equal to carriedOut.
          const unsigned left = TriesLeft(role.user);
          // A right PIN the card took fills the counter; a wrong one it took costs a try.
          EXPECT_EQ(left, rightPin == answer.carriedOut ? role.tries : role.tries - 1);
          // One missing try sets the low-count bit but neither final-try nor locked, since 5 and 9
          // are both far from the end.
          EXPECT_EQ(token_.GetTokenFlags() & role.bits, left == role.tries ? 0 : role.countLow);
          // A change the card carried out holds: the new PIN is the PIN now.
          const std::string& now = change && rightPin && answer.carriedOut ? next : role.pin;
          EXPECT_EQ(token_.VerifyPin(true, role.user, Pin(now), now.size(), nullptr), CKR_OK);
        }
      }
    }
  }
}

TEST_P(Token5815OnCard, SecuredWritesUnderAnotherKeyAreRefusedByTheCard) {
  ASSERT_EQ(token_.VerifyPin(true, CKU_SO, Pin(kSoPin), kSoPin.size(), nullptr), CKR_OK);
  // Nothing passes this object to the driver; constructing it is enough to put its transport key
  // in force. The card keeps the first key, so the two sides no longer agree.
  Token5815Settings otherKey(oracle::RandomBytes(16));
  EXPECT_EQ(token_.InitPin(nullptr, Pin("1111"), 4), CKR_DEVICE_ERROR);
  // The old user PIN still passes, so the refused write left it alone. The other key is still in
  // force here, which shows that verifying a PIN does not depend on it.
  EXPECT_EQ(token_.VerifyPin(true, CKU_USER, Pin(kUserPin), kUserPin.size(), nullptr), CKR_OK);
}

// --- Files ------------------------------------------------------------------------------------

TEST_P(Token5815OnCard, FilesAreWrittenAndReadBackInPieces) {
  unsigned long size = 0;
  ASSERT_EQ(token_.GetFileSize(0xA002, &size), CKR_OK);
  EXPECT_EQ(size, kPublicSize);
  const Bytes data = oracle::RandomBytes(2500);
  // Drops the commands of the set-up and the size query, so the next count covers the write alone.
  TakeSent();
  ASSERT_EQ(token_.UpdateBinary(0xA002, 0x0123, data.data(), data.size()), CKR_OK);
  EXPECT_EQ(TakeSent().size(), 3u);

  struct Read {
    unsigned long offset, len;
    size_t commands;
  };
  // The offsets start at the place the data was written, so 0x0123 + 100 must return the data from
  // its byte 100 on. The counts pin down how the driver splits reads: 2500 bytes take 11 commands,
  // and even 62 bytes take two.
  for (const Read& r : {Read{0x0123, 2500, 11}, Read{0x0123 + 100, 62, 2}, Read{0x0123 + 7, 190, 2}}) {
    Bytes back(r.len);
    ASSERT_EQ(token_.ReadBinary(0xA002, back.data(), r.offset, r.len), CKR_OK) << r.len;
    EXPECT_EQ(TakeSent().size(), r.commands) << r.len;
    const size_t from = r.offset - 0x0123;
    EXPECT_EQ(back, Bytes(data.begin() + from, data.begin() + from + r.len)) << r.len;
  }

  // Past the end of the file the card refuses, and so does the driver.
  Bytes tail(64);
  // Starts at 8160 in a file of 8192 bytes: the first 32 bytes exist and the other 32 do not.
  EXPECT_EQ(token_.ReadBinary(0xA002, tail.data(), kPublicSize - 32, tail.size()), CKR_DEVICE_ERROR);
}

TEST_P(Token5815OnCard, ThePrivateAreaNeedsTheUserLogin) {
  // Selecting the file works without a login; only the write is refused. The same write then
  // succeeds after LogIn, so the login is what made the difference.
  ASSERT_EQ(token_.SelectFile(0xA003), CKR_OK);
  const Bytes data = oracle::RandomBytes(300);
  EXPECT_EQ(token_.UpdateBinary(0xA003, 0, data.data(), data.size()), CKR_DEVICE_ERROR);
  LogIn();
  ASSERT_EQ(token_.UpdateBinary(0xA003, 0, data.data(), data.size()), CKR_OK);
  Bytes back(data.size());
  ASSERT_EQ(token_.ReadBinary(0xA003, back.data(), 0, back.size()), CKR_OK);
  EXPECT_EQ(back, data);
}

// --- Random bytes -------------------------------------------------------------------------------

TEST_P(Token5815OnCard, RandomBytesFillTheWholeBuffer) {
  // 37 is no multiple of eight: four full runs and five bytes over, so the driver has to cope with
  // an odd length.
  Bytes a(37, 0), b(37, 0);
  ASSERT_EQ(token_.GenerateRandom(a.data(), a.size()), CKR_OK);
  ASSERT_EQ(token_.GenerateRandom(b.data(), b.size()), CKR_OK);
  EXPECT_NE(a, b);
  // No eight-byte run of the buffer is left as it was.
  for (size_t i = 0; i + 8 <= a.size(); i += 8) EXPECT_NE(Bytes(a.begin() + i, a.begin() + i + 8), Bytes(8, 0));
}

// --- RSA ------------------------------------------------------------------------------------------

TEST_P(Token5815OnCard, GeneratedRsaKeysLoadInOpenSslAndDecipherItsCiphertexts) {
  LogIn();
  struct Case {
    unsigned long index;
    unsigned long bits;
  };
  // Different sizes in the two positions, so a mix-up of positions already shows in the size check
  // of ReadRsaKey.
  for (const Case& c : {Case{0, 1024}, Case{1, 2048}}) {
    ASSERT_EQ(token_.GenerateRsaKeyPair(c.index, static_cast<uint8_t>(c.index), c.bits, nullptr, 0, nullptr, nullptr),
              CKR_OK);
    const RsaPublic key = ReadRsaKey(c.index, c.bits);
    ExpectDeciphers(c.index, key.key.get(), c.bits / 8);
  }
  // Each position keeps its own key.
  const RsaPublic first = ReadRsaKey(0, 1024);
  ExpectDeciphers(0, first.key.get(), 128);
}

TEST_P(Token5815OnCard, DecipheringNeedsTheLogin) {
  LogIn();
  ASSERT_EQ(token_.GenerateRsaKeyPair(0, 0, 1024, nullptr, 0, nullptr, nullptr), CKR_OK);
  const RsaPublic key = ReadRsaKey(0, 1024);
  // Made from the card's own public key before the reset, so the ciphertext is valid and cannot be
  // the cause of the refusal.
  const Bytes cipher = oracle::EncryptPkcs1(key.key.get(), oracle::RandomBytes(16));
  card_.Reset();  // the login is gone; the application has to be selected again
  Bytes name(16, 0);
  std::memcpy(name.data(), "QUILLMARK-QMPK", 14);
  // Without this the decipher could fail for want of a selected application and would prove
  // nothing about the login.
  ASSERT_EQ(token_.SelectAid(name.data(), name.size()), CKR_OK);
  Bytes out(256);
  unsigned long len = out.size();
  EXPECT_EQ(token_.RsaDecrypt(0, cipher.data(), cipher.size(), out.data(), &len), CKR_DEVICE_ERROR);
}

TEST_P(Token5815OnCard, ImportedRsaKeysDecipherWhatOpenSslEnciphers) {
  LogIn();
  struct Case {
    unsigned long index;
    unsigned bits;
  };
  for (const Case& c : {Case{0, 1024}, Case{1, 2048}}) {
    oracle::Pkey generated = oracle::NewRsa(c.bits);
    const oracle::RsaParts parts = oracle::PartsOf(generated.get());
    const size_t n = c.bits / 8;
    // The import call takes no lengths for the private values, only the key's bits, so each must
    // fill its field: at 1024 bits, 128 bytes for d and 64 for each CRT value. A number with a
    // zero top byte would otherwise be short and be read past its end.
    const Bytes d = LeftPad(parts.d, n);
    const Bytes p = LeftPad(parts.p, n / 2), q = LeftPad(parts.q, n / 2), dp = LeftPad(parts.dp, n / 2),
                dq = LeftPad(parts.dq, n / 2), qinv = LeftPad(parts.qinv, n / 2);
    ASSERT_EQ(token_.ImportRsaPrivateKey(c.index, parts.e.data(), parts.e.size(), c.bits, parts.n.data(), d.data(),
                                         p.data(), q.data(), dp.data(), dq.data(), qinv.data()),
              CKR_OK)
        << c.bits;
    const RsaPublic readBack = ReadRsaKey(c.index, c.bits);
    EXPECT_EQ(readBack.n, parts.n);
    EXPECT_EQ(readBack.e, parts.e);
    // Enciphers with the key OpenSSL generated, not the one read back, so the card's private half
    // is tested against the original pair.
    ExpectDeciphers(c.index, generated.get(), n);
  }
}

// --- SM2 --------------------------------------------------------------------------------------------

// The application's layout is the card's without the point's 04 prefix.
Bytes FromCardLayout(const Bytes& card) { return Bytes(card.begin() + 1, card.end()); }
// Puts the 04 back in front, which marks an uncompressed point, so that OpenSSL can read what the
// driver enciphered.
Bytes ToCardLayout(const Bytes& app) {
  Bytes card = {0x04};
  card.insert(card.end(), app.begin(), app.end());
  return card;
}

TEST_P(Token5815OnCard, GeneratedSm2KeysLoadInOpenSslAndOpenItsCiphertexts) {
  LogIn();
  ASSERT_EQ(token_.GenerateSm2KeyPair(1, 1, 0, nullptr, nullptr), CKR_OK);
  // An uncompressed point: 04, then 32 bytes each for x and y.
  Bytes point(65);
  unsigned long pointLen = point.size(), second = 9;
  ASSERT_EQ(token_.ReadSm2PublicKey(1, point.data(), &pointLen, nullptr, &second), CKR_OK);
  ASSERT_EQ(pointLen, 65u);
  oracle::Pkey key = oracle::Sm2Public(point);
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
  EXPECT_EQ(EVP_PKEY_public_check(check), 1);
  EVP_PKEY_CTX_free(check);

  // SM2 draws its key stream in 32-byte blocks, so the sizes cover less than one block, exactly
  // one, several with a rest (200 is six and 8 bytes) and sixteen whole ones.
  for (size_t size : {1u, 32u, 200u, 512u}) {
    const Bytes message = oracle::RandomBytes(size);
    const Bytes cipher = FromCardLayout(oracle::Sm2Encrypt(key.get(), message));
    // The 96 bytes beyond the message are the point without its prefix, 64, and the SM3 check
    // value, 32.
    ASSERT_EQ(cipher.size(), size + 96);
    Bytes plain(size);
    unsigned long len = plain.size();
    ASSERT_EQ(token_.Sm2Decrypt(1, cipher.data(), cipher.size(), plain.data(), &len), CKR_OK) << size;
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + len), message) << size;

    // And what the module enciphers, it deciphers.
    Bytes again(size + 96);
    len = again.size();
    ASSERT_EQ(token_.Sm2Encrypt(1, point.data(), message.data(), message.size(), again.data(), &len), CKR_OK);
    ASSERT_EQ(len, size + 96);
    Bytes back(size);
    len = back.size();
    ASSERT_EQ(token_.Sm2Decrypt(1, again.data(), again.size(), back.data(), &len), CKR_OK);
    EXPECT_EQ(back, message) << size;
  }
}

TEST_P(Token5815OnCard, WrittenSm2KeysEncipherForOpenSsl) {
  LogIn();
  oracle::Pkey pair = oracle::NewSm2();
  const Bytes point = oracle::Sm2PublicPoint(pair.get());
  const Bytes scalar = oracle::Sm2PrivateScalar(pair.get());
  // The pair comes from OpenSSL, so writing both halves and using each against OpenSSL shows that
  // the card stored them unchanged and in matching positions.
  ASSERT_EQ(token_.WriteSm2PublicKey(0, point.data(), point.size()), CKR_OK);
  ASSERT_EQ(token_.WriteSm2PrivateKey(0, scalar.data(), scalar.size()), CKR_OK);
  Bytes readBack(65);
  unsigned long len = readBack.size();
  ASSERT_EQ(token_.ReadSm2PublicKey(0, readBack.data(), &len, nullptr, nullptr), CKR_OK);
  EXPECT_EQ(readBack, point);

  const Bytes message = oracle::RandomBytes(77);
  Bytes cipher(77 + 96);
  len = cipher.size();
  ASSERT_EQ(token_.Sm2Encrypt(0, point.data(), message.data(), message.size(), cipher.data(), &len), CKR_OK);
  EXPECT_EQ(oracle::Sm2Decrypt(pair.get(), ToCardLayout(cipher)), message);

  // OpenSSL's ciphertext for the written key opens on the card with the written scalar.
  const Bytes fromOpenSsl = FromCardLayout(oracle::Sm2Encrypt(pair.get(), message));
  Bytes plain(77);
  len = plain.size();
  ASSERT_EQ(token_.Sm2Decrypt(0, fromOpenSsl.data(), fromOpenSsl.size(), plain.data(), &len), CKR_OK);
  EXPECT_EQ(plain, message);

  // A damaged check value is refused by the card.
  Bytes damaged = fromOpenSsl;
  // Bytes 0 to 63 are the point and 64 to 95 the check value, so byte 70 damages only the latter;
  // the point stays on the curve.
  damaged[70] ^= 0x01;
  // The previous call used len for its result, so the capacity is set again.
  len = plain.size();
  EXPECT_EQ(token_.Sm2Decrypt(0, damaged.data(), damaged.size(), plain.data(), &len), CKR_ARGUMENTS_BAD);
}

TEST_P(Token5815OnCard, Sm2DecipheringNeedsTheLogin) {
  oracle::Pkey pair = oracle::NewSm2();
  const Bytes point = oracle::Sm2PublicPoint(pair.get());
  const Bytes scalar = oracle::Sm2PrivateScalar(pair.get());
  LogIn();
  ASSERT_EQ(token_.WriteSm2PublicKey(0, point.data(), point.size()), CKR_OK);
  ASSERT_EQ(token_.WriteSm2PrivateKey(0, scalar.data(), scalar.size()), CKR_OK);
  // The reset ends the login but keeps the keys just written. The application is then selected
  // again, so the missing login is the only thing in the way.
  card_.Reset();
  Bytes name(16, 0);
  std::memcpy(name.data(), "QUILLMARK-QMPK", 14);
  ASSERT_EQ(token_.SelectAid(name.data(), name.size()), CKR_OK);
  const Bytes cipher = FromCardLayout(oracle::Sm2Encrypt(pair.get(), oracle::RandomBytes(20)));
  Bytes plain(20);
  unsigned long len = plain.size();
  // The same state gives CKR_DEVICE_ERROR for RSA; for SM2 the driver names the missing login.
  EXPECT_EQ(token_.Sm2Decrypt(0, cipher.data(), cipher.size(), plain.data(), &len), CKR_USER_NOT_LOGGED_IN);
}

// Runs every test above once for each transport; the value arrives in MakeDriver through GetParam,
// and TransportName supplies the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Transports, Token5815OnCard, AllTransports(), TransportName);

}  // namespace
}  // namespace talmor::test
