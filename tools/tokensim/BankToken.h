#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tokensim/ApduLog.h"
#include "tokensim/CardFileSystem.h"
#include "tokensim/CommandApdu.h"
#include "tokensim/FaultInjector.h"
#include "tokensim/KeyContainer.h"

namespace tokensim {

struct BankTokenOptions {
  std::array<uint8_t, 8> serial = {0x58, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  // Burnt in at manufacture: the code of the bank the token was made for.
  std::array<uint8_t, 4> customerCode = {0x42, 0x52, 0x54, 0x4D};
  std::vector<uint8_t> atr = {0x3B, 0x9F, 0x95, 0x81, 0x31, 0xFE, 0x9F, 0x00, 0x66,
                              0x46, 0x53, 0x05, 0x10, 0x00, 0x11, 0x71, 0xDF};
  // The user PIN the token leaves the factory with, and its tries.
  std::string userPin = "12345678";
  uint8_t userTries = 6;
};

// The bank token's card side: the commands as they are once the session channel has
// unwrapped them, on a file system of its own (master file 3F00, the application 2001
// "QUILLMARK-QMPK" with the store's files A001 of 474 bytes, A002 and A003), with the user
// PIN, which reaches the token only inside a 128-byte block encrypted with the token's own
// RSA key and mixed with its last challenge. The token has no SO PIN.
//
// What the token keeps across power cycles: its identity, files, PIN and keys; the user's
// login, the challenge and the selection go with the power. The login belongs to the
// token, not to a channel: a new key exchange leaves it as it is. Thread-safe: one command
// at a time. Cryptography on OpenSSL only.
class BankToken {
 public:
  explicit BankToken(BankTokenOptions options = {});
  ~BankToken();
  BankToken(const BankToken&) = delete;
  BankToken& operator=(const BankToken&) = delete;

  // One plain command in, the whole answer (data then SW1 SW2) out.
  std::vector<uint8_t> Transmit(const std::vector<uint8_t>& apdu);
  // Power-on and power-off both drop the volatile state.
  void PowerOn();
  void PowerOff();

  void AddFault(const Fault& fault);
  // Where the trace goes; null for none. Not owned.
  void SetLog(ApduLog* log);

  bool UserVerified() const;
  std::array<uint8_t, 8> Serial() const;
  // The device information answer: customer code, model, serial as 16 hexadecimal digits.
  std::vector<uint8_t> DeviceInformation() const;
  // The token's own RSA public key as 80 E6 2F 01 answers it.
  std::vector<uint8_t> DevicePublicKeyAnswer() const;

 private:
  struct Response {
    std::vector<uint8_t> data;
    uint16_t sw = 0x9000;
  };
  using Handler = Response (BankToken::*)(const CommandApdu&);
  struct Command {
    uint8_t cla;
    uint8_t ins;
    Handler handler;
  };
  static const Command kCommands[];

  Response Execute(const std::vector<uint8_t>& raw);
  void ClearVolatile();
  bool Allowed(uint8_t condition) const { return securityState_ >= condition; }
  // The PIN payload of a PIN command: the block decrypted with the token's key, its
  // 00 01 FF .. 00 frame checked and the payload unmixed from the last challenge (which it
  // uses up). Nullopt for a block that does not open.
  std::optional<std::vector<uint8_t>> OpenPinBlock(const CommandApdu& c);
  uint16_t PinFailure();
  void PinSuccess();

  // Commands.
  Response GetChallenge(const CommandApdu& c);
  Response Select(const CommandApdu& c);
  Response ReadBinary(const CommandApdu& c);
  Response UpdateBinary(const CommandApdu& c);
  Response Verify(const CommandApdu& c);
  Response ReadKey(const CommandApdu& c);
  Response SerialOrStatus(const CommandApdu& c);
  Response Information(const CommandApdu& c);
  Response ButtonState(const CommandApdu& c);
  Response Abort(const CommandApdu& c);

  mutable std::mutex mutex_;
  const BankTokenOptions options_;
  FaultInjector faults_;
  ApduLog* log_ = nullptr;

  // Persistent.
  CardFileSystem files_;
  RsaKeyParts deviceKey_;
  std::vector<uint8_t> userPin_;
  uint8_t userMaxTries_ = 0;
  uint8_t userTriesLeft_ = 0;

  // Volatile.
  uint8_t securityState_ = 0;
  std::optional<std::vector<uint8_t>> challenge_;
};

}  // namespace tokensim
