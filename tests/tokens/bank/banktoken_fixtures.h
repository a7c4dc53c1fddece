#pragma once

// The fixtures of the bank-token driver's tests: the driver against the simulated bank
// token on the in-process bus, and against a token that answers from a table.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "banktoken_harness.h"
#include "core/VendorDefs.h"

namespace talmor::test {

using oracle::Hex;

const std::string kPin = tokensim::BankTokenOptions().userPin;

inline Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 11);
  return b;
}

inline Bytes Sub(const Bytes& b, size_t at, size_t n) { return Bytes(b.begin() + at, b.begin() + at + n); }

// The first commands whose INS is one of these, in order.
inline std::vector<Bytes> WithIns(const std::vector<Bytes>& commands, std::initializer_list<uint8_t> ins) {
  std::vector<Bytes> out;
  for (const Bytes& c : commands) {
    if (std::find(ins.begin(), ins.end(), c[1]) != ins.end()) out.push_back(c);
  }
  return out;
}

// The driver against the simulated bank token.
class BankCommands : public ::testing::Test, protected InProcessBankToken {
 protected:
  BankCommands() : InProcessBankToken(6) {
    tokensim::BankTokenOptions options;
    options.serial = {0x58, 0x10, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x25};
    std::copy(keys_.EraseKey().begin(), keys_.EraseKey().end(), options.eraseMacKey.begin());
    core_ = PlugSimulated(options);
    // The store would say how many positions the header has; all eight here.
    token_.SetKeyPositionSource([](CK_ULONG) -> uint8_t { return 8; });
  }
  void SetUp() override {
    ASSERT_EQ(token_.OpenDevice(), CKR_OK);
    core_->TakeCommands();
  }
  CK_RV Login(const std::string& pin = kPin) {
    uint16_t sw = 0;
    return token_.VerifyPin(true, CKU_USER, reinterpret_cast<const unsigned char*>(pin.data()), pin.size(), &sw);
  }
  std::vector<Bytes> Commands() { return core_->TakeCommands(); }
  // A key pair of 1024 bits made on the token at a key position; its public half for
  // OpenSSL (null when the token made none).
  oracle::Pkey MakeRsaKey(unsigned long index) {
    if (token_.GenerateRsaKeyPair(index, 0, 1024, nullptr, 0, nullptr, nullptr) != CKR_OK) return nullptr;
    Bytes modulus(128), exponent(4);
    unsigned long modulusLen = modulus.size(), exponentLen = exponent.size();
    if (token_.ReadRsaPublicKey(index, modulus.data(), &modulusLen, exponent.data(), &exponentLen, 0) != CKR_OK) {
      return nullptr;
    }
    exponent.resize(exponentLen);
    return oracle::RsaPublic(modulus, exponent);
  }

  tokensim::usb::BankTokenCore* core_ = nullptr;
};

// The driver against a token that answers from a table (by command header; 9000 when the
// table has no row), without the channel, so the commands are seen as sent.
class BankScripted : public ::testing::Test, protected InProcessBankToken {
 protected:
  BankScripted() : InProcessBankToken(7) {
    core_ = Plug(std::make_unique<ScriptedBankCore>(keys_, Bytes(8, 0x01)));
    core_->keyExchange = [](const Bytes&) { return Hex("6D00"); };
    core_->answer = [this](const Bytes& command) {
      const auto row = answers_.find(Sub(command, 0, 4));
      return row == answers_.end() ? Hex("9000") : row->second;
    };
    token_.SetKeyPositionSource([](CK_ULONG) -> uint8_t { return 8; });
  }
  void SetUp() override {
    ASSERT_EQ(token_.OpenDevice(), CKR_OK);
    core_->commands.clear();
  }
  // The token's own key and a challenge, as the token answers them.
  void AnswerPinBlocks(const Bytes& challenge) {
    const oracle::RsaParts parts = oracle::PartsOf(deviceKey_.get());
    Bytes answer = {0x45, static_cast<uint8_t>(parts.e.size())};
    answer.insert(answer.end(), parts.e.rbegin(), parts.e.rend());
    answer.insert(answer.end(), {0x4E, 0x82, 0x00, 0x80});
    answer.insert(answer.end(), parts.n.rbegin(), parts.n.rend());
    answers_[Hex("80E62F01")] = oracle::Concat(answer, Hex("9000"));
    answers_[Hex("00840000")] = oracle::Concat(challenge, Hex("9000"));
  }
  // The payload a PIN block carries, opened with the token's private key and unmixed.
  Bytes OpenBlock(const Bytes& command, const Bytes& challenge) {
    const Bytes block = oracle::RawPrivate(deviceKey_.get(), Sub(command, 5, 128));
    EXPECT_EQ(Sub(block, 0, 2), Hex("0001"));
    size_t at = 2;
    while (block[at] == 0xFF) ++at;
    EXPECT_EQ(block[at], 0x00);
    Bytes payload(block.begin() + at + 1, block.end());
    for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= challenge[i % challenge.size()];
    return payload;
  }

  oracle::Pkey deviceKey_ = oracle::NewRsa(1024);
  ScriptedBankCore* core_ = nullptr;
  std::map<Bytes, Bytes> answers_;
};

}  // namespace talmor::test
