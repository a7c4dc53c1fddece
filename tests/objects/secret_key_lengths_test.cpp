// The key lengths each secret-key class takes from CKA_VALUE: which lengths CryptInit
// accepts, the code it gives for the others, and which bytes of an accepted value the
// cipher then runs with.
// The RC2 schedule is compared through OpenSSL's low-level RC2, deprecated since 3.0.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "FakeSlot.h"
#include "ObjectTestSupport.h"
#include "support/OpenSslOracle.h"
#include <openssl/rc2.h>

#include "objects/AttributeTemplate.h"
#include "objects/C3DESKeyObj.h"
#include "objects/CAESKeyObj.h"
#include "objects/CCardKeyObj.h"
#include "objects/CDESKeyObj.h"
#include "objects/CRC2KeyObj.h"
#include "objects/CRC4KeyObj.h"

using namespace objtest;

namespace {

// Byte i is i * 13 + 1 modulo 256. As 13 is odd, no byte repeats within 256 positions, and the
// first zero comes at i = 59 (768). So in the 16 and 32-byte key fields of the card keys, zero
// filling cannot be mistaken for bytes of the value.
Bytes Value(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i * 13 + 1);
  return out;
}

// Needs n to be no more than value.size(), since the end iterator is not checked. The case tables
// keep to this: the bytes used never exceed the length of the value.
Bytes Prefix(const Bytes& value, size_t n) { return Bytes(value.begin(), value.begin() + n); }

const Bytes kPlain = oracle::Hex("00112233445566778899AABBCCDDEEFF");
// Effective bits 1024, as a CK_RC2_PARAMS.
CK_ULONG rc2Bits = 1024;

// One key class: how to make it, the mechanism CryptInit is given, and a check that the
// prepared key ciphers with exactly the given key bytes.
struct KeyClass {
  const char* name;
  std::function<std::unique_ptr<CSecretKeyObj>()> make;
  CK_MECHANISM mechanism;
  // Gets the token as well, though only the card keys' check reads it. The other checks can see
  // the key's effect in the cipher's output or schedule.
  std::function<void(CSecretKeyObj&, const Bytes&, KeyCardToken&)> expectKey;
};

template <typename Key>
std::function<std::unique_ptr<CSecretKeyObj>()> Make() {
  return [] { return std::make_unique<Key>(FakeSlot::kSlot); };
}

// The software block keys: one ECB block against OpenSSL's cipher for the key's length.
template <typename Key>
std::function<void(CSecretKeyObj&, const Bytes&, KeyCardToken&)> BlockCipherUses(size_t block,
                                                                                 const char* (*openssl)(size_t)) {
  // Both parameters are captured by value, because the returned function is stored in a KeyClass
  // and runs long after this call has ended.
  return [block, openssl](CSecretKeyObj& key, const Bytes& expected, KeyCardToken&) {
    const Bytes plain = Prefix(kPlain, block);
    Bytes out(block);
    // The cast is unchecked: a KeyClass has to name the same Key here as in its Make, or this
    // calls through the wrong type.
    static_cast<Key&>(key).EncryptECB(plain.data(), out.data(), out.size());
    // The length of the expected key picks the OpenSSL cipher, so a 24-byte AES key is compared
    // with AES-192-ECB. The IV is empty because ECB has none.
    EXPECT_EQ(out, oracle::Cipher(openssl(expected.size()), expected, {}, plain, true));
  };
}

// The card keys: the key field that reached the token with an ECB encryption.
template <typename Key>
std::function<void(CSecretKeyObj&, const Bytes&, KeyCardToken&)> CardUses() {
  return [](CSecretKeyObj& key, const Bytes& expected, KeyCardToken& token) {
    Bytes out(16);
    ASSERT_EQ(static_cast<Key&>(key).EncryptECB(kPlain.data(), out.data(), 16), CKR_OK);
    ASSERT_FALSE(token.ciphers.empty());
    // The token's record grows over all the cases of a test, so only the last entry belongs to the
    // encryption just made.
    EXPECT_EQ(token.ciphers.back().key, expected);
  };
}

const KeyClass kDes{"DES", Make<CDESKeyObj>(), {CKM_DES_ECB, nullptr, 0},
                    BlockCipherUses<CDESKeyObj>(8, [](size_t) { return "DES-ECB"; })};
const KeyClass kDes3{"3DES", Make<C3DESKeyObj>(), {CKM_DES3_ECB, nullptr, 0},
                     BlockCipherUses<C3DESKeyObj>(8, [](size_t) { return "DES-EDE3-ECB"; })};
const KeyClass kAes{"AES", Make<CAESKeyObj>(), {CKM_AES_ECB, nullptr, 0},
                    BlockCipherUses<CAESKeyObj>(16, [](size_t n) {
                      // Whatever is neither 16 nor 24 falls to AES-256. That holds because the
                      // check runs only after CryptInit took the length, and the one other length
                      // taken is 32.
                      return n == 16 ? "AES-128-ECB" : n == 24 ? "AES-192-ECB" : "AES-256-ECB";
                    })};
