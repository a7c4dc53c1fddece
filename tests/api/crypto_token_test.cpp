// The engines on a slot with a simulated first-family card: signatures, decryption and
// SM2 made by the card and judged by OpenSSL, key wrapping, and the three unwrap forms
// with envelopes that OpenSSL made.

#include <openssl/core_names.h>
#include <openssl/encoder.h>

#include "api/KeyWrapping.h"
#include "api/crypto_fixture.h"
#include "core/VendorDefs.h"
#include "objects/CP11AsymKeyObj.h"
#include "objects/ObjectTestSupport.h"
#include "objects/StoreChange.h"
#include "slots/SlotFixture.h"
#include "support/OpenSslOracle.h"
#include "tokens/card/CToken5815Auto.h"

namespace slottest {
namespace {

namespace oracle = talmor::test::oracle;
using objtest::Text;
using objtest::ValueOf;

// DER item: tag, definite length, content.
Bytes Der(unsigned char tag, const Bytes& content) {
  Bytes out = {tag};
  const size_t n = content.size();
  // The length takes the shortest form that fits: one byte below 128, 0x81 and one byte up to 255,
  // 0x82 and two bytes above that. A 128-byte session key thus starts 04 81 80, and 256 bytes of
  // content would start with the tag and 82 01 00. Two length bytes reach 65535, so callers must
  // keep the content within that.
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// These hold content bytes without tag or length; EnvelopeParts passes them through Der with tag
// 0x06 to get complete items.
const Bytes kRsaEncryptionOid = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
const Bytes kDesEde3Oid = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x03, 0x07};

// OpenSSL's DER RSAPrivateKey of a key.
Bytes RsaPrivateKeyDer(EVP_PKEY* key) {
  // "type-specific" asks for the bare RSAPrivateKey structure instead of a PKCS#8 wrapping, which
  // is the form MakeEnvelope encrypts.
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr);
  unsigned char* data = nullptr;
  size_t length = 0;
  // With data null on entry the encoder allocates the buffer itself, so it is released with
  // OPENSSL_free after the copy into out. The context is freed before the result is tested, so the
  // throwing path does not leak it; freeing a null context is allowed.
  const bool ok = ctx != nullptr && OSSL_ENCODER_to_data(ctx, &data, &length) == 1;
  OSSL_ENCODER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("RSAPrivateKey DER");
  Bytes out(data, data + length);
  OPENSSL_free(data);
  return out;
}

// The elements of an envelope, held apart until Build so that a test can spoil one and leave the
// rest intact. The two encrypted fields start empty and are filled by MakeEnvelope; the other
// elements have usable defaults.
struct EnvelopeParts {
  Bytes version = Der(0x02, {0x00});
  Bytes oid1 = Der(0x06, kRsaEncryptionOid);
  Bytes oid2 = Der(0x06, kDesEde3Oid);
  Bytes sessionKey;  // encrypted
  Bytes privateKey;  // encrypted
  Bytes trailer;     // inside the SEQUENCE after element 5
  // The lengths are worked out here from the current contents. After a field has been shortened or
  // extended, the DER around it is still consistent, so a refusal is due to the changed element
  // and not to a stale outer length.
  Bytes Build() const {
    return Der(0x30, Concat({version, oid1, oid2, Der(0x04, sessionKey), Der(0x04, privateKey), trailer}));
  }
};

// The family's concrete driver, signing included, talking to the simulated card in this
// process; its token lock is a named mutex of the test's own.
class CardDriver : public CToken5815Auto {
 public:
  CardDriver(CSlot* slot, const std::string& path, tokensim::Card5815& card, const std::string& mutexName)
      : CToken5815Auto(slot, path, true, true), card_(card) {
    SetMutexName(mutexName);
  }
  // A missing card fails before the base driver is asked. Power is applied only to a card that
  // lacks it, so a repeated open does not power it on again. InitAfterOpen runs only once the base
  // open has succeeded, and its result becomes the result of the open.
  CK_RV OpenDevice() override {
    if (!card_.IsPresent()) return CKR_DEVICE_ERROR;
    if (!card_.IsPowered()) card_.PowerOn();
    const CK_RV rv = CToken5815Auto::OpenDevice();
    return rv != CKR_OK ? rv : InitAfterOpen();
  }
  CK_RV Transmit(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                 unsigned long* answerLen, unsigned long) override {
    const Bytes apdu(command, command + commandLen);
    // The five bytes W R S T 0 are a reset request to the reader and not a card command, so they
    // are answered with the card's ATR. Other input goes to the simulated card unchanged.
    const Bytes reply = apdu == Bytes{'W', 'R', 'S', 'T', 0x00} ? card_.Atr() : card_.Transmit(apdu);
    // On entry answerLen is the capacity of the answer buffer, on success the length of the reply.
    // An empty reply or one larger than the buffer is reported as a device error before a byte is
    // copied, with answerLen left as it was.
    if (reply.empty() || reply.size() > *answerLen) return CKR_DEVICE_ERROR;
    std::copy(reply.begin(), reply.end(), answer);
    *answerLen = reply.size();
    return CKR_OK;
  }

