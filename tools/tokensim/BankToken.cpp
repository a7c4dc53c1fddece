/*
 * Simulates a bank token at the level of its commands: Transmit takes raw bytes, applies the
 * faults that are due, and Execute picks a handler by INS and CLA. PIN commands use up a challenge
 * fetched before them, and key generation and signatures use the key chosen by an earlier 00 22.
 * Confirmed either runs an operation or parks it until PushButton decides; the host then reads 80
 * 36 and fetches a held result with 80 5E or 80 38. Handlers run with mutex_ already held by
 * Transmit, so they must not call a method that locks it.
 */
#include "tokensim/BankToken.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

#include "tokensim/CardCrypto.h"
#include "tokensim/CardEngine.h"
#include "tokensim/CardRecords.h"
#include "tokensim/HexCodec.h"
#include "tokensim/ProcessKill.h"
#include "tokensim/SecureMessaging.h"
#include "tokensim/StatusWords.h"

namespace tokensim {
namespace {

constexpr uint8_t kUserPinReference = 0x11;
// Key references run from 02 to 09, eight containers; Keys refuses any other.
constexpr uint8_t kFirstKeyReference = 0x02;
constexpr uint8_t kLastKeyReference = 0x09;
constexpr uint8_t kRsaKeyKind = 0x23;
constexpr uint8_t kRsaPublicKind = 0x2B;
// A modulus is loaded in two pieces, 64 bytes carried by 00 22 and 192 bytes in 00 46, together
// 256 bytes or 2048 bits.
constexpr size_t kModulusHead = 0x40;
constexpr size_t kModulusTail = 0xC0;
// A CRT part has 128 bytes, half the length of the 256-byte modulus that can be loaded.
constexpr size_t kCrtPartSize = 0x80;
constexpr uint8_t kSm2PublicKind = 0x1B;
// The tags under which the engine's secret keys are written.
constexpr uint8_t kSsf33KeyTag = 0x30;
constexpr uint8_t kScb2KeyTag = 0x32;
constexpr uint8_t kSm2PrivateKind = 0x13;
// Not a failure: the command was accepted and its operation waits for the button.
constexpr uint16_t kSwWaitsForButton = 0x9001;
constexpr size_t kSm2PointSize = 65;
constexpr size_t kSm2ScalarSize = 32;
constexpr size_t kApplicationNameSize = 16;
constexpr uint8_t kUserState = 0x04;   // the security state a verified user PIN grants
constexpr uint8_t kFreeAccess = 0x10;  // access condition 0: always
constexpr uint8_t kUserAccess = 0x34;  // access condition 4: after the user PIN
constexpr size_t kPinBlockSize = 128;
// 1024 bits make a block of 128 bytes, which is kPinBlockSize; the two have to change together.
constexpr size_t kDeviceKeyBits = 1024;
constexpr uint16_t kPublicAreaSize = 0x2000;
constexpr uint16_t kPrivateAreaSize = 0x1000;
constexpr uint16_t kApplicationSize = 8 * 1048 + 166;  // eight key positions
const char kModel[] = "Harbinger581";                  // 12 characters at bytes 4 to 15

// File control information that ends in the file's size, as the host reads it.
std::vector<uint8_t> Fci(const CardFile& f) {
  // Both numbers are two bytes, high byte first: a size of 0x2000 is sent as 80 02 20 00.
  return {0x83, 0x02, static_cast<uint8_t>(f.fid >> 8),  static_cast<uint8_t>(f.fid),
          0x80, 0x02, static_cast<uint8_t>(f.size >> 8), static_cast<uint8_t>(f.size)};
}

// OPENSSL_cleanse is not optimised away, as a plain fill before freeing could be. The vector keeps
// its length, so a caller that wants it empty has to clear it too.
void Wipe(std::vector<uint8_t>& v) {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
}

// The host loads RSA numbers with the lowest byte first, while the key container keeps them with
// the highest byte first.
std::vector<uint8_t> Reversed(std::vector<uint8_t> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

}  // namespace

// A class has to match exactly, so an instruction that is accepted under two classes needs two
// rows here.
const BankToken::Command BankToken::kCommands[] = {
    {0x00, 0x84, &BankToken::GetChallenge},   {0x00, 0xA4, &BankToken::Select},
    {0x80, 0xB0, &BankToken::ReadBinary},     {0x80, 0xD6, &BankToken::UpdateBinary},
    {0x84, 0x20, &BankToken::Verify},         {0x84, 0x24, &BankToken::ChangePin},
    {0x84, 0x3E, &BankToken::SetInitialPin},  {0x00, 0x22, &BankToken::ManageSecurityEnvironment},
    {0x00, 0x46, &BankToken::Generate},       {0x00, 0x2A, &BankToken::SecurityOperation},
    {0x10, 0x2A, &BankToken::SecurityOperation}, {0x80, 0x38, &BankToken::FetchSignature},
    {0x80, 0x3C, &BankToken::WriteKey},       {0x80, 0xE6, &BankToken::ReadKey},
    {0x80, 0xEA, &BankToken::SerialOrStatus}, {0x80, 0xFC, &BankToken::Information},
    {0x80, 0x36, &BankToken::ButtonState},    {0x80, 0x5E, &BankToken::FetchResult},
    {0x80, 0xFF, &BankToken::Abort},          {0x84, 0xEE, &BankToken::Erase},
    {0x00, 0x40, &BankToken::CipherEngine},   {0xC0, 0x40, &BankToken::CipherEngine},
    {0x00, 0x42, &BankToken::CipherEngine},   {0xC0, 0x42, &BankToken::CipherEngine},
};

// Each object makes its own device key, so the host has to read it with 80 E6 2F 01 before it can
// encrypt a PIN block. Without that key no PIN command could work, hence the exception.
BankToken::BankToken(BankTokenOptions options) : options_(std::move(options)) {
  const auto key = CardCrypto::GenerateRsa(kDeviceKeyBits);
  if (!key) throw std::runtime_error("the bank token's own RSA key could not be made");
  deviceKey_ = *key;
  userPin_.assign(options_.userPin.begin(), options_.userPin.end());
  userMaxTries_ = userTriesLeft_ = options_.userTries;
  needsButton_ = options_.needsButton;

  // The file system the token leaves the factory with.
  const CardRecords::Key16 noKey{};
  files_.CreateMf(CardRecords::MasterFile(noKey));
  files_.CreateDf(CardRecords::Application(kApplicationSize, noKey));
  files_.CreateEf(CardRecords::ElementaryFile(CardRecords::kHeaderFile, CardRecords::kHeaderSize, kFreeAccess));
  files_.CreateEf(CardRecords::ElementaryFile(CardRecords::kPublicArea, kPublicAreaSize, kFreeAccess));
  files_.CreateEf(CardRecords::ElementaryFile(CardRecords::kPrivateArea, kPrivateAreaSize, kUserAccess));
  // Leaves nothing of the creation steps selected: the first command meets the same selection as
  // after a power-on.
  files_.ResetSelection();
}

BankToken::~BankToken() {
  Wipe(userPin_);
  if (challenge_) Wipe(*challenge_);
  for (auto& [reference, keys] : keys_) keys.Wipe();
  for (auto& [index, key] : secretKeys_) Wipe(key);
}

void BankToken::SetLog(ApduLog* log) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_ = log;
}

void BankToken::AddFault(const Fault& fault) { faults_.Add(fault); }

// Reading the flag clears it, so one removal is reported once.
bool BankToken::TakeRemoval() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(removed_, false);
}

