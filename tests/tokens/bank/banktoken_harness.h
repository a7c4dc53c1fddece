#pragma once

#include <unistd.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/InProcessUsbBus.h"
#include "support/OpenSslOracle.h"
#include "platform/CProcessMutex.h"
#include "platform/Settings.h"
#include "platform/UsbWatcher.h"
#include "tokens/ApduCommand.h"
#include "tokens/TokenTransactionGuard.h"
#include "tokens/bank/CTokenh5kPlov.h"
#include "tokensim/BankToken.h"
#include "tokensim/HexCodec.h"
#include "tokensim/KeyContainer.h"
#include "tokensim/usb/BankTokenCore.h"
#include "tokensim/usb/UsbDeviceCore.h"

namespace talmor::test {

using Bytes = std::vector<unsigned char>;

// A device-authentication key pair made at random for one test, and a settings file of the
// test's own that names its public half and the test bus's vendor id, made the module's
// settings for the life of the object.
class BankKeys {
 public:
  BankKeys() : key_(oracle::NewRsa(1024)) {
    const oracle::RsaParts parts = oracle::PartsOf(key_.get());
    modulus_ = parts.n;
    exponent_ = Bytes(4 - parts.e.size(), 0x00);
    exponent_.insert(exponent_.end(), parts.e.begin(), parts.e.end());
    char path[] = "/tmp/talmor-banktoken-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("cannot create a settings file");
    close(fd);
    path_ = path;
    Write(Hex(modulus_), Hex(exponent_));
  }
  ~BankKeys() {
    std::remove(path_.c_str());
    Settings::UseFile(std::string(TALMOR_TEST_BINARY_DIR) + "/etc/talmor.conf");
  }
  BankKeys(const BankKeys&) = delete;
  BankKeys& operator=(const BankKeys&) = delete;

  // Writes the file with these values of the two entries (an empty value leaves it out).
  void Write(const std::string& modulus, const std::string& exponent) {
    std::ofstream out(path_);
    out << "[usb]\nvendor_id = 0x3B5D\n[banktoken]\n";
    if (!modulus.empty()) out << "device_auth_modulus = " << modulus << "\n";
    if (!exponent.empty()) out << "device_auth_exponent = " << exponent << "\n";
    out << "erase_mac_key = " << Hex(eraseKey_) << "\n";
    out.close();
    Settings::UseFile(path_);
  }

  EVP_PKEY* Key() const { return key_.get(); }
  const Bytes& EraseKey() const { return eraseKey_; }
  const Bytes& Modulus() const { return modulus_; }
  const Bytes& Exponent() const { return exponent_; }
  const std::string& Path() const { return path_; }
  // The key pair as the simulated token keeps it.
  tokensim::RsaKeyParts Parts() const {
    const oracle::RsaParts p = oracle::PartsOf(key_.get());
    tokensim::RsaKeyParts parts;
    parts.n = p.n, parts.e = p.e, parts.d = p.d, parts.p = p.p, parts.q = p.q;
    parts.dp = p.dp, parts.dq = p.dq, parts.qinv = p.qinv;
    return parts;
  }
  // The 128 bytes a token answers the key exchange with: the block, opened (first byte 01,
  // the session key in bytes 0 to 7), sealed with the private half.
  Bytes Seal(const Bytes& opened) const { return oracle::RawPrivate(key_.get(), opened); }
  // The simulator's bank token under this key pair, as a simulated USB bus takes it.
  std::unique_ptr<tokensim::usb::BankTokenCore> SimulatedToken(
      const tokensim::BankTokenOptions& options = tokensim::BankTokenOptions()) const {
    return std::make_unique<tokensim::usb::BankTokenCore>(std::make_unique<tokensim::BankToken>(options), Parts());
  }

  static std::string Hex(const Bytes& bytes) { return tokensim::HexCodec::Encode(bytes); }