// The mechanism keeps a pointer to rc2Bits, which therefore has to live as long as this constant
// does.
const KeyClass kRc2{"RC2", Make<CRC2KeyObj>(), {CKM_RC2_ECB, &rc2Bits, sizeof(rc2Bits)},
                    [](CSecretKeyObj& key, const Bytes& expected, KeyCardToken&) {
                      RC2_KEY schedule;
                      // The 1024 has to match rc2Bits: the effective bits go into the key
                      // expansion, so another number gives another schedule even for the same key
                      // bytes.
                      RC2_set_key(&schedule, static_cast<int>(expected.size()), expected.data(), 1024);
                      EXPECT_EQ(std::memcmp(static_cast<CRC2KeyObj&>(key).GetSchedule(), &schedule,
                                            sizeof(schedule)),
                                0);
                    }};
const KeyClass kRc4{"RC4", Make<CRC4KeyObj>(), {CKM_RC4, nullptr, 0},
                    [](CSecretKeyObj& key, const Bytes& expected, KeyCardToken&) {
                      auto stream = static_cast<CRC4KeyObj&>(key).NewStream();
                      ASSERT_NE(stream, nullptr);
                      Bytes out(kPlain.size());
                      ASSERT_EQ(stream->Crypt(kPlain.data(), out.data(), out.size()), CKR_OK);
                      EXPECT_EQ(out, oracle::Cipher("RC4", expected, {}, kPlain, true));
                    }};
const KeyClass kSsf33{"SSF33", Make<CSSF33KeyObj>(), {CKM_SSF33_ECB, nullptr, 0}, CardUses<CSSF33KeyObj>()};
const KeyClass kScb2{"SCB2", Make<CSCB2KeyObj>(), {CKM_SCB2_ECB, nullptr, 0}, CardUses<CSCB2KeyObj>()};

// Gives each test its own slot, with the card ciphers on the token and the user logged in, so that
// the length of the value is what decides the outcome.
class SecretKeyLengths : public ::testing::Test {
 protected:
  void SetUp() override {
    // CKF_HW is needed here: the card keys' CryptInit answers CKR_MECHANISM_INVALID for a cipher
    // that the token lists without it.
    slot_.token.AddMechanism(CKM_SSF33_ECB, 16, 16, CKF_HW | CKF_ENCRYPT);
    slot_.token.AddMechanism(CKM_SCB2_ECB, 32, 32, CKF_HW | CKF_ENCRYPT);
    // Card keys are private by default, and their cipher calls would otherwise end in
    // CKR_USER_NOT_LOGGED_IN before any key field reached the token.
    slot_.userLoggedIn = true;
  }

  // A key of the class, made by the test's slot.
  std::unique_ptr<CSecretKeyObj> MakeKey(const KeyClass& keys) {
    auto key = keys.make();
    // The card keys find the token through their owner; with none, CryptInit gives
    // CKR_DEVICE_REMOVED whatever the length.
    key->SetOwner(&slot_);
    return key;
  }

  FakeSlot slot_;
};

}  // namespace

