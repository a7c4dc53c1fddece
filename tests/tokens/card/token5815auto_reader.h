#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/PcscFunctions.h"
#include "platform/Settings.h"
#include "support/OpenSslOracle.h"
#include "tokensim/Card5815.h"
#include "tokensim/HexCodec.h"

namespace talmor::test {

// The first family's factory and host keys, made at random for one test, written to a
// settings file of the test's own and made the module's settings for the life of the
// object. The simulated card is built from the same values.
class FamilyKeys {
 public:
  FamilyKeys() {
    const std::vector<uint8_t> bytes = oracle::RandomBytes(16 + 16 + 8 + 8);
    std::copy_n(bytes.begin(), 16, keys_.transportKey.begin());
    std::copy_n(bytes.begin() + 16, 16, keys_.fsCreationKey.begin());
    std::copy_n(bytes.begin() + 32, 8, keys_.eraseMacKey.begin());
    std::copy_n(bytes.begin() + 40, 8, keys_.customerCodeMacKey.begin());
    // A card fresh from the factory carries a code of its own until it is formatted.
    keys_.customerCode = {0x11, 0x22, 0x33, 0x44};
    char path[] = "/tmp/talmor-5815auto-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("cannot create a settings file");
    close(fd);
    path_ = path;
    std::ofstream out(path_);
    out << "[token5815]\n"
        << "transport_key = " << Hex(keys_.transportKey) << "\n"
        << "fs_creation_key = " << Hex(keys_.fsCreationKey) << "\n"
        << "erase_mac_key = " << Hex(keys_.eraseMacKey) << "\n"
        << "customer_code_mac_key = " << Hex(keys_.customerCodeMacKey) << "\n"
        << "customer_code = " << Hex(keys_.customerCode) << "\n"
        << "[usb]\n"
        << "vendor_id = 0x3B5D\n";
    out.close();
    Settings::UseFile(path_);
  }
  ~FamilyKeys() {
    std::remove(path_.c_str());
    Settings::UseFile(std::string(TALMOR_TEST_BINARY_DIR) + "/etc/talmor.conf");
  }
  FamilyKeys(const FamilyKeys&) = delete;
  FamilyKeys& operator=(const FamilyKeys&) = delete;

  const tokensim::CardKeys& Card() const { return keys_; }
  const std::string& Path() const { return path_; }

  // Rewrites the file without one of its keys (or with it cut short).
  void Spoil(const std::string& key, bool cut) {
    std::ifstream in(path_);
    std::string text, line;
    while (std::getline(in, line)) {
      if (line.rfind(key + " ", 0) == 0) {
        if (!cut) continue;
        line = line.substr(0, line.size() - 2);
      }
      text += line + "\n";
    }
    in.close();
    std::ofstream(path_) << text;
    Settings::UseFile(path_);
  }

 private:
  template <typename T>
  static std::string Hex(const T& bytes) {
    return tokensim::HexCodec::Encode(bytes.data(), bytes.size());
  }

  tokensim::CardKeys keys_;
  std::string path_;
};

// A reader name of this test process's own, so that the token's named mutex is not shared
// with tests that run at the same time.
inline std::string SimulatedReaderName() { return "BR xCask5815Auto 00 00 test " + std::to_string(getpid()); }

// An in-process PC/SC service with one reader that holds a simulated first-family card,
// put in front of the module for the life of the object. It keeps the card handles and the
// card transaction the way the real service does, records what the driver asks of it,
// and fails single calls on request.
class SimulatedReader {
 public:
  using Bytes = std::vector<uint8_t>;

  enum Call { kEstablish, kRelease, kConnect, kReconnect, kDisconnect, kBegin, kEnd, kTransmit, kStatus };

  SimulatedReader(tokensim::Card5815& card, std::string name) : card_(&card), name_(std::move(name)) {
    current_ = this;
    SetPcscFunctions(&kTable);
  }
  ~SimulatedReader() {
    SetPcscFunctions(nullptr);
    current_ = nullptr;
  }
  SimulatedReader(const SimulatedReader&) = delete;
  SimulatedReader& operator=(const SimulatedReader&) = delete;

  // The next `count` calls of a kind answer rv without doing anything.
  void Fail(Call call, LONG rv, int count = 1) {
    for (int i = 0; i < count; ++i) failures_[call].push_back(rv);
  }
  void ClearFailures() { failures_.clear(); }
  void SetProtocol(DWORD protocol) { protocol_ = protocol; }

