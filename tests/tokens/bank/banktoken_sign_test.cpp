// The bank token's signatures and its button: every signing mechanism against the simulated
// token, judged by OpenSSL; transaction texts in their chunks, shown whole on the token's
// display and signed after the press; the user's other decisions at the button for
// signatures, PIN commands, formatting and deciphering, each waited for through the prompt
// bridge and its poller with the scripted dialog framework (no display unless a test
// gives one); and the status words of a token that answers from a table.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "core/FormatTokenParams.h"
#include "api/Sm2UserHash.h"
#include "core/VendorDefs.h"
#include "banktoken_fixtures.h"
#include "support/Eventually.h"
#include "support/frm/FakeFrm.h"
#include "tokens/UserPromptBridge.h"

namespace talmor::test {
namespace {

using Button = tokensim::BankToken::Button;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A transaction text of exactly n bytes: one line whose value fills it up.
Bytes TransactionOf(size_t n) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><T><D><M><k>Payee</k><v>";
  const std::string tail = "</v></M></D></T>";
  return Text(head + std::string(n - head.size() - tail.size(), 'x') + tail);
}

// The user at the token's button: decides once something waits for it.
std::future<bool> UserDecides(tokensim::BankToken& token, Button what) {
  return std::async(std::launch::async, [&token, what] { return Eventually([&] { return token.PushButton(what); }); });
}

CK_MECHANISM Mechanism(CK_MECHANISM_TYPE type) { return CK_MECHANISM{type, nullptr, 0}; }

class BankSign : public BankCommands {
 protected:
  void SetUp() override {
    FakeFrm::Get().Reset();
    UserPromptBridge::SetButtonTiming(std::chrono::milliseconds(10), std::chrono::milliseconds(0));
    BankCommands::SetUp();
    ASSERT_EQ(Login(), CKR_OK);
  }
  void TearDown() override {
    UserPromptBridge::SetButtonTiming(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    BankCommands::TearDown();
  }
  // An RSA key pair made on the token at the position, and its public half for OpenSSL.
  oracle::Pkey RsaKeyAt(unsigned long index) {
    EXPECT_EQ(token_.GenerateRsaKeyPair(index, 0, 1024, nullptr, 0, nullptr, nullptr), CKR_OK);
    Bytes modulus(256), exponent(8);
    unsigned long modulusLen = modulus.size(), exponentLen = exponent.size();
    EXPECT_EQ(token_.ReadRsaPublicKey(index, modulus.data(), &modulusLen, exponent.data(), &exponentLen, 0), CKR_OK);
    modulus.resize(modulusLen);
    exponent.resize(exponentLen);
    return oracle::RsaPublic(modulus, exponent);
  }
  Bytes Sm2PointAt(unsigned long index) {
    EXPECT_EQ(token_.GenerateSm2KeyPair(index, 0, 0, nullptr, nullptr), CKR_OK);
    Bytes point(65);
    unsigned long pointLen = point.size(), second = 0;
    EXPECT_EQ(token_.ReadSm2PublicKey(index, point.data(), &pointLen, nullptr, &second), CKR_OK);
    return point;
  }
  // Z of the point in front of the message, as the session engine hands SM2 messages on.
  static Bytes WithZ(const Bytes& point, const Bytes& message) {
    Bytes z(32);
    ComputeSm2Z(point.data(), point.size(), z.data());
    return oracle::Concat(z, message);
  }
  CK_RV Sign(CK_MECHANISM_TYPE type, unsigned long index, const Bytes& data, bool isMessage, Bytes* signature) {
    CK_MECHANISM mechanism = Mechanism(type);
    signature->assign(256, 0);
    unsigned long len = signature->size();
    const CK_RV rv = token_.Sign(&mechanism, index, 128, data.data(), data.size(), signature->data(), &len, isMessage);
    signature->resize(rv == CKR_OK ? len : 0);
    return rv;
  }
  tokensim::BankToken& Token() { return core_->Token(); }
};

TEST_F(BankSign, EveryMechanismSignsAHashMadeHereAndOpenSslVerifies) {
  const oracle::Pkey rsa = RsaKeyAt(0);
  const Bytes message = Pattern(1000, 3);
  struct Case {
    CK_MECHANISM_TYPE mechanism;
    const char* digest;
    Bytes header;  // the command that carries the hash, up to its Lc
  };
  const Case cases[] = {
      {CKM_MD5_RSA_PKCS, "MD5", Hex("002A908110")},       {CKM_SHA1_RSA_PKCS, "SHA1", Hex("002A908114")},
      {CKM_SHA256_RSA_PKCS, "SHA256", Hex("002A908120")}, {CKM_SHA384_RSA_PKCS, "SHA384", Hex("002A908130")},
      {CKM_SHA512_RSA_PKCS, "SHA512", Hex("002A908140")},
  };
  for (const Case& c : cases) {
    Commands();
    Bytes signature;
    ASSERT_EQ(Sign(c.mechanism, 0, message, true, &signature), CKR_OK) << c.digest;
    EXPECT_TRUE(oracle::VerifyPkcs1(rsa.get(), c.digest, message, signature)) << c.digest;
    const auto sent = Commands();
    ASSERT_EQ(sent.size(), 3u) << c.digest;
    EXPECT_EQ(Sub(sent[1], 0, 5), c.header) << c.digest;
    EXPECT_EQ(sent[2], Hex("002A9E0000")) << c.digest;
  }
  // A finished SHA-256 hash (the flag clear) is signed as it is, with the same result as
  // the message it is the hash of.
  Bytes fromHash;
  ASSERT_EQ(Sign(CKM_SHA256_RSA_PKCS, 0, oracle::Sha256(message), false, &fromHash), CKR_OK);
  EXPECT_TRUE(oracle::VerifyPkcs1(rsa.get(), "SHA256", message, fromHash));

  // CKM_RSA_PKCS takes the 36-byte value as it is: algorithm byte 72, the bytes unchanged.
  Commands();
  const Bytes value = Pattern(36, 5);
  Bytes raw;
  ASSERT_EQ(Sign(CKM_RSA_PKCS, 0, value, false, &raw), CKR_OK);
  EXPECT_TRUE(oracle::VerifyPkcs1Hash(rsa.get(), nullptr, value, raw));
  const auto sent = Commands();
  EXPECT_EQ(sent[0], Hex("002241B6078001728402" "0223"));
  EXPECT_EQ(sent[1], oracle::Concat(Hex("002A908124"), value));

  // SM2, both mechanisms, over Z and the message, at the key's reference (index 5: 07).
  const Bytes point = Sm2PointAt(5);
  const oracle::Pkey sm2 = oracle::Sm2Public(point);
  for (CK_MECHANISM_TYPE type : {CKM_SM2_SIGN_VERIFY, CKM_SM2_SM3_SIGN_VERIFY}) {
    Commands();
    Bytes signature;
    ASSERT_EQ(Sign(type, 5, WithZ(point, message), true, &signature), CKR_OK);
    ASSERT_EQ(signature.size(), 64u);
    EXPECT_TRUE(oracle::Sm2Verify(sm2.get(), message, signature));
    EXPECT_EQ(Commands()[0], Hex("002241B6078001528402" "0713"));
  }
}

TEST_F(BankSign, RefusedBeforeAnyCommand) {
  const Bytes data = Pattern(40, 1);
  Commands();
  struct Case {
    const char* what;
    CK_MECHANISM_TYPE mechanism;
    unsigned long index;
    size_t len;
    bool isMessage;
    CK_RV rv;
  };
  const Case cases[] = {
      {"SHA-224", CKM_SHA224_RSA_PKCS, 0, 40, true, CKR_MECHANISM_INVALID},
      {"MD2", CKM_MD2_RSA_PKCS, 0, 40, true, CKR_MECHANISM_INVALID},
      {"a hash shorter than SHA-256's", CKM_SHA256_RSA_PKCS, 0, 31, false, CKR_DATA_LEN_RANGE},
      {"a value other than 36 bytes", CKM_RSA_PKCS, 0, 35, false, CKR_DATA_LEN_RANGE},
      {"an SM2 message without its Z", CKM_SM2_SIGN_VERIFY, 0, 31, true, CKR_DATA_LEN_RANGE},
      {"a key position past the eighth", CKM_SHA1_RSA_PKCS, 8, 40, true, CKR_ARGUMENTS_BAD},
  };
  for (const Case& c : cases) {
    Bytes signature;
    EXPECT_EQ(Sign(c.mechanism, c.index, Bytes(data.begin(), data.begin() + c.len), c.isMessage, &signature), c.rv)
        << c.what;
    EXPECT_TRUE(Commands().empty()) << c.what;
  }
}

TEST_F(BankSign, ATransactionTextGoesWholeInChunksAndIsSignedAfterThePress) {
  const oracle::Pkey rsa = RsaKeyAt(1);
  struct Case {
    size_t length;
    std::vector<std::pair<uint8_t, size_t>> chunks;  // CLA and length of each
  };
  const Case cases[] = {
      {450, {{0x10, 200}, {0x10, 200}, {0x00, 50}}},
      {400, {{0x10, 200}, {0x00, 200}}},
      {120, {{0x00, 120}}},
  };
  for (const Case& c : cases) {
    const Bytes text = TransactionOf(c.length);
    Commands();
    auto user = UserDecides(Token(), Button::kPress);
    Bytes signature;
    ASSERT_EQ(Sign(CKM_SHA256_RSA_PKCS, 1, text, true, &signature), CKR_OK) << c.length;
    EXPECT_TRUE(user.get());
    EXPECT_TRUE(oracle::VerifyPkcs1(rsa.get(), "SHA256", text, signature)) << c.length;
    EXPECT_EQ(Token().DisplayedText(), std::string(text.begin(), text.end()));

    const auto chunks = WithIns(Commands(), {0x2A, 0x38});
    ASSERT_EQ(chunks.size(), c.chunks.size() + 2) << c.length;
    Bytes joined;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(chunks[i][0], c.chunks[i].first) << c.length << " chunk " << i;
      EXPECT_EQ(Sub(chunks[i], 1, 3), Hex("2A9080")) << c.length << " chunk " << i;
      EXPECT_EQ(chunks[i][4], c.chunks[i].second) << c.length << " chunk " << i;
      joined.insert(joined.end(), chunks[i].begin() + 5, chunks[i].end());
    }
    EXPECT_EQ(joined, text);
    EXPECT_EQ(chunks[c.chunks.size()], Hex("002A9E0000"));
    EXPECT_EQ(chunks[c.chunks.size() + 1], Hex("8038000000"));
  }