TEST_F(SecretKeyLengths, AcceptedLengthsAndTheBytesUsed) {
  struct Case {
    const KeyClass& keys;
    size_t length;
    CK_RV expected;
    // The key the cipher runs with, as bytes of the value: how many are taken, and how
    // many zero bytes follow them in the key field.
    size_t used;
    size_t zeroFill;
  };
  // Three kinds of rule show here. DES, 3DES, RC2 and SSF33 cut a value that is too long, AES
  // takes exact lengths only, and SCB2 takes 16 or 32 and reports the others with a different
  // code.
  const Case cases[] = {
      {kDes, 0, CKR_KEY_SIZE_RANGE, 0, 0},     {kDes, 7, CKR_KEY_SIZE_RANGE, 0, 0},
      {kDes, 8, CKR_OK, 8, 0},                 {kDes, 9, CKR_OK, 8, 0},
      {kDes, 24, CKR_OK, 8, 0},                {kDes3, 8, CKR_KEY_SIZE_RANGE, 0, 0},
      {kDes3, 23, CKR_KEY_SIZE_RANGE, 0, 0},   {kDes3, 24, CKR_OK, 24, 0},
      {kDes3, 32, CKR_OK, 24, 0},              {kAes, 0, CKR_KEY_SIZE_RANGE, 0, 0},
      {kAes, 8, CKR_KEY_SIZE_RANGE, 0, 0},     {kAes, 15, CKR_KEY_SIZE_RANGE, 0, 0},
      {kAes, 16, CKR_OK, 16, 0},               {kAes, 17, CKR_KEY_SIZE_RANGE, 0, 0},
      {kAes, 24, CKR_OK, 24, 0},               {kAes, 31, CKR_KEY_SIZE_RANGE, 0, 0},
      {kAes, 32, CKR_OK, 32, 0},               {kAes, 33, CKR_KEY_SIZE_RANGE, 0, 0},
      {kAes, 48, CKR_KEY_SIZE_RANGE, 0, 0},    {kRc2, 0, CKR_KEY_SIZE_RANGE, 0, 0},
      {kRc2, 1, CKR_OK, 1, 0},                 {kRc2, 13, CKR_OK, 13, 0},
      {kRc2, 128, CKR_OK, 128, 0},             {kRc2, 129, CKR_OK, 128, 0},
      {kRc2, 300, CKR_OK, 128, 0},             {kRc4, 0, CKR_KEY_SIZE_RANGE, 0, 0},
      {kRc4, 1, CKR_OK, 1, 0},                 {kRc4, 37, CKR_OK, 37, 0},
      {kSsf33, 0, CKR_KEY_SIZE_RANGE, 0, 0},   {kSsf33, 15, CKR_KEY_SIZE_RANGE, 0, 0},
      {kSsf33, 16, CKR_OK, 16, 0},             {kSsf33, 17, CKR_OK, 16, 0},
      {kSsf33, 32, CKR_OK, 16, 0},             {kScb2, 0, CKR_MECHANISM_PARAM_INVALID, 0, 0},
      {kScb2, 8, CKR_MECHANISM_PARAM_INVALID, 0, 0}, {kScb2, 16, CKR_OK, 16, 16},
      {kScb2, 24, CKR_MECHANISM_PARAM_INVALID, 0, 0}, {kScb2, 32, CKR_OK, 32, 0},
      {kScb2, 33, CKR_MECHANISM_PARAM_INVALID, 0, 0}, {kScb2, 48, CKR_MECHANISM_PARAM_INVALID, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.keys.name) + " key of " + std::to_string(c.length) + " bytes");
    auto key = MakeKey(c.keys);
    // The default table has to be there first: without it CryptInit stops at
    // CKR_TEMPLATE_INCOMPLETE and never judges the length.
    ASSERT_EQ(key->ApplyDefaultTemplate(), CKR_OK);
    const Bytes value = Value(c.length);
    AttributeTemplate tmpl;
    tmpl.Bytes(CKA_VALUE, value.data(), value.size());
    // Setting the value succeeds for every length in the table, 0 included; the length is judged
    // only by CryptInit.
    ASSERT_EQ(key->UpdateAttributes(tmpl.Data(), tmpl.Count()), CKR_OK);
    ASSERT_EQ(key->CryptInit(&c.keys.mechanism), c.expected);
    if (c.expected != CKR_OK) continue;
    Bytes used = Prefix(value, c.used);
    // For SCB2 with 16 bytes this gives the 16 bytes of the value and 16 zeros, a field of 32.
    // Where zeroFill is 0 the size stays as it is.
    used.resize(c.used + c.zeroFill, 0);
    c.keys.expectKey(*key, used, slot_.token);
  }
}

TEST_F(SecretKeyLengths, AKeyWithoutValueIsIncomplete) {
  for (const KeyClass* keys : {&kDes, &kDes3, &kAes, &kRc2, &kRc4, &kSsf33, &kScb2}) {
    SCOPED_TRACE(keys->name);
    auto key = MakeKey(*keys);
    EXPECT_EQ(key->CryptInit(&keys->mechanism), CKR_TEMPLATE_INCOMPLETE) << "no default table, so no CKA_VALUE";
  }
}

// The second CryptInit must refuse the new value before it touches the prepared key. The check
// then ciphers without another CryptInit, so it sees what the first one left: for SCB2, 16 bytes
// of the good value and 16 zeros, with nothing of the 20 refused bytes.
TEST_F(SecretKeyLengths, ARefusedLengthKeepsTheKeyPreparedBefore) {
  struct Case {
    const KeyClass& keys;
    size_t good;
    size_t bad;
    // The key field the good value gave: its length and the zero bytes after it.
    size_t used;
    size_t zeroFill;
  };
  const Case cases[] = {
      {kDes, 8, 5, 8, 0},      {kDes3, 24, 16, 24, 0},  {kAes, 24, 20, 24, 0},
      {kSsf33, 16, 15, 16, 0}, {kScb2, 16, 20, 16, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys.name);
    auto key = MakeKey(c.keys);
    ASSERT_EQ(key->ApplyDefaultTemplate(), CKR_OK);
    const Bytes good = Value(c.good);
    // 0xEE does not occur in the first 24 bytes that Value makes, so a byte taken over from the
    // refused value would change the key.
    const Bytes bad = Bytes(c.bad, 0xEE);
    ASSERT_EQ(key->SetAttribute(CKA_VALUE, good.data(), good.size()), CKR_OK);
    ASSERT_EQ(key->CryptInit(&c.keys.mechanism), CKR_OK);
    ASSERT_EQ(key->SetAttribute(CKA_VALUE, bad.data(), bad.size()), CKR_OK);
    // The code differs by class, CKR_MECHANISM_PARAM_INVALID for SCB2 and CKR_KEY_SIZE_RANGE for
    // the others, so only the refusal is checked here.
    EXPECT_NE(key->CryptInit(&c.keys.mechanism), CKR_OK);
    Bytes expected = Prefix(good, c.used);
    expected.resize(c.used + c.zeroFill, 0);
    c.keys.expectKey(*key, expected, slot_.token);
  }
}