 private:
  // A reference to a card owned elsewhere: the card must outlive the driver, and its state carries
  // over from one driver to the next.
  tokensim::Card5815& card_;
};

// Puts a logged-in session on a slot whose driver talks to a simulated card. Helpers that call the
// slot or session create a Held for their own scope, and some tests hold one of their own while
// calling those helpers, so Held has to nest within a thread. Object handles pass between helpers,
// and Value reads attributes back to build the matching OpenSSL keys.
class TokenCrypto : public SlotFixture {
 protected:
  void SetUp() override {
    SlotFixture::SetUp();
    // Set before the card arrives, so that a driver requested for the reader is a CardDriver bound
    // to the card registered under that path. A path with no card yields no driver. The lambda
    // captures the fixture and must not be called after it is gone.
    CSlot::SetDriverFactory([this](CSlot* slot, const std::string& path, unsigned long,
                                   bool) -> std::unique_ptr<CTokenBase> {
      const auto card = cards_.find(path);
      if (card == cards_.end()) return nullptr;
      return std::make_unique<CardDriver>(slot, path, *card->second, TokenMutexName(path));
    });
    CardSetup setup;
    setup.sm2Positions = 4;  // an imported SM2 pair's public half takes a position of its own
    AddCard(kReader, setup);
    slot_ = Arrive(kSlot, kReader);
    // A fatal failure in SetUp keeps the test body from running, which is why the tests and
    // helpers use slot_ without checking it.
    ASSERT_NE(slot_, nullptr);
    ASSERT_TRUE(slot_->IsTokenRecognized());
    session_.SetReadWrite(true);
    ASSERT_EQ(LoginUser(slot_), CKR_OK);
  }

  // Creates both halves as token objects labelled "pair" and returns them as public, private. Pass
  // 0 bits for SM2: the modulus size is then left out of the template.
  // ARefusedChangeLeavesTheWrapTemplateAsItWas relies on the label, so changing it here breaks
  // that test.
  std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> GeneratePair(CK_MECHANISM_TYPE mechanism, CK_ULONG bits) {
    AttributeTemplate publicTmpl, privateTmpl;
    publicTmpl.Bool(CKA_TOKEN, true).Bytes(CKA_LABEL, "pair", 4);
    if (bits != 0) publicTmpl.Ulong(CKA_MODULUS_BITS, bits);
    privateTmpl.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bytes(CKA_LABEL, "pair", 4);
    CK_MECHANISM mech{mechanism, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    Held operation(slot_);
    EXPECT_EQ(slot_->GenerateKeyPair(&mech, publicTmpl.Data(), publicTmpl.Count(), privateTmpl.Data(),
                                     privateTmpl.Count(), &publicKey, &privateKey, RightsOf(&session_)),
              CKR_OK);
    return {publicKey, privateKey};
  }

  CK_OBJECT_HANDLE Create(AttributeTemplate& tmpl) {
    CK_OBJECT_HANDLE handle = 0;
    Held operation(slot_);
    EXPECT_EQ(slot_->CreateObject(tmpl.Data(), tmpl.Count(), &handle, RightsOf(&session_)), CKR_OK);
    return handle;
  }

  // A session RSA public key with the public half of an OpenSSL key.
  CK_OBJECT_HANDLE CreatePublicSessionKey(EVP_PKEY* rsa) {
    const Bytes n = oracle::RsaPart(rsa, "n"), e = oracle::RsaPart(rsa, "e");
    AttributeTemplate tmpl;
    tmpl.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, false)
        .Bytes(CKA_MODULUS, n.data(), n.size()).Bytes(CKA_PUBLIC_EXPONENT, e.data(), e.size());
    return Create(tmpl);
  }

  // The result of FindObject is dereferenced unchecked, so the handle must name an existing
  // object. After a failed unwrap, test the handle first.
  Bytes Value(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type) { return ValueOf(*slot_->FindObject(handle), type); }

  Bytes SignWith(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& data, bool inParts) {
    Held operation(slot_);
    CK_MECHANISM mechanism{type, nullptr, 0};
    EXPECT_EQ(session_.SignInit(&mechanism, key), CKR_OK);
    // Room for a signature by an RSA key of up to 2048 bits; the 1024-bit pairs give 128 bytes and
    // SM2 gives 64. The vector is cut to the returned length at the end.
    Bytes out(256);
    CK_ULONG len = out.size();
    if (inParts) {
      // The second part takes whatever the halving left, so odd sizes lose nothing: 29 bytes go in
      // as 14 and 15.
      EXPECT_EQ(session_.SignUpdate(data.data(), data.size() / 2), CKR_OK);
      EXPECT_EQ(session_.SignUpdate(data.data() + data.size() / 2, data.size() - data.size() / 2), CKR_OK);
      EXPECT_EQ(session_.SignFinal(out.data(), &len), CKR_OK);
    } else {
      EXPECT_EQ(session_.Sign(data.data(), data.size(), out.data(), &len, true), CKR_OK);
    }
    out.resize(len);
    return out;
  }

  CK_RV DecryptWith(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& in, Bytes* out) {
    Held operation(slot_);
    CK_MECHANISM mechanism{type, nullptr, 0};
    CK_RV rv = session_.DecryptInit(&mechanism, key);
    if (rv != CKR_OK) return rv;
    // The extra byte keeps data() from being null for empty input, since a null output pointer
    // would turn the call into a length query. The plaintext is not longer than the ciphertext, so
    // the buffer suffices. A failed Decrypt empties out, while a failed DecryptInit returns
    // earlier and leaves it untouched.
    out->assign(in.size() + 1, 0);
    CK_ULONG len = out->size();
    rv = session_.Decrypt(in.data(), in.size(), out->data(), &len);
    out->resize(rv == CKR_OK ? len : 0);
    return rv;
  }

  CK_RV Unwrap(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& wrapped, AttributeTemplate& tmpl,
               CK_OBJECT_HANDLE* handle) {
    Held operation(slot_);
    CK_MECHANISM mechanism{type, nullptr, 0};
    return UnwrapKey(session_, *slot_, &mechanism, key, wrapped.data(), wrapped.size(), tmpl.Data(), tmpl.Count(),
                     handle);
  }