// Transmit passes the result to the fault list, where it matters for faults meant for writes, and
// uses it for the note in the trace.
bool BankToken::IsWriteCommand(uint8_t ins) {
  // Files, PIN values, keys and the erase; a PIN try that a verification counts does not.
  static constexpr uint8_t kWrites[] = {0xD6, 0x24, 0x3E, 0x46, 0x3C, 0xEE};
  return std::find(std::begin(kWrites), std::end(kWrites), ins) != std::end(kWrites);
}

bool BankToken::UserVerified() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return securityState_ >= kUserState;
}

// Takes no lock, because the methods here only read options_ once the constructor is done.
std::array<uint8_t, 8> BankToken::Serial() const { return options_.serial; }

// Clears the state again even after a power-off, so that a power-on alone also acts as a reset.
void BankToken::PowerOn() {
  std::lock_guard<std::mutex> lock(mutex_);
  ClearVolatile();
}

void BankToken::PowerOff() {
  std::lock_guard<std::mutex> lock(mutex_);
  ClearVolatile();
}

// The caller holds mutex_. Files, keys, the PIN and its tries left are kept, so a power cycle
// gives no tries back. A waiting operation is dropped without running.
void BankToken::ClearVolatile() {
  securityState_ = 0;
  if (challenge_) Wipe(*challenge_);
  challenge_.reset();
  files_.ResetSelection();
  se_ = Environment{};
  hash_.clear();
  pending_ = nullptr;
  heldResult_.reset();
  held_ = Held::kNone;
  text_.clear();
  textComplete_ = false;
  buttonState_ = {0x00, 0x90, 0x00};
}

uint8_t BankToken::UserTriesLeft() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return userTriesLeft_;
}

// Counts from the next operation on; one that already waits still needs its decision.
void BankToken::SetNeedsButton(bool needs) {
  std::lock_guard<std::mutex> lock(mutex_);
  needsButton_ = needs;
}

bool BankToken::Waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_ != nullptr;
}

// Settles the waiting operation, or returns false when there is none. A press runs it on this
// thread with mutex_ held, so the operation must not lock it again.
bool BankToken::PushButton(Button what) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pending_) return false;
  // The three bytes that 80 36 answers: a flag for the decision, then a status word with its high
  // byte first. A cancel gives 08 6F 89.
  const auto state = [this](uint8_t flags, uint16_t sw) {
    buttonState_ = {flags, static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)};
  };
  switch (what) {
    case Button::kPress: {
      Response result = pending_();
      if (pendingHeld_ != Held::kNone) {
        // The result waits for 80 5E (a deciphering, whose state says so) or 80 38 (a
        // signature).
        state(0x01, pendingHeld_ == Held::kDecipher ? sw::kSecurityNotSatisfied : result.sw);
        heldResult_ = std::move(result);
        held_ = pendingHeld_;
      } else {
        // Nothing is left to fetch: for a PIN command, the outcome of the check is itself the
        // status the host reads.
        state(0x01, result.sw);
      }
      break;
    }
    case Button::kCancel:
      state(0x08, 0x6F89);
      break;
    case Button::kRefuse:
      state(0x04, 0x6F87);
      break;
    case Button::kPinError:
      // Counts like a wrong PIN: one try is lost, the user is no longer verified, and the status
      // tells the tries left.
      state(0x02, PinFailure());
      break;
  }
  // Cleared only after the switch, because the function object that a press runs lives in pending_
  // and must not be destroyed while it runs.
  pending_ = nullptr;
  if (log_) log_->Note("the button: a decision for the waiting operation");
  return true;
}

// With no button needed, the operation runs at once and its own answer goes back. Otherwise it is
// parked, replacing one that still waits, and the host gets 9001. By the time it runs the command
// is gone, so an operation has to own copies of the command data it uses.
BankToken::Response BankToken::Confirmed(std::function<Response()> operation, Held held, bool always) {
  if (!needsButton_ && !always) return operation();
  pending_ = std::move(operation);
  pendingHeld_ = held;
  // A result that was never fetched is dropped here, so that it cannot be taken for the result of
  // the new operation.
  held_ = Held::kNone;
  // Flag 00 means no decision yet, and 90 01 tells the host that something waits; PushButton puts
  // a flag other than 00 in its place.
  buttonState_ = {0x00, 0x90, 0x01};
  heldResult_.reset();
  return {{}, kSwWaitsForButton};
}

// The environment goes as well because it names a key that no longer exists, and a held result
// because it was made with one.
void BankToken::DropKeys() {
  for (auto& [reference, held] : keys_) held.Wipe();
  keys_.clear();
  for (auto& [index, key] : secretKeys_) Wipe(key);
  secretKeys_.clear();
  se_ = Environment{};
  heldResult_.reset();
  held_ = Held::kNone;
}

// A reference in range gets an empty container on first use. A result other than null therefore
// says only that the reference is valid, and callers have to check for the key parts they need.
KeyContainer* BankToken::Keys(uint8_t reference) {
  if (reference < kFirstKeyReference || reference > kLastKeyReference) return nullptr;
  return &keys_[reference];
}

// --- front ---------------------------------------------------------------------------------------