 private:
  oracle::Pkey key_;
  const Bytes eraseKey_ = oracle::RandomBytes(8);
  Bytes modulus_;
  Bytes exponent_;
  std::string path_;
};

// The session channel computed with OpenSSL alone: single DES per block, block i+1 under
// ciphertext block i XOR the session key.
namespace channel {

inline Bytes Xor(const Bytes& a, const Bytes& b) {
  Bytes out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ b[i];
  return out;
}

inline Bytes Encrypt(const Bytes& session, const Bytes& plain) {
  Bytes out;
  Bytes key = session;
  for (size_t at = 0; at < plain.size(); at += 8) {
    const Bytes block = oracle::EcbEncrypt(key, Bytes(plain.begin() + at, plain.begin() + at + 8));
    out.insert(out.end(), block.begin(), block.end());
    key = Xor(block, session);
  }
  return out;
}

inline Bytes Decrypt(const Bytes& session, const Bytes& cipher) {
  Bytes out;
  Bytes key = session;
  for (size_t at = 0; at < cipher.size(); at += 8) {
    const Bytes block(cipher.begin() + at, cipher.begin() + at + 8);
    const Bytes plain = oracle::EcbDecrypt(key, block);
    out.insert(out.end(), plain.begin(), plain.end());
    key = Xor(block, session);
  }
  return out;
}

// 80, then zeros to the next multiple (always at least the 80).
inline Bytes Pad(Bytes data, size_t multiple) {
  data.push_back(0x80);
  while (data.size() % multiple != 0) data.push_back(0x00);
  return data;
}

inline Bytes Wrap(const Bytes& session, const Bytes& plain, size_t multiple) {
  return Encrypt(session, Pad(plain, multiple));
}

// The plain text of a wrapped message; empty when the 80 mark is missing.
inline Bytes Unwrap(const Bytes& session, const Bytes& wrapped) {
  Bytes plain = Decrypt(session, wrapped);
  while (!plain.empty() && plain.back() == 0x00) plain.pop_back();
  if (plain.empty() || plain.back() != 0x80) return {};
  plain.pop_back();
  return plain;
}

}  // namespace channel

// A bank token that answers from the test: the key exchange with a block sealed under the
// test's key for the session key it was given (or with what keyExchange returns), every
// other command with what answer returns (90 00 in clear when it is not set). It keeps
// every command it received, as it arrived.
class ScriptedBankCore : public tokensim::usb::UsbDeviceCore {
 public:
  using Script = std::function<Bytes(const Bytes& command)>;

  ScriptedBankCore(const BankKeys& keys, Bytes session) : keys_(keys), session_(std::move(session)) {}

  std::vector<uint8_t> Command(const std::vector<uint8_t>& command) override {
    commands.push_back(command);
    if (command == Bytes{0x00, 0x47, 0x47, 0x4B, 0x80}) {
      if (keyExchange) return keyExchange(command);
      return SealedAnswer(session_);
    }
    if (answer) return answer(command);
    return {0x90, 0x00};
  }
  void PowerOn() override {}
  void PowerOff() override {}

  // 128 sealed bytes whose opened block starts with the session key, then 90 00.
  Bytes SealedAnswer(const Bytes& session) const {
    Bytes opened = session;
    const Bytes rest = oracle::RandomBytes(128 - session.size());
    opened.insert(opened.end(), rest.begin(), rest.end());
    Bytes sealed = keys_.Seal(opened);
    sealed.insert(sealed.end(), {0x90, 0x00});
    return sealed;
  }
  const Bytes& Session() const { return session_; }

  Script keyExchange;
  Script answer;
  std::vector<Bytes> commands;

 private:
  const BankKeys& keys_;
  Bytes session_;
};

// The bank token's driver and a bank token on this process's own simulated USB bus, under a
// device-authentication key of the test's own: the simulator's token (PlugSimulated) or
// one of the test's making (Plug). The driver is closed and its cross-process lock removed
// when the object goes.
class InProcessBankToken {
 public:
  InProcessBankToken(const InProcessBankToken&) = delete;
  InProcessBankToken& operator=(const InProcessBankToken&) = delete;

 protected:
  // The token sits at the process's own location of that index.
  explicit InProcessBankToken(uint8_t locationIndex)
      : location_(InProcessUsbBus::OwnLocation(locationIndex)), token_(nullptr, FormatUsbLocation(location_), true) {}
  ~InProcessBankToken() {
    token_.CloseDevice();
    CProcessMutex::Remove(token_.MutexName());
  }

