// The card block-cipher engine (SSF33 and SCB2) of both token families against the
// simulated cards' stand-in cipher (AES-128 for SSF33, AES-256 for SCB2), with OpenSSL as
// the oracle: the command bytes, the splitting into pieces, the chain across pieces and
// across calls, in-place buffers, the refusals, the probes, and the shipped tokens, which
// list no engine and refuse every operation without sending anything.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/VendorDefs.h"
#include "platform/UsbWatcher.h"
#include "support/CardApduClient.h"
#include "support/InProcessUsbBus.h"
#include "support/OpenSslOracle.h"
#include "tokens/bank/banktoken_harness.h"
#include "tokens/card/token5815_harness.h"
#include "tokens/card/token5815_settings.h"
#include "tokens/card/token5815_transports.h"
#include "tokensim/BankToken.h"
#include "tokensim/Card5815.h"
#include "tokensim/CommandApdu.h"
#include "tokensim/HexCodec.h"
#include "tokensim/usb/BankTokenCore.h"

namespace talmor::test {
namespace {

using oracle::Concat;
using oracle::Hex;
using tokensim::Fault;

constexpr CK_MECHANISM_TYPE kSsf33Ecb = 0x80000024;
constexpr CK_MECHANISM_TYPE kSsf33Cbc = 0x80000023;
constexpr CK_MECHANISM_TYPE kScb2Ecb = 0x8000002B;
constexpr CK_MECHANISM_TYPE kScb2Cbc = 0x8000002A;

struct Cipher {
  const char* name;
  bool scb2;
  size_t keyLen;
  uint8_t ins;
  unsigned long perPiece;  // input bytes of a full piece
};
const Cipher kSsf33{"SSF33", false, 16, 0x40, 4064};
const Cipher kScb2{"SCB2", true, 32, 0x42, 4048};
const Cipher kCiphers[] = {kSsf33, kScb2};

// What the stand-in computes, by OpenSSL.
Bytes Oracle(const Cipher& c, bool cbc, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
  const EVP_CIPHER* cipher = c.scb2 ? (cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb())
                                    : (cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb());
  if (in.empty()) return {};
  return oracle::Cipher(cipher, key, cbc ? iv : Bytes{}, in, encrypt);
}

tokensim::CommandApdu Parsed(const Bytes& command) {
  const auto parsed = tokensim::CommandApdu::Parse(command);
  EXPECT_TRUE(parsed.has_value()) << tokensim::HexCodec::Encode(command);
  return parsed.value_or(tokensim::CommandApdu{});
}

// One family's token with the simulated card behind it, as the shared checks see it.
class EngineFixture : public ::testing::Test {
 public:
  virtual CTokenBase& Token() = 0;
  // The plain commands the card received since the last call.
  virtual std::vector<Bytes> Take() = 0;
  virtual void AddFault(const Fault& fault) = 0;
  // Whether CBC runs on the card in one call (the bank token) or block by block.
  virtual bool CardChainsCbc() const = 0;

