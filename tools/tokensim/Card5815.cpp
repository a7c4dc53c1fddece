/*
 * Simulates the card side of a smart card. Transmit takes one command, applies the faults planned
 * for it, and passes it through Process to Execute, which picks the handler from kCommands; the
 * answer is the data followed by the two status bytes. What lasts lives in state_, and changes to
 * it go through MarkDirty; the login, selection, security environment, hash and challenge are
 * dropped by ClearVolatile. Handlers run with mutex_ held by Transmit. Some commands need a
 * forerunner: a secured write needs a challenge fetched directly before it, a key operation needs
 * a security environment, and a signature needs its hash.
 */
#include "tokensim/Card5815.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <thread>

#include "tokensim/CardCrypto.h"
#include "tokensim/CardEngine.h"
#include "tokensim/CardRecords.h"
#include "tokensim/CardStateFile.h"
#include "tokensim/ProcessKill.h"
#include "tokensim/SecureMessaging.h"
#include "tokensim/StatusWords.h"

namespace tokensim {
namespace {

// Key kinds named after a key reference.
constexpr uint8_t kRsaPublic = 0x2A;
constexpr uint8_t kRsaPrivate = 0x22;
constexpr uint8_t kSm2Public = 0x1B;
constexpr uint8_t kSm2Private = 0x13;
constexpr uint8_t kPinRecord = 0x8B;
constexpr uint8_t kLineKeyType = 0x30;  // the key the secured writes are encrypted and MACed under
constexpr uint8_t kMaxKeyRef = 0x09;

// PIN record: ... [4] security state granted, [5] reset condition, [7] tries (max << 4 | left), [9..24] value.
constexpr size_t kPinState = 4;
// The low four bits are the security state that SecuredWrite asks for before it gives the PIN a
// new value.
constexpr size_t kPinReset = 5;
// A byte of 64 means six tries at most and four left; PinFailure lowers the low digit and
// PinSuccess copies the high digit into it.
constexpr size_t kPinTries = 7;
constexpr size_t kPinValue = 9;
constexpr size_t kPinLength = 16;
// A record is this header followed by its value, whose length stands in byte 1 and whose type
// stands in byte 2.
constexpr size_t kRecordHeader = 9;

constexpr size_t kSm2MaxPlain = 512;
constexpr size_t kFirmwareInfoSize = 22;

// Wipes a vector when the scope ends, on each return path. It holds a reference, so the vector
// must be declared before it, and it wipes what the vector holds at that time, even if it was
// filled after the Wiper was made.
struct Wiper {
  std::vector<uint8_t>& bytes;
  ~Wiper() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// Turns the order of the bytes around: 01 02 03 becomes 03 02 01. Key numbers that arrive least
// significant byte first are stored most significant byte first.
std::vector<uint8_t> Reversed(const uint8_t* data, size_t n) {
  return std::vector<uint8_t>(std::reverse_iterator(data + n), std::reverse_iterator(data));
}

// A number of zeros alone comes back empty, which the callers take as an exponent of zero and
// refuse.
std::vector<uint8_t> StripLeadingZeros(std::vector<uint8_t> v) {
  const auto first = std::find_if(v.begin(), v.end(), [](uint8_t b) { return b != 0; });
  v.erase(v.begin(), first);
  return v;
}

// Builds the answer to a selection. A directory 3F00 without a name gives 6F 0D 84 00 83 02 3F 00
// 82 01 38 80 02 and two size bytes; an elementary file leaves out tag 84 and gets descriptor 01,
// so its body is 11 bytes long.
std::vector<uint8_t> Fci(const CardFile& f) {
  std::vector<uint8_t> body;
  if (f.IsDf()) {
    // Works on a copy, so the zero padding is cut from the answer and stays in the file's own
    // name.
    auto name = f.name;
    while (!name.empty() && name.back() == 0) name.pop_back();
    body = {0x84, static_cast<uint8_t>(name.size())};
    body.insert(body.end(), name.begin(), name.end());
  }
  const uint8_t descriptor = f.IsDf() ? 0x38 : 0x01;
  body.insert(body.end(), {0x83, 0x02, static_cast<uint8_t>(f.fid >> 8), static_cast<uint8_t>(f.fid), 0x82, 0x01,
                           descriptor, 0x80, 0x02, static_cast<uint8_t>(f.size >> 8), static_cast<uint8_t>(f.size)});
  std::vector<uint8_t> fci = {0x6F, static_cast<uint8_t>(body.size())};
  fci.insert(fci.end(), body.begin(), body.end());
  return fci;
}

// The stored point is 65 bytes with a leading format byte; the host gets the 64 bytes of the
// coordinates. The point must not be empty, or begin() + 1 would step past its end.
std::vector<uint8_t> Sm2PublicAnswer(const Sm2KeyParts& sm2) {
  return std::vector<uint8_t>(sm2.publicPoint.begin() + 1, sm2.publicPoint.end());
}

}  // namespace

// Execute matches both class and instruction. An instruction listed under another class gets a
// different status from one that is not listed at all, so a new entry also changes how its other
// classes are refused.
const Card5815::Command Card5815::kCommands[] = {
    {0x00, 0x84, &Card5815::GetChallenge},
    {0x00, 0xA4, &Card5815::Select},
    {0x80, 0xB0, &Card5815::ReadBinary},
    {0x80, 0xD6, &Card5815::UpdateBinary},
    {0x00, 0x20, &Card5815::Verify},
    {0x00, 0x24, &Card5815::ChangeReferenceData},
    {0x00, 0x22, &Card5815::ManageSecurityEnvironment},
    {0x00, 0x2A, &Card5815::PerformSecurityOperation},
    {0x00, 0x46, &Card5815::GenerateOrLoadKey},
    {0x80, 0xE6, &Card5815::ReadPublicKey},
    {0x80, 0xEA, &Card5815::SerialOrStatus},
    {0x80, 0xFC, &Card5815::CardInformation},
    {0x80, 0x52, &Card5815::PutVendorData},
    {0x00, 0x40, &Card5815::CipherEngine},
    {0xC0, 0x40, &Card5815::CipherEngine},
    {0x00, 0x42, &Card5815::CipherEngine},
    {0xC0, 0x42, &Card5815::CipherEngine},
    {0x84, 0xE0, &Card5815::CreateFile},
    {0x84, 0xF0, &Card5815::InstallKey},
    {0x84, 0xEE, &Card5815::EraseMasterFile},
    {0x84, 0xEC, &Card5815::WriteCustomerCode},
    {0x84, 0xF4, &Card5815::SecuredWrite},
};

// These are starting values: LoadState replaces the whole of state_, serial and customer code
// included.
Card5815::Card5815(const CardKeys& keys, CardOptions options) : keys_(keys), options_(std::move(options)) {
  state_.serial = options_.serial;
  state_.customerCode = keys_.customerCode;
}

Card5815::~Card5815() = default;

// --- front ---------------------------------------------------------------------------

std::vector<uint8_t> Card5815::Transmit(const std::vector<uint8_t>& apdu) {
  // A command too short to have an instruction byte counts as instruction 00 when faults are
  // looked up.
  const uint8_t ins = apdu.size() >= 2 ? apdu[1] : 0;
  const auto faults = faults_.Take(ins, IsWriteCommand(ins));
  for (const auto& f : faults) {
    // The delay is slept before mutex_ is taken, so another thread can still remove the card or
    // cut its power meanwhile. The presence check below then sees that.
    if (f.kind == Fault::Kind::kDelay) std::this_thread::sleep_for(f.delay);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty answer means there was no card to talk to; a command that was carried out gives at
  // least two status bytes before the answer faults are applied.
  if (!present_ || !powered_) return {};
  // The log needs the file selected now: a reset fault in the loop below would drop the selection,
  // and the contents of a protected file could then no longer be recognised.
  if (log_) log_->Command(apdu, WritesProtectedFile(apdu));

  // Once forced is set the command is not run, and the first fault to set it wins. killAfter
  // points into faults, which must stay unchanged until the end of this method.
  std::optional<uint16_t> forced;
  bool pullAfter = false;
  const Fault* killAfter = nullptr;
  // This first pass handles what happens before or instead of the command, in the order of the
  // list. The answer faults wait for the second pass, as there is no answer yet.
  for (const auto& f : faults) {
    if (f.kind == Fault::Kind::kReset) {
      ClearVolatile();
      if (log_) log_->Note("card reset before the command");
    } else if (f.kind == Fault::Kind::kKill && f.afterRunning) {
      killAfter = &f;
    } else if (f.kind == Fault::Kind::kKill && !forced) {
      KillForFault(f, log_);
      // Should KillForFault return, the command is still not run and gets the fault's status.
      forced = f.sw;
    } else if (f.kind == Fault::Kind::kRemove && f.afterRunning) {
      pullAfter = true;
    } else if (f.kind == Fault::Kind::kRemove) {
      // TakeOut and not Remove: mutex_ is already held, and Remove would try to lock it a second
      // time.
      TakeOut();
      if (log_) log_->Note(f.writesOnly ? "write fault: card pulled out instead of writing" : "card removed");
      return {};
    } else if (f.kind == Fault::Kind::kForceStatus && !forced) {
      forced = f.sw;
      if (log_ && f.writesOnly) log_->Note("write fault: write refused");
    }
  }

  // Noted only when the write will really reach Process; a refused one has its own note.
  if (log_ && !forced && IsWriteCommand(ins)) log_->Note("write command");
  std::vector<uint8_t> answer;
  if (forced) {
    // Execute would have used up the challenge. As it is skipped here, the challenge is dropped by
    // hand, so that a refused command also ends its life.
    challenge_.reset();
    answer = {static_cast<uint8_t>(*forced >> 8), static_cast<uint8_t>(*forced)};
  } else {
    answer = Process(apdu);
  }
  if (pullAfter) {
    // Carried out, and the card gone before its answer left it.
    TakeOut();
    if (log_) log_->Note("write fault: card pulled out after writing");
    return {};
  }
  // Carried out; its answer goes to a process that is no more.
  if (killAfter) KillForFault(*killAfter, log_);

  // The second pass spoils the finished answer and leaves what the command did to the card in
  // place. Several faults add up, so the data length is worked out anew for each.
  for (const auto& f : faults) {
    const size_t dataLength = answer.size() >= 2 ? answer.size() - 2 : 0;
    switch (f.kind) {
      case Fault::Kind::kShortData:
        if (answer.size() >= 2) {
          // The cut takes the last data bytes and keeps the status word. With eight data bytes and
          // a cut of three, bytes 5 to 7 go and five data bytes remain; a larger cut than there is
          // data removes just the data.
          const size_t cut = std::min(f.bytes, dataLength);
          answer.erase(answer.begin() + static_cast<long>(dataLength - cut),
                       answer.begin() + static_cast<long>(dataLength));
        }
        break;
      case Fault::Kind::kLongData:
        if (answer.size() >= 2) answer.insert(answer.end() - 2, f.bytes, 0xA5);
        break;
      case Fault::Kind::kTruncateAnswer:
        // Shortens from the end, so the status word goes first: a ten-byte answer cut to nine
        // keeps SW1 and loses SW2.
        if (answer.size() > f.bytes) answer.resize(f.bytes);
        break;
      case Fault::Kind::kNoAnswer:
        answer.clear();
        break;
      case Fault::Kind::kFlipStatus:
        if (answer.size() >= 2) {
          // The fault's status is a mask of bits to turn over: 9000 with the mask 0001 becomes
          // 9001.
          answer[answer.size() - 2] ^= static_cast<uint8_t>(f.sw >> 8);
          answer[answer.size() - 1] ^= static_cast<uint8_t>(f.sw);
        }
        break;
      default:
        break;
    }
  }
  if (log_) log_->Answer(answer);
  return answer;
}

std::vector<uint8_t> Card5815::Atr() const { return options_.atr; }

// Gives the answer to reset, or nothing when no card is present. Powering a card that is already
// on drops the login and the selection as well, which is why Reset can simply call it.
std::vector<uint8_t> Card5815::PowerOn() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!present_) return {};
  powered_ = true;
  ClearVolatile();
  return options_.atr;
}

std::vector<uint8_t> Card5815::Reset() { return PowerOn(); }

void Card5815::PowerOff() {
  std::lock_guard<std::mutex> lock(mutex_);
  powered_ = false;
  ClearVolatile();
}

void Card5815::Remove() {
  std::lock_guard<std::mutex> lock(mutex_);
  TakeOut();
}

// The caller must hold mutex_. Files, keys and PIN counters stay as they are, so the same card can
// be put back in.
void Card5815::TakeOut() {
  present_ = powered_ = false;
  ClearVolatile();
}

// The card is present but still without power, so Transmit answers nothing until PowerOn is
// called.
void Card5815::Insert() {
  std::lock_guard<std::mutex> lock(mutex_);
  present_ = true;
}

bool Card5815::IsPresent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return present_;
}

