#include "tokensim/usb/BankTokenCore.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "tokensim/CardCrypto.h"
#include "tokensim/CommandApdu.h"

namespace tokensim::usb {
namespace {

const std::vector<uint8_t> kKeyExchange = {0x00, 0x47, 0x47, 0x4B, 0x80};
const std::vector<uint8_t> kChannelLost = {0x69, 0x88};
const std::vector<uint8_t> kNoChannel = {0x6D, 0x00};
constexpr size_t kSealedBlockSize = 128;
constexpr size_t kCommandBlock = 64;
constexpr size_t kAnswerBlock = 8;
// The plain commands kept for TakeCommands, at most.
constexpr size_t kMaxRecorded = 1024;

// Whether decrypted bytes are a command the host wrapped: one of the token's classes, and
// lengths that add up with no more than three bytes of expected length behind the data. A
// command sealed under another key decrypts to noise that passes the 80 mark about once in
// 256 times; these checks turn nearly all of that away too.
bool IsWrappedCommand(const std::vector<uint8_t>& plain) {
  const auto apdu = CommandApdu::Parse(plain);
  if (!apdu) return false;
  const bool knownClass =
      apdu->cla == 0x00 || apdu->cla == 0x10 || apdu->cla == 0x80 || apdu->cla == 0x84 || apdu->cla == 0xC0;
  const size_t body = 4 + apdu->lcFieldLength + apdu->data.size();
  return knownClass && plain.size() >= body && plain.size() - body <= 3;
}

// An answer wrapped without its 80 mark: it decrypts, but does not unwrap.
std::vector<uint8_t> Spoiled(const SessionChannel::Key& key, std::vector<uint8_t> answer) {
  answer.push_back(0x00);
  while (answer.size() % kAnswerBlock != 0) answer.push_back(0x00);
  answer.back() = 0x5A;
  auto spoiled = SessionChannel::Encrypt(key, answer);
  OPENSSL_cleanse(answer.data(), answer.size());
  return spoiled ? *spoiled : std::vector<uint8_t>{0x6F, 0x00};
}

}  // namespace

BankTokenCore::BankTokenCore(std::unique_ptr<BankToken> token, RsaKeyParts deviceAuthKey, bool channel)
    : token_(std::move(token)), deviceAuthKey_(std::move(deviceAuthKey)), channel_(channel) {}

void BankTokenCore::SetLog(ApduLog* log) {
  std::lock_guard<std::mutex> hold(lock_);
  log_ = log;
  token_->SetLog(log);
}

void BankTokenCore::PowerOn() {
  std::lock_guard<std::mutex> hold(lock_);
  sessionKey_.reset();
  token_->PowerOn();
}

void BankTokenCore::PowerOff() {
  std::lock_guard<std::mutex> hold(lock_);
  if (sessionKey_) OPENSSL_cleanse(sessionKey_->data(), sessionKey_->size());
  sessionKey_.reset();
  token_->PowerOff();
}

bool BankTokenCore::Control(const std::string& action) {
  using Button = BankToken::Button;
  if (action == "needs-button" || action == "no-button") {
    token_->SetNeedsButton(action == "needs-button");
    return true;
  }
  if (action == "press") return token_->PushButton(Button::kPress);
  if (action == "cancel") return token_->PushButton(Button::kCancel);
  if (action == "refuse") return token_->PushButton(Button::kRefuse);
  if (action == "pin-error") return token_->PushButton(Button::kPinError);
  // A question, not a decision: whether something waits for the button now.
  if (action == "waiting") return token_->Waiting();
  constexpr char kFaults[] = "faults ";
  if (action.rfind(kFaults, 0) == 0) return token_->AddFaults(action.substr(sizeof kFaults - 1));
  return false;
}

bool BankTokenCore::FileContent(uint16_t fid, std::vector<uint8_t>* content) {
  auto held = token_->FileContent(fid);
  if (!held) return false;
  *content = std::move(*held);
  return true;
}

std::vector<std::vector<uint8_t>> BankTokenCore::TakeCommands() {
  std::lock_guard<std::mutex> hold(lock_);
  return std::exchange(commands_, {});
}

int BankTokenCore::KeyExchanges() const {
  std::lock_guard<std::mutex> hold(lock_);
  return keyExchanges_;
}

void BankTokenCore::SpoilAnswers(int count) {
  std::lock_guard<std::mutex> hold(lock_);
  spoil_ = count;
}

std::vector<uint8_t> BankTokenCore::KeyExchange() {
  if (!channel_) return kNoChannel;
  auto block = CardCrypto::Random(kSealedBlockSize);
  if (!block) return {0x6F, 0x00};
  // The opened block starts with 01, which stays the first byte of the session key, and
  // is below every modulus of the key's size.
  (*block)[0] = 0x01;
  auto sealed = CardCrypto::RsaPrivate(deviceAuthKey_, *block);
  SessionChannel::Key key{};
  std::copy_n(block->begin(), key.size(), key.begin());
  OPENSSL_cleanse(block->data(), block->size());
  if (!sealed) return {0x6F, 0x00};
  sessionKey_ = key;
  OPENSSL_cleanse(key.data(), key.size());
  ++keyExchanges_;
  if (log_) log_->Note("key exchange: a new session key");
  sealed->push_back(0x90);
  sealed->push_back(0x00);
  return *sealed;
}

std::vector<uint8_t> BankTokenCore::Command(const std::vector<uint8_t>& command) {
  std::lock_guard<std::mutex> hold(lock_);
  if (command == kKeyExchange) {
    if (log_) log_->Raw(">", command, false);
    return KeyExchange();
  }
  std::vector<uint8_t> plain;
  if (!channel_) {
    plain = command;
  } else {
    auto unwrapped = sessionKey_ ? SessionChannel::Unwrap(*sessionKey_, command, kCommandBlock) : std::nullopt;
    if (unwrapped && !IsWrappedCommand(*unwrapped)) {
      OPENSSL_cleanse(unwrapped->data(), unwrapped->size());
      unwrapped.reset();
    }
    if (!unwrapped) {
      if (log_) {
        log_->Raw(">", command, true);
        log_->Note("a command that does not unwrap under the session key: 69 88");
      }
      return kChannelLost;
    }
    plain = std::move(*unwrapped);
  }
  if (log_) log_->Raw(">", command, ApduLog::CarriesSecret(plain));
  if (commands_.size() >= kMaxRecorded) commands_.erase(commands_.begin());
  commands_.push_back(plain);
  std::vector<uint8_t> answer = token_->Transmit(plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  if (channel_ && !answer.empty()) {
    std::optional<std::vector<uint8_t>> wrapped;
    if (spoil_ > 0) {
      --spoil_;
      wrapped = Spoiled(*sessionKey_, answer);
    } else {
      wrapped = SessionChannel::Wrap(*sessionKey_, answer, kAnswerBlock);
    }
    OPENSSL_cleanse(answer.data(), answer.size());
    answer = wrapped ? std::move(*wrapped) : std::vector<uint8_t>{0x6F, 0x00};
  }
  if (log_) log_->Raw("<", answer, !channel_);
  return answer;
}

}  // namespace tokensim::usb
