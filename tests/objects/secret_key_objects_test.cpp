// Secret-key classes: default tables, CryptInit's checks, known answers against OpenSSL,
// and the card ciphers on an in-process token.
#include <gtest/gtest.h>

#include <functional>

#include "FakeSlot.h"
#include "ObjectTestSupport.h"
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rc2.h>

#include "objects/C3DESKeyObj.h"
#include "objects/CAESKeyObj.h"
#include "objects/CCardKeyObj.h"
#include "objects/CDESKeyObj.h"
#include "objects/CGenericSKObj.h"
#include "objects/CRC2KeyObj.h"
#include "objects/CRC4KeyObj.h"

using namespace objtest;

namespace {

// A key of that value, made by the slot given (none: made outside any slot).
template <typename Key>
std::unique_ptr<Key> NewKey(const Bytes& value, CStoreOwner* slot = nullptr) {
  // Applies the defaults before the value, as an application's template is laid over them. The key
  // is not yet prepared for ciphering: that takes a CryptInit by the caller. The checks are EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  auto key = std::make_unique<Key>(FakeSlot::kSlot);
  key->SetOwner(slot);
  EXPECT_EQ(key->ApplyDefaultTemplate(), CKR_OK);
  AttributeTemplate tmpl;
  tmpl.Bytes(CKA_VALUE, value.data(), value.size());
  EXPECT_EQ(key->UpdateAttributes(tmpl.Data(), tmpl.Count()), CKR_OK);
  return key;
}

// Only the pointer to the parameter is stored, so the caller's buffer has to outlive the
// mechanism.
CK_MECHANISM Mech(CK_MECHANISM_TYPE type, void* param = nullptr, CK_ULONG len = 0) { return {type, param, len}; }

const Bytes kKey8 = Hex("0123456789ABCDEF");
const Bytes kKey16 = Hex("000102030405060708090A0B0C0D0E0F");
// The three 8-byte parts differ from each other. With two equal neighbours 3DES would shrink to
// single DES, and a mix-up of the parts could go unnoticed. The same bytes also serve as an
// AES-192 key.
const Bytes kKey24 = Hex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
const Bytes kKey32 = Hex("603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4");
const Bytes kIv8 = Hex("1234567890ABCDEF");
const Bytes kIv16 = Hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF");

// The step of 7 gives different bytes throughout the lengths used here, so no two blocks are equal
// and a block that is swapped or repeated shows even in ECB.
Bytes Plain(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i * 7 + 3);
  return out;
}

}  // namespace

// Runs each class through the common base, first the default table and then a template with class,
// key type and value. The generic secret is the odd one out: it may derive but not encrypt or
// decrypt, and the cipher keys are the reverse.
TEST(SecretKeyObjects, DefaultTablesOfEveryClass) {
  struct Case {
    std::function<std::unique_ptr<CSecretKeyObj>()> make;
    const char* name;
    CK_KEY_TYPE keyType;
    bool generic;
  };
  const Case cases[] = {
      {[] { return std::make_unique<CGenericSKObj>(1); }, "General Secret Object", CKK_GENERIC_SECRET, true},
      {[] { return std::make_unique<CRC2KeyObj>(1); }, "RC2 Object", CKK_RC2, false},
      {[] { return std::make_unique<CRC4KeyObj>(1); }, "RC4 Object", CKK_RC4, false},
      {[] { return std::make_unique<CDESKeyObj>(1); }, "DES Object", CKK_DES, false},
      {[] { return std::make_unique<C3DESKeyObj>(1); }, "3DES Object", CKK_DES3, false},
      {[] { return std::make_unique<CAESKeyObj>(1); }, "AES Object", CKK_AES, false},
      {[] { return std::make_unique<CSSF33KeyObj>(1); }, "SSF33 Obj", CKK_SSF33, false},
      {[] { return std::make_unique<CSCB2KeyObj>(1); }, "SCB2 Obj", CKK_SCB2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = c.make();
    ASSERT_EQ(key->ApplyDefaultTemplate(), CKR_OK);
    AttributeTemplate tmpl;
    // All classes get the same 16 bytes, though DES and 3DES want other lengths. That works
    // because only CryptInit judges the length, and it is not called here.
    tmpl.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, c.keyType).Bytes(CKA_VALUE, kKey16.data(), 16);
    ASSERT_EQ(key->UpdateAttributes(tmpl.Data(), tmpl.Count()), CKR_OK);
    EXPECT_EQ(key->GetTypeName(), c.name);
    // The same count holds for every class, so an attribute added to the common default table has
    // to be counted here too.
    EXPECT_EQ(key->GetMainAttributes().size(), 23u);
    EXPECT_TRUE(key->IsPrivate());
    EXPECT_FALSE(key->IsTokenObject());
    EXPECT_EQ(NumberOf(*key, CKA_CLASS), CKO_SECRET_KEY);
    EXPECT_EQ(NumberOf(*key, CKA_KEY_TYPE), c.keyType);
    EXPECT_EQ(ValueOf(*key, CKA_SENSITIVE), Bytes{CK_FALSE});
    EXPECT_EQ(ValueOf(*key, CKA_EXTRACTABLE), Bytes{CK_TRUE});
    EXPECT_EQ(ValueOf(*key, CKA_ENCRYPT), Bytes{c.generic ? CK_FALSE : CK_TRUE});
    EXPECT_EQ(ValueOf(*key, CKA_DECRYPT), Bytes{c.generic ? CK_FALSE : CK_TRUE});
    EXPECT_EQ(ValueOf(*key, CKA_DERIVE), Bytes{c.generic ? CK_TRUE : CK_FALSE});
    // A null pointer asks only for the length, as PKCS#11 defines it; the answer still depends on
    // whether the value may be read at all.
    CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
    EXPECT_EQ(key->GetAttributeValue(&value, 1), CKR_OK) << "neither sensitive nor unextractable";
    // 9 is neither CK_TRUE nor CK_FALSE, so the check below passes only if the call really wrote
    // the attribute.
    CK_BBOOL trusted = 9;
    // The lengths start at 5 so that one left untouched shows up: the three must all be set to 0
    // for their sum to be 0.
    CK_ATTRIBUTE extra[] = {{CKA_WRAP_WITH_TRUSTED, &trusted, 1}, {CKA_WRAP_TEMPLATE, nullptr, 5},
                            {CKA_UNWRAP_TEMPLATE, nullptr, 5}, {CKA_CHECK_VALUE, nullptr, 5}};
    EXPECT_EQ(key->GetAttributeValue(extra, 4), CKR_OK);
    EXPECT_EQ(trusted, CK_FALSE);
    EXPECT_EQ(extra[1].ulValueLen + extra[2].ulValueLen + extra[3].ulValueLen, 0u);
  }
}