  // An envelope for the 2048-bit key, its session key sealed to the unwrapping key.
  EnvelopeParts MakeEnvelope(EVP_PKEY* imported, CK_OBJECT_HANDLE unwrappingPublic) {
    // The unwrapping key's private half is on the card, so the OpenSSL key is rebuilt from the
    // public attributes. What it encrypts can then be opened by the card's key.
    const oracle::Pkey unwrapping =
        oracle::RsaPublic(Value(unwrappingPublic, CKA_MODULUS), Value(unwrappingPublic, CKA_PUBLIC_EXPONENT));
    const Bytes sessionKey = oracle::RandomBytes(24);
    Bytes der = RsaPrivateKeyDer(imported);
    // ECB works on whole 8-byte blocks, so the DER is filled up with zeros: 1190 bytes become
    // 1192, and 1192 stay 1192. The zeros lie beyond the length stated in the DER's own header, so
    // a reader that follows that length does not take them for key data.
    der.resize((der.size() + 7) / 8 * 8, 0);
    EnvelopeParts parts;
    parts.sessionKey = oracle::EncryptPkcs1(unwrapping.get(), sessionKey);
    parts.privateKey = oracle::Cipher("DES-EDE3-ECB", sessionKey, {}, der, true);
    return parts;
  }

  size_t ObjectCount() { return slot_->GetObjectMap().size(); }
  // Counts public and private key objects and leaves out other classes, unlike ObjectCount, which
  // takes the whole map. An object without a CKA_CLASS is passed over.
  size_t KeyCount() {
    size_t keys = 0;
    for (const auto& [handle, object] : slot_->GetObjectMap()) {
      const CP11ObjAttr* cls = object->GetAttribute(CKA_CLASS);
      if (cls != nullptr && (cls->GetUlong() == CKO_PUBLIC_KEY || cls->GetUlong() == CKO_PRIVATE_KEY)) ++keys;
    }
    return keys;
  }
  // The module's SM2 ciphertext is X || Y || C3 || C2; OpenSSL's side of the oracle
  // speaks the card's 04 X Y C3 C2.
  static Bytes FromCardLayout(const Bytes& cipher) {
    // Drops the leading 04 that OpenSSL's side carries. A 13-byte message gives 1 + 64 + 32 + 13 =
    // 110 bytes in the card's layout and 109 in the module's. An empty input makes at() throw.
    EXPECT_EQ(cipher.at(0), 0x04);
    return Bytes(cipher.begin() + 1, cipher.end());
  }
  static Bytes ToCardLayout(const Bytes& cipher) { return Concat({Bytes{0x04}, cipher}); }

  // Not owned by the fixture. Taking the card out and putting it back yields the same slot object,
  // which the last test asserts, so the pointer stays usable across a removal.
  CSlot* slot_ = nullptr;
  CSession session_{kSlot, ManagerSlots()};
};

TEST_F(TokenCrypto, CardSignaturesVerifyWithOpenSslAndTheModule) {
  const auto [publicKey, privateKey] = GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN, 1024);
  const oracle::Pkey rsa = oracle::RsaPublic(Value(publicKey, CKA_MODULUS), Value(publicKey, CKA_PUBLIC_EXPONENT));
  const Bytes data = Text("card signature over this text");
  const struct {
    CK_MECHANISM_TYPE mechanism;
    const char* digest;
  } cases[] = {{CKM_MD5_RSA_PKCS, "MD5"},       {CKM_SHA1_RSA_PKCS, "SHA1"},     {CKM_SHA224_RSA_PKCS, "SHA224"},
               {CKM_SHA256_RSA_PKCS, "SHA256"}, {CKM_SHA384_RSA_PKCS, "SHA384"}, {CKM_SHA512_RSA_PKCS, "SHA512"}};
  // The largest case still fits the 1024-bit key: SHA-512 needs an 83-byte DigestInfo and at least
  // 11 bytes of padding, 94 of the 128 available. A larger digest structure or a smaller key would
  // need this sum done again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digest);
    for (bool inParts : {false, true}) {
      const Bytes signature = SignWith(c.mechanism, privateKey, data, inParts);
      EXPECT_TRUE(oracle::VerifyPkcs1(rsa.get(), c.digest, data, signature)) << inParts;
      Held operation(slot_);
      CK_MECHANISM mechanism{c.mechanism, nullptr, 0};
      // Verification is single-part even for a signature made in parts, so both ways of signing
      // must cover the same message bytes. Held is created after SignWith has returned and is
      // released at the end of each pass.
      ASSERT_EQ(session_.VerifyInit(&mechanism, publicKey), CKR_OK);
      EXPECT_EQ(session_.Verify(data.data(), data.size(), signature.data(), signature.size()), CKR_OK);
    }
  }
}

TEST_F(TokenCrypto, Sm2SignatureAndCiphertextOnTheCard) {
  const auto [publicKey, privateKey] = GeneratePair(CKM_SM2_KEY_PAIR_GEN, 0);
  // For an SM2 key CKA_MODULUS carries the public point, with its leading format byte, in place of
  // an RSA modulus.
  const Bytes point = Value(publicKey, CKA_MODULUS);
  const oracle::Pkey sm2 = oracle::Sm2Public(point);
  ASSERT_TRUE(sm2);
  const Bytes data = Text("sm2 signed message");
  // Both mechanisms are given the message itself and checked by the same OpenSSL call, so both
  // must hash it in the way SM2 verification expects. The 64 bytes are r and s at 32 bytes each,
  // not a DER signature.
  for (CK_MECHANISM_TYPE type : {CKM_SM2_SIGN_VERIFY, CKM_SM2_SM3_SIGN_VERIFY}) {
    const Bytes signature = SignWith(type, privateKey, data, false);
    ASSERT_EQ(signature.size(), 64u);
    EXPECT_TRUE(oracle::Sm2Verify(sm2.get(), data, signature));
  }

  // What the module encrypts, OpenSSL and the module decrypt; and the other way round.
  const Bytes message = Text("sm2 plaintext");
  // SM2 adds 96 bytes to the plaintext: 64 for the point X || Y and 32 for the hash C3. The
  // 13-byte message therefore gives 109, and the length check below demands exactly that, without
  // a leading 04.
  Bytes cipher(message.size() + 96);
  {
    Held operation(slot_);
    CK_MECHANISM mechanism{CKM_SM2_CRYPT, nullptr, 0};
    ASSERT_EQ(session_.EncryptInit(&mechanism, publicKey), CKR_OK);
    CK_ULONG len = cipher.size();
    ASSERT_EQ(session_.Encrypt(message.data(), message.size(), cipher.data(), &len), CKR_OK);
    ASSERT_EQ(len, cipher.size());
  }
  Bytes back;
  ASSERT_EQ(DecryptWith(CKM_SM2_CRYPT, privateKey, cipher, &back), CKR_OK);
  EXPECT_EQ(back, message);
  const Bytes fromOpenSsl = FromCardLayout(oracle::Sm2Encrypt(sm2.get(), message));
  ASSERT_EQ(DecryptWith(CKM_SM2_CRYPT, privateKey, fromOpenSsl, &back), CKR_OK);
  EXPECT_EQ(back, message);
}