std::vector<uint8_t> BankToken::Transmit(const std::vector<uint8_t>& apdu) {
  // Read from the raw bytes, so that a fault also hits a command that does not parse; 0 stands for
  // one too short to have an INS.
  const uint8_t ins = apdu.size() >= 2 ? apdu[1] : 0;
  const auto faults = faults_.Take(ins, IsWriteCommand(ins));
  for (const auto& f : faults) {
    // Slept before the lock is taken, so other threads can still push the button or read the state
    // during the delay.
    if (f.kind == Fault::Kind::kDelay) std::this_thread::sleep_for(f.delay);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (log_) log_->Command(apdu);
  // The order of the checks sets which fault wins: a removal before the command comes first, then
  // a kill before it, then a forced status. The last two both take the place of running the
  // command.
  const auto pulled =
      std::find_if(faults.begin(), faults.end(), [](const Fault& f) { return f.kind == Fault::Kind::kRemove; });
  if (pulled != faults.end() && !pulled->afterRunning) {
    // Out before the command runs: nothing of it happens, and no answer comes.
    removed_ = true;
    if (log_) log_->Note("write fault: token pulled out instead of writing");
    return {};
  }
  Response response;
  const auto forced =
      std::find_if(faults.begin(), faults.end(), [](const Fault& f) { return f.kind == Fault::Kind::kForceStatus; });
  const auto killed =
      std::find_if(faults.begin(), faults.end(), [](const Fault& f) { return f.kind == Fault::Kind::kKill; });
  const bool killAfter = killed != faults.end() && killed->afterRunning;
  if (killed != faults.end() && !killAfter) {
    // The process is gone before the command runs: nothing of it happens.
    KillForFault(*killed, log_);
    // The command is not run but still gets an answer, with the status the fault gives.
    response.sw = killed->sw;
  } else if (forced != faults.end()) {
    // The handler is not called, so the challenge, the PIN tries and the files stay as they were.
    response.sw = forced->sw;
    if (log_ && forced->writesOnly) log_->Note("write fault: write refused");
  } else {
    if (log_ && IsWriteCommand(ins)) log_->Note("write command");
    response = Execute(apdu);
  }
  if (pulled != faults.end()) {
    // Carried out, and the token gone before its answer left it.
    removed_ = true;
    if (log_) log_->Note("write fault: token pulled out after writing");
    return {};
  }
  // Carried out; its answer goes to a process that is no more.
  if (killAfter) KillForFault(*killed, log_);
  std::vector<uint8_t> answer = std::move(response.data);
  // These faults act on the data before the status word is added, so a changed length leaves that
  // word whole. The smaller of the two counts is taken off: cutting 20 bytes from 8 leaves none
  // instead of wrapping around.
  for (const auto& f : faults) {
    if (f.kind == Fault::Kind::kShortData) answer.resize(answer.size() - std::min(f.bytes, answer.size()));
    if (f.kind == Fault::Kind::kLongData) answer.insert(answer.end(), f.bytes, 0xA5);
    if (f.kind == Fault::Kind::kFlipStatus) response.sw ^= f.sw;
  }
  answer.push_back(static_cast<uint8_t>(response.sw >> 8));
  answer.push_back(static_cast<uint8_t>(response.sw));
  // These act on the finished answer and can cut into the status word: 8 data bytes and the status
  // make 10, and a limit of 9 leaves half of it.
  for (const auto& f : faults) {
    if (f.kind == Fault::Kind::kTruncateAnswer && answer.size() > f.bytes) answer.resize(f.bytes);
    if (f.kind == Fault::Kind::kNoAnswer) answer.clear();
  }
  // Logged after the faults, so the trace shows what the host really gets.
  if (log_) log_->Answer(answer);
  return answer;
}

BankToken::Response BankToken::Execute(const std::vector<uint8_t>& raw) {
  const auto apdu = CommandApdu::Parse(raw);
  if (!apdu) return {{}, sw::kWrongLength};
  bool knownIns = false;
  for (const Command& command : kCommands) {
    // A row with the right INS but another class does not end the search, because 2A, 40 and 42
    // have two rows each. The flag then separates a wrong class from an unknown instruction.
    if (command.ins != apdu->ins) continue;
    knownIns = true;
    if (command.cla == apdu->cla) return (this->*command.handler)(*apdu);
  }
  return {{}, knownIns ? sw::kClaNotSupported : sw::kInsNotSupported};
}

// --- PINs ----------------------------------------------------------------------------------------

std::optional<std::vector<uint8_t>> BankToken::OpenPinBlock(const CommandApdu& c) {
  // The challenge serves one PIN command, whatever becomes of it.
  std::optional<std::vector<uint8_t>> challenge = std::move(challenge_);
  // An optional that was moved from still counts as filled, so only the reset makes the challenge
  // unusable for the next command.
  challenge_.reset();
  // An empty challenge is refused also because its size is the divisor in the loop below.
  if (!challenge || challenge->empty() || c.data.size() != kPinBlockSize) return std::nullopt;
  auto block = CardCrypto::RsaPrivate(deviceKey_, c.data);
  if (!block) {
    Wipe(*challenge);
    return std::nullopt;
  }
  // 00 01 FF .. FF 00 payload
  size_t at = 2;
  // The first byte after the FF run has to be the 00. For a payload of 9 bytes in a block of 128,
  // the FF bytes fill positions 2 to 117, the 00 is at 118 and the payload starts at 119.
  bool framed = (*block)[0] == 0x00 && (*block)[1] == 0x01;
  while (framed && at < block->size() && (*block)[at] == 0xFF) ++at;
  framed = framed && at < block->size() && (*block)[at] == 0x00;
  std::optional<std::vector<uint8_t>> payload;
  if (framed) {
    payload.emplace(block->begin() + static_cast<long>(at + 1), block->end());
    // The challenge repeats over the payload: with 8 bytes of it, payload byte 8 meets challenge
    // byte 0 again. A block built for another challenge decodes to different bytes.
    for (size_t i = 0; i < payload->size(); ++i) (*payload)[i] ^= (*challenge)[i % challenge->size()];
  }
  Wipe(*challenge);
  Wipe(*block);
  return payload;
}

// The tries left are put into the low bits of the status, so a first failure with 6 tries reports
// 5. The count stops at 0, and an earlier verification is lost.
uint16_t BankToken::PinFailure() {
  if (userTriesLeft_ > 0) --userTriesLeft_;
  securityState_ = 0;
  return static_cast<uint16_t>(sw::kWrongPin | userTriesLeft_);
}

void BankToken::PinSuccess() {
  userTriesLeft_ = userMaxTries_;
  securityState_ = kUserState;
}

// A blocked PIN is refused before the comparison, so even the right one no longer helps. The sizes
// are compared first because CRYPTO_memcmp reads the same number of bytes from both sides; its
// time does not depend on where they differ.
uint16_t BankToken::CheckPin(const std::vector<uint8_t>& pin) {
  if (userTriesLeft_ == 0) return sw::kPinBlocked;
  const bool match = pin.size() == userPin_.size() && CRYPTO_memcmp(pin.data(), userPin_.data(), pin.size()) == 0;
  if (!match) return PinFailure();
  PinSuccess();
  return sw::kOk;
}

BankToken::Response BankToken::Verify(const CommandApdu& c) {
  if (c.p1 != 0x0B || c.p2 != kUserPinReference) return {{}, sw::kReferenceNotFound};
  if (userTriesLeft_ == 0) {
    // The challenge is used up here too, as it would be in OpenPinBlock, which this path never
    // reaches.
    challenge_.reset();
    return {{}, sw::kPinBlocked};
  }
  auto pin = OpenPinBlock(c);
  if (!pin) return {{}, sw::kWrongData};
  // The block is opened now, while its challenge is known, but the PIN is compared only when the
  // operation runs. A cancelled or refused confirmation therefore costs no try.
  return Confirmed(
      [this, pin = std::move(*pin)]() mutable {
        const uint16_t status = CheckPin(pin);
        Wipe(pin);
        return Response{{}, status};
      },
      Held::kNone);
}

// Payload: old length, old PIN, new length, new PIN.
BankToken::Response BankToken::ChangePin(const CommandApdu& c) {
  if (c.p1 != 0x0B || c.p2 != kUserPinReference) return {{}, sw::kReferenceNotFound};
  if (userTriesLeft_ == 0) {
    challenge_.reset();
    return {{}, sw::kPinBlocked};
  }
  auto payload = OpenPinBlock(c);
  if (!payload) return {{}, sw::kWrongData};
  const std::vector<uint8_t>& p = *payload;
  const size_t oldLen = p.empty() ? 0 : p[0];
  // The two lengths must account for the whole payload. An old PIN of 4 and a new one of 6 make 12
  // bytes: p[0] is 4, p[5] is 6, and 12 - 2 - 4 is 6. The middle test keeps the index inside and
  // the subtraction from wrapping.
  const bool wellFormed = !p.empty() && 1 + oldLen < p.size() && p[1 + oldLen] == p.size() - 2 - oldLen;
  if (!wellFormed || p[1 + oldLen] == 0) {
    Wipe(*payload);
    return {{}, sw::kWrongData};
  }
  return Confirmed(
      [this, p = std::move(*payload), oldLen]() mutable {
        // The old PIN counts like a verification: a wrong one costs a try, the right one refills
        // the tries and leaves the user verified.
        const uint16_t status = CheckPin(std::vector<uint8_t>(p.begin() + 1, p.begin() + 1 + oldLen));
        if (status == sw::kOk) {
          Wipe(userPin_);
          // Skips both length bytes and the old PIN. The old value was wiped first because
          // assigning need not overwrite all of it.
          userPin_.assign(p.begin() + 2 + static_cast<long>(oldLen), p.end());
        }
        Wipe(p);
        return Response{{}, status};
      },
      Held::kNone);
}

// Payload: the application's 16-byte name, the PIN reference 11, the length, the PIN.
BankToken::Response BankToken::SetInitialPin(const CommandApdu& c) {
  if (c.p1 != 0x00 || c.p2 != 0x00) return {{}, sw::kWrongP1P2};
  auto payload = OpenPinBlock(c);
  if (!payload) return {{}, sw::kWrongData};
  // The name is filled up with zeros to 16 bytes, as the payload has to carry it.
  std::vector<uint8_t> name(kApplicationNameSize, 0x00);
  std::copy(CardRecords::kApplicationName.begin(), CardRecords::kApplicationName.end(), name.begin());
  const std::vector<uint8_t>& p = *payload;
  // A PIN of 6 makes 24 bytes: the name at 0 to 15, 11 at 16, 06 at 17 and the PIN from 18. The
  // first test also refuses an empty PIN.
  const bool wellFormed = p.size() > kApplicationNameSize + 2 && std::equal(name.begin(), name.end(), p.begin()) &&
                          p[kApplicationNameSize] == kUserPinReference &&
                          p[kApplicationNameSize + 1] == p.size() - kApplicationNameSize - 2;
  if (!wellFormed) {
    Wipe(*payload);
    return {{}, sw::kWrongData};
  }
  return Confirmed(
      [this, p = std::move(*payload)]() mutable {
        Wipe(userPin_);
        userPin_.assign(p.begin() + kApplicationNameSize + 2, p.end());
        // The tries are refilled even from zero, so this command ends a blocked state as well.
        userTriesLeft_ = userMaxTries_;
        Wipe(p);
        // A new owner starts without the keys of the one before: none of them is usable
        // with the new PIN.
        DropKeys();
        // Setting the PIN does not count as entering it: the user has to verify before the next
        // protected command.
        securityState_ = 0;
        if (log_) log_->Note("formatted: a new user PIN, no keys");
        return Response{};
      },
      Held::kNone);
}

// --- Keys ----------------------------------------------------------------------------------------

// Data: 80 01 algorithm, then 83 02 or 84 02 with the key reference and its kind byte.
BankToken::Response BankToken::ManageSecurityEnvironment(const CommandApdu& c) {
  if (c.p2 != 0xB8 && c.p2 != 0xB6) return {{}, sw::kWrongP1P2};
  // Filled in a local copy and stored only at the end, so a malformed command or a bad key
  // reference leaves the earlier environment in force.
  Environment se;
  se.p1 = c.p1;
  // Walks over tag, length and value, passing over unknown tags by their length. For 80 01 12 84
  // 02 02 23 the position goes 0, 3, 7 and gives algorithm 12, reference 02 and kind 23.
  for (size_t at = 0; at + 2 <= c.data.size();) {
    const uint8_t tag = c.data[at];
    const size_t len = c.data[at + 1];
    if (at + 2 + len > c.data.size()) return {{}, sw::kWrongData};
    if (tag == 0x80 && len == 1) se.algorithm = c.data[at + 2];
    if ((tag == 0x83 || tag == 0x84) && len == 2) {
      se.reference = c.data[at + 2];
      se.kind = c.data[at + 3];
    }
    // The value is the first piece of a modulus, kept until LoadKeyPart joins it with the rest.
    if (tag == 0x89) se.carried.assign(c.data.begin() + at + 2, c.data.begin() + at + 2 + len);
    at += 2 + len;
  }
  if (!Keys(se.reference)) return {{}, sw::kReferenceNotFound};
  se_ = se;
  return {};
}

BankToken::Response BankToken::Generate(const CommandApdu& c) {
  // P1 00 makes a key on the token; any other value brings in one part of a key made outside.
  if (c.p1 != 0x00) return LoadKeyPart(c);
  if (c.p2 != 0x00 || c.data.size() != 2) return {{}, sw::kWrongLength};
  // Generating needs an environment set by 00 22 with P1 01; one set for signing or deciphering
  // does not serve.
  if (se_.p1 != 0x01) return {{}, sw::kConditionsNotSatisfied};
  if (!Allowed(kUserState)) return {{}, sw::kSecurityNotSatisfied};
  KeyContainer* keys = Keys(se_.reference);
  // The key length comes high byte first: 08 00 is 2048 bits.
  const unsigned bits = static_cast<unsigned>(c.data[0] << 8 | c.data[1]);
  if (se_.kind == kRsaKeyKind) {
    if (bits < 1024 || bits > 2048 || bits % 8 != 0) return {{}, sw::kWrongData};
    auto rsa = CardCrypto::GenerateRsa(bits);
    if (!rsa) return {{}, sw::kNoPreciseDiagnosis};
    // Replaces the RSA key alone; an SM2 pair under the same reference stays.
    keys->rsa = *rsa;
    return {CardRecords::RsaPublicKeyAnswer(keys->rsa), sw::kOk};
  }
  if (se_.kind == kSm2PublicKind && bits == 256) {
    auto sm2 = CardCrypto::GenerateSm2();
    if (!sm2) return {{}, sw::kNoPreciseDiagnosis};
    keys->sm2 = *sm2;
    // The last two bytes of the head are the length of the point, 0x0041 or 65.
    std::vector<uint8_t> answer = {0x51, 0x82, 0x00, 0x41};
    answer.insert(answer.end(), keys->sm2.publicPoint.begin(), keys->sm2.publicPoint.end());
    return {std::move(answer), sw::kOk};
  }
  return {{}, sw::kWrongData};
}

// A key arrives part by part: modulus (0B) and public exponent (0D) under kind 2B, then p, q, dp,
// dq and qinv (01 to 05) under kind 23. Each part is stored at once, and the commands that use the
// private key ask HasPrivate first.
BankToken::Response BankToken::LoadKeyPart(const CommandApdu& c) {
  if (c.p2 != 0x00) return {{}, sw::kWrongP1P2};
  if (se_.p1 != 0x01) return {{}, sw::kConditionsNotSatisfied};
  if (!Allowed(kUserState)) return {{}, sw::kSecurityNotSatisfied};
  KeyContainer* keys = Keys(se_.reference);
  if (!keys) return {{}, sw::kConditionsNotSatisfied};
  if (c.p1 == 0x0B) {
    if (se_.kind != kRsaPublicKind) return {{}, sw::kConditionsNotSatisfied};
    if (se_.carried.size() != kModulusHead || c.data.size() != kModulusTail) return {{}, sw::kWrongLength};
    // Taking the first piece out of the environment makes it serve once: another modulus needs a
    // new 00 22.
    std::vector<uint8_t> lsbFirst = std::exchange(se_.carried, {});
    lsbFirst.insert(lsbFirst.end(), c.data.begin(), c.data.end());
    keys->rsa.n = Reversed(std::move(lsbFirst));
    return {};
  }
  if (c.p1 == 0x0D) {
    if (se_.kind != kRsaPublicKind) return {{}, sw::kConditionsNotSatisfied};
    if (c.data.empty() || c.data.size() > 4) return {{}, sw::kWrongLength};
    std::vector<uint8_t> e = Reversed(c.data);
    // After the reversal the padding stands in front: 01 00 01 00 becomes 00 01 00 01 and then 01
    // 00 01, which is 65537. An exponent of zeros ends up empty and is refused.
    e.erase(e.begin(), std::find_if(e.begin(), e.end(), [](uint8_t b) { return b != 0; }));
    if (e.empty()) return {{}, sw::kWrongData};
    keys->rsa.e = std::move(e);
    return {};
  }
  if (c.p1 < 0x01 || c.p1 > 0x05) return {{}, sw::kWrongP1P2};
  if (se_.kind != kRsaKeyKind) return {{}, sw::kConditionsNotSatisfied};
  if (c.data.size() != kCrtPartSize) return {{}, sw::kWrongLength};
  std::vector<uint8_t>* parts[] = {&keys->rsa.p, &keys->rsa.q, &keys->rsa.dp, &keys->rsa.dq, &keys->rsa.qinv};
  // P1 01 to 05 select entries 0 to 4. The old part is overwritten before its memory is given up.
  Wipe(*parts[c.p1 - 1]);
  *parts[c.p1 - 1] = Reversed(c.data);
  // A private exponent of an earlier key would no longer belong to these parts.
  Wipe(keys->rsa.d);
  // Wiping only zeroes the bytes, so the vector has to be emptied too, or an exponent of zeros
  // would stay behind.
  keys->rsa.d.clear();
  return {};
}

BankToken::Response BankToken::SecurityOperation(const CommandApdu& c) {
  KeyContainer* keys = Keys(se_.reference);
  // P1 and P2 are read as one number. Text and hash input come before the key check because they
  // only collect data, and ComputeSignature does its own checks.
  const uint16_t mode = static_cast<uint16_t>(c.p1 << 8 | c.p2);
  if (mode == 0x9080) return TakeTextChunk(c);
  if (mode == 0x9081) {  // the hash of a verification or a signature
    hash_ = c.data;
    // A hash takes the place of any text sent before, so the next signature cannot be made over
    // the old text.
    text_.clear();
    textComplete_ = false;
    return {};
  }
  if (mode == 0x9E00) return ComputeSignature();
  if (!keys) return {{}, sw::kConditionsNotSatisfied};
  if (mode == 0x8086 && se_.p1 == 0x81 && se_.kind == kRsaKeyKind) {
    if (!Allowed(kUserState)) return {{}, sw::kSecurityNotSatisfied};
    if (!keys->rsa.HasPrivate()) return {{}, sw::kReferenceNotFound};
    const std::vector<uint8_t> block = c.data;
    return Confirmed(
        [keys, block] {
          auto plain = CardCrypto::RsaPrivate(keys->rsa, block);
          if (!plain) return Response{{}, sw::kWrongData};
          return Response{std::move(*plain), sw::kOk};
        },
        Held::kDecipher);
  }
  if (mode == 0x8086 && se_.p1 == 0x81 && se_.kind == kSm2PrivateKind) {
    if (!Allowed(kUserState)) return {{}, sw::kSecurityNotSatisfied};
    if (keys->sm2.privateKey.empty()) return {{}, sw::kReferenceNotFound};
    // Answered directly, without Confirmed, unlike the RSA deciphering above.
    auto plain = CardCrypto::Sm2Decrypt(keys->sm2, c.data);
    if (!plain) return {{}, sw::kWrongData};
    return {std::move(*plain), sw::kOk};
  }
  if (mode == 0x8680 && se_.p1 == 0x41 && se_.kind == kSm2PublicKind) {
    // Encryption uses only the public point, so no PIN is asked for.
    if (keys->sm2.publicPoint.empty()) return {{}, sw::kReferenceNotFound};
    if (c.data.empty() || c.data.size() > 512) return {{}, sw::kWrongData};
    auto cipher = CardCrypto::Sm2Encrypt(keys->sm2.publicPoint, c.data);
    if (!cipher) return {{}, sw::kWrongData};
    return {std::move(*cipher), sw::kOk};
  }
  if (mode == 0x00A8 && se_.p1 == 0x81 && se_.kind == kSm2PublicKind) {
    // 9E, the signature's length, r || s
    if (c.data.size() < 2 || c.data[0] != 0x9E || c.data[1] != c.data.size() - 2) return {{}, sw::kWrongData};
    const std::vector<uint8_t> rs(c.data.begin() + 2, c.data.end());
    // Checks against the hash last sent with 00 2A 90 81. An r and s of 32 bytes each arrive as 9E
    // 40 and 64 bytes. The hash is not cleared, so it can serve another check.
    const bool valid = !keys->sm2.publicPoint.empty() && CardCrypto::Sm2VerifyDigest(keys->sm2, hash_, rs);
    return {{}, valid ? sw::kOk : sw::kWrongData};
  }
  return {{}, sw::kWrongP1P2};
}

// Data: its own length, 0F 00, then 51 82 00 41 and the point, or 44 82 00 20 and the scalar.
BankToken::Response BankToken::WriteKey(const CommandApdu& c) {
  // Must come before the lookup: for these tags P2 is an index for the cipher engine, not a
  // reference from 02 to 09.
  if (c.p1 == kSsf33KeyTag || c.p1 == kScb2KeyTag) return WriteSecretKey(c);
  KeyContainer* keys = Keys(c.p2);
  if (!keys) return {{}, sw::kReferenceNotFound};
  if (!Allowed(kUserState)) return {{}, sw::kSecurityNotSatisfied};
  const bool point = c.p1 == kSm2PublicKind;
  const size_t valueSize = point ? kSm2PointSize : kSm2ScalarSize;
  // The first byte counts all that follow it, six of the head and the value. A point needs 47 0F
  // 00 51 82 00 41, a scalar 26 0F 00 44 82 00 20.
  const std::vector<uint8_t> head = {
      static_cast<uint8_t>(valueSize + 6), 0x0F, 0x00, static_cast<uint8_t>(point ? 0x51 : 0x44), 0x82, 0x00,
      static_cast<uint8_t>(valueSize)};
  // Any P1 but the point's has been given the scalar's head above, so P1 itself has to be checked
  // as well.
  if ((c.p1 != kSm2PublicKind && c.p1 != kSm2PrivateKind) || c.data.size() != head.size() + valueSize ||
      !std::equal(head.begin(), head.end(), c.data.begin())) {
    return {{}, sw::kWrongData};
  }
  const std::vector<uint8_t> value(c.data.begin() + static_cast<long>(head.size()), c.data.end());
  if (point) {
    if (!CardCrypto::IsSm2Point(value)) return {{}, sw::kWrongData};
    keys->sm2.publicPoint = value;
  } else {
    keys->sm2.privateKey = value;
  }
  return {};
}

// A secret key for the cipher engine: P1 the tag (30 SSF33, 32 SCB2), P2 the key index it
// is kept under, the data 00 00 and the key.
BankToken::Response BankToken::WriteSecretKey(const CommandApdu& c) {
  if (!Allowed(kUserState)) return {{}, sw::kSecurityNotSatisfied};
  // With the two leading zeros, an SCB2 key makes 34 bytes of data and an SSF33 key 18.
  const size_t keyLen = c.p1 == kScb2KeyTag ? 32 : 16;
  if (c.data.size() != 2 + keyLen || c.data[0] != 0x00 || c.data[1] != 0x00) return {{}, sw::kWrongData};
  std::vector<uint8_t>& held = secretKeys_[c.p2];
  // An earlier key under this index is wiped first, since the new one may be shorter or move to
  // other memory.
  Wipe(held);
  held.assign(c.data.begin() + 2, c.data.end());
  return {};
}

BankToken::Response BankToken::CipherEngine(const CommandApdu& c) {
  if (!options_.cipherEngines) return {{}, sw::kInsNotSupported};
  // The upper six bits of P1 are the key index: 0C gives 3, the key written with P2 03. Indexes
  // above 3F cannot be reached this way.
  const auto held = secretKeys_.find(static_cast<uint8_t>(c.p1 >> 2));
  // A missing key is not refused here: the engine is told with a null pointer that none is kept.
  // Looking it up with find avoids creating an empty entry.
  const std::vector<uint8_t>* stored = held == secretKeys_.end() ? nullptr : &held->second;
  // A kept key serves its own cipher only.
  if (stored != nullptr && stored->size() != CardEngine::KeyLength(c.ins)) stored = nullptr;
  CardEngine::Answer answer = CardEngine::Run(c, stored);
  return {std::move(answer.data), answer.sw};
}

// --- Signatures ----------------------------------------------------------------------------------

namespace {

struct SignAlgorithm {
  uint8_t algorithm;
  const char* digest;  // null: the hash is the 36-byte value as given
  size_t hashLength;
  bool sm2;
};

// The first column is the byte that 00 22 gives under tag 80. The row without a digest works only
// with a ready hash: for a text its hash stays empty and fails the length check.
constexpr SignAlgorithm kSignAlgorithms[] = {
    {0x72, nullptr, 36, false},  {0x32, "MD5", 16, false},    {0x12, "SHA1", 20, false},
    {0xF2, "SHA256", 32, false}, {0xC2, "SHA384", 48, false}, {0xE2, "SHA512", 64, false},
    {0x52, "SM3", 32, true},
};
constexpr size_t kMaxText = 64 * 1024;
constexpr size_t kSm2ZSize = 32;

const SignAlgorithm* FindSignAlgorithm(uint8_t algorithm) {
  for (const SignAlgorithm& row : kSignAlgorithms) {
    if (row.algorithm == algorithm) return &row;
  }
  return nullptr;
}

}  // namespace

// A chunk of a transaction text (CLA 10 while more follow, 00 for the last): the token
// keeps it to hash and shows it on its display as it comes (an SM2 text without the Z
// value in front of it).
BankToken::Response BankToken::TakeTextChunk(const CommandApdu& c) {
  // The first chunk after a finished text begins a new one instead of extending it.
  if (textComplete_) {
    text_.clear();
    textComplete_ = false;
  }
  // Text and hash exclude each other: whichever came last is what gets signed.
  hash_.clear();
  // A text that grows past 65536 bytes is dropped whole, so the host has to start again.
  if (text_.size() + c.data.size() > kMaxText) {
    text_.clear();
    return {{}, sw::kWrongLength};
  }
  const size_t before = text_.size();
  text_.insert(text_.end(), c.data.begin(), c.data.end());
  // For SM2 the first 32 bytes are never shown, however they are split. A first chunk of 20 bytes
  // shows nothing, and the next is shown from byte 32 on; a single chunk of 40 shows its last 8.
  const size_t shownFrom = se_.kind == kSm2PrivateKind ? std::max(before, kSm2ZSize) : before;
  // While the text is still within the Z value, the start lies beyond its end and there is no
  // range to show.
  if (shownFrom < text_.size()) {
    const std::string shown(text_.begin() + static_cast<long>(shownFrom), text_.end());
    if (log_) log_->Note("display: " + shown);
  }
  if (c.cla == 0x00) {
    textComplete_ = true;
    // An SM2 text shorter than 32 bytes gives an empty display text instead of a start beyond its
    // end.
    const size_t start = se_.kind == kSm2PrivateKind ? std::min(kSm2ZSize, text_.size()) : 0;
    displayed_.assign(text_.begin() + static_cast<long>(start), text_.end());
  }
  return {};
}

// 00 2A 9E 00: the signature of the hash given, or of the transaction text, which always
// waits for the user's press (any other signature only when the token needs the button).
BankToken::Response BankToken::ComputeSignature() {
  if (se_.p1 != 0x41) return {{}, sw::kConditionsNotSatisfied};
  if (!Allowed(kUserState)) return {{}, sw::kSecurityNotSatisfied};
  KeyContainer* keys = Keys(se_.reference);
  const SignAlgorithm* algorithm = FindSignAlgorithm(se_.algorithm);
  const bool text = textComplete_;
  // A text whose last chunk has not come does not count. Its chunks have cleared hash_, so such a
  // signature fails the length check.
  std::vector<uint8_t> hash = text ? std::vector<uint8_t>{} : hash_;
  // The whole text is hashed, for SM2 with the Z value the host put in front. A digest that fails
  // gives an empty hash, which the length check refuses.
  if (text && algorithm != nullptr && algorithm->digest != nullptr) {
    hash = CardCrypto::Digest(algorithm->digest, text_).value_or(std::vector<uint8_t>{});
  }
  // Used up before the checks that follow, so after a refusal the host has to send the hash or
  // text again.
  text_.clear();
  textComplete_ = false;
  hash_.clear();
  // An SM2 algorithm goes only with an SM2 private key, and an RSA one only with another kind.
  if (!keys || !algorithm || algorithm->sm2 != (se_.kind == kSm2PrivateKind)) return {{}, sw::kWrongData};
  if (algorithm->sm2 ? keys->sm2.privateKey.empty() : !keys->rsa.HasPrivate()) return {{}, sw::kReferenceNotFound};
  if (hash.size() != algorithm->hashLength) return {{}, sw::kWrongLength};
  const bool sm2 = algorithm->sm2;
  const char* digest = algorithm->digest;
  // The hash is copied because hash_ is already cleared by the time of a press; the digest name
  // points into the constant table and stays valid.
  return Confirmed(
      [keys, sm2, digest, hash] {
        auto signature = sm2 ? CardCrypto::Sm2SignDigest(keys->sm2, hash) : CardCrypto::RsaSignDigest(keys->rsa, digest, hash);
        if (!signature) return Response{{}, sw::kNoPreciseDiagnosis};
        return Response{std::move(*signature), sw::kOk};
      },
      Held::kSignature, text);
}

// 80 38: the signature made after the press.
BankToken::Response BankToken::FetchSignature(const CommandApdu&) {
  // The kind is checked so that a deciphered block cannot be fetched as a signature. A result is
  // handed out once, and if signing failed it carries that status and no data.
  if (!heldResult_ || held_ != Held::kSignature) return {{}, sw::kConditionsNotSatisfied};
  Response result = std::move(*heldResult_);
  heldResult_.reset();
  held_ = Held::kNone;
  return result;
}

std::string BankToken::DisplayedText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return displayed_;
}