// Each case builds its own key and calls CryptInit once. DES and RC4 accept a mechanism of another
// cipher, while AES and RC2 refuse it. The generic secret turns the rule round: it accepts only
// the call without a mechanism.
TEST(SecretKeyObjects, CryptInitChecks) {
  CK_ULONG rc2Bits = 64;
  // Laid out as CK_RC2_CBC_PARAMS: the effective bits in a CK_ULONG, then the 8-byte IV. The first
  // byte is 64 and the rest zero, which reads as 64 bits on a little-endian machine. The parameter
  // lengths 8 and 16 in the cases rest on a CK_ULONG of 8 bytes.
  unsigned char rc2Cbc[16] = {64};
  unsigned char rc2Short[12] = {};
  unsigned char iv16[16] = {};
  unsigned char iv8[8] = {};
  struct Case {
    const char* name;
    std::function<std::unique_ptr<CKeyObject>()> key;
    // The mechanism is held by value and cannot itself say "none", so this flag makes the loop
    // pass a null pointer.
    bool nullMechanism;
    CK_MECHANISM mechanism;
    CK_RV expected;
  };
  // The inner function copies the key bytes. Capturing the reference would leave it dangling, as
  // arguments such as Bytes(7, 1) are gone before the loop calls the function.
  auto des = [](const Bytes& v) { return [v] { return std::unique_ptr<CKeyObject>(NewKey<CDESKeyObj>(v)); }; };
  auto des3 = [](const Bytes& v) { return [v] { return std::unique_ptr<CKeyObject>(NewKey<C3DESKeyObj>(v)); }; };
  auto aes = [](const Bytes& v) { return [v] { return std::unique_ptr<CKeyObject>(NewKey<CAESKeyObj>(v)); }; };
  auto rc2 = [](const Bytes& v) { return [v] { return std::unique_ptr<CKeyObject>(NewKey<CRC2KeyObj>(v)); }; };
  auto rc4 = [](const Bytes& v) { return [v] { return std::unique_ptr<CKeyObject>(NewKey<CRC4KeyObj>(v)); }; };
  auto generic = [](const Bytes& v) { return [v] { return std::unique_ptr<CKeyObject>(NewKey<CGenericSKObj>(v)); }; };
  // A wrong parameter has no common code: AES answers an 8-byte IV with CKR_MECHANISM_INVALID, RC2
  // answers a parameter of the wrong length with CKR_MECHANISM_PARAM_INVALID.
  const Case cases[] = {
      {"DES without mechanism", des(kKey8), true, {}, CKR_ARGUMENTS_BAD},
      {"DES takes any mechanism", des(kKey8), false, Mech(CKM_AES_ECB), CKR_OK},
      {"DES key of 7 bytes", des(Bytes(7, 1)), false, Mech(CKM_DES_ECB), CKR_KEY_SIZE_RANGE},
      {"DES key of 9 bytes uses 8", des(Bytes(9, 1)), false, Mech(CKM_DES_ECB), CKR_OK},
      {"3DES key of 16 bytes", des3(kKey16), false, Mech(CKM_DES3_ECB), CKR_KEY_SIZE_RANGE},
      {"3DES key of 24 bytes", des3(kKey24), false, Mech(CKM_DES3_CBC), CKR_OK},
      {"AES ECB with any parameter", aes(kKey16), false, Mech(CKM_AES_ECB, iv8, 8), CKR_OK},
      {"AES CBC with an 8-byte IV", aes(kKey16), false, Mech(CKM_AES_CBC, iv8, 8), CKR_MECHANISM_INVALID},
      {"AES CBC_PAD with a 16-byte IV", aes(kKey32), false, Mech(CKM_AES_CBC_PAD, iv16, 16), CKR_OK},
      {"AES with a DES mechanism", aes(kKey16), false, Mech(CKM_DES_ECB), CKR_MECHANISM_INVALID},
      {"AES key of 20 bytes", aes(Bytes(20, 1)), false, Mech(CKM_AES_ECB), CKR_KEY_SIZE_RANGE},
      {"AES key of 24 bytes", aes(kKey24), false, Mech(CKM_AES_ECB), CKR_OK},
      {"AES without a value", aes({}), false, Mech(CKM_AES_ECB), CKR_KEY_SIZE_RANGE},
      {"RC2 without parameter", rc2(kKey16), false, Mech(CKM_RC2_ECB), CKR_MECHANISM_PARAM_INVALID},
      {"RC2 ECB with CK_RC2_PARAMS", rc2(kKey16), false, Mech(CKM_RC2_ECB, &rc2Bits, 8), CKR_OK},
      {"RC2 CBC with 12 bytes", rc2(kKey16), false, Mech(CKM_RC2_CBC, rc2Short, 12), CKR_MECHANISM_PARAM_INVALID},
      {"RC2 CBC with CK_RC2_CBC_PARAMS", rc2(kKey16), false, Mech(CKM_RC2_CBC, rc2Cbc, 16), CKR_OK},
      {"RC2 with an AES mechanism", rc2(kKey16), false, Mech(CKM_AES_ECB, iv16, 16), CKR_MECHANISM_INVALID},
      {"RC2 with an empty value", rc2({}), false, Mech(CKM_RC2_ECB, &rc2Bits, 8), CKR_KEY_SIZE_RANGE},
      {"RC4 with any mechanism", rc4(kKey16), false, Mech(CKM_DES_ECB), CKR_OK},
      {"RC4 with an empty value", rc4({}), false, Mech(CKM_RC4), CKR_KEY_SIZE_RANGE},
      {"generic secret with a mechanism", generic(kKey16), false, Mech(CKM_AES_ECB), CKR_ARGUMENTS_BAD},
      {"generic secret without", generic(kKey16), true, {}, CKR_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = c.key();
    EXPECT_EQ(key->CryptInit(c.nullMechanism ? nullptr : &c.mechanism), c.expected);
  }
}

// No key here goes through CryptInit, so the block size must be available before a key is
// prepared. DES chooses it by mechanism; the other cipher classes give one size whatever the
// mechanism.
TEST(SecretKeyObjects, BlockSizes) {
  CK_ULONG size = 0;
  auto des = NewKey<CDESKeyObj>(kKey8);
  struct Case {
    CK_MECHANISM_TYPE mechanism;
    CK_RV rv;
    CK_ULONG size;
  };
  // Of the DES mechanisms, the padded block mode works in 8 bytes, while OFB64 and CFB8 count as
  // streams with a size of 1. A 3DES mechanism is refused.
  for (const Case& c : {Case{CKM_DES_CBC_PAD, CKR_OK, 8}, Case{CKM_DES_OFB64, CKR_OK, 1}, Case{CKM_DES_CFB8, CKR_OK, 1},
                        Case{CKM_DES3_ECB, CKR_MECHANISM_INVALID, 0}}) {
    CK_MECHANISM m = Mech(c.mechanism);
    // Cleared for each case, so that the refused mechanism is seen to leave the size alone instead
    // of showing the 1 of the case before.
    size = 0;
    EXPECT_EQ(des->GetBlockSize(&m, &size), c.rv);
    EXPECT_EQ(size, c.size);
  }
  EXPECT_EQ(des->GetBlockSize(nullptr, &size), CKR_ARGUMENTS_BAD);
  // A digest mechanism, which fits none of the ciphers below: their answers cannot have come from
  // it.
  CK_MECHANISM any = Mech(CKM_SHA_1);
  EXPECT_EQ(NewKey<C3DESKeyObj>(kKey24)->GetBlockSize(&any, &size), CKR_OK);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(NewKey<CRC2KeyObj>(kKey16)->GetBlockSize(&any, &size), CKR_OK);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(NewKey<CAESKeyObj>(kKey16)->GetBlockSize(&any, &size), CKR_OK);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(NewKey<CRC4KeyObj>(kKey16)->GetBlockSize(&any, &size), CKR_OK);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(NewKey<CGenericSKObj>(kKey16)->GetBlockSize(&any, &size), CKR_GENERAL_ERROR);
}

// Encrypts four blocks with each key, compares them with OpenSSL's result and decrypts them again.
// The CBC cases split the encryption into two calls, which gives the right result only if the
// first call leaves its last ciphertext block in the IV buffer.
TEST(SecretKeyObjects, DesFamilyAndAesKnownAnswers) {
  struct Case {
    const char* name;
    const char* openssl;
    Bytes key;
    bool cbc;
  };
  const Case cases[] = {
      {"DES ECB", "DES-ECB", kKey8, false},     {"DES CBC", "DES-CBC", kKey8, true},
      {"3DES ECB", "DES-EDE3-ECB", kKey24, false}, {"3DES CBC", "DES-EDE3-CBC", kKey24, true},
      {"AES-128 ECB", "AES-128-ECB", kKey16, false}, {"AES-192 CBC", "AES-192-CBC", kKey24, true},
      {"AES-256 CBC", "AES-256-CBC", kKey32, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // name begins with "AES".
    const bool isAes = std::string(c.openssl).rfind("AES", 0) == 0;
    const size_t block = isAes ? 16 : 8;
    const Bytes iv = c.cbc ? (isAes ? kIv16 : kIv8) : Bytes{};
    const Bytes plain = Plain(4 * block);
    const Bytes expected = oracle::Cipher(c.openssl, c.key, iv, plain, true);
    Bytes out(plain.size()), back(plain.size());
    // The encrypting calls move this copy forward; iv itself stays as it was for the decryption
    // later.
    Bytes chain = iv;
    // The DES family gets CKM_DES_ECB even in the 3DES and CBC cases. Its CryptInit accepts that,
    // and the chaining comes from calling EncryptCBC with an IV, not from the mechanism.
    CK_MECHANISM mechanism = Mech(isAes ? (c.cbc ? CKM_AES_CBC : CKM_AES_ECB) : CKM_DES_ECB,
                                  chain.empty() ? nullptr : chain.data(), chain.size());
    if (isAes) {
      auto key = NewKey<CAESKeyObj>(c.key);
      ASSERT_EQ(key->CryptInit(&mechanism), CKR_OK);
      if (c.cbc) {
        // Two calls chain through the IV exactly as one call would.
        key->EncryptCBC(plain.data(), out.data(), 32, chain.data());
        // 32 bytes are two AES blocks, so the IV must now equal the second one, bytes 16 to 31 of
        // the output.
        EXPECT_EQ(Bytes(chain.begin(), chain.end()), Bytes(out.begin() + 16, out.begin() + 32));
        key->EncryptCBC(plain.data() + 32, out.data() + 32, 32, chain.data());
        // Decryption starts from the original IV. The chain buffer holds the last ciphertext block
        // by now and would spoil the first decrypted block.
        Bytes decryptIv = iv;
        key->DecryptCBC(out.data(), back.data(), static_cast<int>(out.size()), decryptIv.data());
      } else {
        key->EncryptECB(plain.data(), out.data(), plain.size());
        key->DecryptECB(out.data(), back.data(), out.size());
      }
    } else {
      // DES and 3DES are driven through their common interface, so the calls below are the same
      // for both and only the key length picks the class.
      std::unique_ptr<CDESKeyInterface> key;
      if (c.key.size() == 8) key = NewKey<CDESKeyObj>(c.key); else key = NewKey<C3DESKeyObj>(c.key);
      ASSERT_EQ(key->CryptInit(&mechanism), CKR_OK);
      if (c.cbc) {
        // Unlike the AES calls above, these return a status: 0 when done, anything else when the
        // length is refused.
        EXPECT_EQ(key->EncryptCBC(plain.data(), out.data(), 16, chain.data()), 0);
        EXPECT_EQ(chain, Bytes(out.begin() + 8, out.begin() + 16)) << "the IV holds the last ciphertext block";
        EXPECT_EQ(key->EncryptCBC(plain.data() + 16, out.data() + 16, 16, chain.data()), 0);
        Bytes decryptIv = iv;
        EXPECT_EQ(key->DecryptCBC(out.data(), back.data(), static_cast<int>(out.size()), decryptIv.data()), 0);
        // A refused length must also leave the output alone: out is compared with OpenSSL's result
        // after these two calls, and chain no longer holds the first IV, so a block written here
        // would not match.
        EXPECT_NE(key->EncryptCBC(plain.data(), out.data(), 12, chain.data()), 0) << "not whole blocks";
        EXPECT_NE(key->EncryptCBC(plain.data(), out.data(), -8, chain.data()), 0);
      } else {
        key->EncryptECB(plain.data(), out.data(), plain.size());
        key->DecryptECB(out.data(), back.data(), out.size());
      }
    }
    if (!c.cbc || isAes) EXPECT_EQ(out, expected);
    // Four blocks of 8 bytes make 32, so this range is the whole output.
    if (c.cbc && !isAes) EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), expected);
    EXPECT_EQ(back, plain);
  }
}