TEST_F(TokenCrypto, CardDecryptsWhatOpenSslEncrypts) {
  const auto [publicKey, privateKey] = GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN, 1024);
  const oracle::Pkey rsa = oracle::RsaPublic(Value(publicKey, CKA_MODULUS), Value(publicKey, CKA_PUBLIC_EXPONENT));
  const Bytes message = Text("for the card only");
  Bytes back;
  // The result must equal the message itself, so the PKCS#1 padding has to be removed on the way:
  // 128 bytes go in and 17 come out.
  ASSERT_EQ(DecryptWith(CKM_RSA_PKCS, privateKey, oracle::EncryptPkcs1(rsa.get(), message), &back), CKR_OK);
  EXPECT_EQ(back, message);
}

TEST_F(TokenCrypto, EnvelopeImportsTheExactKey) {
  const auto [unwrapPublic, unwrapPrivate] = GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN, 1024);
  // Exponent 3 and a key whose parts have every length DER gives them.
  const oracle::Pkey imported = oracle::NewRsa(2048);
  const oracle::RsaParts key = oracle::PartsOf(imported.get());
  const Bytes envelope = MakeEnvelope(imported.get(), unwrapPublic).Build();
  AttributeTemplate tmpl;
  tmpl.Bytes(CKA_LABEL, "abc", 3).Bytes(CKA_ID, "id-7", 4);
  CK_OBJECT_HANDLE handle = 0;
  const size_t before = KeyCount();
  ASSERT_EQ(Unwrap(CKM_RSA_PKCS, unwrapPrivate, envelope, tmpl, &handle), CKR_OK);
  ASSERT_NE(handle, 0u);
  // One handle comes back but two keys are added, the public half along with the private one.
  // Counting keys instead of objects keeps other objects an import may add out of the sum.
  EXPECT_EQ(KeyCount(), before + 2);
  EXPECT_EQ(Value(handle, CKA_MODULUS), key.n);
  EXPECT_EQ(Value(handle, CKA_LABEL), Text("abc"));
  // The ID is read back with a zero byte appended, 5 bytes for the 4 given, while the label comes
  // back at its own length. A caller comparing IDs after an import has to allow for it.
  EXPECT_EQ(Value(handle, CKA_ID), Concat({Text("id-7"), Bytes{0}}));
  EXPECT_TRUE(Value(handle, CKA_PRIVATE_EXPONENT).empty());  // the private parts live on the card only

  // The card now decrypts with the imported key.
  const Bytes message = Text("for the imported key");
  Bytes back;
  ASSERT_EQ(DecryptWith(CKM_RSA_PKCS, handle, oracle::EncryptPkcs1(imported.get(), message), &back), CKR_OK);
  EXPECT_EQ(back, message);
  // No decryption stays behind after the import.
  EXPECT_EQ(session_.GetActiveOperations() & CSession::OP_DECRYPT, 0UL);
}

