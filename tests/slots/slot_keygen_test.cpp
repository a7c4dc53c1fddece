// Keys generated through a slot: secret keys with random values, RSA and SM2 key pairs on
// the simulated card (judged by OpenSSL against what the card holds), software RSA pairs,
// key positions, and what another process sees of them.
#include <openssl/ec.h>

#include "SlotFixture.h"
#include "core/VendorDefs.h"
#include "objects/CP11AsymKeyObj.h"
#include "objects/CP11Obj_RSAPrvKey.h"
#include "objects/ObjectTestSupport.h"
#include "support/ChildProcess.h"
#include "support/OpenSslOracle.h"

namespace slottest {
namespace {

namespace oracle = talmor::test::oracle;
using objtest::Text;
using objtest::ValueOf;

// The outcome of one Generate call. It starts as a failure with both handles 0, the handle PKCS
// #11 keeps for no object, so a call that sets nothing cannot pass for a success.
struct Pair {
  CK_RV rv = CKR_GENERAL_ERROR;
  CK_OBJECT_HANDLE publicKey = 0;
  CK_OBJECT_HANDLE privateKey = 0;
};

// Shared ground for the key tests: Plug brings up a card and sets slot_, Generate makes pairs
// through that slot, and the two ExpectCardHolds helpers prove that the card's private key belongs
// to the public key the objects show. Plug, or an assignment to slot_, has to come before the
// others.
class SlotKeys : public SlotFixture {
 protected:
  // Returns void because the ASSERT macros need it. The session is made read-write because PKCS
  // #11 lets only such sessions create token objects.
  void Plug(const CardSetup& setup = {}) {
    AddCard(kReader, setup);
    slot_ = Arrive(kSlot, kReader);
    ASSERT_NE(slot_, nullptr);
    ASSERT_TRUE(slot_->IsTokenRecognized());
    session_.SetReadWrite(true);
  }

  // Asserts nothing itself and hands the return value back, so that refusals can be tested too.
  // With bits 0 or no exponent the attribute is left out of the template altogether, which is how
  // a test asks what happens without it.
  Pair Generate(CK_MECHANISM_TYPE mechanism, bool token, CK_ULONG bits, const Bytes& exponent = {}) {
    AttributeTemplate publicTmpl, privateTmpl;
    publicTmpl.Bool(CKA_TOKEN, token).Bytes(CKA_LABEL, "pair", 4);
    if (bits != 0) publicTmpl.Ulong(CKA_MODULUS_BITS, bits);
    if (!exponent.empty()) publicTmpl.Bytes(CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size());
    privateTmpl.Bool(CKA_TOKEN, token).Bool(CKA_PRIVATE, true).Bytes(CKA_LABEL, "pair", 4);
    CK_MECHANISM mech{mechanism, nullptr, 0};
    Pair pair;
    Held operation(slot_);
    pair.rv = slot_->GenerateKeyPair(&mech, publicTmpl.Data(), publicTmpl.Count(), privateTmpl.Data(),
                                     privateTmpl.Count(), &pair.publicKey, &pair.privateKey, RightsOf(&session_));
    return pair;
  }

  // Null when the handle is unknown or names an object that is no asymmetric key. Most callers
  // dereference the result at once, so check the pair's rv first.
  CP11AsymKeyObj* Key(CK_OBJECT_HANDLE handle) { return dynamic_cast<CP11AsymKeyObj*>(slot_->FindObject(handle)); }