  // The card is reset (every handle hears of it once) or pulled out (every handle is dead).
  void ResetCard() {
    card_->Reset();
    for (auto& [handle, state] : handles_) state = kHandleReset;
  }
  // The service's reset after a process ended holding the card, where a handle hears of
  // it and reconnects before the reset is over: the reset ends after that reconnect and
  // leaves the card's protocol to be agreed again, which only a connection or a later
  // reconnect does. Until then every exchange answers a protocol mismatch.
  void ResetCardEndingLate() {
    ResetCard();
    resetEndsLate_ = true;
  }
  // The card is reset as the next command with this instruction byte reaches the reader:
  // that command finds the reset instead of the card.
  void ResetCardAtCommand(uint8_t ins) { resetAtIns_ = ins; }
  // The next command with this instruction byte answers rv instead of reaching the card
  // (a removal also takes the card out).
  void FailAtCommand(uint8_t ins, LONG rv) { failAt_ = {ins, rv}; }
  void RemoveCard() {
    card_->Remove();
    present_ = false;
    for (auto& [handle, state] : handles_) state = kHandleRemoved;
    lockHolder_ = 0;
    lockCount_ = 0;
  }
  void InsertCard() {
    card_->Insert();
    card_->PowerOn();
    present_ = true;
  }
  // Another card in the reader in place of the one there, in the time between two looks
  // of the service: the handles hear of it only through whatever comes next (a reset).
  void SwapCardUnseen(tokensim::Card5815& other) {
    card_ = &other;
    InsertCard();
  }

  // What the driver sent to the card (the bytes the reader was given), in order.
  std::vector<Bytes> TakeSent() { return std::exchange(sent_, {}); }
  int Calls(Call call) const {
    const auto it = calls_.find(call);
    return it == calls_.end() ? 0 : it->second;
  }
  const std::vector<DWORD>& ReconnectDispositions() const { return reconnectDispositions_; }
  size_t OpenContexts() const { return contexts_.size(); }
  size_t OpenHandles() const { return handles_.size(); }
  // The handle that holds the card transaction (0: none) and how often it took it.
  SCARDHANDLE LockHolder() const { return lockHolder_; }
  int LockCount() const { return lockCount_; }
  // The newest handle the service gave out.
  SCARDHANDLE NewestHandle() const { return handles_.empty() ? 0 : handles_.rbegin()->first; }

 private:
  enum HandleState { kHandleOk, kHandleReset, kHandleRemoved };

  static SimulatedReader& Self() { return *current_; }

  bool Failing(Call call, LONG* rv) {
    ++calls_[call];
    auto& queue = failures_[call];
    if (queue.empty()) return false;
    *rv = queue.front();
    queue.pop_front();
    return true;
  }
  // The state of a handle as the service reports it before any card call.
  LONG Check(SCARDHANDLE card) const {
    const auto it = handles_.find(card);
    if (it == handles_.end()) return SCARD_E_INVALID_HANDLE;
    if (it->second == kHandleReset) return SCARD_W_RESET_CARD;
    if (it->second == kHandleRemoved) return SCARD_W_REMOVED_CARD;
    return SCARD_S_SUCCESS;
  }