  // Plugs the token in; the core stays reachable through what is returned.
  template <typename Core>
  Core* Plug(std::unique_ptr<Core> core) {
    Core* plugged = core.get();
    device_ = bus_.Plug(std::move(core), location_, InProcessUsbBus::kVendorId, kUsbProductBankToken);
    return plugged;
  }
  tokensim::usb::BankTokenCore* PlugSimulated(
      const tokensim::BankTokenOptions& options = tokensim::BankTokenOptions()) {
    return Plug(keys_.SimulatedToken(options));
  }

  BankKeys keys_;
  InProcessUsbBus bus_;
  const uint32_t location_;
  std::shared_ptr<tokensim::usb::BulkOnlyDevice> device_;
  CTokenh5kPlov token_;
};

// The user's login made by hand, with OpenSSL: the token's own public key read, a
// challenge fetched, the PIN block built and encrypted, VERIFY sent, all in one token
// transaction as the slot runs its operations. The status word.
inline uint16_t VerifyUserPinByHand(CTokenh5kPlov& token, const std::string& pin) {
  TokenTransactionGuard transaction(&token);
  if (transaction.Result() != CKR_OK) return 0;
  unsigned char answer[300] = {};
  unsigned long len = sizeof answer;
  if (token.SendApdu(ApduCommand(0x80, 0xE6, 0x2F, 0x01, 0, nullptr, 0), answer, &len, nullptr, 0, 0, 100000) !=
      0x9000) {
    return 0;
  }
  const size_t e = answer[1];
  const size_t n = static_cast<size_t>(answer[e + 4]) << 8 | answer[e + 5];
  const Bytes exponent(std::make_reverse_iterator(answer + 2 + e), std::make_reverse_iterator(answer + 2));
  const Bytes modulus(std::make_reverse_iterator(answer + e + 6 + n), std::make_reverse_iterator(answer + e + 6));
  unsigned char challenge[8] = {};
  len = sizeof challenge;
  if (token.SendApdu(ApduCommand(0x00, 0x84, 0x00, 0x00, 0, nullptr, 8), challenge, &len, nullptr, 0, 0, 100000) !=
      0x9000) {
    return 0;
  }
  Bytes block(128, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[127 - pin.size()] = 0x00;
  for (size_t i = 0; i < pin.size(); ++i) {
    block[128 - pin.size() + i] = static_cast<unsigned char>(pin[i]) ^ challenge[i % sizeof challenge];
  }
  const Bytes sealed = oracle::RawPublic(oracle::RsaPublic(modulus, exponent).get(), block);
  return token.SendApdu(ApduCommand(0x84, 0x20, 0x0B, 0x11, sealed.size(), sealed.data(), 0), nullptr, nullptr, nullptr,
                        0, 0, 100000);
}

// Reads the first bytes of the private object area, which only a logged-in user may: the
// application and the file selected, then READ BINARY, in one token transaction. The
// status word of the read.
inline uint16_t ReadPrivateArea(CTokenh5kPlov& token) {
  TokenTransactionGuard transaction(&token);
  if (transaction.Result() != CKR_OK) return 0;
  const unsigned char app[16] = {'Q', 'U', 'I', 'L', 'L', 'M', 'A', 'R', 'K', '-', 'Q', 'M', 'P', 'K'};
  const unsigned char file[2] = {0xA0, 0x03};
  if (token.SendApdu(ApduCommand(0x00, 0xA4, 0x04, 0x00, sizeof app, app, 0), nullptr, nullptr, nullptr, 0, 0,
                     100000) != 0x9000 ||
      token.SendApdu(ApduCommand(0x00, 0xA4, 0x00, 0x00, sizeof file, file, 0), nullptr, nullptr, nullptr, 0, 0,
                     100000) != 0x9000) {
    return 0;
  }
  unsigned char data[16] = {};
  unsigned long len = sizeof data;
  return token.SendApdu(ApduCommand(0x80, 0xB0, 0x00, 0x00, 0, nullptr, sizeof data), data, &len, nullptr, 0, 0,
                        100000);
}

}  // namespace talmor::test