// The button state reports the same word for every deciphering, so only this answer tells whether
// it worked.
BankToken::Response BankToken::FetchResult(const CommandApdu&) {
  if (!heldResult_ || held_ != Held::kDecipher) return {{}, sw::kConditionsNotSatisfied};
  Response result = std::move(*heldResult_);
  heldResult_.reset();
  return result;
}

// 84 EE 00 00 with 3F 00, MACed under the erase key and the last challenge: the contents
// of every file and every key go; the files stay.
BankToken::Response BankToken::Erase(const CommandApdu& c) {
  if (c.p1 != 0x00 || c.p2 != 0x00) return {{}, sw::kWrongP1P2};
  std::optional<std::vector<uint8_t>> challenge = std::move(challenge_);
  challenge_.reset();
  // The challenge is the starting value for the MAC and must have all 8 bytes, although GET
  // CHALLENGE also gives shorter ones.
  if (!challenge || challenge->size() != 8) return {{}, sw::kSmObjectsMissing};
  SecureMessaging::Challenge iv{};
  std::copy(challenge->begin(), challenge->end(), iv.begin());
  const std::vector<uint8_t> key(options_.eraseMacKey.begin(), options_.eraseMacKey.end());
  const auto data = SecureMessaging::Unwrap(c, key, iv, false);
  if (!data) return {{}, sw::kSmObjectsIncorrect};
  if (*data != std::vector<uint8_t>{0x3F, 0x00}) return {{}, sw::kWrongData};
  // Only the bytes are zeroed: sizes and access conditions stay, and so do the user PIN and its
  // tries.
  files_.ForEachMutable([](CardFile& f) { std::fill(f.content.begin(), f.content.end(), 0x00); });
  DropKeys();
  securityState_ = 0;
  if (log_) log_->Note("file system erased");
  return {};
}

