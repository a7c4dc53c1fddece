#include "tokensim/BankToken.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "tokensim/CardCrypto.h"
#include "tokensim/CardRecords.h"
#include "tokensim/HexCodec.h"
#include "tokensim/StatusWords.h"

namespace tokensim {
namespace {

constexpr uint8_t kUserPinReference = 0x11;
constexpr uint8_t kUserState = 0x04;   // the security state a verified user PIN grants
constexpr uint8_t kFreeAccess = 0x10;  // access condition 0: always
constexpr uint8_t kUserAccess = 0x34;  // access condition 4: after the user PIN
constexpr size_t kPinBlockSize = 128;
constexpr size_t kDeviceKeyBits = 1024;
constexpr uint16_t kPublicAreaSize = 0x2000;
constexpr uint16_t kPrivateAreaSize = 0x1000;
constexpr uint16_t kApplicationSize = 8 * 1048 + 166;  // eight key positions
const char kModel[] = "Harbinger581";                  // 12 characters at bytes 4 to 15

std::vector<uint8_t> Reversed(const std::vector<uint8_t>& v) { return std::vector<uint8_t>(v.rbegin(), v.rend()); }

// File control information that ends in the file's size, as the host reads it.
std::vector<uint8_t> Fci(const CardFile& f) {
  return {0x83, 0x02, static_cast<uint8_t>(f.fid >> 8),  static_cast<uint8_t>(f.fid),
          0x80, 0x02, static_cast<uint8_t>(f.size >> 8), static_cast<uint8_t>(f.size)};
}

void Wipe(std::vector<uint8_t>& v) {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
}

}  // namespace

const BankToken::Command BankToken::kCommands[] = {
    {0x00, 0x84, &BankToken::GetChallenge},   {0x00, 0xA4, &BankToken::Select},
    {0x80, 0xB0, &BankToken::ReadBinary},     {0x80, 0xD6, &BankToken::UpdateBinary},
    {0x84, 0x20, &BankToken::Verify},         {0x80, 0xE6, &BankToken::ReadKey},
    {0x80, 0xEA, &BankToken::SerialOrStatus}, {0x80, 0xFC, &BankToken::Information},
    {0x80, 0x36, &BankToken::ButtonState},    {0x80, 0xFF, &BankToken::Abort},
};

BankToken::BankToken(BankTokenOptions options) : options_(std::move(options)) {
  const auto key = CardCrypto::GenerateRsa(kDeviceKeyBits);
  if (!key) throw std::runtime_error("the bank token's own RSA key could not be made");
  deviceKey_ = *key;
  userPin_.assign(options_.userPin.begin(), options_.userPin.end());
  userMaxTries_ = userTriesLeft_ = options_.userTries;

  // The file system the token leaves the factory with.
  const CardRecords::Key16 noKey{};
  files_.CreateMf(CardRecords::MasterFile(noKey));
  files_.CreateDf(CardRecords::Application(kApplicationSize, noKey));
  files_.CreateEf(CardRecords::ElementaryFile(CardRecords::kHeaderFile, CardRecords::kHeaderSize, kFreeAccess));
  files_.CreateEf(CardRecords::ElementaryFile(CardRecords::kPublicArea, kPublicAreaSize, kFreeAccess));
  files_.CreateEf(CardRecords::ElementaryFile(CardRecords::kPrivateArea, kPrivateAreaSize, kUserAccess));
  files_.ResetSelection();
}

BankToken::~BankToken() {
  Wipe(userPin_);
  if (challenge_) Wipe(*challenge_);
}

void BankToken::SetLog(ApduLog* log) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_ = log;
}

void BankToken::AddFault(const Fault& fault) { faults_.Add(fault); }

bool BankToken::UserVerified() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return securityState_ >= kUserState;
}

std::array<uint8_t, 8> BankToken::Serial() const { return options_.serial; }

void BankToken::PowerOn() {
  std::lock_guard<std::mutex> lock(mutex_);
  ClearVolatile();
}

void BankToken::PowerOff() {
  std::lock_guard<std::mutex> lock(mutex_);
  ClearVolatile();
}

void BankToken::ClearVolatile() {
  securityState_ = 0;
  if (challenge_) Wipe(*challenge_);
  challenge_.reset();
  files_.ResetSelection();
}

// --- front ---------------------------------------------------------------------------------------