TEST_F(TokenCrypto, MalformedEnvelopesAreRefusedAndLeaveNothing) {
  const auto [unwrapPublic, unwrapPrivate] = GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN, 1024);
  const oracle::Pkey imported = oracle::NewRsa(2048);
  const EnvelopeParts good = MakeEnvelope(imported.get(), unwrapPublic);
  const oracle::Pkey small = oracle::NewRsa(1024);
  const EnvelopeParts smallKey = MakeEnvelope(small.get(), unwrapPublic);

  struct Case {
    const char* name;
    Bytes envelope;
    CK_RV expected;
  };
  std::vector<Case> cases;
  // Each case starts from a fresh copy of the valid envelope and changes one thing, so the
  // expected code can be tied to that change.
  auto with = [&](const char* name, auto change, CK_RV expected) {
    EnvelopeParts parts = good;
    change(parts);
    cases.push_back({name, parts.Build(), expected});
  };
  // Element 4 must be as long as the unwrapping key's modulus, 128 bytes for 1024 bits; this case
  // and the next sit one byte to either side.
  with("element 4 of 127 bytes", [](EnvelopeParts& p) { p.sessionKey.pop_back(); }, CKR_TEMPLATE_INCOMPLETE);
  with("element 4 of 129 bytes", [](EnvelopeParts& p) { p.sessionKey.push_back(0); }, CKR_TEMPLATE_INCOMPLETE);
  with("an element after the fifth", [](EnvelopeParts& p) { p.trailer = Der(0x02, {1}); }, CKR_TEMPLATE_INCOMPLETE);
  with("version not an INTEGER", [](EnvelopeParts& p) { p.version = Der(0x04, {0}); }, CKR_TEMPLATE_INCOMPLETE);
  // The length is right and the leading 0x42 keeps the number below the modulus, so this passes
  // the size check and fails when decrypted. That is why the code differs from the structural
  // refusals.
  with("session key not for this key", [](EnvelopeParts& p) { p.sessionKey.assign(128, 0x42); }, CKR_DATA_LEN_RANGE);
  // 64 bytes, like the 256 in the next case, is a whole number of cipher blocks. The refusal thus
  // comes from what the decryption yields: here bytes that are no DER, there the real start of a
  // key whose header promises more than is present.
  with("private key not DER", [](EnvelopeParts& p) { p.privateKey.assign(64, 0x13); }, CKR_TEMPLATE_INCOMPLETE);
  with("private key cut short", [](EnvelopeParts& p) { p.privateKey.resize(256); }, CKR_TEMPLATE_INCOMPLETE);
  cases.push_back({"a 1024-bit key", smallKey.Build(), CKR_ARGUMENTS_BAD});
  Bytes truncated = good.Build();
  // The outer length was computed before the cut, so it now claims one byte more than the input
  // holds.
  truncated.resize(truncated.size() - 1);
  cases.push_back({"SEQUENCE longer than the input", truncated, CKR_TEMPLATE_INCOMPLETE});
  cases.push_back({"indefinite length", Bytes{0x30, 0x80, 0x02, 0x01, 0x00, 0x00, 0x00}, CKR_TEMPLATE_INCOMPLETE});
  // 0x85 announces five length bytes, 0 0 0 0 3, and three content bytes do follow. The value
  // itself would fit, so it is the number of length bytes that is refused.
  cases.push_back({"five length bytes", Bytes{0x30, 0x85, 0, 0, 0, 0, 3, 2, 1, 0}, CKR_TEMPLATE_INCOMPLETE});
  cases.push_back({"one byte", Bytes{0x30}, CKR_TEMPLATE_INCOMPLETE});
  cases.push_back({"nothing", Bytes{}, CKR_TEMPLATE_INCOMPLETE});
  Bytes trailing = good.Build();
  trailing.push_back(0xEE);  // after the SEQUENCE: not looked at
  cases.push_back({"bytes after the SEQUENCE", trailing, CKR_OK});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, since an accepted envelope leaves its objects behind and would
    // upset a count made before the loop.
    const size_t before = ObjectCount();
    AttributeTemplate tmpl;
    tmpl.Bytes(CKA_LABEL, "import", 6);
    // A nonzero start value lets the check below show that a refused unwrap sets the handle to
    // zero and does not just leave it alone.
    CK_OBJECT_HANDLE handle = 0x1234;
    EXPECT_EQ(Unwrap(CKM_RSA_PKCS, unwrapPrivate, c.envelope, tmpl, &handle), c.expected);
    if (c.expected != CKR_OK) {
      EXPECT_EQ(handle, 0u);
      EXPECT_EQ(ObjectCount(), before);
    }
  }
}

TEST_F(TokenCrypto, FailedFinalCheckRemovesEverythingTheUnwrapMade) {
  const auto [unwrapPublic, unwrapPrivate] = GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN, 1024);
  const oracle::Pkey imported = oracle::NewRsa(2048);
  // An unwrap template the imported key does not meet (an envelope's key does not sign)
  // holds the import back.
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE constraint{CKA_SIGN, &yes, sizeof yes};
  // The template is the raw bytes of one attribute record whose value pointer leads to a local.
  // Both locals stay in scope until the unwrap is done, so the record can be followed whenever it
  // is compared.
  ASSERT_EQ(slot_->FindObject(unwrapPrivate)
                ->SetAttribute(CKA_UNWRAP_TEMPLATE, &constraint, sizeof constraint),
            CKR_OK);
  const size_t before = ObjectCount();
  AttributeTemplate tmpl;
  tmpl.Bytes(CKA_LABEL, "import", 6);
  CK_OBJECT_HANDLE handle = 0;
  // The envelope itself is valid, so the refusal comes after the import has produced objects.
  // ObjectCount is compared because it covers whatever the import added, keys or not.
  EXPECT_EQ(Unwrap(CKM_RSA_PKCS, unwrapPrivate, MakeEnvelope(imported.get(), unwrapPublic).Build(), tmpl, &handle),
            CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(ObjectCount(), before);
}

TEST_F(TokenCrypto, RawRsaUnwrapOfASecretKey) {
  const auto [publicKey, privateKey] = GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN, 1024);
  const Bytes n = Value(publicKey, CKA_MODULUS);
  const oracle::Pkey rsa = oracle::RsaPublic(n, Value(publicKey, CKA_PUBLIC_EXPONENT));
  const Bytes aesKey = oracle::RandomBytes(16);
  // Raw RSA has no padding to mark where the key begins, so it is placed at the end of a
  // modulus-sized block: bytes 112 to 127 of 128. The zeros in front also keep the number below
  // the modulus. CKA_VALUE_LEN in the template tells how many trailing bytes to take.
  Bytes block(n.size(), 0);
  std::copy(aesKey.begin(), aesKey.end(), block.end() - 16);
  const Bytes wrapped = oracle::RawPublic(rsa.get(), block);

  AttributeTemplate tmpl;
  tmpl.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Ulong(CKA_VALUE_LEN, 16).Bool(CKA_TOKEN, false);
  CK_OBJECT_HANDLE handle = 0;
  ASSERT_EQ(Unwrap(CKM_RSA_X_509, privateKey, wrapped, tmpl, &handle), CKR_OK);
  EXPECT_EQ(Value(handle, CKA_VALUE), aesKey);

  AttributeTemplate notSecret;
  notSecret.Ulong(CKA_CLASS, CKO_PRIVATE_KEY);
  // The wrapped data is still good in these two calls; first the class and then the mechanism is
  // wrong, so each code has a single cause.
  EXPECT_EQ(Unwrap(CKM_RSA_X_509, privateKey, wrapped, notSecret, &handle), CKR_TEMPLATE_INCOMPLETE);
  EXPECT_EQ(Unwrap(CKM_SHA1_RSA_PKCS, privateKey, wrapped, tmpl, &handle), CKR_MECHANISM_INVALID);
}