bool Card5815::IsPowered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return present_ && powered_;
}

void Card5815::AddFault(const Fault& fault) { faults_.Add(fault); }

void Card5815::ForceStatus(uint8_t ins, uint16_t sw, bool once) {
  Fault f;
  f.kind = Fault::Kind::kForceStatus;
  f.ins = ins;
  f.sw = sw;
  f.once = once;
  faults_.Add(f);
}

void Card5815::ClearFaults() { faults_.Clear(); }

void Card5815::SetLog(ApduLog* log) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_ = log;
}

// Leaves dirty_ as it is; clearing it is up to TakeDirty.
bool Card5815::SaveState(const std::string& path, std::string& error) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return CardStateFile::Save(state_, path, error);
}

// The file is read into a separate state first, so a failed load leaves the present card
// untouched. After the swap the old login and selection must go, since they belonged to the former
// contents, and dirty_ is cleared because card and file now agree.
bool Card5815::LoadState(const std::string& path, std::string& error) {
  CardState loaded;
  if (!CardStateFile::Load(path, loaded, error)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = std::move(loaded);
  ClearVolatile();
  dirty_ = false;
  return true;
}

bool Card5815::TakeDirty() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Reads and clears the flag in one step under the lock, so a change made later sets it again and
  // is not lost.
  return std::exchange(dirty_, false);
}