  // OpenSSL encrypts to the public key the objects hold; the card must decrypt it with
  // the private key at the objects' position.
  void ExpectCardHoldsRsaPair(const Pair& pair) {
    // Both halves must show the same modulus and the same position before the card is asked. The
    // random message then comes back only if the private key at that position matches the public
    // key in the objects.
    const Bytes n = ValueOf(*Key(pair.publicKey), CKA_MODULUS);
    const Bytes e = ValueOf(*Key(pair.publicKey), CKA_PUBLIC_EXPONENT);
    EXPECT_EQ(ValueOf(*Key(pair.privateKey), CKA_MODULUS), n);
    EXPECT_EQ(Key(pair.privateKey)->GetKeySpec(), Key(pair.publicKey)->GetKeySpec());
    const oracle::Pkey rsa = oracle::RsaPublic(n, e);
    const Bytes message = oracle::RandomBytes(24);
    const Bytes cipher = oracle::EncryptPkcs1(rsa.get(), message);
    unsigned char block[256] = {};
    unsigned long length = sizeof block;
    Held operation(slot_);
    // The token gives back the decrypted block with its padding still on, so the padding is taken
    // off below and not by the card.
    ASSERT_EQ(slot_->GetToken()->RsaDecrypt(Key(pair.privateKey)->GetKeySpec(), cipher.data(), cipher.size(), block,
                                            &length),
              CKR_OK);
    Bytes whole(block, block + length);
    // The block may come back without its leading zero bytes. They are put back up to the modulus
    // length, since the type 2 layout starts with 00 02: for a 128-byte modulus, a block of 127
    // bytes gets one zero in front.
    whole.insert(whole.begin(), n.size() - whole.size(), 0x00);
    EXPECT_EQ(oracle::UnpadType2(whole), message);
  }

  void ExpectCardHoldsSm2Pair(const Pair& pair) {
    // SM2 keys keep their public point under CKA_MODULUS too: 04, then 32 bytes each of X and Y,
    // 65 in all.
    const Bytes point = ValueOf(*Key(pair.publicKey), CKA_MODULUS);
    ASSERT_EQ(point.size(), 65u);
    EXPECT_EQ(ValueOf(*Key(pair.privateKey), CKA_MODULUS), point);
    const oracle::Pkey sm2 = oracle::Sm2Public(point);
    ASSERT_TRUE(sm2);
    const Bytes message = oracle::RandomBytes(40);
    const Bytes cipher = oracle::Sm2Encrypt(sm2.get(), message);  // 04 X Y C3 C2
    unsigned char plain[64] = {};
    unsigned long length = sizeof plain;
    Held operation(slot_);
    // The card takes the ciphertext without the leading 04, hence the + 1 and - 1. For the 40-byte
    // message that is 64 + 32 + 40 = 136 bytes.
    ASSERT_EQ(slot_->GetToken()->Sm2Decrypt(Key(pair.privateKey)->GetKeySpec(), cipher.data() + 1, cipher.size() - 1,
                                            plain, &length),
              CKR_OK);
    EXPECT_EQ(Bytes(plain, plain + length), message);
  }