// --- Files ---------------------------------------------------------------------------------------

BankToken::Response BankToken::GetChallenge(const CommandApdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return {{}, sw::kWrongP1P2};
  if (!c.data.empty() || !c.le || *c.le > 8) return {{}, sw::kWrongLength};
  auto bytes = CardCrypto::Random(*c.le);
  if (!bytes) return {{}, sw::kNoPreciseDiagnosis};
  // A copy is kept before the bytes move into the answer. It replaces an unused challenge, so only
  // the latest one counts.
  challenge_ = *bytes;
  return {std::move(*bytes), sw::kOk};
}

BankToken::Response BankToken::Select(const CommandApdu& c) {
  CardFile* file = nullptr;
  // P1 00 selects by two-byte identifier, high byte first, and P1 04 by a name of 1 to 16 bytes.
  if (c.p1 == 0x00 && c.p2 == 0x00) {
    if (c.data.size() != 2) return {{}, sw::kWrongLength};
    file = files_.SelectFid(static_cast<uint16_t>(c.data[0] << 8 | c.data[1]));
  } else if (c.p1 == 0x04 && c.p2 == 0x00) {
    if (c.data.empty() || c.data.size() > 16) return {{}, sw::kWrongLength};
    file = files_.SelectName(c.data);
  } else {
    return {{}, sw::kWrongP1P2};
  }
  if (!file) return {{}, sw::kFileNotFound};
  return {Fci(*file), sw::kOk};
}