std::array<uint8_t, 8> Card5815::Serial() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.serial;
}

std::array<uint8_t, 4> Card5815::CustomerCode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.customerCode;
}

// Builds a fresh card: the master file with its answer-to-reset file, then the application with
// its key slots, transport keys, PINs and data files. The order matters, because CurrentEf and
// CurrentDf are used right after a create call to reach the file just made.
void Card5815::Personalize(const PersonalizeSpec& spec) {
  std::lock_guard<std::mutex> lock(mutex_);
  CardFileSystem& fs = state_.files;
  // References above 09 would be refused by InstallRecord, so the number of containers is capped
  // there.
  const uint8_t containers = std::min(spec.containers, kMaxKeyRef);
  fs.Erase();
  fs.CreateMf(CardRecords::MasterFile(keys_.fsCreationKey));
  fs.CreateEf(CardRecords::AtrFile());
  CardFile* atrFile = fs.CurrentEf();
  // Copies the answer to reset from its third byte on and stops at the end of the file or of the
  // answer, whichever comes first. An answer of 17 bytes gives at most 15.
  for (size_t i = 0; i < atrFile->content.size() && i + 2 < options_.atr.size(); ++i)
    atrFile->content[i] = options_.atr[i + 2];
  // The size grows with the containers: nine give 9 * 1048 + 166 = 9598, which fits the 16 bits it
  // is cast to.
  fs.CreateDf(CardRecords::Application(static_cast<uint16_t>(containers * 1048 + 166), keys_.fsCreationKey));
  CardFile& app = *fs.CurrentDf();
  fs.CreateEf(CardRecords::KeyFile());
  for (uint8_t i = 0; i < containers; ++i) {
    // Each reference gets both a private and a public slot, starting at 01, since FindKeySlot
    // finds nothing when either is absent.
    InstallRecord(app, static_cast<uint8_t>(i + 1), CardRecords::PrivateKeySlot());
    InstallRecord(app, static_cast<uint8_t>(i + 1), CardRecords::PublicKeySlot());
  }
  InstallRecord(app, 0x00, CardRecords::TransportKey(0x03, 0xC0, keys_.transportKey));
  // SecuredWrite looks for its key by the type kLineKeyType, not by this reference.
  InstallRecord(app, 0x0A, CardRecords::TransportKey(kLineKeyType, 0x34, keys_.transportKey));
  InstallRecord(app, 0x0B, CardRecords::ZeroKey());
  const auto pinBytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  // The record holds a digest of the PIN, which is what VERIFY must send. The user PIN is
  // reference 00 and the SO PIN reference 01.
  InstallRecord(app, 0x00, CardRecords::Pin(false, spec.userTries, CardCrypto::PinDigest(pinBytes(spec.userPin))));
  InstallRecord(app, 0x01, CardRecords::Pin(true, spec.soTries, CardCrypto::PinDigest(pinBytes(spec.soPin))));
  fs.CreateEf(CardRecords::ElementaryFile(CardRecords::kHeaderFile, CardRecords::kHeaderSize, 0x10));
  // The shorter of the two lengths bounds the copy: a long header is cut off, and a short one
  // leaves the rest of the file as it was created.
  std::copy_n(spec.header.begin(), std::min(spec.header.size(), fs.CurrentEf()->content.size()),
              fs.CurrentEf()->content.begin());
  fs.CreateEf(CardRecords::ElementaryFile(CardRecords::kPublicArea, spec.publicSize, 0x10));
  fs.CreateEf(CardRecords::ElementaryFile(CardRecords::kPrivateArea, spec.privateSize, 0x34));
  ClearVolatile();
  MarkDirty();
}

// --- command processing ----------------------------------------------------------------

std::vector<uint8_t> Card5815::Process(const std::vector<uint8_t>& raw) {
  // Appends the status word to the data in one place, so handlers return the two apart. The
  // challenge is wiped here after each command, whether its handler used it or not.
  Response r = Execute(raw);
  if (commandChallenge_) OPENSSL_cleanse(commandChallenge_->data(), commandChallenge_->size());
  commandChallenge_.reset();
  r.data.push_back(static_cast<uint8_t>(r.sw >> 8));
  r.data.push_back(static_cast<uint8_t>(r.sw));
  return std::move(r.data);
}

Card5815::Response Card5815::Execute(const std::vector<uint8_t>& raw) {
  // A challenge serves the one command that follows it, whatever that command is.
  commandChallenge_ = std::exchange(challenge_, std::nullopt);
  // "WRST": a host that reaches the card without a reader (the USB tunnel) asks it for
  // its answer to reset this way.
  if (raw == std::vector<uint8_t>{0x57, 0x52, 0x53, 0x54, 0x00}) return {options_.atr, sw::kOk};
  // A command that cannot be parsed has already used up the challenge, as has the WRST request
  // above.
  const auto c = CommandApdu::Parse(raw);
  if (!c) return {{}, sw::kWrongLength};
  bool insKnown = false;
  for (const auto& cmd : kCommands) {
    if (cmd.ins != c->ins) continue;
    insKnown = true;
    if (cmd.cla == c->cla) return (this->*cmd.handler)(*c);
  }
  return {{}, insKnown ? sw::kClaNotSupported : sw::kInsNotSupported};
}

bool Card5815::IsWriteCommand(uint8_t ins) {
  // Files, keys, PIN values, vendor data and the file system itself; a PIN try counter
  // that a verification moves does not count.
  static constexpr uint8_t kWrites[] = {0xD6, 0x46, 0x24, 0x52, 0xE0, 0xF0, 0xEE, 0xEC, 0xF4};
  return std::find(std::begin(kWrites), std::end(kWrites), ins) != std::end(kWrites);
}

bool Card5815::WritesProtectedFile(const std::vector<uint8_t>& apdu) const {
  // Private objects live in files that need a PIN to be read: their contents stay out of the log.
  const CardFile* ef = state_.files.CurrentEf();
  return apdu.size() >= 2 && apdu[1] == 0xD6 && ef && (ef->IsKeyFile() || ef->ReadCondition() != 0);
}

// Everything that ends with a reset or the loss of power. It leaves commandChallenge_ alone, which
// Process wipes once the command is done. A new volatile field must be cleared here too.
void Card5815::ClearVolatile() {
  securityState_ = 0;
  challenge_.reset();
  se_ = SecurityEnvironment();
  pendingHash_.clear();
  state_.files.ResetSelection();
}

// Opens a secured command with the given key and the challenge fetched just before it. Without a
// challenge the status is kConditionsNotSatisfied, and when the unwrapping fails it is
// kSmObjectsIncorrect; on success status is not touched, so callers set it beforehand.
std::optional<std::vector<uint8_t>> Card5815::Unprotect(const CommandApdu& c, const std::vector<uint8_t>& key,
                                                        bool encrypted, uint16_t& status) const {
  if (!commandChallenge_) {
    status = sw::kConditionsNotSatisfied;
    return std::nullopt;
  }
  auto plain = SecureMessaging::Unwrap(c, key, *commandChallenge_, encrypted);
  if (!plain) status = sw::kSmObjectsIncorrect;
  return plain;
}