// These keys are made without a slot number and get no attributes and no CryptInit: SetKey alone
// must ready the cipher. It is given no length, so the buffer has to hold the full key, 8 bytes
// for DES and 24 for 3DES. The 16 bytes of plaintext are two blocks.
TEST(SecretKeyObjects, RawKeyEnginesWithoutAttributes) {
  const Bytes plain = Plain(16);
  Bytes out(16);
  CDESKeyObj des;
  des.SetKey(kKey8.data());
  des.EncryptECB(plain.data(), out.data(), out.size());
  EXPECT_EQ(out, oracle::Cipher("DES-ECB", kKey8, {}, plain, true));
  C3DESKeyObj des3;
  des3.SetKey(kKey24.data());
  des3.EncryptECB(plain.data(), out.data(), out.size());
  EXPECT_EQ(out, oracle::Cipher("DES-EDE3-ECB", kKey24, {}, plain, true));
}

// CryptInit reads the effective bits from the mechanism's parameter and builds the schedule. The
// test then runs OpenSSL's RC2 on that schedule and compares with OpenSSL keyed directly. For
// instance, 5000 in the parameter must give the same ciphertext as 1024 told to OpenSSL.
TEST(SecretKeyObjects, Rc2EffectiveBitsAgreeWithOpenSsl) {
  struct Case {
    const char* name;
    Bytes key;
    uint32_t bits;   // what the parameter carries
    int effective;   // what OpenSSL is told
    bool cbc;
  };
  const Case cases[] = {
      {"40-bit effective, ECB", Hex("0102030405"), 40, 40, false},
      {"128-bit key, 128 bits, CBC", kKey16, 128, 128, true},
      {"0 means 1024", kKey16, 0, 1024, false},
      {"above 1024 means 1024", kKey8, 5000, 1024, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = NewKey<CRC2KeyObj>(c.key);
    unsigned char param[16] = {};
    const CK_ULONG bits = c.bits;
    // Copied as bytes because the array need not be aligned for a CK_ULONG. The 32-bit number was
    // widened first, so all bytes of the field are set.
    std::memcpy(param, &bits, sizeof(bits));
    // The IV follows the effective bits, at offset 8 where CK_ULONG has 8 bytes. The ECB cases
    // pass a length of 8 and so leave it out.
    std::memcpy(param + 8, kIv8.data(), 8);
    CK_MECHANISM mechanism = c.cbc ? Mech(CKM_RC2_CBC, param, 16) : Mech(CKM_RC2_ECB, param, 8);
    ASSERT_EQ(key->CryptInit(&mechanism), CKR_OK);
    const Bytes plain = Plain(24);
    Bytes out(plain.size());
    if (c.cbc) {
      // A copy, because RC2_cbc_encrypt writes the last ciphertext block back into the IV it is
      // given, and kIv8 is shared.
      Bytes iv = kIv8;
      // OpenSSL's function takes a non-const schedule although encrypting only reads it, hence the
      // cast.
      RC2_cbc_encrypt(plain.data(), out.data(), static_cast<long>(plain.size()), const_cast<RC2_KEY*>(key->GetSchedule()),
                      iv.data(), RC2_ENCRYPT);
    } else {
      // RC2_ecb_encrypt handles a single 8-byte block, so the 24 bytes take three calls.
      for (size_t at = 0; at < plain.size(); at += 8) {
        RC2_ecb_encrypt(plain.data() + at, out.data() + at, const_cast<RC2_KEY*>(key->GetSchedule()), RC2_ENCRYPT);
      }
    }
    EXPECT_EQ(out, oracle::Cipher(c.cbc ? "RC2-CBC" : "RC2-ECB", c.key, c.cbc ? kIv8 : Bytes{}, plain, true, false,
                                c.effective));
  }
}

// RC4's state moves with every byte, so a state kept in the key would be shared by all operations
// using it. NewStream gives each one its own, starting at the beginning of the key stream.
TEST(SecretKeyObjects, Rc4StreamsBelongToTheirOperation) {
  auto key = NewKey<CRC4KeyObj>(kKey16);
  CK_MECHANISM rc4 = Mech(CKM_RC4);
  ASSERT_EQ(key->CryptInit(&rc4), CKR_OK);
  const Bytes plain = Plain(10);
  const Bytes expected = oracle::Cipher("RC4", kKey16, {}, plain, true);

  auto whole = key->NewStream();
  auto first = key->NewStream();
  auto second = key->NewStream();
  Bytes one(10), split(10), other(10);
  ASSERT_EQ(whole->Crypt(plain.data(), one.data(), 10), CKR_OK);
  // Interleaved use by another operation must not move this one's stream.
  ASSERT_EQ(first->Crypt(plain.data(), split.data(), 5), CKR_OK);
  // Runs 10 bytes between the two halves of the first stream. If they shared a state, the second
  // half would start at byte 15 instead of byte 5.
  ASSERT_EQ(second->Crypt(plain.data(), other.data(), 10), CKR_OK);
  ASSERT_EQ(first->Crypt(plain.data() + 5, split.data() + 5, 5), CKR_OK);
  EXPECT_EQ(one, expected);
  EXPECT_EQ(split, expected);
  EXPECT_EQ(other, expected);

  Bytes back(10);
  // Decryption is the same XOR with the key stream, so it needs a stream that starts afresh; one
  // already used would be 10 bytes ahead.
  auto decrypt = key->NewStream();
  ASSERT_EQ(decrypt->Crypt(one.data(), back.data(), 10), CKR_OK);
  EXPECT_EQ(back, plain);
  // This key has an empty value and was never prepared, so there is nothing to start a stream
  // from; callers have to check for null.
  EXPECT_EQ(NewKey<CRC4KeyObj>({})->NewStream(), nullptr);
}

TEST(SecretKeyObjects, FailedCryptInitKeepsThePreviousSchedule) {
  auto key = NewKey<CAESKeyObj>(kKey16);
  CK_MECHANISM ecb = Mech(CKM_AES_ECB);
  ASSERT_EQ(key->CryptInit(&ecb), CKR_OK);
  // The length of 5 leaves out the terminating zero. Setting the attribute succeeds and does not
  // touch the schedule, so the encryption below still has to match the old 16-byte key.
  ASSERT_EQ(key->SetAttribute(CKA_VALUE, "short", 5), CKR_OK);
  EXPECT_EQ(key->CryptInit(&ecb), CKR_KEY_SIZE_RANGE);
  const Bytes plain = Plain(16);
  Bytes out(16);
  key->EncryptECB(plain.data(), out.data(), 16);
  EXPECT_EQ(out, oracle::Cipher("AES-128-ECB", kKey16, {}, plain, true));
}

// Lists both card ciphers as hardware but does not log the user in: each test does that itself
// where it needs the cipher calls to get through.
class CardKeyObjects : public ::testing::Test {
 protected:
  void AddCardCiphers() {
    slot_.token.AddMechanism(CKM_SSF33_ECB, 16, 16, CKF_HW | CKF_ENCRYPT);
    slot_.token.AddMechanism(CKM_SCB2_ECB, 32, 32, CKF_HW | CKF_ENCRYPT);
  }
  void SetUp() override { AddCardCiphers(); }
  FakeSlot slot_;
};

// CryptInit succeeds here without a login, which only the cipher calls ask for. It does look for
// the token, its hardware cipher, a fitting mechanism and IV, and a usable key length.
TEST_F(CardKeyObjects, CryptInitNeedsTheTokenAndItsHardware) {
  unsigned char iv[16] = {};
  auto scb2 = NewKey<CSCB2KeyObj>(kKey16, &slot_);
  CK_MECHANISM cbc = Mech(CKM_SCB2_CBC, iv, 16);
  ASSERT_EQ(scb2->CryptInit(&cbc), CKR_OK);
  CK_MECHANISM shortIv = Mech(CKM_SCB2_CBC_PAD, iv, 8);
  EXPECT_EQ(scb2->CryptInit(&shortIv), CKR_MECHANISM_INVALID);
  EXPECT_EQ(scb2->CryptInit(nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(NewKey<CSCB2KeyObj>(kKey24, &slot_)->CryptInit(&cbc), CKR_MECHANISM_PARAM_INVALID);
  CK_MECHANISM ssf33 = Mech(CKM_SSF33_ECB);
  EXPECT_EQ(NewKey<CSSF33KeyObj>(Bytes(15, 1), &slot_)->CryptInit(&ssf33), CKR_KEY_SIZE_RANGE);
  // The 24 bytes are accepted because SSF33 uses the first 16 of them, whereas SCB2 refused the
  // same value just above.
  EXPECT_EQ(NewKey<CSSF33KeyObj>(kKey24, &slot_)->CryptInit(&ssf33), CKR_OK);
  CK_MECHANISM wrong = Mech(CKM_SCB2_ECB);
  EXPECT_EQ(NewKey<CSSF33KeyObj>(kKey16, &slot_)->CryptInit(&wrong), CKR_MECHANISM_INVALID);

  // This key was prepared successfully before, so the refusal shows that CryptInit looks for the
  // token again on every call.
  slot_.tokenPresent = false;
  EXPECT_EQ(scb2->CryptInit(&cbc), CKR_DEVICE_REMOVED);
  // Put back so that the missing slot is the only reason left for the next refusal; the 32-byte
  // value is a valid length.
  slot_.tokenPresent = true;
  EXPECT_EQ(NewKey<CSCB2KeyObj>(kKey32)->CryptInit(&cbc), CKR_DEVICE_REMOVED) << "no slot";
}

TEST(CardKeyObjectsWithoutHardware, AreRefused) {
  // A slot of its own instead of the fixture's, which would already list both ciphers as hardware.
  FakeSlot slot;
  // The token lists a mechanism, but SCB2 is not among them; SSF33 below is listed without CKF_HW.
  // Both have to end in the same refusal.
  slot.token.AddMechanism(CKM_RSA_PKCS, 512, 2048, CKF_HW);
  slot.token.AddMechanism(CKM_SSF33_ECB, 16, 16, CKF_ENCRYPT);
  CK_MECHANISM scb2 = Mech(CKM_SCB2_ECB);
  CK_MECHANISM ssf33 = Mech(CKM_SSF33_ECB);
  EXPECT_EQ(NewKey<CSCB2KeyObj>(kKey32, &slot)->CryptInit(&scb2), CKR_MECHANISM_INVALID);
  EXPECT_EQ(NewKey<CSSF33KeyObj>(kKey16, &slot)->CryptInit(&ssf33), CKR_MECHANISM_INVALID)
      << "listed, but not in hardware";
}

// Follows the calls through to the token's record: which of them arrive, with what key field,
// algorithm and direction. The two classes differ in who judges the length of the data.
TEST_F(CardKeyObjects, OperationsGoToTheTokenWithTheKeyField) {
  unsigned char iv[16] = {};
  Bytes in(32, 0x11), out(32);
  auto scb2 = NewKey<CSCB2KeyObj>(kKey16, &slot_);
  CK_MECHANISM ecb = Mech(CKM_SCB2_ECB);
  ASSERT_EQ(scb2->CryptInit(&ecb), CKR_OK);
  // Logging in after CryptInit is enough, because the login is checked with each cipher call.
  slot_.userLoggedIn = true;
  ASSERT_EQ(scb2->EncryptECB(in.data(), out.data(), 32), CKR_OK);
  ASSERT_EQ(scb2->DecryptCBC(in.data(), out.data(), 32, iv), CKR_OK);
  // SCB2 encryption itself refuses an empty input and one that is not whole 16-byte blocks, so
  // neither this call nor the next reaches the token.
  EXPECT_EQ(scb2->EncryptECB(in.data(), out.data(), 0), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(scb2->EncryptECB(in.data(), out.data(), 20), CKR_ARGUMENTS_BAD);
  // From here on the token gives this result to every cipher call, the SSF33 one at the end
  // included.
  slot_.token.cipherResult = CKR_DATA_LEN_RANGE;
  EXPECT_EQ(scb2->DecryptECB(in.data(), out.data(), 0), CKR_DATA_LEN_RANGE) << "decryption leaves lengths to the token";

  Bytes padded = kKey16;
  padded.resize(32, 0);
  // Five calls were made, but the two refused lengths never arrived. The three are the ECB
  // encryption, the CBC decryption and the ECB decryption the token refused.
  ASSERT_EQ(slot_.token.ciphers.size(), 3u);
  for (const auto& call : slot_.token.ciphers) {
    EXPECT_EQ(call.algorithm, CSCB2KeyObj::kAlgorithmId);
    EXPECT_EQ(call.key, padded) << "a 16-byte value followed by 16 zero bytes";
  }
  EXPECT_TRUE(slot_.token.ciphers[0].encrypt);
  EXPECT_FALSE(slot_.token.ciphers[1].encrypt);

  auto ssf33 = NewKey<CSSF33KeyObj>(kKey24, &slot_);
  CK_MECHANISM ssfEcb = Mech(CKM_SSF33_ECB);
  ASSERT_EQ(ssf33->CryptInit(&ssfEcb), CKR_OK);
  // 20 bytes are passed on here, where SCB2 refused them itself with CKR_ARGUMENTS_BAD. The code
  // is the one set as the token's result above.
  EXPECT_EQ(ssf33->EncryptECB(in.data(), out.data(), 20), CKR_DATA_LEN_RANGE) << "the token's answer";
  EXPECT_EQ(slot_.token.ciphers.back().key, Bytes(kKey24.begin(), kKey24.begin() + 16));
  EXPECT_EQ(slot_.token.ciphers.back().algorithm, CSSF33KeyObj::kAlgorithmId);
}

// All four cipher calls have to ask for the login, and before anything is sent: the token's record
// is still empty after them.
TEST_F(CardKeyObjects, PrivateKeysNeedTheUsersLogin) {
  unsigned char iv[16] = {};
  Bytes in(16), out(16);
  auto ssf33 = NewKey<CSSF33KeyObj>(kKey16, &slot_);
  CK_MECHANISM ecb = Mech(CKM_SSF33_ECB);
  ASSERT_EQ(ssf33->CryptInit(&ecb), CKR_OK);
  EXPECT_EQ(ssf33->EncryptECB(in.data(), out.data(), 16), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(ssf33->DecryptECB(in.data(), out.data(), 16), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(ssf33->EncryptCBC(in.data(), out.data(), 16, iv), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(ssf33->DecryptCBC(in.data(), out.data(), 16, iv), CKR_USER_NOT_LOGGED_IN);
  EXPECT_TRUE(slot_.token.ciphers.empty());

  const CK_BBOOL no = CK_FALSE;
  // Changing the attribute takes effect on a key already prepared, with no new CryptInit, so the
  // privacy is looked up at the time of the call.
  ASSERT_EQ(ssf33->SetAttribute(CKA_PRIVATE, &no, 1), CKR_OK);
  EXPECT_EQ(ssf33->EncryptCBC(in.data(), out.data(), 16, iv), CKR_OK) << "a public key needs no login";
  // The token is looked for at each cipher call too, not just in CryptInit.
  slot_.tokenPresent = false;
  EXPECT_EQ(ssf33->EncryptCBC(in.data(), out.data(), 16, iv), CKR_DEVICE_REMOVED);
}

// The raw-key setters, which nothing in the module calls: an AES key of 16 bytes, an RC4
// stream that goes on across calls until a new key starts it again, and a card key's
// field, each as OpenSSL or the token sees it.
TEST_F(CardKeyObjects, RawKeysWithoutAttributes) {
  const Bytes plain = Text("Pay 1,280.50 CNY to 6222 0210 0112 3456 789, 2024-05-17 09:41:07");
  // 32 bytes, two blocks of 16, as the ECB calls below need whole blocks.
  const Bytes block(plain.begin(), plain.begin() + 32);

  CAESKeyObj aes(1);
  ASSERT_EQ(aes.ApplyDefaultTemplate(), CKR_OK);
  // The raw setter is narrower than CryptInit, which accepts this same 24-byte key as a value.
  EXPECT_EQ(aes.SetKey(kKey24.data(), kKey24.size()), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(aes.SetKey(nullptr, 16), CKR_ATTRIBUTE_VALUE_INVALID);
  ASSERT_EQ(aes.SetKey(kKey16.data(), kKey16.size()), CKR_OK);
  Bytes out(block.size());
  aes.EncryptECB(block.data(), out.data(), out.size());
  EXPECT_EQ(out, oracle::Cipher("AES-128-ECB", kKey16, {}, block, true));

  CRC4KeyObj rc4(1);
  ASSERT_EQ(rc4.ApplyDefaultTemplate(), CKR_OK);
  Bytes stream(plain.size());
  // Without a key there is no stream to continue, so the call has to fail instead of passing the
  // data through.
  EXPECT_EQ(rc4.Crypt(plain.data(), stream.data(), 4), CKR_GENERAL_ERROR) << "no key yet";
  rc4.SetKey(kKey16.data(), static_cast<int>(kKey16.size()));
  ASSERT_EQ(rc4.Crypt(plain.data(), stream.data(), 10), CKR_OK);
  ASSERT_EQ(rc4.Crypt(plain.data() + 10, stream.data() + 10, static_cast<int>(plain.size()) - 10), CKR_OK);
  const Bytes expected = oracle::Cipher("RC4", kKey16, {}, plain, true);
  EXPECT_EQ(stream, expected) << "the stream goes on across calls";
  rc4.SetKey(kKey16.data(), static_cast<int>(kKey16.size()));
  ASSERT_EQ(rc4.Crypt(plain.data(), stream.data(), 10), CKR_OK);
  // Only the first 10 bytes were written again; the rest of the buffer still holds the earlier
  // result and proves nothing about the restart.
  EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 10), Bytes(expected.begin(), expected.begin() + 10))
      << "a new key starts the stream again";
  // The length is signed, so a negative one can get this far and has to be refused before it is
  // used as a count.
  EXPECT_EQ(rc4.Crypt(plain.data(), stream.data(), -1), CKR_GENERAL_ERROR);

  slot_.userLoggedIn = true;
  auto scb2 = NewKey<CSCB2KeyObj>(kKey16, &slot_);
  // No CryptInit follows, and the CKA_VALUE of 16 bytes plays no part: the field sent is the raw
  // key. SetKey gets no length, so the buffer must hold the whole field, 32 bytes for SCB2 and 16
  // for SSF33.
  scb2->SetKey(kKey32.data());
  ASSERT_EQ(scb2->EncryptECB(block.data(), out.data(), 32), CKR_OK);
  auto ssf33 = NewKey<CSSF33KeyObj>(kKey16, &slot_);
  ssf33->SetKey(kKey24.data());
  ASSERT_EQ(ssf33->EncryptECB(block.data(), out.data(), 32), CKR_OK);
  ASSERT_EQ(slot_.token.ciphers.size(), 2u);
  EXPECT_EQ(slot_.token.ciphers[0].key, kKey32);
  // SSF33 was handed 24 bytes and must have taken only the first 16, the size of its field.
  EXPECT_EQ(slot_.token.ciphers[1].key, Bytes(kKey24.begin(), kKey24.begin() + 16));
}