BankToken::Response BankToken::ReadBinary(const CommandApdu& c) {
  const CardFile* ef = files_.CurrentEf();
  if (!ef) return {{}, sw::kCommandNotAllowed};
  if (!Allowed(ef->ReadCondition())) return {{}, sw::kSecurityNotSatisfied};
  if (!c.data.empty() || !c.le) return {{}, sw::kWrongLength};
  Response response;
  // P1 and P2 form the offset: 01 20 is 288.
  response.sw = ef->ReadAt(static_cast<size_t>(c.p1) << 8 | c.p2, *c.le, &response.data);
  return response;
}

BankToken::Response BankToken::UpdateBinary(const CommandApdu& c) {
  CardFile* ef = files_.CurrentEf();
  if (!ef) return {{}, sw::kCommandNotAllowed};
  if (!Allowed(ef->WriteCondition())) return {{}, sw::kSecurityNotSatisfied};
  if (c.data.empty()) return {{}, sw::kWrongLength};
  const size_t offset = static_cast<size_t>(c.p1) << 8 | c.p2;
  // Comparing with the room left avoids adding offset and length: in 0x1000 bytes, offset 0x0FF0
  // takes at most 16. A write that does not fit changes nothing.
  if (offset >= ef->content.size() || c.data.size() > ef->content.size() - offset) return {{}, sw::kWrongOffset};
  std::copy(c.data.begin(), c.data.end(), ef->content.begin() + static_cast<long>(offset));
  return {};
}