TEST_F(TokenCrypto, Sm2KeyPairUnwrap) {
  const auto [publicKey, privateKey] = GeneratePair(CKM_SM2_KEY_PAIR_GEN, 0);
  const oracle::Pkey card = oracle::Sm2Public(Value(publicKey, CKA_MODULUS));
  const oracle::Pkey imported = oracle::NewSm2();
  const Bytes point = oracle::Sm2PublicPoint(imported.get());
  // The sealed content is X || Y followed by the private scalar, with the point's leading format
  // byte left out. The check of CKA_MODULUS below expects the full point, so the import has to put
  // that byte back.
  const Bytes plain = Concat({Bytes(point.begin() + 1, point.end()), oracle::Sm2PrivateScalar(imported.get())});
  AttributeTemplate tmpl;
  tmpl.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_SM2).Bool(CKA_TOKEN, true).Bytes(CKA_LABEL, "sm2", 3);
  CK_OBJECT_HANDLE handle = 0;
  ASSERT_EQ(Unwrap(CKM_SM2_CRYPT, privateKey, FromCardLayout(oracle::Sm2Encrypt(card.get(), plain)), tmpl, &handle),
            CKR_OK);
  EXPECT_EQ(Value(handle, CKA_MODULUS), point);
  // The card signs with the imported key; OpenSSL checks it against that key.
  const Bytes data = Text("signed by the imported key");
  EXPECT_TRUE(oracle::Sm2Verify(imported.get(), data, SignWith(CKM_SM2_SIGN_VERIFY, handle, data, false)));
}