std::optional<std::vector<uint8_t>> Card5815::UnprotectFactory(const CommandApdu& c, const std::array<uint8_t, 8>& key,
                                                               uint16_t& status) const {
  // The unwrapping takes its key as a vector, so the array is copied and the copy wiped on return.
  std::vector<uint8_t> copy(key.begin(), key.end());
  Wiper wiper{copy};
  return Unprotect(c, copy, false, status);
}

// Searches the current directory and then its parents, and the nearest record wins. The pointer
// leads into the stored record, so a change through it changes the card, and it must not be kept
// past a replacement of the record or an erase.
std::vector<uint8_t>* Card5815::FindPin(uint8_t ref) {
  for (CardFile* df = state_.files.CurrentDf(); df; df = df->parent) {
    const auto it = df->keyRecords.find({kPinRecord, ref});
    if (it != df->keyRecords.end()) return &it->second;
  }
  return nullptr;
}

// Looks in the current directory alone, unlike FindPin. The two RSA records also carry the
// conditions for the SM2 keys of the same reference. Bytes 3 and 5 give the conditions for use and
// change, of which the low four bits count: 34 asks for state 4.
std::optional<Card5815::KeySlot> Card5815::FindKeySlot(uint8_t ref) {
  CardFile* df = state_.files.CurrentDf();
  if (!df) return std::nullopt;
  const auto priv = df->keyRecords.find({kRsaPrivate, ref});
  const auto pub = df->keyRecords.find({kRsaPublic, ref});
  if (priv == df->keyRecords.end() || pub == df->keyRecords.end()) return std::nullopt;
  KeySlot slot;
  // The index operator makes an empty container at the first use, so callers must still check that
  // the key they want is there.
  slot.keys = &df->containers[ref];
  slot.publicUse = pub->second[3] & 0x0F;
  slot.publicChange = pub->second[5] & 0x0F;
  slot.privateUse = priv->second[3] & 0x0F;
  slot.privateChange = priv->second[5] & 0x0F;
  return slot;
}

// Checks a record and stores it under its own type and the given reference. A PIN record must be 9
// + 16 = 25 bytes with 10 in byte 1. The minimum size is tested first, so that byte 1 can be read.
uint16_t Card5815::InstallRecord(CardFile& df, uint8_t ref, const std::vector<uint8_t>& record) {
  if (record.size() < kRecordHeader || record.size() != kRecordHeader + record[1]) return sw::kWrongLength;
  const uint8_t type = record[2];
  if (type == kPinRecord && record[1] != kPinLength) return sw::kWrongData;
  if ((type == kRsaPrivate || type == kRsaPublic) && (ref == 0 || ref > kMaxKeyRef)) return sw::kWrongData;
  auto& slot = df.keyRecords[{type, ref}];
  // The old value is wiped before the assignment, which could otherwise free its memory with the
  // key still in it.
  if (!slot.empty()) OPENSSL_cleanse(slot.data(), slot.size());
  slot = record;
  MarkDirty();
  return sw::kOk;
}

// The caller must have made sure that a try is left. A tries byte of 66 becomes 65 and the status
// carries a 5; 61 becomes 60, after which the PIN counts as blocked. A failure also ends whatever
// login there was.
uint16_t Card5815::PinFailure(std::vector<uint8_t>& pin) {
  const uint8_t left = static_cast<uint8_t>((pin[kPinTries] & 0x0F) - 1);
  pin[kPinTries] = static_cast<uint8_t>((pin[kPinTries] & 0xF0) | left);
  securityState_ = 0;
  MarkDirty();
  return static_cast<uint16_t>(sw::kWrongPin | left);
}

// Fills the tries up again, 64 becoming 66, and marks the card as changed only if the byte moved.
// The login is set to the state of this PIN and not raised, so a PIN with a lower state replaces a
// higher login.
void Card5815::PinSuccess(std::vector<uint8_t>& pin) {
  const uint8_t full = static_cast<uint8_t>((pin[kPinTries] & 0xF0) | (pin[kPinTries] >> 4));
  if (pin[kPinTries] != full) MarkDirty();
  pin[kPinTries] = full;
  securityState_ = pin[kPinState];
}

// --- ISO commands -----------------------------------------------------------------------

Card5815::Response Card5815::GetChallenge(const CommandApdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return {{}, sw::kWrongP1P2};
  if (!c.data.empty() || !c.le || *c.le > 8) return {{}, sw::kWrongLength};
  auto bytes = CardCrypto::Random(*c.le);
  if (!bytes) return {{}, sw::kNoPreciseDiagnosis};
  // A challenge shorter than eight bytes is kept with zeros behind it: four random bytes are
  // followed by four zeros. Execute hands it to the next command and no further.
  std::array<uint8_t, 8> challenge{};
  std::copy(bytes->begin(), bytes->end(), challenge.begin());
  challenge_ = challenge;
  return {*bytes, sw::kOk};
}

Card5815::Response Card5815::Select(const CommandApdu& c) {
  CardFile* file = nullptr;
  if (c.p1 == 0x00 && c.p2 == 0x00) {
    if (c.data.size() != 2) return {{}, sw::kWrongLength};
    // The file identifier comes high byte first: 3F 00 selects 3F00.
    file = state_.files.SelectFid(static_cast<uint16_t>(c.data[0] << 8 | c.data[1]));
  } else if (c.p1 == 0x04 && c.p2 == 0x00) {
    if (c.data.empty() || c.data.size() > 16) return {{}, sw::kWrongLength};
    file = state_.files.SelectName(c.data);
  } else {
    return {{}, sw::kWrongP1P2};
  }
  if (!file) return {{}, sw::kFileNotFound};
  return {Fci(*file), sw::kOk};
}

Card5815::Response Card5815::ReadBinary(const CommandApdu& c) {
  const CardFile* ef = state_.files.CurrentEf();
  if (!ef) return {{}, sw::kCommandNotAllowed};
  // Key files are refused at any login; other files need the state their read condition names.
  // This comes before the length check, so a caller without the right learns nothing about the
  // form of its command.
  if (ef->IsKeyFile() || !Allowed(ef->ReadCondition())) return {{}, sw::kSecurityNotSatisfied};
  if (!c.data.empty() || !c.le) return {{}, sw::kWrongLength};
  Response response;
  // P1 and P2 form the offset: 01 80 is 384. The status of ReadAt goes back as it is.
  response.sw = ef->ReadAt(static_cast<size_t>(c.p1) << 8 | c.p2, *c.le, &response.data);
  return response;
}

