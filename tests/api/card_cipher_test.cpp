// SSF33 and SCB2 keys through the session's encryption and decryption, on both token
// families with the engines present: the simulated cards run their stand-in cipher
// (AES-128 for SSF33, AES-256 for SCB2) and OpenSSL says what every result must be, for
// ECB, CBC and CBC with padding, single-part, multi-part and in place.
#include <memory>
#include <string>

#include "api/crypto_fixture.h"
#include "objects/CCardKeyObj.h"
#include "platform/UsbWatcher.h"
#include "support/CardApduClient.h"
#include "support/InProcessUsbBus.h"
#include "tokens/bank/banktoken_harness.h"
#include "tokens/card/token5815_harness.h"
#include "tokensim/BankToken.h"
#include "tokensim/Card5815.h"
#include "tokensim/usb/BankTokenCore.h"

namespace cryptotest {
namespace {

struct Case {
  const char* name;
  bool scb2;
  CK_MECHANISM_TYPE mechanism;
  bool cbc;
  bool pad;
};
const Case kCases[] = {
    {"SSF33 ECB", false, 0x80000024, false, false}, {"SSF33 CBC", false, 0x80000023, true, false},
    {"SSF33 CBC PAD", false, 0x80000025, true, true}, {"SCB2 ECB", true, 0x8000002B, false, false},
    {"SCB2 CBC", true, 0x8000002A, true, false},     {"SCB2 CBC PAD", true, 0x8000002C, true, true},
};

// The stand-in cipher by OpenSSL.
Bytes Oracle(const Case& c, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
  const char* name = c.scb2 ? (c.cbc ? "AES-256-CBC" : "AES-256-ECB") : (c.cbc ? "AES-128-CBC" : "AES-128-ECB");
  return oracle::Cipher(name, key, c.cbc ? iv : Bytes{}, in, encrypt, c.pad);
}

class CardCipherTest : public CryptoTest {
 protected:
  virtual CTokenBase& Token() = 0;

  CK_OBJECT_HANDLE AddKey(const Case& c, const Bytes& value) {
    return c.scb2 ? AddSecretKey<CSCB2KeyObj>(value) : AddSecretKey<CSSF33KeyObj>(value);
  }

  // Multi-part in uneven parts, the output of every call collected.
  CK_RV InParts(bool encrypt, const Bytes& in, Bytes* out) {
    out->clear();
    const size_t cuts[] = {0, 5, 40, in.size() > 100 ? in.size() - 7 : in.size(), in.size()};
    for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
      Bytes part(in.size() + 32);
      CK_ULONG len = part.size();
      const CK_RV rv = encrypt ? session_.EncryptUpdate(in.data() + cuts[i], cuts[i + 1] - cuts[i], part.data(), &len)
                               : session_.DecryptUpdate(in.data() + cuts[i], cuts[i + 1] - cuts[i], part.data(), &len);
      if (rv != CKR_OK) return rv;
      out->insert(out->end(), part.begin(), part.begin() + static_cast<long>(len));
    }
    Bytes last(32);
    CK_ULONG len = last.size();
    const CK_RV rv = encrypt ? session_.EncryptFinal(last.data(), &len) : session_.DecryptFinal(last.data(), &len);
    out->insert(out->end(), last.begin(), last.begin() + static_cast<long>(len));
    return rv;
  }

  CK_RV Init(bool encrypt, const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key) {
    return encrypt ? session_.EncryptInit(&mechanism, key) : session_.DecryptInit(&mechanism, key);
  }

  // Single-part and then in parts, each from an operation of its own, the output is the
  // one expected.
  void ExpectWholeAndInParts(bool encrypt, const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key, const Bytes& in,
                             const Bytes& expected) {
    Bytes out;
    ASSERT_EQ(Init(encrypt, mechanism, key), CKR_OK);
    ASSERT_EQ(CryptAll(session_, encrypt, in, &out), CKR_OK);
    EXPECT_EQ(out, expected);
    ASSERT_EQ(Init(encrypt, mechanism, key), CKR_OK);
    ASSERT_EQ(InParts(encrypt, in, &out), CKR_OK);
    EXPECT_EQ(out, expected);
  }

  void ExpectEveryModeAgreesWithTheOracle() {
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      const Bytes value = Pattern(c.scb2 ? 32 : 16, 3);
      const CK_OBJECT_HANDLE key = AddKey(c, value);
      Bytes iv = Pattern(16, 9);
      CK_MECHANISM mechanism = Mech(c.mechanism, c.cbc ? &iv : nullptr);
      // Longer than one engine piece, and not whole blocks where padding makes them.
      const Bytes plain = Pattern(c.pad ? 4201 : 4160, 1);
      const Bytes expected = Oracle(c, value, iv, plain, true);

      ASSERT_NO_FATAL_FAILURE(ExpectWholeAndInParts(true, mechanism, key, plain, expected));
      ASSERT_NO_FATAL_FAILURE(ExpectWholeAndInParts(false, mechanism, key, expected, plain));

      // In place: the output buffer is the input buffer.
      if (!c.pad) {
        Bytes work = plain;
        CK_ULONG len = work.size();
        ASSERT_EQ(session_.EncryptInit(&mechanism, key), CKR_OK);
        ASSERT_EQ(session_.Encrypt(work.data(), work.size(), work.data(), &len), CKR_OK);
        EXPECT_EQ(work, expected);
        ASSERT_EQ(session_.DecryptInit(&mechanism, key), CKR_OK);
        ASSERT_EQ(session_.Decrypt(work.data(), work.size(), work.data(), &len), CKR_OK);
        EXPECT_EQ(work, plain);
      }
    }
  }
};

class FirstFamilyCardCipher : public CardCipherTest {
 protected:
  FirstFamilyCardCipher() : card_(talmor::test::ProjectCardKeys(), Options()) {
    slot_.driver = &token_;
  }
  void SetUp() override { ASSERT_EQ(token_.InitAfterOpen(), CKR_OK); }
  static tokensim::CardOptions Options() {
    tokensim::CardOptions options;
    options.cipherEngines = true;
    return options;
  }
  CTokenBase& Token() override { return token_; }

  tokensim::Card5815 card_;
  talmor::test::EngineToken5815 token_{[this](const Bytes& apdu) { return card_.Transmit(apdu); }};
};

class BankCardCipher : public CardCipherTest, protected talmor::test::InProcessBankToken {
 protected:
  BankCardCipher() : InProcessBankToken(7) {
    tokensim::BankTokenOptions options;
    options.cipherEngines = true;
    PlugSimulated(options);
    slot_.driver = &token_;
  }
  void SetUp() override {
    ASSERT_EQ(token_.OpenDevice(), CKR_OK);
    ASSERT_EQ(token_.InitAfterOpen(), CKR_OK);
  }
  CTokenBase& Token() override { return token_; }
};

TEST_F(FirstFamilyCardCipher, EveryModeAgreesWithTheOracle) { ExpectEveryModeAgreesWithTheOracle(); }
TEST_F(BankCardCipher, EveryModeAgreesWithTheOracle) { ExpectEveryModeAgreesWithTheOracle(); }

}  // namespace
}  // namespace cryptotest