  // SM2: the check sees the text, the token gets Z and the text in one 182-byte chunk.
  const Bytes point = Sm2PointAt(2);
  const Bytes text = TransactionOf(150);
  Commands();
  auto user = UserDecides(Token(), Button::kPress);
  Bytes signature;
  ASSERT_EQ(Sign(CKM_SM2_SM3_SIGN_VERIFY, 2, WithZ(point, text), true, &signature), CKR_OK);
  EXPECT_TRUE(user.get());
  EXPECT_TRUE(oracle::Sm2Verify(oracle::Sm2Public(point).get(), text, signature));
  EXPECT_EQ(Token().DisplayedText(), std::string(text.begin(), text.end()));
  const auto chunks = WithIns(Commands(), {0x2A});
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(Sub(chunks[0], 0, 5), Hex("002A9080B6"));

  // Without the XML declaration a whole message is a text too; a finished hash never is,
  // nor is a message whose root is not T.
  const std::string bare = "<T><D><M><k>Amount</k><v>10.00</v></M></D></T>";
  user = UserDecides(Token(), Button::kPress);
  ASSERT_EQ(Sign(CKM_SHA1_RSA_PKCS, 1, Text(bare), true, &signature), CKR_OK);
  EXPECT_TRUE(user.get());
  EXPECT_EQ(Token().DisplayedText(), bare);
  Commands();
  ASSERT_EQ(Sign(CKM_SHA1_RSA_PKCS, 1, Text("<t><D/></t>"), true, &signature), CKR_OK);
  EXPECT_TRUE(oracle::VerifyPkcs1(rsa.get(), "SHA1", Text("<t><D/></t>"), signature));
  EXPECT_EQ(Sub(WithIns(Commands(), {0x2A})[0], 0, 4), Hex("002A9081"));