Card5815::Response Card5815::UpdateBinary(const CommandApdu& c) {
  CardFile* ef = state_.files.CurrentEf();
  if (!ef) return {{}, sw::kCommandNotAllowed};
  if (ef->IsKeyFile() || !Allowed(ef->WriteCondition())) return {{}, sw::kSecurityNotSatisfied};
  if (c.data.empty()) return {{}, sw::kWrongLength};
  const size_t offset = static_cast<size_t>(c.p1) << 8 | c.p2;
  // The offset is checked first, so the subtraction in the next check cannot wrap below zero. In a
  // file of 256 bytes at offset 250, six bytes fit and seven are refused with nothing written.
  if (offset >= ef->content.size()) return {{}, sw::kWrongOffset};
  if (c.data.size() > ef->content.size() - offset) return {{}, sw::kWrongLength};
  std::copy(c.data.begin(), c.data.end(), ef->content.begin() + static_cast<long>(offset));
  MarkDirty();
  return {};
}

Card5815::Response Card5815::Verify(const CommandApdu& c) {
  if (c.p1 != 0) return {{}, sw::kWrongP1P2};
  std::vector<uint8_t>* pin = FindPin(c.p2);
  if (!pin) return {{}, sw::kReferenceNotFound};
  const uint8_t left = (*pin)[kPinTries] & 0x0F;
  // A blocked PIN is refused before any comparison, which also keeps PinFailure from counting
  // below zero.
  if (left == 0) return {{}, sw::kPinBlocked};
  // No data: the host only asks how many tries are left.
  if (c.data.empty()) return {{}, static_cast<uint16_t>(sw::kWrongPin | left)};
  // A value of the wrong length counts as a wrong PIN and costs a try. The length test must stand
  // first, as the comparison reads 16 bytes; CRYPTO_memcmp takes the same time wherever the values
  // differ.
  const bool match =
      c.data.size() == kPinLength && CRYPTO_memcmp(c.data.data(), pin->data() + kPinValue, kPinLength) == 0;
  if (!match) return {{}, PinFailure(*pin)};
  PinSuccess(*pin);
  return {};
}

// Takes the old value and the new one, 16 bytes each, in one command. A wrong total length costs
// no try here, but a wrong old value does. Success also logs the user in and restores the tries.
Card5815::Response Card5815::ChangeReferenceData(const CommandApdu& c) {
  if (c.p1 != 0) return {{}, sw::kWrongP1P2};
  if (c.data.size() != 2 * kPinLength) return {{}, sw::kWrongLength};
  std::vector<uint8_t>* pin = FindPin(c.p2);
  if (!pin) return {{}, sw::kReferenceNotFound};
  if (((*pin)[kPinTries] & 0x0F) == 0) return {{}, sw::kPinBlocked};
  if (CRYPTO_memcmp(c.data.data(), pin->data() + kPinValue, kPinLength) != 0) return {{}, PinFailure(*pin)};
  std::copy(c.data.begin() + kPinLength, c.data.end(), pin->begin() + kPinValue);
  PinSuccess(*pin);
  // PinSuccess marks a change only when the tries moved, so the new value needs a mark of its own.
  MarkDirty();
  return {};
}

Card5815::Response Card5815::ManageSecurityEnvironment(const CommandApdu& c) {
  // Malformed data leaves the former environment in force. A good one replaces it whole and drops
  // the hash, which belonged to the earlier choice of key.
  auto se = SecurityEnvironment::Parse(c.data);
  if (!se) return {{}, sw::kWrongData};
  se_ = std::move(*se);
  pendingHash_.clear();
  return {};
}

// P1 and P2 choose the operation, and the environment set beforehand must agree in algorithm and
// key kind. A signature takes two commands: 9081 hands over the hash and 9E00 signs it.
Card5815::Response Card5815::PerformSecurityOperation(const CommandApdu& c) {
  if (!se_.keyRef) return {{}, sw::kConditionsNotSatisfied};
  auto slot = FindKeySlot(*se_.keyRef);
  if (!slot) return {{}, sw::kReferenceNotFound};
  const uint16_t p1p2 = static_cast<uint16_t>(c.p1 << 8 | c.p2);
  switch (p1p2) {
    // One code serves two operations, and the environment decides: an RSA private key deciphers,
    // an SM2 public key enciphers.
    case 0x8680:
      if (se_.Is(SecurityEnvironment::kRsa, kRsaPrivate)) return RsaDecipher(c, *slot);
      if (se_.Is(SecurityEnvironment::kSm2Cipher, kSm2Public)) return Sm2Encipher(c, *slot);
      return {{}, sw::kConditionsNotSatisfied};
    case 0x8086:
      if (se_.Is(SecurityEnvironment::kSm2Cipher, kSm2Private)) return Sm2Decipher(c, *slot);
      return {{}, sw::kConditionsNotSatisfied};
    case 0x9081:
      if (!se_.Is(SecurityEnvironment::kSm2Sign, kSm2Private)) return {{}, sw::kConditionsNotSatisfied};
      // The right is asked for here and again in Sm2Sign, because a failed VERIFY between the two
      // commands ends the login but keeps the hash.
      if (!Allowed(slot->privateUse)) return {{}, sw::kSecurityNotSatisfied};
      if (c.data.size() != 32) return {{}, sw::kWrongLength};
      pendingHash_ = c.data;
      return {};
    case 0x9E00:
      return Sm2Sign(c, *slot);
    default:
      return {{}, sw::kWrongP1P2};
  }
}

Card5815::Response Card5815::RsaDecipher(const CommandApdu& c, KeySlot& slot) {
  if (!Allowed(slot.privateUse)) return {{}, sw::kSecurityNotSatisfied};
  const RsaKeyParts& rsa = slot.keys->rsa;
  if (!rsa.HasPrivate()) return {{}, sw::kReferenceNotFound};
  // A block longer than one command carries its first bytes in the security environment.
  std::vector<uint8_t> block = std::exchange(se_.carried, {});
  block.insert(block.end(), c.data.begin(), c.data.end());
  if (block.size() != rsa.n.size()) return {{}, sw::kWrongLength};
  auto out = CardCrypto::RsaPrivate(rsa, block);
  if (!out) return {{}, sw::kWrongData};
  return {std::move(*out), sw::kOk};
}

Card5815::Response Card5815::Sm2Encipher(const CommandApdu& c, KeySlot& slot) {
  // Enciphering goes by the condition on using the public key, while deciphering and signing go by
  // the private one.
  if (!Allowed(slot.publicUse)) return {{}, sw::kSecurityNotSatisfied};
  const Sm2KeyParts& sm2 = slot.keys->sm2;
  if (sm2.publicPoint.empty()) return {{}, sw::kReferenceNotFound};
  if (c.data.empty() || c.data.size() > kSm2MaxPlain) return {{}, sw::kWrongLength};
  auto out = CardCrypto::Sm2Encrypt(sm2.publicPoint, c.data);
  if (!out) return {{}, sw::kNoPreciseDiagnosis};
  return {std::move(*out), sw::kOk};
}

