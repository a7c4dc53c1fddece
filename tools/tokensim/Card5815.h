#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tokensim/ApduLog.h"
#include "tokensim/CardKeys.h"
#include "tokensim/CardState.h"
#include "tokensim/CommandApdu.h"
#include "tokensim/FaultInjector.h"
#include "tokensim/SecurityEnvironment.h"

namespace tokensim {

struct CardOptions {
  std::array<uint8_t, 8> serial = {0x58, 0x15, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  std::array<uint8_t, 2> firmware = {0x02, 0x05};
  // T=0 only, 15 historical bytes.
  std::vector<uint8_t> atr = {0x3B, 0x0F, 0x00, 0x65, 0x46, 0x53, 0x05, 0x17, 0x03,
                              0x05, 0x71, 0xDF, 0x00, 0x00, 0x00, 0x00, 0x00};
  // Whether the card has the SSF33 and SCB2 engines (the shipped cards have neither): it
  // then answers their probes and runs the stand-in cipher of CardEngine.
  bool cipherEngines = false;
};

// A card built the way a host's formatting run builds it, for tests that need a ready card.
struct PersonalizeSpec {
  std::string soPin;
  std::string userPin;
  uint8_t soTries = 10;
  uint8_t userTries = 6;
  uint8_t containers = 2;
  uint16_t publicSize = 0x2000;
  uint16_t privateSize = 0x1000;
  std::vector<uint8_t> header;  // written at the start of the header file (at most 474 bytes)
};

// A first-family card: the commands of its family over a file system with PINs, keys and
// secure messaging, answered as the card would. Thread-safe: one command at a time.
//
// The card starts inserted and powered. Transmit on a card that is removed or unpowered
// gives no answer (an empty vector), as does a command the card was told to ignore.
class Card5815 {
 public:
  explicit Card5815(const CardKeys& keys, CardOptions options = {});
  ~Card5815();
  Card5815(const Card5815&) = delete;
  Card5815& operator=(const Card5815&) = delete;

  // One command in, the whole answer (data then SW1 SW2) out.
  std::vector<uint8_t> Transmit(const std::vector<uint8_t>& apdu);

  std::vector<uint8_t> Atr() const;
  // Power-on and warm reset return the ATR (empty when no card is inserted); both drop the
  // volatile state: security state, challenge, security environment, selection.
  std::vector<uint8_t> PowerOn();
  std::vector<uint8_t> Reset();
  void PowerOff();
  void Remove();
  // Puts the card back unpowered; the reader powers it on when a host connects.
  void Insert();
  bool IsPresent() const;
  bool IsPowered() const;

  void AddFault(const Fault& fault);
  // Faults as FaultInjector::AddFromText reads them.
  bool AddFaults(const std::string& text) { return faults_.AddFromText(text); }
  void ForceStatus(uint8_t ins, uint16_t sw, bool once = true);
  void ClearFaults();

  // Where the trace goes; null for none. Not owned.
  void SetLog(ApduLog* log);

  // The persistent state (file system, PINs, keys, identity) to and from a file.
  bool SaveState(const std::string& path, std::string& error) const;
  bool LoadState(const std::string& path, std::string& error);
  // True once after any change of the persistent state.
  bool TakeDirty();

  // Lays down the standard file system, keys and PINs directly, as formatting would.
  void Personalize(const PersonalizeSpec& spec);

  std::array<uint8_t, 8> Serial() const;
  std::array<uint8_t, 4> CustomerCode() const;

 private:
  struct Response {
    std::vector<uint8_t> data;
    uint16_t sw = 0x9000;
  };
  using Handler = Response (Card5815::*)(const CommandApdu&);
  struct Command {
    uint8_t cla;
    uint8_t ins;
    Handler handler;
  };
  struct KeySlot {
    KeyContainer* keys = nullptr;
    uint8_t publicUse = 0, publicChange = 0, privateUse = 0, privateChange = 0;
  };

  static const Command kCommands[];

  std::vector<uint8_t> Process(const std::vector<uint8_t>& raw);
  Response Execute(const std::vector<uint8_t>& raw);
  void ClearVolatile();
  // Out of the reader, losing what lives only while powered; the caller holds mutex_.
  void TakeOut();
  bool WritesProtectedFile(const std::vector<uint8_t>& apdu) const;
  // Whether a command of this INS changes what the card keeps.
  static bool IsWriteCommand(uint8_t ins);
  void MarkDirty() { dirty_ = true; }
  bool Allowed(uint8_t condition) const { return securityState_ >= condition; }
  std::optional<std::vector<uint8_t>> Unprotect(const CommandApdu& c, const std::vector<uint8_t>& key, bool encrypted,
                                                uint16_t& sw) const;
  // Protected by one of the card's factory keys (single DES).
  std::optional<std::vector<uint8_t>> UnprotectFactory(const CommandApdu& c, const std::array<uint8_t, 8>& key,
                                                       uint16_t& status) const;
  std::vector<uint8_t>* FindPin(uint8_t ref);
  std::optional<KeySlot> FindKeySlot(uint8_t ref);
  uint16_t InstallRecord(CardFile& df, uint8_t ref, const std::vector<uint8_t>& record);
  uint16_t PinFailure(std::vector<uint8_t>& pin);
  void PinSuccess(std::vector<uint8_t>& pin);

  // Commands.
  Response GetChallenge(const CommandApdu& c);
  Response Select(const CommandApdu& c);
  Response ReadBinary(const CommandApdu& c);
  Response UpdateBinary(const CommandApdu& c);
  Response Verify(const CommandApdu& c);
  Response ChangeReferenceData(const CommandApdu& c);
  Response ManageSecurityEnvironment(const CommandApdu& c);
  Response PerformSecurityOperation(const CommandApdu& c);
  Response GenerateOrLoadKey(const CommandApdu& c);
  Response ReadPublicKey(const CommandApdu& c);
  Response SerialOrStatus(const CommandApdu& c);
  Response CardInformation(const CommandApdu& c);
  Response PutVendorData(const CommandApdu& c);
  Response CipherEngine(const CommandApdu& c);
  Response CreateFile(const CommandApdu& c);
  Response InstallKey(const CommandApdu& c);
  Response EraseMasterFile(const CommandApdu& c);
  Response WriteCustomerCode(const CommandApdu& c);
  Response SecuredWrite(const CommandApdu& c);

  // Pieces of the security operations.
  Response RsaDecipher(const CommandApdu& c, KeySlot& slot);
  Response Sm2Encipher(const CommandApdu& c, KeySlot& slot);
  Response Sm2Decipher(const CommandApdu& c, KeySlot& slot);
  Response Sm2Sign(const CommandApdu& c, KeySlot& slot);
  Response WriteKeyRecord(uint8_t kind, const std::vector<uint8_t>& record, KeySlot& slot);

  mutable std::mutex mutex_;
  const CardKeys keys_;
  const CardOptions options_;
  CardState state_;
  FaultInjector faults_;
  ApduLog* log_ = nullptr;
  bool dirty_ = false;

  // Volatile.
  bool present_ = true;
  bool powered_ = true;
  uint8_t securityState_ = 0;
  std::optional<std::array<uint8_t, 8>> challenge_;
  std::optional<std::array<uint8_t, 8>> commandChallenge_;  // the one the current command may use
  SecurityEnvironment se_;
  std::vector<uint8_t> pendingHash_;
};

}  // namespace tokensim