  CK_RV Ecb(const Cipher& c, const Bytes& key, const Bytes& in, Bytes* out, bool encrypt) {
    out->assign(in.size(), 0);
    return c.scb2 ? Token().Scb2Ecb(11, key.data(), key.size(), in.data(), out->data(), in.size(), encrypt, true)
                  : Token().Ssf33Ecb(10, key.data(), key.size(), in.data(), out->data(), in.size(), encrypt, true);
  }
  CK_RV OnCard(const Cipher& c, const Bytes& key, const Bytes& in, Bytes* out, bool encrypt) {
    out->assign(in.size(), 0);
    return c.scb2 ? Token().Scb2CbcOnCard(11, key.data(), key.size(), in.data(), out->data(), in.size(), encrypt)
                  : Token().Ssf33CbcOnCard(10, key.data(), key.size(), in.data(), out->data(), in.size(), encrypt);
  }
  // CBC over buffer (in and out the same), iv carried.
  CK_RV Cbc(const Cipher& c, const Bytes& key, Bytes& iv, const unsigned char* in, unsigned char* out, size_t len,
            bool encrypt) {
    CTokenBase& t = Token();
    if (c.scb2) {
      return encrypt ? t.Scb2CbcEncrypt(11, key.data(), key.size(), iv.data(), in, out, len)
                     : t.Scb2CbcDecrypt(11, key.data(), key.size(), iv.data(), in, out, len);
    }
    return encrypt ? t.Ssf33CbcEncrypt(10, key.data(), key.size(), iv.data(), in, out, len)
                   : t.Ssf33CbcDecrypt(10, key.data(), key.size(), iv.data(), in, out, len);
  }
  CK_MECHANISM_INFO Info(CK_MECHANISM_TYPE type, CK_RV expected = CKR_OK) {
    CK_MECHANISM_INFO info{};
    EXPECT_EQ(Token().GetMechanismInfo(type, &info), expected) << std::hex << type;
    return info;
  }
};

// --- The two families ----------------------------------------------------------------------------------

class FirstFamilyEngine : public EngineFixture {
 protected:
  explicit FirstFamilyEngine(bool engines = true)
      : card_(ProjectCardKeys(), Options(engines)),
        token_([this](const Bytes& apdu) { return Answer(apdu); }) {
    Settings::UseFile(std::string(TALMOR_TEST_BINARY_DIR) + "/etc/talmor.conf");
  }
  void SetUp() override {
    EXPECT_EQ(token_.InitAfterOpen(), CKR_OK);
    Take();
  }

 public:
  static tokensim::CardOptions Options(bool engines) {
    tokensim::CardOptions options;
    options.cipherEngines = engines;
    return options;
  }
  Bytes Answer(const Bytes& apdu) {
    ++commands_;
    if (override_) {
      Bytes replaced = override_(commands_);
      if (!replaced.empty()) return replaced;
    }
    return card_.Transmit(apdu);
  }

 public:
  CTokenBase& Token() override { return token_; }
  std::vector<Bytes> Take() override { return token_.TakeSent(); }
  void AddFault(const Fault& fault) override { card_.AddFault(fault); }
  bool CardChainsCbc() const override { return false; }

 protected:
  tokensim::Card5815 card_;
  EngineToken5815 token_;
  int commands_ = 0;
  // The answer in place of the card's for the n-th command (empty: the card's own).
  std::function<Bytes(int n)> override_;
};

class BankEngine : public EngineFixture, protected InProcessBankToken {
 protected:
  explicit BankEngine(bool engines = true) : InProcessBankToken(6) {
    tokensim::BankTokenOptions options;
    options.cipherEngines = engines;
    core_ = PlugSimulated(options);
  }
  void SetUp() override {
    ASSERT_EQ(token_.OpenDevice(), CKR_OK);
    ASSERT_TRUE(token_.ChannelOn());
    EXPECT_EQ(token_.InitAfterOpen(), CKR_OK);
    Take();
  }

 public:
  CTokenBase& Token() override { return token_; }
  std::vector<Bytes> Take() override { return core_->TakeCommands(); }
  void AddFault(const Fault& fault) override { core_->Token().AddFault(fault); }
  bool CardChainsCbc() const override { return true; }