TEST_F(TokenCrypto, WrapLeavesTheApplicationsEncryptionAlone) {
  const oracle::Pkey rsa = oracle::NewRsa(1024);
  const CK_OBJECT_HANDLE wrapKey = CreatePublicSessionKey(rsa.get());
  const Bytes keyValue = oracle::RandomBytes(16), iv = oracle::RandomBytes(16), plain = oracle::RandomBytes(32);
  AttributeTemplate secret;
  secret.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Bool(CKA_TOKEN, false)
      .Bytes(CKA_VALUE, keyValue.data(), keyValue.size());
  const CK_OBJECT_HANDLE aes = Create(secret);

  Held operation(slot_);
  // The mechanism needs a writable pointer, so it gets a copy and iv stays constant for the
  // comparison with OpenSSL at the end.
  Bytes parameter = iv;
  CK_MECHANISM cbc{CKM_AES_CBC, parameter.data(), parameter.size()};
  ASSERT_EQ(session_.EncryptInit(&cbc, aes), CKR_OK);
  Bytes out(32);
  CK_ULONG len = 16;
  // Half of the message is encrypted before the wrapping calls, leaving a CBC chain open in the
  // session that they could disturb.
  ASSERT_EQ(session_.EncryptUpdate(plain.data(), 16, out.data(), &len), CKR_OK);

  CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
  CK_ULONG wrappedLength = 0;
  // A null output asks for the size, which is the wrapping key's modulus length and not the 16
  // bytes of the key. This query and the real call both run while the AES encryption is open.
  ASSERT_EQ(WrapKey(session_, *slot_, &pkcs, wrapKey, aes, nullptr, &wrappedLength), CKR_OK);
  ASSERT_EQ(wrappedLength, 128u);
  Bytes wrapped(wrappedLength);
  ASSERT_EQ(WrapKey(session_, *slot_, &pkcs, wrapKey, aes, wrapped.data(), &wrappedLength), CKR_OK);
  EXPECT_EQ(oracle::DecryptPkcs1(rsa.get(), wrapped), keyValue);

  len = 16;
  ASSERT_EQ(session_.EncryptUpdate(plain.data() + 16, 16, out.data() + 16, &len), CKR_OK);
  // The second block depends on the first through CBC chaining. Equality with a one-shot
  // encryption of all 32 bytes shows that WrapKey neither ended nor altered the open operation.
  EXPECT_EQ(out, oracle::Cipher("AES-128-CBC", keyValue, iv, plain, true));

  // Refusals: a key that may not leave, a mechanism that does not wrap.
  secret.Bool(CKA_EXTRACTABLE, false);
  const CK_OBJECT_HANDLE kept = Create(secret);
  EXPECT_EQ(WrapKey(session_, *slot_, &pkcs, wrapKey, kept, wrapped.data(), &wrappedLength), CKR_KEY_NOT_WRAPPABLE);
  CK_MECHANISM sha{CKM_SHA1_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(WrapKey(session_, *slot_, &sha, wrapKey, aes, wrapped.data(), &wrappedLength), CKR_MECHANISM_INVALID);
  // A malformed wrap template on the wrapping key.
  const unsigned char odd[25] = {};
  // 25 bytes is no whole number of attribute records, which take 24 bytes each with 64-bit longs
  // and pointers. It is set directly on the object, which accepts it, so the fault surfaces in
  // WrapKey. The same key wrapped successfully above, so the template is what changes the outcome.
  ASSERT_EQ(slot_->FindObject(wrapKey)->SetAttribute(CKA_WRAP_TEMPLATE, odd, sizeof odd), CKR_OK);
  EXPECT_EQ(WrapKey(session_, *slot_, &pkcs, wrapKey, aes, wrapped.data(), &wrappedLength), CKR_GENERAL_ERROR);
}

// A wrap or unwrap template, set as C_SetAttributeValue sets it, is compared with the
// keys it names after the application's buffers are gone: the keys it describes pass,
// the others are refused, and an unwrapped key that does not meet it is taken back.
TEST_F(TokenCrypto, WrapAndUnwrapTemplatesAreComparedWithTheKeysTheyName) {
  const auto [publicKey, privateKey] = GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN, 1024);
  const Bytes n = Value(publicKey, CKA_MODULUS);
  const oracle::Pkey card = oracle::RsaPublic(n, Value(publicKey, CKA_PUBLIC_EXPONENT));
  const oracle::Pkey rsa = oracle::NewRsa(1024);
  const CK_OBJECT_HANDLE wrapKey = CreatePublicSessionKey(rsa.get());

  // The application's template lives in buffers it overwrites once the call returned.
  struct AppTemplate {
    // The records point at this object's own members, so an instance must not be copied or moved:
    // the copy's records would still lead to the original.
    CK_ULONG keyType;
    CK_BBOOL flag = CK_TRUE;
    CK_ATTRIBUTE records[2];
    AppTemplate(CK_ULONG type, CK_ATTRIBUTE_TYPE flagType) : keyType(type) {
      records[0] = {CKA_KEY_TYPE, &keyType, sizeof keyType};
      records[1] = {flagType, &flag, sizeof flag};
    }
    CK_RV SetOn(CSession& session, CSlot& slot, CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE which) {
      CK_ATTRIBUTE entry{which, records, sizeof records};
      const CK_RV rv = session.SetAttributeValue(&slot, key, &entry, 1);
      // If the module had kept the application's pointers, a later comparison would see this key
      // type and a false flag, and the AES key that should pass would be refused.
      keyType = 0xDEADBEEF;
      flag = CK_FALSE;
      return rv;
    }
  };
  Held operation(slot_);
  AppTemplate wrapTemplate(CKK_AES, CKA_EXTRACTABLE);
  ASSERT_EQ(wrapTemplate.SetOn(session_, *slot_, wrapKey, CKA_WRAP_TEMPLATE), CKR_OK);

  const Bytes aesValue = oracle::RandomBytes(16);
  AttributeTemplate secret;
  secret.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Bool(CKA_TOKEN, false)
      .Bytes(CKA_VALUE, aesValue.data(), aesValue.size());
  const CK_OBJECT_HANDLE aes = Create(secret);
  const Bytes desValue = oracle::RandomBytes(24);
  AttributeTemplate des;
  des.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_DES3).Bool(CKA_TOKEN, false)
      .Bytes(CKA_VALUE, desValue.data(), desValue.size());
  const CK_OBJECT_HANDLE des3 = Create(des);

  CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
  Bytes wrapped(128);
  CK_ULONG wrappedLength = wrapped.size();
  ASSERT_EQ(WrapKey(session_, *slot_, &pkcs, wrapKey, aes, wrapped.data(), &wrappedLength), CKR_OK);
  wrapped.resize(wrappedLength);
  EXPECT_EQ(oracle::DecryptPkcs1(rsa.get(), wrapped), aesValue);
  // The length is both input and output, so the buffer's capacity is set again before each further
  // wrap.
  wrappedLength = 128;
  Bytes other(128);
  EXPECT_EQ(WrapKey(session_, *slot_, &pkcs, wrapKey, des3, other.data(), &wrappedLength),
            CKR_OBJECT_HANDLE_INVALID);

  // A template whose record has a length and no value is refused and changes nothing.
  CK_ATTRIBUTE broken[1] = {{CKA_LABEL, nullptr, 4}};
  CK_ATTRIBUTE entry{CKA_WRAP_TEMPLATE, broken, sizeof broken};
  EXPECT_EQ(session_.SetAttributeValue(slot_, wrapKey, &entry, 1), CKR_ATTRIBUTE_VALUE_INVALID);
  wrappedLength = 128;
  // The AES key still passes after the refused call, so the earlier template was neither replaced
  // nor damaged by the half-valid one.
  EXPECT_EQ(WrapKey(session_, *slot_, &pkcs, wrapKey, aes, other.data(), &wrappedLength), CKR_OK);

  // The unwrap template: an AES key raw-unwrapped passes, a triple-DES key is taken back.
  AppTemplate unwrapTemplate(CKK_AES, CKA_DECRYPT);
  ASSERT_EQ(unwrapTemplate.SetOn(session_, *slot_, privateKey, CKA_UNWRAP_TEMPLATE), CKR_OK);
  const auto rawWrapped = [&](const Bytes& value) {
    Bytes block(n.size(), 0);
    // The key is aligned to the end of the block: 16 bytes start at offset 112 of 128, 24 bytes at
    // 104.
    std::copy(value.begin(), value.end(), block.end() - static_cast<long>(value.size()));
    return oracle::RawPublic(card.get(), block);
  };
  AttributeTemplate aesTmpl;
  aesTmpl.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Ulong(CKA_VALUE_LEN, 16)
      .Bool(CKA_TOKEN, false).Bool(CKA_DECRYPT, true);
  CK_OBJECT_HANDLE handle = 0;
  ASSERT_EQ(Unwrap(CKM_RSA_X_509, privateKey, rawWrapped(aesValue), aesTmpl, &handle), CKR_OK);
  EXPECT_EQ(Value(handle, CKA_VALUE), aesValue);
  const size_t before = ObjectCount();
  AttributeTemplate desTmpl;
  desTmpl.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_DES3).Ulong(CKA_VALUE_LEN, 24)
      .Bool(CKA_TOKEN, false).Bool(CKA_DECRYPT, true);
  // CKA_DECRYPT is true in both unwrap templates, so the key type alone decides. The handle still
  // holds the AES key's value from the call above, which makes the zero checked next a result of
  // this refusal.
  EXPECT_EQ(Unwrap(CKM_RSA_X_509, privateKey, rawWrapped(desValue), desTmpl, &handle), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(ObjectCount(), before);
}