Card5815::Response Card5815::Sm2Decipher(const CommandApdu& c, KeySlot& slot) {
  if (!Allowed(slot.privateUse)) return {{}, sw::kSecurityNotSatisfied};
  const Sm2KeyParts& sm2 = slot.keys->sm2;
  if (sm2.privateKey.empty() || sm2.publicPoint.empty()) return {{}, sw::kReferenceNotFound};
  auto out = CardCrypto::Sm2Decrypt(sm2, c.data);
  if (!out) return {{}, sw::kWrongData};
  return {std::move(*out), sw::kOk};
}

Card5815::Response Card5815::Sm2Sign(const CommandApdu& c, KeySlot& slot) {
  if (!se_.Is(SecurityEnvironment::kSm2Sign, kSm2Private)) return {{}, sw::kConditionsNotSatisfied};
  if (!Allowed(slot.privateUse)) return {{}, sw::kSecurityNotSatisfied};
  const Sm2KeyParts& sm2 = slot.keys->sm2;
  if (sm2.privateKey.empty() || sm2.publicPoint.empty()) return {{}, sw::kReferenceNotFound};
  if (!c.data.empty()) return {{}, sw::kWrongLength};
  if (pendingHash_.size() != 32) return {{}, sw::kConditionsNotSatisfied};
  // The hash is taken out as it is used, so one hash gives one signature; the refusals above leave
  // it in place.
  auto out = CardCrypto::Sm2SignDigest(sm2, std::exchange(pendingHash_, {}));
  if (!out) return {{}, sw::kNoPreciseDiagnosis};
  return {std::move(*out), sw::kOk};
}

// P1 chooses between making a key pair (00), writing the public RSA key in parts (0B, 0D) and
// writing the private one (01 to 05). The environment names the reference and the kind, and the
// kind must fit the choice.
Card5815::Response Card5815::GenerateOrLoadKey(const CommandApdu& c) {
  if (!se_.keyRef || !se_.keyKind) return {{}, sw::kConditionsNotSatisfied};
  auto slot = FindKeySlot(*se_.keyRef);
  if (!slot) return {{}, sw::kReferenceNotFound};
  KeyContainer& keys = *slot->keys;
  const uint8_t kind = *se_.keyKind;

  if (c.p1 == 0x00) {  // generation: P2 00 RSA, 01 SM2; data = bits
    // Generation replaces both halves, so both change conditions must be met.
    if (!Allowed(slot->privateChange) || !Allowed(slot->publicChange)) return {{}, sw::kSecurityNotSatisfied};
    if (c.data.size() != 2) return {{}, sw::kWrongLength};
    // The key size comes high byte first: 08 00 is 2048.
    const unsigned bits = static_cast<unsigned>(c.data[0] << 8 | c.data[1]);
    if (c.p2 == 0x00 && kind == kRsaPublic) {
      if (bits < 512 || bits > 2048 || bits % 8 != 0) return {{}, sw::kWrongData};
      // The new pair is made before the old one is cleared, so a failed generation leaves the old
      // key usable.
      auto rsa = CardCrypto::GenerateRsa(bits);
      if (!rsa) return {{}, sw::kNoPreciseDiagnosis};
      keys.rsa.ClearPrivate();
      keys.rsa = std::move(*rsa);
      MarkDirty();
      return {CardRecords::RsaPublicKeyAnswer(keys.rsa), sw::kOk};
    }
    if (c.p2 == 0x01 && kind == kSm2Public) {
      if (bits != 256) return {{}, sw::kWrongData};
      auto sm2 = CardCrypto::GenerateSm2();
      if (!sm2) return {{}, sw::kNoPreciseDiagnosis};
      keys.sm2.ClearPrivate();
      keys.sm2 = std::move(*sm2);
      MarkDirty();
      return {Sm2PublicAnswer(keys.sm2), sw::kOk};
    }
    // A P2 above 01 is unknown; 00 or 01 arrives here when the environment names another kind of
    // key.
    return c.p2 > 0x01 ? Response{{}, sw::kWrongP1P2} : Response{{}, sw::kConditionsNotSatisfied};
  }
  if (c.p2 != 0x00) return {{}, sw::kWrongP1P2};

  if (c.p1 == 0x0B || c.p1 == 0x0D) {  // public key in parts: modulus tail, exponent
    if (kind != kRsaPublic) return {{}, sw::kConditionsNotSatisfied};
    if (!Allowed(slot->publicChange)) return {{}, sw::kSecurityNotSatisfied};
    if (c.p1 == 0x0B) {
      // The modulus is split: its lowest 64 bytes came in the environment and the other 192 come
      // now, 256 together for 2048 bits. The joined number is then turned round for storage.
      if (se_.carried.size() != 0x40 || c.data.size() != 0xC0) return {{}, sw::kWrongLength};
      std::vector<uint8_t> lsbFirst = std::exchange(se_.carried, {});
      lsbFirst.insert(lsbFirst.end(), c.data.begin(), c.data.end());
      keys.rsa.n = Reversed(lsbFirst.data(), lsbFirst.size());
    } else {
      if (c.data.empty() || c.data.size() > 8) return {{}, sw::kWrongLength};
      // The bytes 01 00 01 00 are reversed to 00 01 00 01 and stored as 01 00 01.
      auto e = StripLeadingZeros(Reversed(c.data.data(), c.data.size()));
      if (e.empty()) return {{}, sw::kWrongData};
      keys.rsa.e = std::move(e);
    }
    MarkDirty();
    return {};
  }
  if (c.p1 >= 0x01 && c.p1 <= 0x05) {  // private key CRT parts: p, q, dp, dq, qinv
    if (kind != kRsaPrivate) return {{}, sw::kConditionsNotSatisfied};
    if (!Allowed(slot->privateChange)) return {{}, sw::kSecurityNotSatisfied};
    if (c.data.size() != 0x80) return {{}, sw::kWrongLength};
    std::vector<uint8_t>* parts[] = {&keys.rsa.p, &keys.rsa.q, &keys.rsa.dp, &keys.rsa.dq, &keys.rsa.qinv};
    // P1 counts from one: 03 picks index 2, which is dp. Each command replaces one part, so the
    // new key is whole only after the five of them.
    std::vector<uint8_t>& part = *parts[c.p1 - 1];
    if (!part.empty()) OPENSSL_cleanse(part.data(), part.size());
    part = Reversed(c.data.data(), c.data.size());
    // A stored private exponent would belong to the former key and not to the parts now written,
    // so it is wiped and emptied.
    if (!keys.rsa.d.empty()) OPENSSL_cleanse(keys.rsa.d.data(), keys.rsa.d.size());
    keys.rsa.d.clear();
    MarkDirty();
    return {};
  }
  return {{}, sw::kWrongP1P2};
}

// --- proprietary commands -----------------------------------------------------------------

Card5815::Response Card5815::ReadPublicKey(const CommandApdu& c) {
  // The reference comes in P2 and the kind in P1, so this needs no security environment. It finds
  // keys in the current directory only.
  auto slot = FindKeySlot(c.p2);
  if (!slot) return {{}, sw::kReferenceNotFound};
  if (c.p1 == kRsaPublic) {
    if (!slot->keys->rsa.HasPublic()) return {{}, sw::kReferenceNotFound};
    return {CardRecords::RsaPublicKeyAnswer(slot->keys->rsa), sw::kOk};
  }
  if (c.p1 == kSm2Public) {
    if (slot->keys->sm2.publicPoint.empty()) return {{}, sw::kReferenceNotFound};
    return {Sm2PublicAnswer(slot->keys->sm2), sw::kOk};
  }
  return {{}, sw::kWrongP1P2};
}