 protected:
  tokensim::usb::BankTokenCore* core_ = nullptr;
};

// The tokens as they ship: cards without the engines.
class FirstFamilyShipped : public FirstFamilyEngine {
 protected:
  FirstFamilyShipped() : FirstFamilyEngine(false) {}
};
class BankShipped : public BankEngine {
 protected:
  BankShipped() : BankEngine(false) {}
};

// --- Checks both families pass ---------------------------------------------------------------------

// Without the engine rows every operation is refused after its argument checks, and no
// command reaches the card.
void ExpectRefusedWithoutTraffic(EngineFixture& f) {
  for (CK_MECHANISM_TYPE type : {0x80000021UL, kSsf33Cbc, kSsf33Ecb, 0x80000025UL, 0x80000029UL, kScb2Cbc,
                                 kScb2Ecb, 0x8000002CUL}) {
    f.Info(type, CKR_MECHANISM_INVALID);
  }
  for (const Cipher& c : kCiphers) {
    SCOPED_TRACE(c.name);
    const Bytes key = oracle::RandomBytes(c.keyLen);
    const Bytes data = oracle::RandomBytes(48);
    Bytes out;
    Bytes iv(16, 0x11);
    EXPECT_EQ(f.Ecb(c, key, data, &out, true), CKR_MECHANISM_INVALID);
    EXPECT_EQ(f.OnCard(c, key, data, &out, false), CKR_MECHANISM_INVALID);
    EXPECT_EQ(f.Cbc(c, key, iv, data.data(), out.data(), data.size(), true), CKR_MECHANISM_INVALID);
    EXPECT_EQ(f.Cbc(c, key, iv, data.data(), out.data(), data.size(), false), CKR_MECHANISM_INVALID);
    EXPECT_EQ(iv, Bytes(16, 0x11));
    // The argument checks come first.
    EXPECT_EQ(f.Ecb(c, key, Bytes(20, 1), &out, true), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(f.Ecb(c, Bytes(c.keyLen - 1, 1), data, &out, true), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f.Cbc(c, key, iv, nullptr, out.data(), 16, true), CKR_ARGUMENTS_BAD);
  }
  const Bytes engineData = Concat(oracle::RandomBytes(16), oracle::RandomBytes(32));
  Bytes out(32);
  EXPECT_EQ(f.Token().BlockCipher(255, kSsf33Ecb, engineData.data(), out.data(), engineData.size(), true),
            CKR_MECHANISM_INVALID);
  EXPECT_TRUE(f.Take().empty());
}

// The commands of single-piece operations, byte for byte, and their results.
void ExpectSinglePieceCommands(EngineFixture& f) {
  struct Case {
    const Cipher& cipher;
    bool cardChained;
    bool encrypt;
    size_t len;
    const char* header;  // CLA INS P1 P2 Lc
  };
  const Case cases[] = {
      {kSsf33, false, true, 48, "0040FD0340"},
      {kScb2, false, false, 32, "0042FE0240"},
      {kSsf33, true, false, 16, "C040FE0120"},
      {kScb2, true, true, 64, "C042FD0460"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cipher.name) + (c.cardChained ? " card CBC " : " ECB ") + std::to_string(c.len));
    const Bytes key = oracle::RandomBytes(c.cipher.keyLen);
    const Bytes in = oracle::RandomBytes(c.len);
    Bytes out;
    ASSERT_EQ(c.cardChained ? f.OnCard(c.cipher, key, in, &out, c.encrypt) : f.Ecb(c.cipher, key, in, &out, c.encrypt),
              CKR_OK);
    EXPECT_EQ(f.Take(), std::vector<Bytes>{Concat(Concat(Hex(c.header), key), in)});
    EXPECT_EQ(out, Oracle(c.cipher, c.cardChained, key, Bytes(16, 0), in, c.encrypt));
  }
}

// Long inputs go in full pieces of 4080 bytes of key and data and a last piece (only the
// key when nothing is left); for the card-chained mechanisms the pieces form one chain.
void ExpectPiecesAndTheirChain(EngineFixture& f) {
  for (const Cipher& c : kCiphers) {
    for (bool chained : {false, true}) {
      for (unsigned long len : {c.perPiece, c.perPiece + 32, 2 * c.perPiece + 16}) {
        SCOPED_TRACE(std::string(c.name) + (chained ? " card CBC " : " ECB ") + std::to_string(len));
        const Bytes key = oracle::RandomBytes(c.keyLen);
        const Bytes plain = oracle::RandomBytes(len);
        Bytes cipher;
        ASSERT_EQ(chained ? f.OnCard(c, key, plain, &cipher, true) : f.Ecb(c, key, plain, &cipher, true), CKR_OK);
        EXPECT_EQ(cipher, Oracle(c, chained, key, Bytes(16, 0), plain, true));

        const std::vector<Bytes> sent = f.Take();
        ASSERT_EQ(sent.size(), len / c.perPiece + 1);
        for (size_t i = 0; i < sent.size(); ++i) {
          const tokensim::CommandApdu apdu = Parsed(sent[i]);
          const bool full = i + 1 < sent.size();
          const size_t piece = full ? c.perPiece : len % c.perPiece;
          EXPECT_EQ(apdu.cla, chained ? 0xC0 : 0x00);
          EXPECT_EQ(apdu.ins, c.ins);
          EXPECT_EQ(apdu.p1, 0xFD);
          EXPECT_EQ(apdu.p2, piece / 16);
          EXPECT_EQ(apdu.data.size(), c.keyLen + piece);
          EXPECT_EQ(Bytes(apdu.data.begin(), apdu.data.begin() + static_cast<long>(c.keyLen)), key);
          EXPECT_FALSE(apdu.le.has_value());
        }

        Bytes back;
        ASSERT_EQ(chained ? f.OnCard(c, key, cipher, &back, false) : f.Ecb(c, key, cipher, &back, false), CKR_OK);
        EXPECT_EQ(back, plain);
        f.Take();
      }
    }
  }
}

// CBC through the operations the key objects call: single and multi-part, in-place
// buffers, the IV carried between calls, and the caller's input left as it was.
void ExpectCbcChainsAcrossCalls(EngineFixture& f) {
  for (const Cipher& c : kCiphers) {
    SCOPED_TRACE(c.name);
    const Bytes key = oracle::RandomBytes(c.keyLen);
    const Bytes iv0 = oracle::RandomBytes(16);
    const Bytes plain = oracle::RandomBytes(96);
    const Bytes expected = Oracle(c, true, key, iv0, plain, true);

    // Encryption in two parts into another buffer; the input stays untouched.
    const Bytes input = plain;
    Bytes iv = iv0;
    Bytes cipher(plain.size());
    ASSERT_EQ(f.Cbc(c, key, iv, input.data(), cipher.data(), 32, true), CKR_OK);
    EXPECT_EQ(iv, Bytes(cipher.begin() + 16, cipher.begin() + 32));
    ASSERT_EQ(f.Cbc(c, key, iv, input.data() + 32, cipher.data() + 32, 64, true), CKR_OK);
    EXPECT_EQ(cipher, expected);
    EXPECT_EQ(input, plain);
    EXPECT_EQ(iv, Bytes(cipher.end() - 16, cipher.end()));

    // The card chains each call in one command; the host sends one block at a time.
    const std::vector<Bytes> sent = f.Take();
    ASSERT_EQ(sent.size(), f.CardChainsCbc() ? 2u : 6u);
    for (const Bytes& command : sent) {
      const tokensim::CommandApdu apdu = Parsed(command);
      EXPECT_EQ(apdu.cla, f.CardChainsCbc() ? 0xC0 : 0x00);
      if (!f.CardChainsCbc()) {
        EXPECT_EQ(apdu.p2, 1);
      }
    }

    // In place, one part and then two, both ways.
    Bytes work = plain;
    iv = iv0;
    ASSERT_EQ(f.Cbc(c, key, iv, work.data(), work.data(), work.size(), true), CKR_OK);
    EXPECT_EQ(work, expected);
    iv = iv0;
    ASSERT_EQ(f.Cbc(c, key, iv, work.data(), work.data(), 48, false), CKR_OK);
    EXPECT_EQ(iv, Bytes(expected.begin() + 32, expected.begin() + 48));
    ASSERT_EQ(f.Cbc(c, key, iv, work.data() + 48, work.data() + 48, 48, false), CKR_OK);
    EXPECT_EQ(work, plain);
    EXPECT_EQ(iv, Bytes(expected.end() - 16, expected.end()));
    f.Take();
  }
}

// Refusals of the engine's commands: a full piece refused is not permitted, a last piece
// refused is a general error unless the card said 9090, an answer of another length is a
// general error; the family's own codes come first.
void ExpectRefusals(EngineFixture& f, bool vendorCode) {
  struct Case {
    const char* name;
    bool full;  // the refusal hits a full piece
    Fault fault;
    CK_RV rv;
  };
  auto status = [](uint16_t sw) {
    Fault fault;
    fault.sw = sw;
    return fault;
  };
  Fault shortAnswer;
  shortAnswer.kind = Fault::Kind::kShortData;
  shortAnswer.bytes = 16;
  const Case cases[] = {
      {"full piece 9090", true, status(0x9090), CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"full piece 6A80", true, status(0x6A80), CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"last piece 9090", false, status(0x9090), CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"last piece 6A80", false, status(0x6A80), CKR_GENERAL_ERROR},
      {"full piece 6F87", true, status(0x6F87), vendorCode ? CKR_VENDOR_6F87 : CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"last piece 6F87", false, status(0x6F87), vendorCode ? CKR_VENDOR_6F87 : CKR_GENERAL_ERROR},
      {"short answer", false, shortAnswer, CKR_GENERAL_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fault fault = c.fault;
    fault.ins = 0x40;
    f.AddFault(fault);
    const Bytes key = oracle::RandomBytes(16);
    const Bytes in = oracle::RandomBytes(c.full ? kSsf33.perPiece + 16 : 32);
    Bytes out;
    EXPECT_EQ(f.Ecb(kSsf33, key, in, &out, true), c.rv);
    // Nothing is retried, and nothing follows a refused piece.
    EXPECT_EQ(f.Take().size(), 1u);
  }
}

// --- The shipped tokens --------------------------------------------------------------------------

TEST_F(FirstFamilyShipped, ListNoEngineAndRefuseEveryOperationWithoutTraffic) { ExpectRefusedWithoutTraffic(*this); }
TEST_F(BankShipped, ListNoEngineAndRefuseEveryOperationWithoutTraffic) {
  ExpectRefusedWithoutTraffic(*this);
  CK_ULONG count = 0;
  ASSERT_EQ(Token().GetMechanismList(nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 27u);
}

// --- With the engines ----------------------------------------------------------------------------

TEST_F(FirstFamilyEngine, ProbesListTheEngineRows) {
  for (CK_MECHANISM_TYPE type : {kSsf33Cbc, kSsf33Ecb, 0x80000025UL}) EXPECT_EQ(Info(type).ulMinKeySize, 16u);
  for (CK_MECHANISM_TYPE type : {kScb2Cbc, kScb2Ecb, 0x8000002CUL}) EXPECT_EQ(Info(type).ulMinKeySize, 32u);
  EXPECT_EQ(Info(kSsf33Ecb).flags, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP);
  EXPECT_EQ(Info(0x80000021).flags, CKF_HW | CKF_GENERATE_KEY_PAIR);
  EXPECT_TRUE(Token().IsHardwareMechanism(kScb2Ecb));
}
TEST_F(BankEngine, ProbesListTheEngineRows) {
  CK_ULONG count = 0;
  ASSERT_EQ(Token().GetMechanismList(nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 35u);
  EXPECT_EQ(Info(kScb2Cbc).ulMaxKeySize, 32u);
  EXPECT_TRUE(Token().IsHardwareMechanism(kSsf33Ecb));
}

TEST_F(FirstFamilyEngine, SinglePieceCommands) { ExpectSinglePieceCommands(*this); }
TEST_F(BankEngine, SinglePieceCommands) { ExpectSinglePieceCommands(*this); }

TEST_F(FirstFamilyEngine, PiecesAndTheirChain) { ExpectPiecesAndTheirChain(*this); }
TEST_F(BankEngine, PiecesAndTheirChain) { ExpectPiecesAndTheirChain(*this); }

TEST_F(FirstFamilyEngine, CbcChainsAcrossCallsAndInPlace) { ExpectCbcChainsAcrossCalls(*this); }
TEST_F(BankEngine, CbcChainsAcrossCallsAndInPlace) { ExpectCbcChainsAcrossCalls(*this); }

TEST_F(FirstFamilyEngine, Refusals) { ExpectRefusals(*this, false); }
TEST_F(BankEngine, Refusals) { ExpectRefusals(*this, true); }

TEST_F(FirstFamilyEngine, HostChainedCbcKeepsTheLastGoodBlockInTheIv) {
  const Bytes key = oracle::RandomBytes(16);
  const Bytes plain = oracle::RandomBytes(48);
  const Bytes expected = Oracle(kSsf33, true, key, Bytes(16, 0x5A), plain, true);
  // The second block's command is refused.
  override_ = [](int n) { return n == 2 ? Hex("6A80") : Bytes{}; };
  commands_ = 0;
  Bytes iv(16, 0x5A);
  Bytes out(48, 0xEE);
  EXPECT_EQ(Cbc(kSsf33, key, iv, plain.data(), out.data(), plain.size(), true), CKR_GENERAL_ERROR);
  EXPECT_EQ(iv, Bytes(expected.begin(), expected.begin() + 16));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), Bytes(expected.begin(), expected.begin() + 16));
  EXPECT_EQ(Bytes(out.begin() + 16, out.end()), Bytes(32, 0xEE));
  EXPECT_EQ(Take().size(), 2u);
}

TEST_F(FirstFamilyEngine, KeysAndLengthsAreCheckedBeforeAnythingIsSent) {
  const Bytes key = oracle::RandomBytes(32);
  const Bytes in = oracle::RandomBytes(32);
  Bytes out(64, 0xEE);
  // A key longer than the cipher's: only its first bytes travel, and out receives exactly
  // the input's length.
  ASSERT_EQ(Token().Ssf33Ecb(10, key.data(), key.size(), in.data(), out.data(), in.size(), true, true), CKR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), Oracle(kSsf33, false, Bytes(key.begin(), key.begin() + 16), {}, in, true));
  EXPECT_EQ(Bytes(out.begin() + 32, out.end()), Bytes(32, 0xEE));
  Take();

  struct Case {
    const char* name;
    std::function<CK_RV()> call;
    CK_RV rv;
  };
  CTokenBase& t = Token();
  Bytes iv(16);
  const Bytes engineData = Concat(key, in);
  const Case cases[] = {
      {"no input", [&] { return t.Scb2Ecb(11, key.data(), 32, nullptr, out.data(), 32, true, true); }, CKR_ARGUMENTS_BAD},
      {"no output", [&] { return t.Ssf33CbcOnCard(10, key.data(), 16, in.data(), nullptr, 32, true); }, CKR_ARGUMENTS_BAD},
      {"short SCB2 key", [&] { return t.Scb2Ecb(11, key.data(), 16, in.data(), out.data(), 32, true, true); }, CKR_ARGUMENTS_BAD},
      {"no IV", [&] { return t.Scb2CbcEncrypt(11, key.data(), 32, nullptr, in.data(), out.data(), 32); }, CKR_ARGUMENTS_BAD},
      {"CBC length", [&] { return t.Ssf33CbcDecrypt(10, key.data(), 16, iv.data(), in.data(), out.data(), 24); }, CKR_DATA_LEN_RANGE},
      {"engine data not whole blocks", [&] { return t.BlockCipher(255, kSsf33Ecb, engineData.data(), out.data(), 40, true); }, CKR_ARGUMENTS_BAD},
      {"engine data shorter than the key", [&] { return t.BlockCipher(255, kScb2Ecb, engineData.data(), out.data(), 16, true); }, CKR_ARGUMENTS_BAD},
      {"engine without data", [&] { return t.BlockCipher(255, kSsf33Ecb, nullptr, out.data(), 48, true); }, CKR_ARGUMENTS_BAD},
      {"a row that is no engine", [&] { return t.BlockCipher(255, 0x80000025, engineData.data(), out.data(), 48, true); }, CKR_MECHANISM_INVALID},
      {"the other cipher's mechanism", [&] { return t.Ssf33WithKey(10, kScb2Ecb, key.data(), 16, in.data(), out.data(), 32, true, true); }, CKR_MECHANISM_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.rv);
  }
  EXPECT_TRUE(Take().empty());
}

// --- Probes ---------------------------------------------------------------------------------------

TEST_F(FirstFamilyEngine, ProbeAnswers) {
  struct Case {
    const char* name;
    Bytes answer;  // empty: no answer at all
    CK_RV rv;
  };
  const Case cases[] = {
      {"one zero byte", Hex("009000"), CKR_OK},
      {"another byte", Hex("019000"), CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"no byte", Hex("9000"), CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"9090", Hex("9090"), CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"not supported", Hex("6D00"), CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"6F87 means nothing here", Hex("6F87"), CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"no answer", Bytes{}, CKR_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineToken5815 token([&](const Bytes&) { return c.answer; });
    EXPECT_EQ(token.ProbeScb2(), c.rv);
    EXPECT_EQ(token.TakeSent(), std::vector<Bytes>{Hex("0042000001")});
  }
  // A device error in the first probe ends the run before the second.
  EngineToken5815 silent([](const Bytes&) { return Bytes{}; });
  EXPECT_EQ(silent.InitAfterOpen(), CKR_DEVICE_ERROR);
  EXPECT_EQ(silent.TakeSent().size(), 1u);
}

TEST_F(BankEngine, ProbeRefusedWithTheVendorCode) {
  Fault fault;
  fault.ins = 0x40;
  fault.sw = 0x6F87;
  AddFault(fault);
  EXPECT_EQ(token_.ProbeSsf33(), CKR_VENDOR_6F87);
  EXPECT_EQ(token_.ProbeScb2(), CKR_OK);
  EXPECT_EQ(Take(), (std::vector<Bytes>{Hex("0040000001"), Hex("0042000001")}));
}

// --- Secret keys ----------------------------------------------------------------------------------

void ExpectSecretKeyArgumentChecks(EngineFixture& f) {
  struct Case {
    uint8_t kind;
    size_t keyLen;
    CK_RV rv;
  };
  const Case cases[] = {
      {0, 16, CKR_ARGUMENTS_BAD},  {17, 16, CKR_ARGUMENTS_BAD},  {10, 24, CKR_KEY_SIZE_RANGE},
      {11, 16, CKR_KEY_SIZE_RANGE}, {5, 16, CKR_MECHANISM_INVALID}, {16, 32, CKR_MECHANISM_INVALID},
  };
  for (const Case& c : cases) {
    const Bytes key(c.keyLen, 0x33);
    EXPECT_EQ(f.Token().ImportSecretKey(0, c.kind, key.data(), key.size()), c.rv) << int(c.kind);
  }
  EXPECT_TRUE(f.Take().empty());
}

TEST_F(FirstFamilyEngine, SecretKeyImportIsASecuredWrite) {
  ExpectSecretKeyArgumentChecks(*this);
  const Bytes key = oracle::RandomBytes(32);
  Token().ImportSecretKey(0, 11, key.data(), key.size());
  const std::vector<Bytes> sent = Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 4), Hex("00840000"));
  EXPECT_EQ(Bytes(sent[1].begin(), sent[1].begin() + 4), Hex("84F4320B"));
  // The key travels encrypted, never in clear.
  EXPECT_EQ(std::search(sent[1].begin(), sent[1].end(), key.begin(), key.end()), sent[1].end());
}

TEST_F(BankEngine, ImportedKeyEncryptsOnTheToken) {
  ExpectSecretKeyArgumentChecks(*this);
  ASSERT_EQ(VerifyUserPinByHand(token_, "12345678"), 0x9000);
  Take();
  const Bytes key = oracle::RandomBytes(16);
  ASSERT_EQ(token_.ImportSecretKey(0, 10, key.data(), key.size()), CKR_OK);
  EXPECT_EQ(Take(), std::vector<Bytes>{Concat(Hex("803C300A120000"), key)});

  const Bytes plain = oracle::RandomBytes(4080 + 32);
  Bytes out(plain.size());
  ASSERT_EQ(token_.Ssf33EncryptBlocks(10, plain.data(), out.data(), plain.size()), CKR_OK);
  EXPECT_EQ(out, Oracle(kSsf33, false, key, {}, plain, true));
  const std::vector<Bytes> sent = Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 7), Hex("004029FF000FF0"));
  EXPECT_EQ(Bytes(sent[0].end() - 2, sent[0].end()), Hex("0FF0"));
  EXPECT_EQ(Bytes(sent[1].begin(), sent[1].begin() + 5), Hex("0040290220"));
  EXPECT_EQ(sent[1].back(), 0x20);

  for (unsigned long len : {0UL, 24UL}) {
    EXPECT_EQ(token_.Ssf33EncryptBlocks(10, plain.data(), out.data(), len), CKR_ARGUMENTS_BAD);
  }
  EXPECT_TRUE(Take().empty());
}