// A refused C_SetAttributeValue gives a token key every attribute back as it was, its
// wrap template included: the template's records point at values the key keeps, which
// the new template replaced, so the old ones are put back whole, never read again from
// the bytes that were freed. Refused by the store (no room for the new record), by the
// card (a write it fails; the token keeps the old record after the next change) and by a
// card pulled out while it is written.
TEST_F(TokenCrypto, ARefusedChangeLeavesTheWrapTemplateAsItWas) {
  const CK_OBJECT_HANDLE key = GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN, 1024).first;
  tokensim::Card5815& card = *cards_.at(kReader);
  CK_ULONG keyType = CKK_AES;
  CK_BBOOL extractable = CK_TRUE;
  CK_ATTRIBUTE wrap[] = {{CKA_KEY_TYPE, &keyType, sizeof keyType}, {CKA_EXTRACTABLE, &extractable, 1}};
  const auto set = [&](CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    Held operation(slot_);
    return session_.SetAttributeValue(slot_, key, tmpl, count);
  };
  CK_ATTRIBUTE setWrap{CKA_WRAP_TEMPLATE, wrap, sizeof wrap};
  ASSERT_EQ(set(&setWrap, 1), CKR_OK);
  // The application's buffers change once the call has returned.
  keyType = CKK_DES3;
  extractable = CK_FALSE;

  // The template as C_GetAttributeValue hands it out: records that point at the key's
  // own values.
  const auto expectAsBefore = [&](const char* when) {
    SCOPED_TRACE(when);
    // The array is the caller's, but after the call its pValue fields lead into values the key
    // holds. Reading through them would expose a template restored with pointers to replaced
    // values.
    CK_ATTRIBUTE records[2] = {};
    CK_ATTRIBUTE entry{CKA_WRAP_TEMPLATE, records, sizeof records};
    {
      Held operation(slot_);
      ASSERT_EQ(session_.GetAttributeValue(slot_, key, &entry, 1), CKR_OK);
    }
    ASSERT_EQ(entry.ulValueLen, sizeof records);
    ASSERT_EQ(records[0].type, CKA_KEY_TYPE);
    ASSERT_EQ(records[0].ulValueLen, sizeof(CK_ULONG));
    EXPECT_EQ(*static_cast<const CK_ULONG*>(records[0].pValue), CKK_AES);
    ASSERT_EQ(records[1].type, CKA_EXTRACTABLE);
    ASSERT_EQ(records[1].ulValueLen, 1u);
    EXPECT_EQ(*static_cast<const CK_BBOOL*>(records[1].pValue), CK_TRUE);
    EXPECT_EQ(Value(key, CKA_LABEL), Text("pair"));
  };

  CK_ULONG otherType = CKK_DES3;
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE other[] = {{CKA_KEY_TYPE, &otherType, sizeof otherType}, {CKA_EXTRACTABLE, &no, 1}};
  // Template and label go in one call, so trouble with the label or with writing must undo the
  // template too. The label is also compared, as "pair", in expectAsBefore.
  const auto change = [&](const Bytes& label) {
    CK_ATTRIBUTE tmpl[] = {{CKA_WRAP_TEMPLATE, other, sizeof other},
                           {CKA_LABEL, const_cast<unsigned char*>(label.data()), label.size()}};
    return set(tmpl, 2);
  };

  std::string longLabel;
  while (longLabel.size() <= CardSetup{}.publicSize) longLabel += "工资账户 6222 0212 3456 7890 123 张伟 ";
  // The loop stops once the label is longer than the public area, so it cannot fit whatever else
  // is stored there.
  EXPECT_EQ(change(Text(longLabel)), CKR_DEVICE_MEMORY);
  expectAsBefore("a label too long for the public area");

  const Bytes label = Text("代发工资 2024-09-30 14:23:05");
  tokensim::Fault refused;
  refused.kind = tokensim::Fault::Kind::kForceStatus;
  refused.ins = 0xD6;
  refused.sw = 0x6581;
  card.AddFault(refused);
  // The test requires a failure without fixing its code; what matters is the state left behind.
  EXPECT_NE(change(label), CKR_OK);
  expectAsBefore("a write the card fails");
  {
    // The next change writes what the store holds: the old record, not the refused one.
    Held operation(slot_);
    ASSERT_EQ(StoreChange(slot_->GetStore()).Commit(), CKR_OK);
  }
  Remove(kSlot, kReader);
  ASSERT_EQ(Arrive(kSlot, kReader), slot_);
  {
    Held operation(slot_);
    // Dropping the card and refreshing makes the slot take the key from the token, so what follows
    // checks the stored record and not the restored copy in memory.
    ASSERT_EQ(slot_->Refresh(), CKR_OK);
  }
  ASSERT_NE(slot_->FindObject(key), nullptr);
  EXPECT_EQ(Value(key, CKA_LABEL), Text("pair"));
  // Read from the token again, the key has the template its record gives: none.
  EXPECT_EQ(Value(key, CKA_WRAP_TEMPLATE), Bytes{});

  // setWrap still points at these two variables, which were changed after its first use, so they
  // need their original values before the template is set again.
  keyType = CKK_AES;
  extractable = CK_TRUE;
  ASSERT_EQ(set(&setWrap, 1), CKR_OK);
  keyType = CKK_DES3;
  extractable = CK_FALSE;
  tokensim::Fault pulled;
  pulled.kind = tokensim::Fault::Kind::kRemove;
  pulled.ins = 0xD6;
  card.AddFault(pulled);
  EXPECT_NE(change(label), CKR_OK);
  // Shows that the fault really fired, so the failure above came from the removal. The comparison
  // that follows then has to be met without a card in the reader.
  EXPECT_FALSE(card.IsPresent());
  expectAsBefore("the card pulled out during the write");
}

}  // namespace
}  // namespace slottest