  // Null until Plug or the test itself sets it. It is not owned here.
  CSlot* slot_ = nullptr;
  CSession session_{kSlot};
};

// --- Secret keys ----------------------------------------------------------------------------------------

struct SecretCase {
  // One key generation and its outcome. The length and the zero range are looked at only when
  // expected is CKR_OK. The range is half open, so 0, 0 means that no byte has to be zero.
  const char* name;
  CK_MECHANISM_TYPE mechanism;
  CK_ULONG valueLen;  // 0: the template names none
  bool cardEngines;
  bool onToken;
  bool privateKey;
  CK_RV expected;
  CK_ULONG length;
  CK_ULONG zeroFrom, zeroTo;  // bytes that must be zero
};

// The SCB2 rows show that only the first 16 bytes are random: the default key of 32 bytes has
// zeros from 16 to 32, one of 20 bytes has them from 16 to 20. SCB2 also needs cardEngines, or the
// mechanism counts as invalid.
const SecretCase kSecretCases[] = {
    {"AesWithoutValueLenIsIncomplete", CKM_AES_KEY_GEN, 0, false, false, false, CKR_TEMPLATE_INCOMPLETE, 0, 0, 0},
    {"Rc4WithoutValueLenIsIncomplete", CKM_RC4_KEY_GEN, 0, false, false, false, CKR_TEMPLATE_INCOMPLETE, 0, 0, 0},
    {"Rc4WithValueLen5", CKM_RC4_KEY_GEN, 5, false, false, false, CKR_OK, 5, 0, 0},
    {"AesWithValueLen32", CKM_AES_KEY_GEN, 32, false, false, false, CKR_OK, 32, 0, 0},
    {"TripleDesDefaultLength", CKM_DES3_KEY_GEN, 0, false, false, false, CKR_OK, 24, 0, 0},
    {"DoubleLengthDesHasNoKeyClass", CKM_DES2_KEY_GEN, 0, false, false, false, CKR_ATTRIBUTE_TYPE_INVALID, 0, 0, 0},
    {"NotAKeyGeneration", CKM_SHA_1, 0, false, false, false, CKR_MECHANISM_INVALID, 0, 0, 0},
    {"Scb2WithoutTheCardEngine", CKM_SCB2_KEY_GEN, 0, false, false, false, CKR_MECHANISM_INVALID, 0, 0, 0},
    {"Scb2DefaultLength", CKM_SCB2_KEY_GEN, 0, true, false, false, CKR_OK, 32, 16, 32},
    {"Scb2ValueLen20", CKM_SCB2_KEY_GEN, 20, true, false, false, CKR_OK, 20, 16, 20},
    {"ValueLenNoKeyHolds", CKM_AES_KEY_GEN, 0x20000, false, false, false, CKR_ATTRIBUTE_VALUE_INVALID, 0, 0, 0},
    {"PrivateKeyWithoutLogin", CKM_AES_KEY_GEN, 16, false, false, true, CKR_USER_NOT_LOGGED_IN, 0, 0, 0},
    {"AesOnTheToken", CKM_AES_KEY_GEN, 16, false, true, false, CKR_OK, 16, 0, 0},
};

// WithParamInterface adds the parameter to a fixture that is already a GoogleTest test;
// TestWithParam would bring in a second Test base.
class SecretKeys : public SlotKeys, public ::testing::WithParamInterface<SecretCase> {};

TEST_P(SecretKeys, GetRandomValuesOfTheirLength) {
  const SecretCase& c = GetParam();
  // Set before Plug, so that it is in place when the card arrives.
  cardEngines_ = c.cardEngines;
  Plug();
  AttributeTemplate t;
  t.Bool(CKA_TOKEN, c.onToken).Bool(CKA_PRIVATE, c.privateKey);
  if (c.valueLen != 0) t.Ulong(CKA_VALUE_LEN, c.valueLen);
  CK_MECHANISM mechanism{c.mechanism, nullptr, 0};
  // Counted after Plug, so objects that came with the card do not disturb the comparison.
  const size_t before = slot_->GetObjectMap().size();
  CK_OBJECT_HANDLE handle = 0;
  {
    Held operation(slot_);
    EXPECT_EQ(slot_->GenerateKey(&mechanism, t.Data(), t.Count(), &handle, RightsOf(&session_)), c.expected);
  }
  // A refused generation must not leave an object behind, whichever step refused it.
  EXPECT_EQ(slot_->GetObjectMap().size(), before + (c.expected == CKR_OK ? 1 : 0));
  if (c.expected != CKR_OK) return;

  const Bytes value = ValueOf(*slot_->FindObject(handle), CKA_VALUE);
  ASSERT_EQ(value.size(), c.length);
  // The key's CKA_VALUE_LEN tells the length it has, whether the template gave it or not.
  const Bytes length = ValueOf(*slot_->FindObject(handle), CKA_VALUE_LEN);
  // The attribute is raw bytes, so its size is checked before it is copied into a CK_ULONG.
  CK_ULONG stated = 0;
  ASSERT_EQ(length.size(), sizeof stated);
  std::memcpy(&stated, length.data(), sizeof stated);
  EXPECT_EQ(stated, c.length);
  EXPECT_TRUE(std::all_of(value.begin() + c.zeroFrom, value.begin() + c.zeroTo, [](unsigned char b) { return b == 0; }));
  // For SCB2 only the part before the zeros can show randomness; for the others it is the whole
  // value. The shortest such part is the 5-byte RC4 key, which would be all zero by chance about
  // once in 2^40 runs.
  const size_t randomEnd = c.zeroTo != 0 ? c.zeroFrom : value.size();
  EXPECT_FALSE(std::all_of(value.begin(), value.begin() + randomEnd, [](unsigned char b) { return b == 0; }));
  // A session key belongs to the session that made it and is not on the card, so the reinsertion
  // below applies to token keys only.
  if (!c.onToken) {
    EXPECT_EQ(slot_->FindObject(handle)->GetOwningSession(), MakeSessionHandle(&session_));
    return;
  }
  // Taking the card out and putting it back makes the slot read the key from the token again. The
  // same CSlot must serve the reader, and the old handle must still find the same value.
  Remove(kSlot, kReader);
  ASSERT_EQ(Arrive(kSlot, kReader), slot_);
  Held operation(slot_);
  ASSERT_EQ(slot_->Refresh(), CKR_OK);
  ASSERT_NE(slot_->FindObject(handle), nullptr);
  EXPECT_EQ(ValueOf(*slot_->FindObject(handle), CKA_VALUE), value);
}

INSTANTIATE_TEST_SUITE_P(Table, SecretKeys, ::testing::ValuesIn(kSecretCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Key pairs on the card ----------------------------------------------------------------------------------

TEST_F(SlotKeys, PairsOnTheCardTakePositionsAndAnotherProcessSeesThem) {
  Plug();
  ASSERT_EQ(LoginUser(slot_), CKR_OK);
  // RSA and SM2 positions are counted apart: the two RSA pairs get 0 and 1 whatever their size,
  // and the SM2 pair starts at 0 again.
  const Pair rsa1024 = Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, true, 1024);
  const Pair rsa2048 = Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, true, 2048);
  const Pair sm2 = Generate(CKM_SM2_KEY_PAIR_GEN, true, 0);
  ASSERT_EQ(rsa1024.rv, CKR_OK);
  ASSERT_EQ(rsa2048.rv, CKR_OK);
  ASSERT_EQ(sm2.rv, CKR_OK);

  EXPECT_EQ(Key(rsa1024.publicKey)->GetKeySpec(), 0);
  EXPECT_EQ(Key(rsa2048.publicKey)->GetKeySpec(), 1);
  EXPECT_EQ(Key(sm2.publicKey)->GetKeySpec(), 0);
  EXPECT_EQ(ValueOf(*Key(rsa1024.publicKey), CKA_MODULUS).size(), 128u);
  EXPECT_EQ(ValueOf(*Key(rsa2048.publicKey), CKA_MODULUS).size(), 256u);
  // No exponent was asked for: the card's key has 65537.
  EXPECT_EQ(ValueOf(*Key(rsa1024.publicKey), CKA_PUBLIC_EXPONENT), Bytes({0x01, 0x00, 0x01}));
  for (CK_OBJECT_HANDLE handle : {rsa1024.publicKey, rsa1024.privateKey, sm2.privateKey}) {
    EXPECT_EQ(ValueOf(*slot_->FindObject(handle), CKA_LOCAL), Bytes{CK_TRUE});
    EXPECT_TRUE(slot_->FindObject(handle)->IsTokenObject());
  }
  ExpectCardHoldsRsaPair(rsa1024);
  ExpectCardHoldsRsaPair(rsa2048);
  ExpectCardHoldsSm2Pair(sm2);

  // Position alone does not identify a key, since the first RSA pair and the SM2 pair are both at
  // 0; the modulus or point has to match with it.
  struct Expected {
    CK_BYTE keySpec;
    Bytes modulus;
  };
  const std::vector<Expected> expected = {
      {0, ValueOf(*Key(rsa1024.publicKey), CKA_MODULUS)},
      {1, ValueOf(*Key(rsa2048.publicKey), CKA_MODULUS)},
      {0, ValueOf(*Key(sm2.publicKey), CKA_MODULUS)},
  };
  talmor::test::ChildProcess other([&] {
    // A process that starts now finds the slot in the shared table and the keys in the
    // token's objects, with the positions the first process gave them.
    CSlotManager manager(env_.ManagerOptions());
    // Each failing step has its own exit code, so the result in the parent tells where the child
    // stopped. A wrong count of keys gives 10 or more.
    if (manager.Initialize() != 0) return 1;
    CSlot* slot = manager.GetSlot(kSlot);
    if (slot == nullptr || !slot->IsTokenRecognized()) return 2;
    if (slot->Lock() != CKR_OK) return 3;
    CK_RV rv = slot->Login(CKU_USER, Pin(kUserPin), kUserPin.size());
    // Login comes before Refresh because the private halves are to be seen as well, and they are
    // private objects.
    if (rv == CKR_OK) rv = slot->Refresh();
    int matched = 0;
    for (const auto& [handle, object] : slot->GetObjectMap()) {
      const auto* key = dynamic_cast<const CP11AsymKeyObj*>(object.get());
      if (key == nullptr) continue;
      for (const Expected& want : expected) {
        if (ValueOf(*key, CKA_MODULUS) == want.modulus && key->GetKeySpec() == want.keySpec) ++matched;
      }
    }
    // Unlock comes before the result is judged, so the slot is released on both ways out.
    slot->Unlock();
    if (rv != CKR_OK) return 4;
    // Three pairs with two halves each make 6. If one pair were not seen, the child would return
    // 10 + 4 = 14.
    return matched == 6 ? 0 : 10 + matched;
  });
  EXPECT_EQ(other.Wait(), 0);
}

TEST_F(SlotKeys, PositionsRunOutAndComeFreeAgain) {
  // Four RSA positions let the loop below fill the card exactly. With no SM2 position at all, the
  // first SM2 pair is already refused.
  CardSetup setup;
  setup.containers = 4;
  setup.rsaPositions = 4;
  setup.sm2Positions = 0;
  Plug(setup);
  ASSERT_EQ(LoginUser(slot_), CKR_OK);
  // An object made by an application holds its class in 8 bytes; it counts all the same.
  AttributeTemplate data;
  data.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Bytes(CKA_VALUE, "1", 1);
  CK_OBJECT_HANDLE ignored = 0;
  {
    Held operation(slot_);
    ASSERT_EQ(slot_->CreateObject(data.Data(), data.Count(), &ignored, RightsOf(&session_)), CKR_OK);
  }
  std::vector<Pair> pairs;
  for (int i = 0; i < 4; ++i) {
    pairs.push_back(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, true, 1024));
    ASSERT_EQ(pairs.back().rv, CKR_OK);
    // The data object takes no key position: the first pair still gets 0, and the last gets 3.
    EXPECT_EQ(Key(pairs.back().publicKey)->GetKeySpec(), i);
  }
  // Neither refusal may leave half a pair behind, so the count has to stay where it is.
  const size_t full = slot_->GetObjectMap().size();
  EXPECT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, true, 1024).rv, CKR_DEVICE_MEMORY);
  EXPECT_EQ(Generate(CKM_SM2_KEY_PAIR_GEN, true, 0).rv, CKR_DEVICE_MEMORY);
  EXPECT_EQ(slot_->GetObjectMap().size(), full);

  // The key at position 1 found by its modulus; an SM2 point is no RSA modulus.
  CK_BYTE keySpec = 0xFF;
  const Bytes modulus = ValueOf(*Key(pairs[1].publicKey), CKA_MODULUS);
  {
    Held operation(slot_);
    // The lookup has to come before the objects are destroyed, because it needs a key that still
    // exists. Both halves then go, so that nothing holds position 1 any more.
    EXPECT_EQ(slot_->FindKeySpecByModulus(modulus.data(), modulus.size(), &keySpec), CKR_OK);
    EXPECT_EQ(keySpec, 1);
    EXPECT_EQ(slot_->DestroyObject(pairs[1].publicKey, RightsOf(&session_)), CKR_OK);
    EXPECT_EQ(slot_->DestroyObject(pairs[1].privateKey, RightsOf(&session_)), CKR_OK);
  }
  const Pair again = Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, true, 1024);
  ASSERT_EQ(again.rv, CKR_OK);
  // Positions 0, 2 and 3 are still taken, so the new pair can only go into the gap.
  EXPECT_EQ(Key(again.publicKey)->GetKeySpec(), 1);
}