// --- The family's concrete driver over its transports -------------------------------------------------

// Full pieces (4087-byte commands, 4082-byte answers) through the PC/SC reader and the USB
// tunnel, with the family's own probes listing the engines.
class ConcreteDriverEngine : public ::testing::TestWithParam<Transport> {
 protected:
  ConcreteDriverEngine() : card_(ProjectCardKeys(), FirstFamilyEngine::Options(true)), line_(GetParam(), card_) {}

  Token5815Settings settings_{oracle::RandomBytes(16)};
  tokensim::Card5815 card_;
  CardTransport line_;
};

TEST_P(ConcreteDriverEngine, LongInputsCrossTheTransport) {
  const std::unique_ptr<CToken5815Auto> token = line_.MakeToken();
  ASSERT_EQ(token->OpenDevice(), CKR_OK);
  ASSERT_EQ(token->InitAfterOpen(), CKR_OK);
  for (const Cipher& c : kCiphers) {
    SCOPED_TRACE(c.name);
    const Bytes key = oracle::RandomBytes(c.keyLen);
    const Bytes plain = oracle::RandomBytes(2 * c.perPiece + 48);
    for (bool chained : {false, true}) {
      Bytes cipher(plain.size());
      Bytes back(plain.size());
      const CK_MECHANISM_TYPE mechanism = c.scb2 ? (chained ? kScb2Cbc : kScb2Ecb) : (chained ? kSsf33Cbc : kSsf33Ecb);
      auto run = [&](const Bytes& in, Bytes& out, bool encrypt) {
        return c.scb2 ? token->Scb2WithKey(11, mechanism, key.data(), key.size(), in.data(), out.data(), in.size(),
                                           encrypt, true)
                      : token->Ssf33WithKey(10, mechanism, key.data(), key.size(), in.data(), out.data(), in.size(),
                                            encrypt, true);
      };
      ASSERT_EQ(run(plain, cipher, true), CKR_OK);
      EXPECT_EQ(cipher, Oracle(c, chained, key, Bytes(16, 0), plain, true));
      ASSERT_EQ(run(cipher, back, false), CKR_OK);
      EXPECT_EQ(back, plain);
    }
  }
  // Eight runs of three pieces each, and nothing else of the engine.
  const std::vector<Bytes> sent = line_.TakeSent();
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                          [](const Bytes& b) { return b.size() > 4 && (b[1] == 0x40 || b[1] == 0x42) && b[2] >= 0xFD; }),
            24);
  token->CloseDevice();
  CProcessMutex::Remove(token->MutexName());
}

INSTANTIATE_TEST_SUITE_P(Transports, ConcreteDriverEngine, BothTransports(), TransportName);

}  // namespace
}  // namespace talmor::test