namespace {

// A fixed-size answer: a host that asks for fewer bytes is told the right length (6Cxx).
std::pair<std::vector<uint8_t>, uint16_t> FitLe(std::vector<uint8_t> data, const std::optional<size_t>& le) {
  // A serial of eight bytes asked for with a length of 4 gives no data and the status 6C08.
  // Without a length, or with a larger one, the whole answer goes out.
  if (le && *le < data.size()) return {{}, static_cast<uint16_t>(sw::kWrongLe | data.size())};
  return {std::move(data), sw::kOk};
}

}  // namespace

Card5815::Response Card5815::SerialOrStatus(const CommandApdu& c) {
  if (c.p1 != 0x00) return {{}, sw::kWrongP1P2};
  if (c.p2 == 0x00) {
    auto [data, status] = FitLe(std::vector<uint8_t>(state_.serial.begin(), state_.serial.end()), c.le);
    return {std::move(data), status};
  }
  if (c.p2 == 0x02) {
    // Life-cycle byte (0 blank, 1 master file only, 2 with an application) and the bytes in use.
    const CardFile* mf = state_.files.Mf();
    // Looks at the direct children of the master file, and a card without one counts as having no
    // application.
    const bool hasApp =
        mf && std::any_of(mf->children.begin(), mf->children.end(), [](const auto& f) { return f->IsDf(); });
    const uint8_t lifeCycle = !mf ? 0 : hasApp ? 2 : 1;
    const uint32_t used = static_cast<uint32_t>(state_.files.UsedBytes());
    // The bytes in use follow the life-cycle byte, high byte first: 1000 is sent as 00 00 03 E8.
    auto [data, status] = FitLe({lifeCycle, static_cast<uint8_t>(used >> 24), static_cast<uint8_t>(used >> 16),
                                 static_cast<uint8_t>(used >> 8), static_cast<uint8_t>(used)},
                                c.le);
    return {std::move(data), status};
  }
  return {{}, sw::kWrongP1P2};
}

Card5815::Response Card5815::CardInformation(const CommandApdu& c) {
  std::vector<uint8_t> info;
  if (c.p1 == 0x02 && c.p2 == 0x00) {
    info.assign(state_.customerCode.begin(), state_.customerCode.end());
  } else if (c.p1 == 0x03 && c.p2 == 0x00) {
    // Operating-system identification; the version sits in bytes 7 and 8.
    info = {'Q', 'M', 'C', 'O', 'S', '-', 'V', options_.firmware[0], options_.firmware[1]};
    info.insert(info.end(), state_.serial.begin(), state_.serial.end());
    // Nine bytes of name and version and eight of serial make 17, so five zeros fill the answer
    // up.
    info.resize(kFirmwareInfoSize, 0x00);
  } else if (c.p1 == 0x04) {
    const std::vector<uint8_t>* pin = FindPin(c.p2);
    if (!pin) return {{}, sw::kReferenceNotFound};
    // The byte goes out as stored, 64 for four of six tries left, and asking costs no try.
    info = {(*pin)[kPinTries]};
  } else {
    return {{}, sw::kWrongP1P2};
  }
  auto [data, status] = FitLe(std::move(info), c.le);
  return {std::move(data), status};
}

Card5815::Response Card5815::PutVendorData(const CommandApdu& c) {
  if (c.p1 != 0x4D || c.p2 != 0x6B) return {{}, sw::kWrongP1P2};
  // The data is a two-byte tag, a length and the value: 12 34 02 AA BB stores AA BB under 1234.
  // The minimum of three is tested first so that the length byte exists. The same tag written
  // again replaces its value.
  if (c.data.size() < 3 || c.data.size() != 3u + c.data[2]) return {{}, sw::kWrongLength};
  state_.vendorData[static_cast<uint16_t>(c.data[0] << 8 | c.data[1])].assign(c.data.begin() + 3, c.data.end());
  MarkDirty();
  return {};
}

Card5815::Response Card5815::CipherEngine(const CommandApdu& c) {
  // Without the engines the status is that of an instruction missing from the table.
  if (!options_.cipherEngines) return {{}, sw::kInsNotSupported};
  // The key travels in every command: this family keeps no secret keys of its own.
  CardEngine::Answer answer = CardEngine::Run(c);
  return {std::move(answer.data), answer.sw};
}

// --- secured commands ----------------------------------------------------------------------

Card5815::Response Card5815::CreateFile(const CommandApdu& c) {
  if (c.p2 != 0x00 || c.p1 > 0x02) return {{}, sw::kWrongP1P2};
  CardFileSystem& fs = state_.files;
  // Apart from the master file itself, a file needs a directory to go into. This check also stands
  // before CurrentDf is used below.
  if (c.p1 != 0x00 && !fs.HasMf()) return {{}, sw::kFileNotFound};
  // The master file comes under the factory key, everything below it under its DF's key.
  uint16_t status = sw::kOk;
  auto record = c.p1 == 0x00 ? UnprotectFactory(c, keys_.eraseMacKey, status)
                             : Unprotect(c, fs.CurrentDf()->creationKey, false, status);
  if (!record) return {{}, status};
  Wiper recordWiper{*record};
  // P1 gives the kind of file: 00 master file, 01 directory, 02 elementary file. A refusal by the
  // file system is passed on and does not mark the card as changed.
  status = c.p1 == 0x00 ? fs.CreateMf(*record) : c.p1 == 0x01 ? fs.CreateDf(*record) : fs.CreateEf(*record);
  if (status == sw::kOk) MarkDirty();
  return {{}, status};
}

Card5815::Response Card5815::InstallKey(const CommandApdu& c) {
  if (c.p1 != 0x00) return {{}, sw::kWrongP1P2};
  CardFileSystem& fs = state_.files;
  if (!fs.HasMf()) return {{}, sw::kFileNotFound};
  uint16_t status = sw::kOk;
  auto record = Unprotect(c, fs.CurrentDf()->creationKey, false, status);
  if (!record) return {{}, status};
  Wiper recordWiper{*record};
  // The key for this command is that of the current directory, and the record lands there too.
  // InstallRecord checks it and marks the change.
  return {{}, InstallRecord(*fs.CurrentDf(), c.p2, *record)};
}

Card5815::Response Card5815::EraseMasterFile(const CommandApdu& c) {
  if (c.p1 != 0x00 || c.p2 != 0x00) return {{}, sw::kWrongP1P2};
  uint16_t status = sw::kOk;
  auto data = UnprotectFactory(c, keys_.eraseMacKey, status);
  if (!data) return {{}, status};
  // The protected data must name the master file, so a correctly MACed command with other contents
  // erases nothing.
  if (*data != std::vector<uint8_t>{0x3F, 0x00}) return {{}, sw::kWrongData};
  if (!state_.files.HasMf()) return {{}, sw::kFileNotFound};
  state_.files.Erase();
  // The login and the selection rested on the files just erased. Serial, customer code and vendor
  // data are not among them and stay.
  ClearVolatile();
  MarkDirty();
  return {};
}