// --- Information ---------------------------------------------------------------------------------

std::optional<std::vector<uint8_t>> BankToken::FileContent(uint16_t fid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<std::vector<uint8_t>> content;
  // Reads past the access conditions, without a command. Directories are skipped, and the first
  // file with the identifier gives the copy.
  files_.ForEach([&](const CardFile& f) {
    if (!content && !f.IsDf() && f.fid == fid) content = f.content;
  });
  return content;
}

std::vector<uint8_t> BankToken::DevicePublicKeyAnswer() const { return CardRecords::RsaPublicKeyAnswer(deviceKey_); }

BankToken::Response BankToken::ReadKey(const CommandApdu& c) {
  // Has to come before the lookup, because 01 lies outside the range of key references and would
  // be refused.
  if (c.p1 == 0x2F && c.p2 == 0x01) return {DevicePublicKeyAnswer(), sw::kOk};
  KeyContainer* keys = Keys(c.p2);
  if (!keys) return {{}, sw::kReferenceNotFound};
  if ((c.p1 == 0x2B || c.p1 == 0x2A) && keys->rsa.HasPublic()) {
    return {CardRecords::RsaPublicKeyAnswer(keys->rsa), sw::kOk};
  }
  if (c.p1 == kSm2PublicKind && !keys->sm2.publicPoint.empty()) {
    std::vector<uint8_t> answer = {0x51, 0x82, 0x00, 0x41};
    answer.insert(answer.end(), keys->sm2.publicPoint.begin(), keys->sm2.publicPoint.end());
    return {std::move(answer), sw::kOk};
  }
  return {{}, sw::kReferenceNotFound};
}