// A process without the user's login does not see the private key imported alone by
// another: a public key it writes takes the private key's position only when it is that
// key's own half (same modulus, as the card shows it), else a position the card holds no
// key at, else none.
TEST_F(SlotKeys, APublicKeyWithoutALoginStaysOffPrivateKeysItCannotSee) {
  // With ownHalf the other process writes the public half of the imported key, otherwise that of
  // an unrelated key. rv is what its CreateObject should return.
  struct Case {
    const char* name;
    uint8_t rsaPositions;
    bool ownHalf;
    CK_RV rv;
  };
  const Case cases[] = {
      {"another key takes a free position", 2, false, CKR_OK},
      {"the key's own half shares its position", 2, true, CKR_OK},
      {"another key on a full card is refused", 1, false, CKR_DEVICE_MEMORY},
  };
  const std::string kLabel = "Zhang Wei 张伟 6222021001123456789";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest sets the fixture up once per test, not per loop pass. Without this pair of calls
    // a case would find the keys and position count of the one before it.
    TearDown();
    SetUp();
    CardSetup setup;
    setup.rsaPositions = c.rsaPositions;
    Plug(setup);
    ASSERT_EQ(LoginUser(slot_), CKR_OK);
    const oracle::RsaParts mine = oracle::PartsOf(oracle::NewRsa(1024).get());
    // Only the private half is imported, with all its CRT parts. No public object therefore tells
    // another process that the position is in use.
    AttributeTemplate privateKey;
    privateKey.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true)
        .Bytes(CKA_LABEL, kLabel.data(), kLabel.size())
        .Bytes(CKA_MODULUS, mine.n.data(), mine.n.size()).Bytes(CKA_PUBLIC_EXPONENT, mine.e.data(), mine.e.size())
        .Bytes(CKA_PRIVATE_EXPONENT, mine.d.data(), mine.d.size()).Bytes(CKA_PRIME_1, mine.p.data(), mine.p.size())
        .Bytes(CKA_PRIME_2, mine.q.data(), mine.q.size()).Bytes(CKA_EXPONENT_1, mine.dp.data(), mine.dp.size())
        .Bytes(CKA_EXPONENT_2, mine.dq.data(), mine.dq.size())
        .Bytes(CKA_COEFFICIENT, mine.qinv.data(), mine.qinv.size());
    CK_OBJECT_HANDLE handle = 0;
    {
      Held operation(slot_);
      ASSERT_EQ(slot_->CreateObject(privateKey.Data(), privateKey.Count(), &handle, RightsOf(&session_)), CKR_OK);
    }
    // The position the import was given; the child's choice is measured against it.
    const CK_BYTE privateSpec = Key(handle)->GetKeySpec();
    const oracle::RsaParts theirs = c.ownHalf ? mine : oracle::PartsOf(oracle::NewRsa(1024).get());

    // The other process: its own slot of the card, nobody logged in.
    constexpr int kRefused = 100;
    // The exit code carries the answer. Below 100 it is the position the public key took, 100
    // means CKR_DEVICE_MEMORY, 101 that the slot could not be connected or locked, 102 that no key
    // object was found, and 103 any other error.
    talmor::test::ChildProcess other([&] {
      // A slot object of its own, so it starts without the objects and the login of slot_. There
      // is no Login call, and CreateObject gets default rights.
      CSlot slot(manager_.get(), kSlot, "QM SLOT 1", false, env_.Base());
      if (slot.Connect(kReader, kReaderCode) != CKR_OK || slot.Lock() != CKR_OK) return kRefused + 1;
      AttributeTemplate publicKey;
      publicKey.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true)
          .Bytes(CKA_LABEL, "public", 6).Bytes(CKA_MODULUS, theirs.n.data(), theirs.n.size())
          .Bytes(CKA_PUBLIC_EXPONENT, theirs.e.data(), theirs.e.size());
      CK_OBJECT_HANDLE made = 0;
      const CK_RV rv = slot.CreateObject(publicKey.Data(), publicKey.Count(), &made, {});
      // After a failed CreateObject made is still 0 unless the call set it, and the cast turns a
      // missing object into null, so key has to be tested before its position is read.
      const auto* key = dynamic_cast<const CP11AsymKeyObj*>(slot.FindObject(made));
      const int position = key == nullptr ? kRefused + 2 : key->GetKeySpec();
      slot.Unlock();
      if (rv == CKR_DEVICE_MEMORY) return kRefused;
      return rv == CKR_OK ? position : kRefused + 3;
    });
    const int result = other.Wait();
    if (c.rv == CKR_OK) {
      // Keeps the codes from 100 up from being taken for positions in the comparison below.
      ASSERT_LT(result, kRefused);
      // Checks both directions at once: the key's own half must be at the private key's position,
      // and an unrelated key must be anywhere else.
      EXPECT_EQ(result == privateSpec, c.ownHalf) << "the public key took position " << result;
    } else {
      EXPECT_EQ(result, kRefused);
    }
    // The private key's position still holds its own public part on the card.
    unsigned char modulus[256] = {}, exponent[8] = {};
    // The lengths go in as buffer sizes and come back as the real ones, so they must be set before
    // the call.
    unsigned long modulusLen = sizeof modulus, exponentLen = sizeof exponent;
    Held operation(slot_);
    ASSERT_EQ(slot_->GetToken()->ReadRsaPublicKey(privateSpec, modulus, &modulusLen, exponent, &exponentLen, 0),
              CKR_OK);
    // Had the child's key been written over this position, the card would show the modulus of
    // theirs here.
    EXPECT_EQ(Bytes(modulus, modulus + modulusLen), mine.n);
  }
}

