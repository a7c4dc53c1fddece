/*
 * Runs CTokenBase through ScriptedToken, a token whose card operations are replaceable callbacks
 * and whose queued answers and sent list take the place of card traffic. MakeCard installs
 * callbacks that work, and a test then overrides the one step it wants to fail or watch. The
 * transaction tests share one named mutex between tokens, threads and processes: the name is set
 * first, OpenDevice makes the lock usable, and only then can a transaction begin. The status word
 * tests at the end need no token, since the mappings depend on their arguments alone.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "core/VendorDefs.h"
#include "platform/CProcessMutex.h"
#include "support/ChildProcess.h"
#include "support/IpcTestNames.h"
#include "support/ScriptedToken.h"
#include "tokens/StatusWords.h"

namespace {

using talmor::test::ChildProcess;
using talmor::test::ScriptedToken;
using Bytes = std::vector<unsigned char>;

// Computes the expected PIN digest independently of DigestPin: the 16 MD5 bytes with each FF
// turned into FE, so 12 FF 00 becomes 12 FE 00. The erase test compares against it too.
Bytes Md5FfToFe(const std::string& pin) {
  Bytes d(16);
  unsigned int n = 0;
  EVP_Digest(pin.data(), pin.size(), d.data(), &n, EVP_md5(), nullptr);
  std::replace(d.begin(), d.end(), static_cast<unsigned char>(0xFF), static_cast<unsigned char>(0xFE));
  return d;
}

// The digest before any replacement, needed to find a PIN for which the replacement changes
// something.
Bytes Md5(const std::string& pin) {
  Bytes d(16);
  unsigned int n = 0;
  EVP_Digest(pin.data(), pin.size(), d.data(), &n, EVP_md5(), nullptr);
  return d;
}

const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

TEST(DigestPin, IsMd5WithFfBytesReplaced) {
  // Find a PIN whose MD5 holds an FF byte, so the replacement is really exercised.
  std::string withFf;
  // Each of the 16 digest bytes is FF about once in 256, so roughly one PIN in 16 qualifies and
  // the search ends quickly.
  for (int i = 0; withFf.empty(); ++i) {
    const std::string pin = std::to_string(100000 + i);
    const Bytes raw = Md5(pin);
    if (std::find(raw.begin(), raw.end(), 0xFF) != raw.end()) withFf = pin;
  }
  // The list includes the empty PIN and one longer than the digest. An empty std::string still has
  // a non-null data pointer, so it is hashed like the others.
  for (const std::string& pin : {std::string("1234"), std::string(""), std::string(40, 'x'), withFf}) {
    const std::vector<unsigned char> digest = CTokenBase::DigestPin(U(pin), pin.size());
    EXPECT_EQ(digest, Md5FfToFe(pin)) << pin;
    EXPECT_EQ(std::count(digest.begin(), digest.end(), 0xFF), 0);
  }
  // A null pointer gives an empty vector, which differs from the 16-byte digest of an empty PIN.
  EXPECT_TRUE(CTokenBase::DigestPin(nullptr, 4).empty());
}

TEST(TokenBase, HardwareMechanismsAreThoseListedWithHwFlag) {
  ScriptedToken token;
  token.AddMechanism(CKM_RSA_PKCS, 512, 2048, CKF_HW | CKF_SIGN);
  token.AddMechanism(CKM_SHA_1, 0, 0, CKF_DIGEST);
  token.AddMechanism(CKM_RSA_PKCS, 512, 2048, CKF_SIGN);  // never replaces a listed row
  // The later row for this mechanism has no CKF_HW, so a true answer shows that the first row was
  // kept.
  EXPECT_TRUE(token.IsHardwareMechanism(CKM_RSA_PKCS));
  EXPECT_FALSE(token.IsHardwareMechanism(CKM_SHA_1));
  EXPECT_FALSE(token.IsHardwareMechanism(CKM_RSA_X_509));
}

// --- Token status and erase -----------------------------------------------------------

const Bytes kAtr = {0x3B, 0x0F, 0x00, 0x65, 0x46, 0x53, 0x05, 0x17, 0x03};
const Bytes kSerial = {1, 2, 3, 4, 5, 6, 7, 8};

// A card with the module's application (or none) and working information commands.
void MakeCard(ScriptedToken& token, bool hasApplication) {
  // The name is 14 characters, padded with two zero bytes to 16. The length is tested first, so
  // memcmp does not read past a shorter identifier.
  token.selectAid = [hasApplication](const unsigned char* aid, unsigned long len) {
    return hasApplication && len == 16 && std::memcmp(aid, "QUILLMARK-QMPK\0\0", 16) == 0
               ? CKR_OK
               : CKR_TOKEN_NOT_RECOGNIZED;
  };
  token.getAtr = [](unsigned char* out, unsigned long* len) {
    // On entry the length is the room in the buffer, and on success the number of bytes written. A
    // buffer that is too small is left untouched.
    if (*len < kAtr.size()) return CKR_BUFFER_TOO_SMALL;
    std::memcpy(out, kAtr.data(), kAtr.size());
    *len = kAtr.size();
    return CKR_OK;
  };
  token.getSerialNumber = [](unsigned char* out) {
    std::memcpy(out, kSerial.data(), 8);
    return CKR_OK;
  };
  token.getFirmwareVersion = [](unsigned char* out, const unsigned char*, unsigned long) {
    out[0] = 0x02;
    out[1] = 0x07;
    return CKR_OK;
  };
}

// Copies the bytes because offsets such as 38 are not multiples of 8, where a direct 64-bit read
// would be misaligned. The value is in host byte order.
uint64_t U64At(const unsigned char* p, size_t off) {
  uint64_t v;
  std::memcpy(&v, p + off, 8);
  return v;
}

// With five data bytes the first is the state and the next four are a big-endian value. With
// exactly four there is no state, so it reads FF and all four form the value. A shorter answer or
// an error status leaves FF and FFFFFFFF, and the call still succeeds.
TEST(TokenStatus, RecordLayoutAndStatusAnswers) {
  const struct {
    const char* what;
    Bytes answer;
    unsigned char state;
    uint64_t value;
  } cases[] = {
      {"five-byte answer", {0x42, 0x12, 0x34, 0x56, 0x78, 0x90, 0x00}, 0x42, 0x12345678},
      {"four-byte answer", {0xCA, 0xFE, 0xBA, 0xBE, 0x90, 0x00}, 0xFF, 0xCAFEBABE},
      {"error status", {0x6D, 0x00}, 0xFF, 0xFFFFFFFF},
      {"three-byte answer", {0x01, 0x02, 0x03, 0x90, 0x00}, 0xFF, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedToken token;
    MakeCard(token, true);
    token.QueueAnswer(c.answer);
    // The raw buffer pins the byte offsets themselves, not just the field names. The last value
    // starts at 76 and takes 8 bytes, which gives 84.
    unsigned char raw[84];
    std::memset(raw, 0xEE, sizeof raw);
    ASSERT_EQ(token.GetTokenStatus(reinterpret_cast<TokenStatusRecord*>(raw)), CKR_OK);
    ASSERT_EQ(token.sent.size(), 1u);
    EXPECT_EQ(token.sent[0], (Bytes{0x80, 0xEA, 0x00, 0x02, 0x00}));

    EXPECT_EQ(raw[2], 1) << "application present";
    EXPECT_EQ(raw[3], c.state);
    EXPECT_EQ(Bytes(raw + 4, raw + 6), (Bytes{0x02, 0x07}));
    EXPECT_EQ(Bytes(raw + 6, raw + 6 + kAtr.size()), kAtr);
    // The nine ATR bytes start at 6 and their count is a 64-bit number at 38. The serial number
    // follows the same pattern, with its bytes at 52 and its count at 68.
    EXPECT_EQ(U64At(raw, 38), kAtr.size());
    EXPECT_EQ(Bytes(raw + 52, raw + 60), kSerial);
    EXPECT_EQ(U64At(raw, 68), 8u);
    EXPECT_EQ(U64At(raw, 76), c.value);
    // Bytes no step writes keep the caller's contents.
    EXPECT_EQ(raw[0], 0xEE);
    EXPECT_EQ(raw[46], 0xEE);
    EXPECT_EQ(raw[60], 0xEE);
  }
}

// A missing application is recorded as kind 4 and does not stop the call, but a failing serial
// number does. The empty sent list shows that the status command comes after that step.
TEST(TokenStatus, FirstFailingStepIsReturned) {
  ScriptedToken token;
  MakeCard(token, false);
  token.getSerialNumber = [](unsigned char*) { return CKR_DEVICE_ERROR; };
  TokenStatusRecord record{};
  EXPECT_EQ(token.GetTokenStatus(&record), CKR_DEVICE_ERROR);
  EXPECT_EQ(record.appKind, 4) << "no application";
  EXPECT_EQ(Bytes(record.atr, record.atr + kAtr.size()), kAtr) << "filled up to the failing step";
  EXPECT_TRUE(token.sent.empty());
  EXPECT_EQ(token.GetTokenStatus(nullptr), CKR_ARGUMENTS_BAD);
}

// The callbacks record what EraseToken asks of the card. They capture the fixture and read
// soPinRight_ when called, so a test can change it after SetUp.
class EraseTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeCard(token_, true);
    token_.QueueAnswer({0x90, 0x00});  // the status command
    token_.verifyPin = [this](bool digest, CK_ULONG userType, const unsigned char* pin, unsigned long len,
                              uint16_t* sw) {
      // Copies the PIN text, so the checks do not depend on the caller's buffer after the call.
      verified_.emplace_back(digest, userType, std::string(reinterpret_cast<const char*>(pin), len));
      *sw = soPinRight_ ? 0x9000 : 0x63C2;
      return soPinRight_ ? CKR_OK : CKR_PIN_INCORRECT;
    };
    token_.eraseFileSystem = [this](const unsigned char* auth, unsigned long len) {
      erasedWith_.assign(auth, auth + len);
      ++erases_;
      return CKR_OK;
    };
  }

  ScriptedToken token_;
  bool soPinRight_ = true;
  std::vector<std::tuple<bool, CK_ULONG, std::string>> verified_;
  Bytes erasedWith_;
  int erases_ = 0;
};

// Verification gets the PIN as typed with the digest flag set, whereas the erase callback gets the
// finished digest.
TEST_F(EraseTokenTest, VerifiesTheSoPinThenErasesWithItsDigest) {
  const std::string so = "87654321";
  EXPECT_EQ(token_.EraseToken(U(so), so.size()), CKR_OK);
  ASSERT_EQ(verified_.size(), 1u);
  EXPECT_EQ(verified_[0], std::make_tuple(true, CKU_SO, so));
  EXPECT_EQ(erases_, 1);
  EXPECT_EQ(erasedWith_, Md5FfToFe(so));
}

TEST_F(EraseTokenTest, WrongSoPinErasesNothing) {
  soPinRight_ = false;
  const std::string so = "00000000";
  EXPECT_EQ(token_.EraseToken(U(so), so.size()), CKR_PIN_INCORRECT);
  EXPECT_EQ(erases_, 0);
}

// The second MakeCard replaces only the information callbacks, so the recording ones from SetUp
// stay in place. Having no application counts as success.
TEST_F(EraseTokenTest, CardWithoutApplicationIsLeftAlone) {
  MakeCard(token_, false);
  const std::string so = "87654321";
  EXPECT_EQ(token_.EraseToken(U(so), so.size()), CKR_OK);
  EXPECT_TRUE(verified_.empty());
  EXPECT_EQ(erases_, 0);
}

// A null pointer and a zero length are refused separately. Not even the status command goes out.
TEST_F(EraseTokenTest, AbsentAuthenticationIsRefusedBeforeAnyCommand) {
  EXPECT_EQ(token_.EraseToken(nullptr, 8), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(token_.EraseToken(U("x"), 0), CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(token_.sent.empty());
  EXPECT_TRUE(verified_.empty());
  EXPECT_EQ(erases_, 0);
}

// --- Transaction lock -------------------------------------------------------------------

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's own name is part of the mutex name, so tests of this fixture do not contend with
    // one another.
    name_ = talmor::test::UniqueIpcBase("TokenTx") + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    token_.SetMutexName(name_);
  }
  void TearDown() override {
    token_.DestroyMutex();
    CProcessMutex::Remove(name_);
  }

  // True when another holder of the same named mutex could take it now.
  bool FreeForOthers() {
    // Probes through a separate handle without waiting, and unlocks at once so the probe leaves
    // the lock as it was. A failed open also reads as not free.
    CProcessMutex other;
    if (other.Open(name_) != kIpcOk) return false;
    if (other.TryLock() != kIpcOk) return false;
    other.Unlock();
    return true;
  }

  std::string name_;
  ScriptedToken token_;
};

// Setting the name does not open the mutex, and a begin that fails is not counted.
TEST_F(TransactionTest, BeginWithoutAnOpenMutexCannotLock) {
  EXPECT_EQ(token_.BeginTransaction(), CKR_CANT_LOCK);
  EXPECT_EQ(token_.BeginCount(), 0u);
}

// Begins nest on the holding thread, and only the end that matches the first begin releases the
// mutex.
TEST_F(TransactionTest, RecursiveOnOneThread) {
  ASSERT_EQ(token_.OpenDevice(), CKR_OK);
  EXPECT_EQ(token_.BeginTransaction(), CKR_OK);
  EXPECT_EQ(token_.BeginTransaction(), CKR_OK);
  EXPECT_FALSE(FreeForOthers());
  EXPECT_EQ(token_.EndTransaction(), CKR_OK);
  EXPECT_FALSE(FreeForOthers()) << "one begin still open";
  EXPECT_EQ(token_.EndTransaction(), CKR_OK);
  EXPECT_TRUE(FreeForOthers());
  EXPECT_EQ(token_.BeginCount(), 2u);
  EXPECT_EQ(token_.EndCount(), 2u);
}

TEST_F(TransactionTest, EndWithoutBeginChangesNothing) {
  ASSERT_EQ(token_.OpenDevice(), CKR_OK);
  EXPECT_EQ(token_.EndTransaction(), CKR_OK);
  EXPECT_EQ(token_.EndCount(), 0u);

  ASSERT_EQ(token_.BeginTransaction(), CKR_OK);
  // Starts at a value other than CKR_OK, so the check below passes only if the thread stored its
  // result.
  CK_RV fromOtherThread = 0xFFFF;
  std::thread([&] { fromOtherThread = token_.EndTransaction(); }).join();
  EXPECT_EQ(fromOtherThread, CKR_OK);
  EXPECT_EQ(token_.EndCount(), 0u);
  EXPECT_FALSE(FreeForOthers()) << "the holder keeps its transaction";
  EXPECT_EQ(token_.EndTransaction(), CKR_OK);
  EXPECT_TRUE(FreeForOthers());
}

// The child must probe while the parent holds the lock and begin only after the parent has ended.
// Two signals enforce that order, and each child exit code names the step that failed.
TEST_F(TransactionTest, ExclusiveBetweenProcesses) {
  ASSERT_EQ(token_.OpenDevice(), CKR_OK);
  ASSERT_EQ(token_.BeginTransaction(), CKR_OK);

  talmor::test::Signal childTried;
  talmor::test::Signal parentEnded;
  const std::string name = name_;
  ChildProcess child([&, name] {
    ScriptedToken other("other-process");
    other.SetMutexName(name);
    if (other.OpenDevice() != CKR_OK) return 10;
    CProcessMutex probe;
    if (probe.Open(name) != kIpcOk) return 11;
    const bool gotWhileHeld = probe.TryLock() == kIpcOk;
    // Raised before the result is examined, so the parent does not wait out its timeout when the
    // child is about to fail.
    childTried.Raise();
    if (gotWhileHeld) return 12;
    if (!parentEnded.WaitFor(30000)) return 13;
    if (other.BeginTransaction() != CKR_OK) return 14;
    return other.EndTransaction() == CKR_OK ? 0 : 15;
  });
  ASSERT_TRUE(childTried.WaitFor(30000));
  EXPECT_EQ(token_.EndTransaction(), CKR_OK);
  parentEnded.Raise();
  EXPECT_EQ(child.Wait(), 0);
}

// --- Status word mappings ------------------------------------------------------------------

TEST(StatusWords, CommandMappings) {
  EXPECT_EQ(MapStatusWord(0x9000), CKR_OK);
  EXPECT_EQ(MapStatusWord(0x6A82), CKR_DEVICE_ERROR);
  EXPECT_EQ(MapStatusWord(kSwTransportFailure), CKR_DEVICE_ERROR);
  // A table entry overrides the default for its own status word only: 6F87 is not listed here and
  // still becomes CKR_DEVICE_ERROR.
  const auto sm2Decrypt = [](uint16_t sw) {
    return MapStatusWord(sw, {{0x6A80, CKR_ARGUMENTS_BAD}, {0x6982, CKR_USER_NOT_LOGGED_IN}});
  };
  EXPECT_EQ(sm2Decrypt(0x6A80), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(sm2Decrypt(0x6982), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(sm2Decrypt(0x6F87), CKR_DEVICE_ERROR);
  EXPECT_EQ(MapStatusWord(0x6F87, {{0x6F87, CKR_VENDOR_6F87}}), 0x80426F87UL);
  // The third argument replaces the fallback for words the table does not list.
  EXPECT_EQ(MapStatusWord(0x6A88, {}, CKR_GENERAL_ERROR), CKR_GENERAL_ERROR);
}

// The last digit of 63Cx is the number of tries left: 5 sets the low bit, 1 adds the final-try
// bit, and 0 leaves only the locked bit. Success clears all three, and answers that say nothing
// about the PIN keep the old bits. With no tries left, verify reports a locked PIN but change
// reports an incorrect one.
TEST(StatusWords, PinAnswersUpdateThePinBits) {
  constexpr CK_FLAGS kLow = CKF_USER_PIN_COUNT_LOW;
  constexpr CK_FLAGS kFinal = CKF_USER_PIN_FINAL_TRY;
  constexpr CK_FLAGS kLocked = CKF_USER_PIN_LOCKED;
  constexpr CK_FLAGS kOther = CKF_TOKEN_INITIALIZED | CKF_SO_PIN_LOCKED;  // must survive
  const struct {
    uint16_t sw;
    PinCommand command;
    CK_FLAGS before;
    CK_RV rv;
    CK_FLAGS after;
  } cases[] = {
      {0x9000, PinCommand::kVerify, kLow | kFinal | kLocked, CKR_OK, 0},
      {0x63C1, PinCommand::kVerify, kLocked, CKR_PIN_INCORRECT, kLow | kFinal},
      {0x63C5, PinCommand::kVerify, 0, CKR_PIN_INCORRECT, kLow},
      {0x63C2, PinCommand::kVerify, kFinal, CKR_PIN_INCORRECT, kLow},
      {0x63C0, PinCommand::kVerify, kLow | kFinal, CKR_PIN_LOCKED, kLocked},
      {0x63C0, PinCommand::kChange, kLow | kFinal, CKR_PIN_INCORRECT, kLocked},
      {0x6983, PinCommand::kVerify, kLow, CKR_PIN_LOCKED, kLocked},
      {0x6983, PinCommand::kChange, kLow, CKR_PIN_LOCKED, kLocked},
      {0x6A80, PinCommand::kVerify, kLow, CKR_DEVICE_ERROR, kLow},
      {kSwTransportFailure, PinCommand::kChange, kFinal, CKR_DEVICE_ERROR, kFinal},
      {0x9010, PinCommand::kChange, kFinal, CKR_DEVICE_ERROR, kFinal},
  };
  for (const auto& c : cases) {
    CK_FLAGS flags = c.before | kOther;
    EXPECT_EQ(MapPinStatusWord(c.sw, PinRole::kUser, c.command, &flags), c.rv) << std::hex << c.sw;
    EXPECT_EQ(flags, c.after | kOther) << std::hex << c.sw;
  }
  // The security officer's answer sets that role's own bits and leaves the user's bit standing.
  CK_FLAGS so = CKF_USER_PIN_COUNT_LOW;
  EXPECT_EQ(MapPinStatusWord(0x63C1, PinRole::kSo, PinCommand::kVerify, &so), CKR_PIN_INCORRECT);
  EXPECT_EQ(so, CKF_USER_PIN_COUNT_LOW | CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY);
}

}  // namespace