std::vector<uint8_t> BankToken::Transmit(const std::vector<uint8_t>& apdu) {
  const auto faults = faults_.Take(apdu.size() >= 2 ? apdu[1] : 0);
  for (const auto& f : faults) {
    if (f.kind == Fault::Kind::kDelay) std::this_thread::sleep_for(f.delay);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (log_) log_->Command(apdu);
  Response response;
  const auto forced =
      std::find_if(faults.begin(), faults.end(), [](const Fault& f) { return f.kind == Fault::Kind::kForceStatus; });
  if (forced != faults.end()) {
    response.sw = forced->sw;
  } else {
    response = Execute(apdu);
  }
  std::vector<uint8_t> answer = std::move(response.data);
  for (const auto& f : faults) {
    if (f.kind == Fault::Kind::kShortData) answer.resize(answer.size() - std::min(f.bytes, answer.size()));
    if (f.kind == Fault::Kind::kLongData) answer.insert(answer.end(), f.bytes, 0xA5);
  }
  answer.push_back(static_cast<uint8_t>(response.sw >> 8));
  answer.push_back(static_cast<uint8_t>(response.sw));
  for (const auto& f : faults) {
    if (f.kind == Fault::Kind::kTruncateAnswer && answer.size() > f.bytes) answer.resize(f.bytes);
    if (f.kind == Fault::Kind::kNoAnswer) answer.clear();
  }
  if (log_) log_->Answer(answer);
  return answer;
}

BankToken::Response BankToken::Execute(const std::vector<uint8_t>& raw) {
  const auto apdu = CommandApdu::Parse(raw);
  if (!apdu) return {{}, sw::kWrongLength};
  for (const Command& command : kCommands) {
    if (command.ins != apdu->ins) continue;
    if (command.cla != apdu->cla) return {{}, sw::kClaNotSupported};
    return (this->*command.handler)(*apdu);
  }
  return {{}, sw::kInsNotSupported};
}

// --- PINs ----------------------------------------------------------------------------------------

std::optional<std::vector<uint8_t>> BankToken::OpenPinBlock(const CommandApdu& c) {
  // The challenge serves one PIN command, whatever becomes of it.
  std::optional<std::vector<uint8_t>> challenge = std::move(challenge_);
  challenge_.reset();
  if (!challenge || challenge->empty() || c.data.size() != kPinBlockSize) return std::nullopt;
  auto block = CardCrypto::RsaPrivate(deviceKey_, c.data);
  if (!block) {
    Wipe(*challenge);
    return std::nullopt;
  }
  // 00 01 FF .. FF 00 payload
  size_t at = 2;
  bool framed = (*block)[0] == 0x00 && (*block)[1] == 0x01;
  while (framed && at < block->size() && (*block)[at] == 0xFF) ++at;
  framed = framed && at < block->size() && (*block)[at] == 0x00;
  std::optional<std::vector<uint8_t>> payload;
  if (framed) {
    payload.emplace(block->begin() + static_cast<long>(at + 1), block->end());
    for (size_t i = 0; i < payload->size(); ++i) (*payload)[i] ^= (*challenge)[i % challenge->size()];
  }
  Wipe(*challenge);
  Wipe(*block);
  return payload;
}

uint16_t BankToken::PinFailure() {
  if (userTriesLeft_ > 0) --userTriesLeft_;
  securityState_ = 0;
  return static_cast<uint16_t>(sw::kWrongPin | userTriesLeft_);
}

void BankToken::PinSuccess() {
  userTriesLeft_ = userMaxTries_;
  securityState_ = kUserState;
}

BankToken::Response BankToken::Verify(const CommandApdu& c) {
  if (c.p1 != 0x0B || c.p2 != kUserPinReference) return {{}, sw::kReferenceNotFound};
  if (userTriesLeft_ == 0) {
    challenge_.reset();
    return {{}, sw::kPinBlocked};
  }
  auto pin = OpenPinBlock(c);
  if (!pin) return {{}, sw::kWrongData};
  const bool match = pin->size() == userPin_.size() && CRYPTO_memcmp(pin->data(), userPin_.data(), pin->size()) == 0;
  Wipe(*pin);
  if (!match) return {{}, PinFailure()};
  PinSuccess();
  return {};
}

// --- Files ---------------------------------------------------------------------------------------

BankToken::Response BankToken::GetChallenge(const CommandApdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return {{}, sw::kWrongP1P2};
  if (!c.data.empty() || !c.le || *c.le > 8) return {{}, sw::kWrongLength};
  auto bytes = CardCrypto::Random(*c.le);
  if (!bytes) return {{}, sw::kNoPreciseDiagnosis};
  challenge_ = *bytes;
  return {std::move(*bytes), sw::kOk};
}

BankToken::Response BankToken::Select(const CommandApdu& c) {
  CardFile* file = nullptr;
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
  response.sw = ef->ReadAt(static_cast<size_t>(c.p1) << 8 | c.p2, *c.le, &response.data);
  return response;
}

BankToken::Response BankToken::UpdateBinary(const CommandApdu& c) {
  CardFile* ef = files_.CurrentEf();
  if (!ef) return {{}, sw::kCommandNotAllowed};
  if (!Allowed(ef->WriteCondition())) return {{}, sw::kSecurityNotSatisfied};
  if (c.data.empty()) return {{}, sw::kWrongLength};
  const size_t offset = static_cast<size_t>(c.p1) << 8 | c.p2;
  if (offset >= ef->content.size() || c.data.size() > ef->content.size() - offset) return {{}, sw::kWrongOffset};
  std::copy(c.data.begin(), c.data.end(), ef->content.begin() + static_cast<long>(offset));
  return {};
}

// --- Information ---------------------------------------------------------------------------------

std::vector<uint8_t> BankToken::DevicePublicKeyAnswer() const {
  // tag, length of e, e least significant byte first, two bytes, length of n (big-endian),
  // n least significant byte first
  const auto e = Reversed(deviceKey_.e);
  const auto n = Reversed(deviceKey_.n);
  std::vector<uint8_t> out = {0x45, static_cast<uint8_t>(e.size())};
  out.insert(out.end(), e.begin(), e.end());
  out.insert(out.end(), {0x4E, 0x82, static_cast<uint8_t>(n.size() >> 8), static_cast<uint8_t>(n.size())});
  out.insert(out.end(), n.begin(), n.end());
  return out;
}

BankToken::Response BankToken::ReadKey(const CommandApdu& c) {
  if (c.p1 == 0x2F && c.p2 == 0x01) return {DevicePublicKeyAnswer(), sw::kOk};
  return {{}, sw::kReferenceNotFound};
}

std::vector<uint8_t> BankToken::DeviceInformation() const {
  std::vector<uint8_t> info(options_.customerCode.begin(), options_.customerCode.end());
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
  // Nothing waits for the button.
  return {{0x00, 0x90, 0x00}, sw::kOk};
}

BankToken::Response BankToken::Abort(const CommandApdu&) { return {}; }

}  // namespace tokensim