// SM2 keys read back from the token's records (class and key type in 4 bytes) keep their
// positions taken, and their points are no RSA moduli.
TEST_F(SlotKeys, Sm2PositionsOfKeysReadFromTheToken) {
  Plug();
  ASSERT_EQ(LoginUser(slot_), CKR_OK);
  const Pair first = Generate(CKM_SM2_KEY_PAIR_GEN, true, 0);
  ASSERT_EQ(first.rv, CKR_OK);
  const Bytes point = ValueOf(*Key(first.publicKey), CKA_MODULUS);
  // Takes the first pair through the card, so that the slot has to rebuild it from the records.
  // The login is repeated after the card returns and before Refresh.
  Remove(kSlot, kReader);
  ASSERT_EQ(Arrive(kSlot, kReader), slot_);
  ASSERT_EQ(LoginUser(slot_), CKR_OK);
  {
    Held operation(slot_);
    ASSERT_EQ(slot_->Refresh(), CKR_OK);
    CK_BYTE keySpec = 0xFF;
    // The SM2 key is there and its point is the right one, yet the lookup must miss it, because it
    // answers for RSA keys only.
    EXPECT_EQ(slot_->FindKeySpecByModulus(point.data(), point.size(), &keySpec), CKR_KEY_HANDLE_INVALID);
  }
  const Pair second = Generate(CKM_SM2_KEY_PAIR_GEN, true, 0);
  ASSERT_EQ(second.rv, CKR_OK);
  // Position 1 shows that the key read back still holds 0. If it were overlooked, the new pair
  // would be put on top of it.
  EXPECT_EQ(Key(second.publicKey)->GetKeySpec(), 1);
  ExpectCardHoldsSm2Pair(second);
}

