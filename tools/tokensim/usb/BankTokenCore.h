#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tokensim/ApduLog.h"
#include "tokensim/BankToken.h"
#include "tokensim/KeyContainer.h"
#include "tokensim/SessionChannel.h"
#include "tokensim/usb/UsbDeviceCore.h"

namespace tokensim::usb {

// The bank token on the USB mass-storage tunnel (product 0x0713): its session channel in
// front of the token's commands.
//
// - 00 47 47 4B 80 (in clear, never wrapped) is the key exchange: the token makes a new
//   session key S, puts it at the start of a 128-byte block that begins with 01, seals the
//   block with the device-authentication private key (the raw RSA operation) and answers
//   the 128 bytes and 90 00 in clear. A token made without the channel answers 6D00, and
//   takes every command in clear.
// - Every other command arrives wrapped under S (padded with 80 00.. to a multiple of 64,
//   single DES under the rolling key); the answer goes back wrapped the same way, padded to
//   a multiple of 8. A command that does not unwrap under S (or comes before any key
//   exchange) gets the bare status 69 88 in clear, and the token does nothing.
//
// The token keeps one session key at a time and its user's login across key exchanges;
// both go with the power. Every command is logged decrypted (PINs masked) and as the raw
// bytes of the bus. Thread-safe.
class BankTokenCore : public UsbDeviceCore {
 public:
  BankTokenCore(std::unique_ptr<BankToken> token, RsaKeyParts deviceAuthKey, bool channel = true);

  std::vector<uint8_t> Command(const std::vector<uint8_t>& command) override;
  void PowerOn() override;
  void PowerOff() override;
  // The button: "press", "cancel", "refuse" or "pin-error" for the operation that waits
  // for it; "needs-button" and "no-button" make the PIN commands and deciphering wait for
  // it, or not.
  // "faults TEXT" arms the token's faults (BankToken::AddFaults).
  bool Control(const std::string& action) override;
  bool TakeLeaveRequest() override { return token_->TakeRemoval(); }
  bool FileContent(uint16_t fid, std::vector<uint8_t>* content) override;

  BankToken& Token() { return *token_; }
  // Not owned; null for no trace.
  void SetLog(ApduLog* log);

  // For tests: the plain commands the token carried out since the last call, the key
  // exchanges it answered, and answers it is told to spoil (a flipped byte after wrapping).
  std::vector<std::vector<uint8_t>> TakeCommands();
  int KeyExchanges() const;
  void SpoilAnswers(int count);

 private:
  std::vector<uint8_t> KeyExchange();

  mutable std::mutex lock_;
  std::unique_ptr<BankToken> token_;
  const RsaKeyParts deviceAuthKey_;
  const bool channel_;
  std::optional<SessionChannel::Key> sessionKey_;
  ApduLog* log_ = nullptr;
  std::vector<std::vector<uint8_t>> commands_;
  int keyExchanges_ = 0;
  int spoil_ = 0;
};

}  // namespace tokensim::usb