std::vector<uint8_t> BankToken::DeviceInformation() const {
  std::vector<uint8_t> info(options_.customerCode.begin(), options_.customerCode.end());
  // The size is reduced by one to leave out the closing zero. The 8-byte serial number follows as
  // 16 hexadecimal digits, at bytes 16 to 31.
  info.insert(info.end(), kModel, kModel + sizeof kModel - 1);
  const std::string serial = HexCodec::Encode(options_.serial.data(), options_.serial.size());
  info.insert(info.end(), serial.begin(), serial.end());
  return info;
}

BankToken::Response BankToken::Information(const CommandApdu& c) {
  std::vector<uint8_t> data;
  if (c.p1 == 0x02 && c.p2 == 0x00) {
    data = DeviceInformation();
  } else if (c.p1 == 0x03 && c.p2 == 0x00) {
    data = options_.atr;
  } else if (c.p1 == 0x04 && c.p2 == 0x00) {
    // The PIN information byte: maximum tries, tries left. The token has no SO PIN.
    if (c.data.size() != 2 || c.data[1] != 0x0B) return {{}, sw::kWrongData};
    if (c.data[0] != kUserPinReference) return {{}, sw::kReferenceNotFound};
    // The high digit is the maximum and the low digit the tries left: 6 and 5 give 65.
    data = {static_cast<uint8_t>(userMaxTries_ << 4 | userTriesLeft_)};
  } else {
    return {{}, sw::kWrongP1P2};
  }
  // As much as the host asked for.
  if (c.le && *c.le < data.size()) data.resize(*c.le);
  return {std::move(data), sw::kOk};
}

BankToken::Response BankToken::SerialOrStatus(const CommandApdu& c) {
  if (c.p1 == 0x00 && c.p2 == 0x00)
    return {std::vector<uint8_t>(options_.serial.begin(), options_.serial.end()), sw::kOk};
  if (c.p1 == 0x00 && c.p2 == 0x02) return {{0x01, 0x00, 0x00, 0x00, 0x00}, sw::kOk};
  return {{}, sw::kWrongP1P2};
}

BankToken::Response BankToken::ButtonState(const CommandApdu&) {
  // Copied first, so the host still gets the decision that the next step clears. While an
  // operation waits, every poll gives 00 90 01; after a cancel one poll gives 08 6F 89 and the
  // next 00 90 00.
  const std::array<uint8_t, 3> state = buttonState_;
  // A decision is reported once; then nothing waits any more.
  if (state[0] != 0x00) buttonState_ = {0x00, 0x90, 0x00};
  return {std::vector<uint8_t>(state.begin(), state.end()), sw::kOk};
}

BankToken::Response BankToken::Abort(const CommandApdu&) { return {}; }

}  // namespace tokensim