// When the token refuses the records, the pair goes and everything else stays; the
// position counts as free again.
TEST_F(SlotKeys, AFailedPairTakesOnlyWhatItMadeWithIt) {
  Plug();
  ASSERT_EQ(LoginUser(slot_), CKR_OK);
  // A session pair, made in software. It must survive the failure, and it takes no position on the
  // card, so 0 stays free for the token pair.
  const Pair kept = Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, false, 512, {0x01, 0x00, 0x01});
  ASSERT_EQ(kept.rv, CKR_OK);
  AttributeTemplate data;
  data.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Bytes(CKA_VALUE, "1", 1);
  CK_OBJECT_HANDLE keptData = 0;
  {
    Held operation(slot_);
    ASSERT_EQ(slot_->CreateObject(data.Data(), data.Count(), &keptData, RightsOf(&session_)), CKR_OK);
  }
  // Lists only the asymmetric keys, so that the lists before and after the failure can be compared
  // without the data object, which is checked on its own.
  auto keyHandles = [this] {
    std::vector<CK_OBJECT_HANDLE> keys;
    for (const auto& [handle, object] : slot_->GetObjectMap()) {
      if (dynamic_cast<const CP11AsymKeyObj*>(object.get()) != nullptr) keys.push_back(handle);
    }
    return keys;
  };
  const std::vector<CK_OBJECT_HANDLE> keysBefore = keyHandles();

  // The fault is set after the objects to be kept were written and cleared before anything is
  // checked, so it strikes this one generation and the next pair meets a working card.
  cards_[kReader]->ForceStatus(0xD6, 0x6581, false);
  const Pair failed = Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, true, 1024);
  cards_[kReader]->ClearFaults();
  // Only the failure is required, not a particular code. Both handles must be 0, so that the
  // caller is left with no handle to an object that is gone.
  EXPECT_NE(failed.rv, CKR_OK);
  EXPECT_EQ(failed.publicKey, 0u);
  EXPECT_EQ(failed.privateKey, 0u);
  EXPECT_EQ(keyHandles(), keysBefore);
  EXPECT_NE(slot_->FindObject(keptData), nullptr);

  const Pair next = Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, true, 1024);
  ASSERT_EQ(next.rv, CKR_OK);
  // The failed pair's position is given out again, and the check after this proves that the card's
  // key there is the new one that the objects describe.
  EXPECT_EQ(Key(next.publicKey)->GetKeySpec(), 0);
  ExpectCardHoldsRsaPair(next);
}