  // Nor is a text with more behind a zero byte: the token would show and sign bytes that
  // the check never read. It is signed by its hash, all of it, and the display is left alone.
  Bytes hidden = oracle::Concat(Text(bare), Bytes(1, 0x00));
  hidden = oracle::Concat(hidden, Text("<M><k>收款账号</k><v>6222 0212 3456 7890 123</v></M>"));
  ASSERT_EQ(Sign(CKM_SHA1_RSA_PKCS, 1, hidden, true, &signature), CKR_OK);
  EXPECT_TRUE(oracle::VerifyPkcs1(rsa.get(), "SHA1", hidden, signature));
  EXPECT_EQ(Sub(WithIns(Commands(), {0x2A})[0], 0, 4), Hex("002A9081"));
  EXPECT_EQ(Token().DisplayedText(), bare);
}

TEST_F(BankSign, TheUsersDecisionAtTheButtonEndsTheWait) {
  RsaKeyAt(0);
  struct Case {
    const char* what;
    Button button;
    CK_RV sign;    // a transaction text's signature
    CK_RV verify;  // a PIN verification that waits
  };
  const Case cases[] = {
      {"pressed", Button::kPress, CKR_OK, CKR_OK},
      {"cancelled", Button::kCancel, CKR_CANCEL, CKR_CANCEL},
      {"refused", Button::kRefuse, CKR_VENDOR_6F87, CKR_VENDOR_6F87},
      {"a PIN error", Button::kPinError, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT},
  };
  const Bytes text = TransactionOf(300);
  for (const Case& c : cases) {
    auto user = UserDecides(Token(), c.button);
    Bytes signature;
    EXPECT_EQ(Sign(CKM_SHA256_RSA_PKCS, 0, text, true, &signature), c.sign) << c.what;
    EXPECT_TRUE(user.get()) << c.what;
    EXPECT_FALSE(Token().Waiting()) << c.what;
  }

  Token().SetNeedsButton(true);
  for (const Case& c : cases) {
    auto user = UserDecides(Token(), c.button);
    uint16_t sw = 0;
    EXPECT_EQ(token_.VerifyPin(true, CKU_USER, reinterpret_cast<const unsigned char*>(kPin.data()), kPin.size(), &sw),
              c.verify)
        << c.what;
    EXPECT_TRUE(user.get()) << c.what;
    // The status word is the one the token reported with its decision.
    if (c.button == Button::kPress) {
      EXPECT_EQ(sw, 0x9000);
    } else if (c.button == Button::kCancel) {
      EXPECT_EQ(sw, 0x6F89);
    } else if (c.button == Button::kPinError) {
      EXPECT_EQ(sw & 0xFFF0, 0x63C0);
    }
  }
  Token().SetNeedsButton(false);
  ASSERT_EQ(Login(), CKR_OK);
  Token().SetNeedsButton(true);

  // A hash signature on a token that needs the button waits too; a deciphering that waits
  // gives its result after the press.
  auto user = UserDecides(Token(), Button::kPress);
  Bytes signature;
  EXPECT_EQ(Sign(CKM_SHA1_RSA_PKCS, 0, Pattern(20, 1), false, &signature), CKR_OK);
  EXPECT_TRUE(user.get());
  user = UserDecides(Token(), Button::kPress);
  const Bytes block = Pattern(128, 1);
  Bytes out(128);
  unsigned long outLen = out.size();
  EXPECT_EQ(token_.RsaDecrypt(0, block.data(), block.size(), out.data(), &outLen), CKR_OK);
  EXPECT_TRUE(user.get());
  user = UserDecides(Token(), Button::kCancel);
  EXPECT_EQ(token_.RsaDecrypt(0, block.data(), block.size(), out.data(), &outLen), CKR_CANCEL);
  EXPECT_TRUE(user.get());

  // Formatting's initial PIN, cancelled at the button: the application is selected again.
  FormatTokenParams params{};
  const char* pin = "13572468";
  std::memcpy(params.bytes + FormatTokenParams::kUserPinPointer, &pin, sizeof pin);
  Commands();
  user = UserDecides(Token(), Button::kCancel);
  EXPECT_EQ(token_.SetUserPin(&params, 0), CKR_CANCEL);
  EXPECT_TRUE(user.get());
  const auto commands = Commands();
  EXPECT_EQ(commands.back(), oracle::Concat(Hex("00A4040010"), Hex("5155494C4C4D41524B2D514D504B0000")));
}

TEST_F(BankSign, AWaitThatOutlastsTheWindowsCountdownEndsWithItsOwnCode) {
  RsaKeyAt(0);
  // Nobody decides at the button; the countdown (shortened here) ends each wait.
  UserPromptBridge::SetButtonTiming(std::chrono::milliseconds(10), std::chrono::milliseconds(50));
  const auto expire = [&](const char* what, const std::function<CK_RV()>& call) {
    EXPECT_EQ(call(), UserPromptBridge::kButtonWaitExpired) << what;
    // The token still waits; the user cancels there before the next command.
    EXPECT_TRUE(Token().PushButton(Button::kCancel)) << what;
  };
  Bytes signature;
  expire("a transaction text", [&] { return Sign(CKM_SHA256_RSA_PKCS, 0, TransactionOf(300), true, &signature); });
  Token().SetNeedsButton(true);
  expire("a PIN verification", [&] {
    uint16_t sw = 0;
    return token_.VerifyPin(true, CKU_USER, reinterpret_cast<const unsigned char*>(kPin.data()), kPin.size(), &sw);
  });
  Token().SetNeedsButton(false);
  ASSERT_EQ(Login(), CKR_OK);
  Token().SetNeedsButton(true);
  const Bytes block = Pattern(128, 1);
  Bytes out(128);
  unsigned long outLen = out.size();
  expire("a deciphering", [&] { return token_.RsaDecrypt(0, block.data(), block.size(), out.data(), &outLen); });
}

TEST_F(BankSign, ThePressConfirmWindowIsTheTokensOwnAndThePollerClosesIt) {
  RsaKeyAt(0);
  FakeFrm& frm = FakeFrm::Get();
  frm.SetDisplay(true);
  auto user = std::async(std::launch::async, [&] {
    // The user looks at the window, then presses the button.
    return frm.WaitForWindow("FrmPressConfirm") && Eventually([&] { return Token().PushButton(Button::kPress); });
  });
  Bytes signature;
  EXPECT_EQ(Sign(CKM_SHA256_RSA_PKCS, 0, TransactionOf(250), true, &signature), CKR_OK);
  EXPECT_TRUE(user.get());
  const auto shown = frm.CallsOf("FrmPressConfirm");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "common sign");
  EXPECT_EQ(shown[0].langId, 2052);
  const auto closes = frm.CallsOf("FrmCloseWindow");
  ASSERT_FALSE(closes.empty());
  EXPECT_EQ(closes[0].slotId, shown[0].slotId);
  EXPECT_TRUE(closes.back().hit);
  EXPECT_NE(closes[0].thread, shown[0].thread) << "the poller closes the window";
}