  static LONG Establish(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
    SimulatedReader& s = Self();
    LONG rv = 0;
    if (s.Failing(kEstablish, &rv)) return rv;
    *context = s.next_++;
    s.contexts_.insert(*context);
    return SCARD_S_SUCCESS;
  }
  static LONG Release(SCARDCONTEXT context) {
    SimulatedReader& s = Self();
    LONG rv = 0;
    if (s.Failing(kRelease, &rv)) return rv;
    return s.contexts_.erase(context) == 1 ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
  }
  static LONG List(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD) { return SCARD_E_NO_READERS_AVAILABLE; }
  static LONG Connect(SCARDCONTEXT context, LPCSTR reader, DWORD, DWORD, LPSCARDHANDLE card, LPDWORD protocol) {
    SimulatedReader& s = Self();
    LONG rv = 0;
    if (s.Failing(kConnect, &rv)) return rv;
    if (s.contexts_.count(context) == 0) return SCARD_E_INVALID_HANDLE;
    if (s.name_ != reader) return SCARD_E_UNKNOWN_READER;
    if (!s.present_) return SCARD_E_NO_SMARTCARD;
    *card = s.next_++;
    *protocol = s.protocol_;
    s.protocolAgreed_ = true;
    s.handles_[*card] = kHandleOk;
    return SCARD_S_SUCCESS;
  }
  static LONG Reconnect(SCARDHANDLE card, DWORD, DWORD, DWORD disposition, LPDWORD protocol) {
    SimulatedReader& s = Self();
    LONG rv = 0;
    s.reconnectDispositions_.push_back(disposition);
    if (s.Failing(kReconnect, &rv)) return rv;
    const LONG state = s.Check(card);
    if (state == SCARD_E_INVALID_HANDLE || state == SCARD_W_REMOVED_CARD) return state;
    if (disposition == SCARD_RESET_CARD) s.ResetCard();
    s.handles_[card] = kHandleOk;
    *protocol = s.protocol_;
    s.protocolAgreed_ = !std::exchange(s.resetEndsLate_, false);
    if (!s.protocolAgreed_) s.card_->Reset();
    return SCARD_S_SUCCESS;
  }
  static LONG Disconnect(SCARDHANDLE card, DWORD) {
    SimulatedReader& s = Self();
    LONG rv = 0;
    if (s.Failing(kDisconnect, &rv)) return rv;
    if (s.handles_.erase(card) != 1) return SCARD_E_INVALID_HANDLE;
    if (s.lockHolder_ == card) {
      s.lockHolder_ = 0;
      s.lockCount_ = 0;
    }
    return SCARD_S_SUCCESS;
  }
  static LONG Begin(SCARDHANDLE card) {
    SimulatedReader& s = Self();
    LONG rv = 0;
    if (s.Failing(kBegin, &rv)) return rv;
    if ((rv = s.Check(card)) != SCARD_S_SUCCESS) return rv;
    // One process in this service: another holder would mean a lost transaction.
    if (s.lockHolder_ != 0 && s.lockHolder_ != card) return SCARD_E_SHARING_VIOLATION;
    s.lockHolder_ = card;
    ++s.lockCount_;
    return SCARD_S_SUCCESS;
  }
  static LONG End(SCARDHANDLE card, DWORD) {
    SimulatedReader& s = Self();
    LONG rv = 0;
    if (s.Failing(kEnd, &rv)) return rv;
    if (s.handles_.count(card) == 0) return SCARD_E_INVALID_HANDLE;
    if (s.lockHolder_ != card) return SCARD_E_NOT_TRANSACTED;
    if (--s.lockCount_ == 0) s.lockHolder_ = 0;
    return SCARD_S_SUCCESS;
  }
  static LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, LPCBYTE send, DWORD sendLen, SCARD_IO_REQUEST*,
                       LPBYTE receive, LPDWORD receiveLen) {
    SimulatedReader& s = Self();
    LONG rv = 0;
    if (s.Failing(kTransmit, &rv)) return rv;
    if (s.resetAtIns_ && sendLen >= 2 && send[1] == *s.resetAtIns_) {
      s.resetAtIns_.reset();
      s.ResetCard();
    }
    if ((rv = s.Check(card)) != SCARD_S_SUCCESS) return rv;
    if (s.failAt_ && sendLen >= 2 && send[1] == s.failAt_->first) {
      rv = std::exchange(s.failAt_, std::nullopt)->second;
      if (rv == SCARD_W_REMOVED_CARD) s.RemoveCard();
      return rv;
    }
    if (pci == nullptr || pci->dwProtocol != s.protocol_ || !s.protocolAgreed_) return SCARD_E_PROTO_MISMATCH;
    if (s.lockHolder_ != 0 && s.lockHolder_ != card) return SCARD_E_SHARING_VIOLATION;
    const Bytes command(send, send + sendLen);
    s.sent_.push_back(command);
    const Bytes answer = s.card_->Transmit(command);
    if (answer.empty()) return SCARD_E_TIMEOUT;
    if (answer.size() > *receiveLen) return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(receive, answer.data(), answer.size());
    *receiveLen = static_cast<DWORD>(answer.size());
    return SCARD_S_SUCCESS;
  }
  static LONG Status(SCARDHANDLE card, LPSTR, LPDWORD, LPDWORD state, LPDWORD protocol, LPBYTE atr, LPDWORD atrLen) {
    SimulatedReader& s = Self();
    LONG rv = 0;
    if (s.Failing(kStatus, &rv)) return rv;
    if ((rv = s.Check(card)) != SCARD_S_SUCCESS) return rv;
    const Bytes value = s.card_->Atr();
    if (atrLen == nullptr || *atrLen < value.size()) return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(atr, value.data(), value.size());
    *atrLen = static_cast<DWORD>(value.size());
    if (state != nullptr) *state = SCARD_SPECIFIC;
    if (protocol != nullptr) *protocol = s.protocol_;
    return SCARD_S_SUCCESS;
  }

  static inline SimulatedReader* current_ = nullptr;
  static constexpr PcscFunctions kTable = {Establish, Release, List, Connect, Reconnect, Disconnect,
                                           Begin,     End,     Transmit, Status};

  tokensim::Card5815* card_;
  const std::string name_;
  DWORD protocol_ = SCARD_PROTOCOL_T0;
  bool present_ = true;
  bool protocolAgreed_ = true;
  bool resetEndsLate_ = false;
  std::optional<uint8_t> resetAtIns_;
  std::optional<std::pair<uint8_t, LONG>> failAt_;
  unsigned long next_ = 0x100;
  std::set<SCARDCONTEXT> contexts_;
  std::map<SCARDHANDLE, HandleState> handles_;
  SCARDHANDLE lockHolder_ = 0;
  int lockCount_ = 0;
  std::map<Call, std::deque<LONG>> failures_;
  std::map<Call, int> calls_;
  std::vector<DWORD> reconnectDispositions_;
  std::vector<Bytes> sent_;
};

}  // namespace talmor::test