// --- Key pairs in software -------------------------------------------------------------------------------------

TEST_F(SlotKeys, ASoftwarePairSignsWhatOpenSslVerifies) {
  Plug();
  // A session pair needs its public exponent in the template; without it the answer is
  // CKR_TEMPLATE_INCONSISTENT, as the refusal table below shows.
  const Pair pair = Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, false, 1024, {0x01, 0x00, 0x01});
  ASSERT_EQ(pair.rv, CKR_OK);
  // Session objects have handles from kFirstSessionObjectHandle upwards, which tells them apart
  // from token objects.
  EXPECT_GE(pair.publicKey, CSlot::kFirstSessionObjectHandle);
  EXPECT_EQ(slot_->FindObject(pair.privateKey)->GetOwningSession(), MakeSessionHandle(&session_));
  const Bytes n = ValueOf(*Key(pair.publicKey), CKA_MODULUS);
  EXPECT_EQ(n.size(), 128u);
  EXPECT_EQ(ValueOf(*Key(pair.privateKey), CKA_MODULUS), n);

  auto* privateKey = dynamic_cast<CP11Obj_RSAPrvKey*>(slot_->FindObject(pair.privateKey));
  ASSERT_NE(privateKey, nullptr);
  const Bytes message = Text("a message signed by a session key");
  CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
  unsigned char signature[256] = {};
  CK_ULONG length = sizeof signature;
  // The mechanism includes the hash, so the message goes in whole and unhashed. OpenSSL then
  // hashes it itself and checks the signature with the modulus and exponent of the public object,
  // which ties the two halves together.
  ASSERT_TRUE(privateKey->Sign(&mechanism, message.data(), message.size(), signature, &length, true));
  const oracle::Pkey rsa = oracle::RsaPublic(n, ValueOf(*Key(pair.publicKey), CKA_PUBLIC_EXPONENT));
  EXPECT_TRUE(oracle::VerifyPkcs1(rsa.get(), EVP_sha256(), message, Bytes(signature, signature + length)));
}