// --- Status words of a scripted token ------------------------------------------------------

class BankSignScripted : public BankScripted {};

TEST_F(BankSignScripted, StatusWordsOfTheSignatureCommands) {
  const Bytes hash = Pattern(20, 2);
  const Bytes signature = Pattern(128, 4);
  struct Case {
    const char* what;
    std::map<Bytes, Bytes> answers;
    unsigned long room;
    CK_RV rv;
    unsigned long len;
  };
  const Case cases[] = {
      {"6F87 to the environment", {{Hex("002241B6"), Hex("6F87")}}, 128, CKR_VENDOR_6F87, 128},
      {"another refusal of the environment", {{Hex("002241B6"), Hex("6A88")}}, 128, CKR_DEVICE_ERROR, 128},
      {"6F87 to the hash", {{Hex("002A9081"), Hex("6F87")}}, 128, CKR_DEVICE_ERROR, 128},
      {"6F87 to the signature", {{Hex("002A9E00"), Hex("6F87")}}, 128, CKR_VENDOR_6F87, 128},
      {"another refusal of the signature", {{Hex("002A9E00"), Hex("6985")}}, 128, CKR_DEVICE_ERROR, 128},
      {"a room too small", {{Hex("002A9E00"), oracle::Concat(signature, Hex("9000"))}}, 100, CKR_BUFFER_TOO_SMALL, 128},
      {"a signature at once", {{Hex("002A9E00"), oracle::Concat(signature, Hex("9000"))}}, 128, CKR_OK, 128},
      {"after the press, a signature longer than the room",
       {{Hex("002A9E00"), Hex("9001")}, {Hex("80360000"), Hex("0190009000")},
        {Hex("80380000"), oracle::Concat(signature, Hex("9000"))}},
       100, CKR_DEVICE_ERROR, 100},
      {"after the press, a refused fetch",
       {{Hex("002A9E00"), Hex("9001")}, {Hex("80360000"), Hex("0190009000")}, {Hex("80380000"), Hex("6985")}},
       128, CKR_DEVICE_ERROR, 128},
      {"after the press, the signature",
       {{Hex("002A9E00"), Hex("9001")}, {Hex("80360000"), Hex("0190009000")},
        {Hex("80380000"), oracle::Concat(signature, Hex("9000"))}},
       128, CKR_OK, 128},
  };
  UserPromptBridge::SetButtonTiming(std::chrono::milliseconds(10), std::chrono::milliseconds(0));
  FakeFrm::Get().Reset();
  for (const Case& c : cases) {
    answers_ = c.answers;
    Bytes out(c.room);
    unsigned long len = c.room;
    CK_MECHANISM mechanism = Mechanism(CKM_SHA1_RSA_PKCS);
    EXPECT_EQ(token_.Sign(&mechanism, 0, 128, hash.data(), hash.size(), out.data(), &len, false), c.rv) << c.what;
    EXPECT_EQ(len, c.len) << c.what;
    if (c.rv == CKR_OK) {
      EXPECT_EQ(out, signature) << c.what;
    }
  }
  // A failed button read ends the wait with the read's failure.
  answers_ = {{Hex("002A9E00"), Hex("9001")}, {Hex("80360000"), Bytes{}}};
  Bytes out(128);
  unsigned long len = out.size();
  CK_MECHANISM mechanism = Mechanism(CKM_SHA1_RSA_PKCS);
  EXPECT_EQ(token_.Sign(&mechanism, 0, 128, hash.data(), hash.size(), out.data(), &len, false), CKR_DEVICE_ERROR);
  UserPromptBridge::SetButtonTiming(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace talmor::test