Card5815::Response Card5815::WriteCustomerCode(const CommandApdu& c) {
  if (c.p1 != 0x02 || c.p2 != 0x00) return {{}, sw::kWrongP1P2};
  uint16_t status = sw::kOk;
  // This write has a factory key of its own and asks for no login or selected file.
  auto data = UnprotectFactory(c, keys_.customerCodeMacKey, status);
  if (!data) return {{}, status};
  if (data->size() != state_.customerCode.size()) return {{}, sw::kWrongLength};
  std::copy(data->begin(), data->end(), state_.customerCode.begin());
  MarkDirty();
  return {};
}

Card5815::Response Card5815::SecuredWrite(const CommandApdu& c) {
  CardFile* df = state_.files.CurrentDf();
  if (!df) return {{}, sw::kFileNotFound};
  std::vector<uint8_t> key;
  // Set up while key is still empty; it wipes what the loop below puts there, on each way out.
  Wiper keyWiper{key};
  for (const auto& [id, record] : df->keyRecords) {
    // The header of nine bytes is skipped, leaving the bare key value. The type alone decides,
    // whatever the reference.
    if (id.first == kLineKeyType) key.assign(record.begin() + kRecordHeader, record.end());
  }
  if (key.size() != 8 && key.size() != 16) return {{}, sw::kReferenceNotFound};
  uint16_t status = sw::kOk;
  auto plain = Unprotect(c, key, true, status);
  if (!plain) return {{}, status};
  Wiper plainWiper{*plain};

  // Any other P1 is the kind of key to write, and WriteKeyRecord refuses kinds it does not know.
  if (c.p1 != 0x0B) {
    auto slot = FindKeySlot(c.p2);
    if (!slot) return {{}, sw::kReferenceNotFound};
    return WriteKeyRecord(c.p1, *plain, *slot);
  }
  // A new PIN value with its tries byte: resets a PIN (the user PIN only once the SO is in).
  std::vector<uint8_t>* pin = FindPin(c.p2);
  if (!pin) return {{}, sw::kReferenceNotFound};
  if (!Allowed((*pin)[kPinReset] & 0x0F)) return {{}, sw::kSecurityNotSatisfied};
  // One byte of tries, a zero and 16 bytes of value make 18.
  if (plain->size() != 2 + kPinLength) return {{}, sw::kWrongLength};
  const uint8_t tries = (*plain)[0];
  // The maximum must not be zero and the tries left must not exceed it: 66 passes, 56 and 06 are
  // refused. 60 passes as well and leaves the PIN blocked.
  if ((tries >> 4) == 0 || (tries & 0x0F) > (tries >> 4) || (*plain)[1] != 0x00) return {{}, sw::kWrongData};
  (*pin)[kPinTries] = tries;
  std::copy(plain->begin() + 2, plain->end(), pin->begin() + kPinValue);
  MarkDirty();
  return {};
}

Card5815::Response Card5815::WriteKeyRecord(uint8_t kind, const std::vector<uint8_t>& r, KeySlot& slot) {
  KeyContainer& keys = *slot.keys;
  const bool isPrivate = kind == kRsaPrivate || kind == kSm2Private;
  if (kind != kRsaPublic && kind != kRsaPrivate && kind != kSm2Public && kind != kSm2Private) {
    return {{}, sw::kWrongP1P2};
  }
  // Writing a private half and writing a public half are governed by separate conditions, which
  // the RSA and SM2 keys of a reference share.
  if (!Allowed(isPrivate ? slot.privateChange : slot.publicChange)) return {{}, sw::kSecurityNotSatisfied};

  if (kind == kRsaPublic || kind == kRsaPrivate) {
    // 00 00 45 elen e 4E|44 82 00 len value; the public exponent runs LSB first in the
    // public record and MSB first in the private one; modulus and private exponent LSB first.
    if (r.size() < 4 || r[0] != 0x00 || r[1] != 0x00 || r[2] != 0x45) return {{}, sw::kWrongData};
    const size_t elen = r[3];
    // With the length of the exponent known, eight further bytes are sure to exist, so the fixed
    // fields behind it can be read.
    if (elen == 0 || elen > 8 || r.size() < 8 + elen) return {{}, sw::kWrongData};
    const uint8_t tag = kind == kRsaPublic ? 0x4E : 0x44;
    const size_t vlen = r[7 + elen];
    // For a three-byte exponent the tag is at 7, the length at 10 and the value starts at 11; a
    // modulus of 128 bytes makes 139 in all. The length is one byte, so a 256-byte modulus has to
    // come in parts through GenerateOrLoadKey.
    if (r[4 + elen] != tag || r[5 + elen] != 0x82 || r[6 + elen] != 0x00 || vlen == 0 || r.size() != 8 + elen + vlen) {
      return {{}, sw::kWrongData};
    }
    auto value = Reversed(r.data() + 8 + elen, vlen);
    if (kind == kRsaPublic) {
      keys.rsa.e = StripLeadingZeros(Reversed(r.data() + 4, elen));
      keys.rsa.n = std::move(value);
      if (keys.rsa.e.empty()) return {{}, sw::kWrongData};
    } else {
      // The old private parts are wiped first, so none of them is left beside a new private
      // exponent they do not match. The public exponent in this record is skipped over and not
      // stored.
      keys.rsa.ClearPrivate();
      keys.rsa.d = std::move(value);
    }
    MarkDirty();
    return {};
  }

  // len 0F 00 51|64 82 00 41|20 value: the SM2 public point or private scalar.
  const uint8_t tag = kind == kSm2Public ? 0x51 : 0x64;
  const size_t vlen = kind == kSm2Public ? 65 : 32;
  // The first byte counts all that follows it: 65 + 6 is 47 for a point, 32 + 6 is 26 for a
  // scalar. The whole records are 72 and 39 bytes long.
  const std::vector<uint8_t> head = {static_cast<uint8_t>(vlen + 6), 0x0F, 0x00, tag, 0x82, 0x00,
                                     static_cast<uint8_t>(vlen)};
  if (r.size() != head.size() + vlen || !std::equal(head.begin(), head.end(), r.begin())) return {{}, sw::kWrongData};
  std::vector<uint8_t> value(r.begin() + static_cast<long>(head.size()), r.end());
  if (kind == kSm2Public) {
    // A value that is no point of the curve is refused before the stored one is touched.
    if (!CardCrypto::IsSm2Point(value)) return {{}, sw::kWrongData};
    keys.sm2.publicPoint = std::move(value);
  } else {
    // Signing and deciphering need the public point as well, so a pair that is written and not
    // generated works once both records have come.
    keys.sm2.ClearPrivate();
    keys.sm2.privateKey = std::move(value);
  }
  MarkDirty();
  return {};
}

}  // namespace tokensim