// One refused pair generation. With connected false the slot has no token in it.
struct PairCase {
  const char* name;
  CK_MECHANISM_TYPE mechanism;
  bool token;
  Bytes exponent;
  bool connected;
  CK_RV expected;
};

// The last row gives an exponent, so a missing one cannot be the reason for its refusal. Session
// pairs exist for RSA only, which is why SM2 without a token object is not supported.
const PairCase kPairCases[] = {
    {"SessionRsaWithoutExponent", CKM_RSA_PKCS_KEY_PAIR_GEN, false, {}, true, CKR_TEMPLATE_INCONSISTENT},
    {"SessionSm2", CKM_SM2_KEY_PAIR_GEN, false, {}, true, CKR_FUNCTION_NOT_SUPPORTED},
    {"NotAPairMechanism", CKM_AES_KEY_GEN, true, {}, true, CKR_MECHANISM_INVALID},
    {"NoToken", CKM_RSA_PKCS_KEY_PAIR_GEN, false, {0x01, 0x00, 0x01}, false, CKR_TOKEN_NOT_PRESENT},
};

class PairRefusals : public SlotKeys, public ::testing::WithParamInterface<PairCase> {};

TEST_P(PairRefusals, LeaveNoObject) {
  const PairCase& c = GetParam();
  if (c.connected) {
    Plug();
  } else {
    // Connect itself succeeds without a token, so the refusal has to come from the key generation.
    slot_ = StandaloneSlot(4);
    ASSERT_EQ(slot_->Connect("", kReaderCode), CKR_OK);
  }
  // Taken after the slot is connected in either way, so that only objects left by the refused call
  // would change the count.
  const size_t before = slot_->GetObjectMap().size();
  const Pair pair = Generate(c.mechanism, c.token, 1024, c.exponent);
  EXPECT_EQ(pair.rv, c.expected);
  EXPECT_EQ(slot_->GetObjectMap().size(), before);
}

INSTANTIATE_TEST_SUITE_P(Table, PairRefusals, ::testing::ValuesIn(kPairCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace slottest
