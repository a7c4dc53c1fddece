#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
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
  // The single-DES key that MACs the erase of the file system.
  std::array<uint8_t, 8> eraseMacKey{};
  // Whether the PIN commands and deciphering wait for the user's press of the button.
  bool needsButton = false;
  // Whether the token has the SSF33 and SCB2 engines (the shipped tokens have neither): it
  // then answers their probes, keeps secret keys written under the tags 30 and 32, and
  // runs the stand-in cipher of CardEngine.
  bool cipherEngines = false;
};

// The bank token's card side: the commands as they are once the session channel has
// unwrapped them, on a file system of its own (master file 3F00, the application 2001
// "QUILLMARK-QMPK" with the store's files A001 of 474 bytes, A002 and A003), with the user
// PIN, which reaches the token only inside a 128-byte block encrypted with the token's own
// RSA key and mixed with its last challenge. The token has no SO PIN.
//
// Keys: eight positions (references 02 to 09), each with an RSA and an SM2 key pair, made
// on the token or written to it (an RSA key of 2048 bits in parts); the private halves
// never leave it. The erase of
// the file system (MACed under the erase key) wipes the files' contents and the keys and
// keeps the files, whose structure the token has from the factory. Setting the initial user
// PIN (84 3E, the format) wipes the keys too: a new owner never gets the last one's keys.
//
// The button: with needsButton set, a PIN command, a deciphering or a signature is answered
// 9001 and waits; the signature of a transaction text (sent in chunks, shown on the display
// as they come) always waits. The button state (80 36) reports 00 90 01 while it waits, and
// the user's press, cancellation, refusal or PIN error as flags 01, 08, 04 or 02 with the
// status word of the operation (a deciphering reports 6982 and hands its result to 80 5E, a
// signature hands it to 80 38). Without a waiting operation the state is 00 90 00.
//
// What the token keeps across power cycles: its identity, files, PIN and keys; the user's
// login, the challenge, the selection and a waiting operation go with the power. The login
// belongs to the token, not to a channel: a new key exchange leaves it as it is.
// Thread-safe: one command at a time. Cryptography on OpenSSL only.
class BankToken {
 public:
  enum class Button { kPress, kCancel, kRefuse, kPinError };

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
  // Faults as FaultInjector::AddFromText reads them.
  bool AddFaults(const std::string& text) { return faults_.AddFromText(text); }
  // True once after a fault pulled the token out instead of running a command: the
  // device leaves the bus.
  bool TakeRemoval();
  // Whether a command of this INS changes what the token keeps.
  static bool IsWriteCommand(uint8_t ins);
  // Where the trace goes; null for none. Not owned.
  void SetLog(ApduLog* log);

  bool UserVerified() const;
  // The user at the button: false when no operation waits for it.
  bool PushButton(Button what);
  bool Waiting() const;
  void SetNeedsButton(bool needs);
  uint8_t UserTriesLeft() const;
  std::array<uint8_t, 8> Serial() const;
  // The transaction text the display showed last (whole, as it came).
  std::string DisplayedText() const;
  // The device information answer: customer code, model, serial as 16 hexadecimal digits.
  std::vector<uint8_t> DeviceInformation() const;
  // The token's own RSA public key as 80 E6 2F 01 answers it.
  std::vector<uint8_t> DevicePublicKeyAnswer() const;
  // What the elementary file fid holds, for tests that look at the token's own bytes;
  // nullopt when the token has no such file.
  std::optional<std::vector<uint8_t>> FileContent(uint16_t fid) const;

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
  // Checks a PIN against the user PIN, counting the try: 9000, 63Cx or 6983.
  uint16_t CheckPin(const std::vector<uint8_t>& pin);
  // Carries an operation out now, or parks it for the button.
  // What a pressed operation keeps for a fetch: nothing, a deciphering's result (80 5E) or
  // a signature (80 38).
  enum class Held { kNone, kDecipher, kSignature };
  // always: the operation waits for the button even when the token does not need it.
  Response Confirmed(std::function<Response()> operation, Held held, bool always = false);
  KeyContainer* Keys(uint8_t reference);
  // Every key pair and secret key wiped and gone, with what referred to them.
  void DropKeys();

  // Commands.
  Response GetChallenge(const CommandApdu& c);
  Response Select(const CommandApdu& c);
  Response ReadBinary(const CommandApdu& c);
  Response UpdateBinary(const CommandApdu& c);
  Response Verify(const CommandApdu& c);
  Response ChangePin(const CommandApdu& c);
  Response SetInitialPin(const CommandApdu& c);
  Response ManageSecurityEnvironment(const CommandApdu& c);
  Response Generate(const CommandApdu& c);
  // 00 46 with P1 0B and 0D: a public key's modulus and exponent; with P1 01 to 05 the CRT
  // parts p, q, dp, dq and qinv of its private key (all least significant byte first).
  Response LoadKeyPart(const CommandApdu& c);
  Response SecurityOperation(const CommandApdu& c);
  Response WriteKey(const CommandApdu& c);
  Response FetchResult(const CommandApdu& c);
  Response TakeTextChunk(const CommandApdu& c);
  Response ComputeSignature();
  Response FetchSignature(const CommandApdu& c);
  Response Erase(const CommandApdu& c);
  Response ReadKey(const CommandApdu& c);
  Response SerialOrStatus(const CommandApdu& c);
  Response Information(const CommandApdu& c);
  Response ButtonState(const CommandApdu& c);
  Response Abort(const CommandApdu& c);
  Response WriteSecretKey(const CommandApdu& c);
  Response CipherEngine(const CommandApdu& c);

  mutable std::mutex mutex_;
  const BankTokenOptions options_;
  FaultInjector faults_;
  bool removed_ = false;  // a fault pulled the token out
  ApduLog* log_ = nullptr;

  // Persistent.
  CardFileSystem files_;
  RsaKeyParts deviceKey_;
  std::vector<uint8_t> userPin_;
  uint8_t userMaxTries_ = 0;
  uint8_t userTriesLeft_ = 0;
  std::map<uint8_t, KeyContainer> keys_;
  std::map<uint8_t, std::vector<uint8_t>> secretKeys_;  // the engine's keys by key index
  bool needsButton_ = false;

  // Volatile.
  uint8_t securityState_ = 0;
  std::optional<std::vector<uint8_t>> challenge_;
  // The security environment: the operation (P1 of MANAGE SECURITY ENVIRONMENT), the
  // algorithm byte and the key named (its reference and kind byte).
  struct Environment {
    uint8_t p1 = 0;
    uint8_t algorithm = 0;
    uint8_t reference = 0;
    uint8_t kind = 0;
    // What tag 89 carried: the first 64 bytes of a public key's modulus (least significant
    // first), which the modulus part written next completes.
    std::vector<uint8_t> carried;
  } se_;
  std::vector<uint8_t> hash_;  // the hash a verification or a signature was given
  // The operation that waits for the button, what the button state reports, and the
  // result a deciphering keeps for 80 5E.
  std::function<Response()> pending_;
  Held pendingHeld_ = Held::kNone;
  Held held_ = Held::kNone;
  // The transaction text as its chunks came, whether its last chunk came, and what the
  // display showed last.
  std::vector<uint8_t> text_;
  bool textComplete_ = false;
  std::string displayed_;
  std::array<uint8_t, 3> buttonState_ = {0x00, 0x90, 0x00};
  std::optional<Response> heldResult_;
};

}  // namespace tokensim
