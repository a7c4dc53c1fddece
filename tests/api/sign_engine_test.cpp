// Digest, signature and verification engines of a session: software keys judged by
// OpenSSL, and the token's part (what the card receives) through the slot's recording
// token, with the SM2 Z value and the XML transaction text.

#include "api/crypto_fixture.h"
#include "support/OpenSslOracle.h"

namespace cryptotest {
namespace {

// One hash under the names each side needs: the digest mechanism, the mechanism that hashes and
// signs with RSA, and OpenSSL's name for it. The MD2 row's OpenSSL name is never passed on,
// because HashOf and OpenSslAccepts branch off for MD2 before they would use it.
struct HashCase {
  const char* name;
  CK_MECHANISM_TYPE digest;
  CK_MECHANISM_TYPE sign;
  const char* openssl;
};

// The XML transaction test picks MD2 as kHashes[6], so that row has to stay at index 6; new hashes
// go after it, or that index changes with them.
const HashCase kHashes[] = {
    {"md5", CKM_MD5, CKM_MD5_RSA_PKCS, "MD5"},          {"sha1", CKM_SHA_1, CKM_SHA1_RSA_PKCS, "SHA1"},
    {"sha224", CKM_SHA224, CKM_SHA224_RSA_PKCS, "SHA224"}, {"sha256", CKM_SHA256, CKM_SHA256_RSA_PKCS, "SHA256"},
    {"sha384", CKM_SHA384, CKM_SHA384_RSA_PKCS, "SHA384"}, {"sha512", CKM_SHA512, CKM_SHA512_RSA_PKCS, "SHA512"},
    {"md2", CKM_MD2, CKM_MD2_RSA_PKCS, "MD2"},
};

// This system's OpenSSL is built without MD2: its cases use a message whose MD2 hash
// RFC 1319 gives.
const Bytes kMd2Message = Text("message digest");
// The one MD2 answer known here, 16 bytes for the 14-byte message above. HashOf hands it out and
// OpenSslAccepts builds the expected signature block from it.
const Bytes kMd2OfMessage = {0xab, 0x4f, 0x49, 0x6b, 0xfb, 0x2a, 0x53, 0x0b,
                             0x21, 0x9f, 0xf3, 0x30, 0x31, 0xfe, 0x06, 0xb0};

// Gives the reference hash. For MD2 there is nothing to compute with, so other data than
// kMd2Message throws: a test that changes its MD2 input stops with a clear reason instead of
// comparing against the wrong hash.
Bytes HashOf(const HashCase& h, const Bytes& data) {
  if (h.digest != CKM_MD2) return oracle::Digest(h.openssl, data);
  if (data != kMd2Message) throw std::runtime_error("no MD2 answer for this message");
  return kMd2OfMessage;
}

// For MD2 the requested length is ignored and 14 bytes come back, so a test that cuts or alters
// the data must work with 14 bytes as well as with the length it asked for.
Bytes DataFor(const HashCase& h, size_t length) { return h.digest == CKM_MD2 ? kMd2Message : Pattern(length, 3); }

// The DER prefix of an MD2 DigestInfo.
const Bytes kMd2Prefix = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                          0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};

// Runs software RSA signatures through one session with a 1024-bit key pair, so a signature is 128
// bytes. The helpers start and finish an operation on the same session_ the tests use, and
// therefore cannot be called while a signature is already running there.
class SignTest : public CryptoTest {
 protected:
  // The user is marked as logged in because SignInit with a private key answers
  // CKR_USER_NOT_LOGGED_IN otherwise. OpenSSL keeps the same key pair in rsa_, which lets it judge
  // what the module signs and sign what the module verifies.
  void SetUp() override {
    slot_.userLoggedIn = true;
    rsa_ = oracle::NewRsa(1024);
    std::tie(public_, private_) = AddRsaPair(rsa_.get());
  }

  // Signs in one part the way an application does: a call with a null buffer asks for the length
  // and leaves the signature running, then the second call, without another SignInit, fills the
  // buffer and ends it.
  Bytes SignAll(CK_MECHANISM_TYPE type, const Bytes& data) {
    CK_MECHANISM mechanism = Mech(type);
    EXPECT_EQ(session_.SignInit(&mechanism, private_), CKR_OK);
    CK_ULONG len = 0;
    EXPECT_EQ(session_.Sign(data.data(), data.size(), nullptr, &len, true), CKR_OK);
    Bytes out(len);
    EXPECT_EQ(session_.Sign(data.data(), data.size(), out.data(), &len, true), CKR_OK);
    out.resize(len);
    return out;
  }
  // Feeds the data in pieces, the last one shorter where needed: 777 bytes in pieces of 5 make 155
  // full parts and one of 2. The piece size must not be 0, or the loop would not advance. The
  // buffer is larger than a 128-byte signature, so the final length comes from SignFinal and not
  // from the buffer.
  Bytes SignInParts(CK_MECHANISM_TYPE type, const Bytes& data, size_t piece) {
    CK_MECHANISM mechanism = Mech(type);
    EXPECT_EQ(session_.SignInit(&mechanism, private_), CKR_OK);
    for (size_t offset = 0; offset < data.size(); offset += piece) {
      EXPECT_EQ(session_.SignUpdate(data.data() + offset, std::min(piece, data.size() - offset)), CKR_OK);
    }
    Bytes out(256);
    CK_ULONG len = out.size();
    EXPECT_EQ(session_.SignFinal(out.data(), &len), CKR_OK);
    out.resize(len);
    return out;
  }
  // OpenSSL's view of a hash-and-sign signature: for MD2 the recovered block itself.
  bool OpenSslAccepts(const HashCase& h, const Bytes& data, const Bytes& signature) {
    // OpenSSL cannot hash with MD2 here, so the whole PKCS#1 v1.5 block is built by hand and
    // compared with what the public key recovers from the signature. A wrong padding byte fails
    // this as surely as a wrong hash.
    if (h.digest == CKM_MD2) {
      Bytes info = kMd2Prefix;
      const Bytes hash = HashOf(h, data);
      info.insert(info.end(), hash.begin(), hash.end());
      Bytes block(128, 0xFF);
      block[0] = 0x00;
      block[1] = 0x01;
      // The prefix of 18 bytes and the hash of 16 make 34, so the separating zero lands at 128 -
      // 34 - 1 = 93. Bytes 2 to 92 keep the 0xFF filling and the DigestInfo takes 94 to 127.
      block[128 - info.size() - 1] = 0x00;
      std::copy(info.begin(), info.end(), block.end() - static_cast<long>(info.size()));
      return oracle::RawPublic(rsa_.get(), signature) == block;
    }
    return oracle::VerifyPkcs1(rsa_.get(), h.openssl, data, signature);
  }

  oracle::Pkey rsa_;
  CK_OBJECT_HANDLE public_ = 0, private_ = 0;
};

// Checks each hash in one part and in several against the reference, then how DigestInit behaves
// while other operations are running.
TEST_F(SignTest, DigestsMatchOpenSsl) {
  for (const HashCase& h : kHashes) {
    SCOPED_TRACE(h.name);
    const Bytes data = DataFor(h, 1000);
    const Bytes expected = HashOf(h, data);
    CK_MECHANISM mechanism = Mech(h.digest);
    ASSERT_EQ(session_.DigestInit(&mechanism), CKR_OK);
    Bytes out(64);
    // One byte too little: the call must report the length it needs and keep the digest alive,
    // since the next Digest call succeeds without a new DigestInit.
    CK_ULONG len = expected.size() - 1;
    EXPECT_EQ(session_.Digest(data.data(), data.size(), out.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, expected.size());
    len = out.size();
    ASSERT_EQ(session_.Digest(data.data(), data.size(), out.data(), &len), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(len)), expected);

    ASSERT_EQ(session_.DigestInit(&mechanism), CKR_OK);
    // A third of the data goes first: 333 of 1000 bytes, or 4 of the 14 bytes of the MD2 message.
    const size_t cut = data.size() / 3;
    ASSERT_EQ(session_.DigestUpdate(data.data(), cut), CKR_OK);
    // A single-part digest now would leave out what the update fed: it is refused.
    len = out.size();
    // The refusal must not disturb the running digest. The same bytes are fed again through
    // DigestUpdate below, and the final hash still has to be that of the whole data, each byte
    // counted once.
    EXPECT_EQ(session_.Digest(data.data() + cut, data.size() - cut, out.data(), &len), CKR_OPERATION_ACTIVE);
    ASSERT_EQ(session_.DigestUpdate(data.data() + cut, data.size() - cut), CKR_OK);
    len = out.size();
    ASSERT_EQ(session_.DigestFinal(out.data(), &len), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(len)), expected);
    EXPECT_EQ(session_.GetActiveOperations() & CSession::OP_DIGEST, 0UL);
  }
  // A digest alone is not restarted; beside an encryption it is, and an unusable
  // mechanism then replaces the running digest all the same.
  const Bytes data = Pattern(8);
  CK_MECHANISM sha = Mech(CKM_SHA256), dsa = Mech(CKM_DSA), ecb = Mech(CKM_AES_ECB);
  ASSERT_EQ(session_.DigestInit(&sha), CKR_OK);
  EXPECT_EQ(session_.DigestInit(&sha), CKR_OPERATION_ACTIVE);
  // The running encryption is what changes the answer: the same kind of DigestInit call that was
  // refused as active one line earlier now gets as far as looking at its mechanism.
  ASSERT_EQ(session_.EncryptInit(&ecb, AddSecretKey<CAESKeyObj>(Pattern(16))), CKR_OK);
  EXPECT_EQ(session_.DigestInit(&dsa), CKR_MECHANISM_INVALID);
  EXPECT_EQ(session_.DigestUpdate(data.data(), 4), CKR_OPERATION_NOT_INITIALIZED);
}

// Signs with each hash in one part and in pieces, then verifies both ways. OpenSSL judges the
// signature before the module does, so a mistake shared by the module's signing and verifying
// cannot cancel itself out.
TEST_F(SignTest, EveryHashAndSignMechanismSingleAndMultiPart) {
  for (const HashCase& h : kHashes) {
    SCOPED_TRACE(h.name);
    const Bytes data = DataFor(h, 777);
    const Bytes single = SignAll(h.sign, data);
    EXPECT_TRUE(OpenSslAccepts(h, data, single));
    // PKCS#1 v1.5 signatures are deterministic: both ways give the same bytes.
    EXPECT_EQ(SignInParts(h.sign, data, 5), single);

    // A Verify or VerifyFinal ends the operation, so each check starts with its own VerifyInit;
    // the mechanism structure can be used again.
    CK_MECHANISM mechanism = Mech(h.sign);
    ASSERT_EQ(session_.VerifyInit(&mechanism, public_), CKR_OK);
    EXPECT_EQ(session_.Verify(data.data(), data.size(), single.data(), single.size()), CKR_OK);
    ASSERT_EQ(session_.VerifyInit(&mechanism, public_), CKR_OK);
    ASSERT_EQ(session_.VerifyUpdate(data.data(), 4), CKR_OK);
    ASSERT_EQ(session_.VerifyUpdate(data.data() + 4, data.size() - 4), CKR_OK);
    EXPECT_EQ(session_.VerifyFinal(single.data(), single.size()), CKR_OK);

    Bytes tampered = data;
    // A single flipped bit is enough to change the hash. Index 5 lies inside the 14-byte MD2
    // message too, and the altered data goes only to the module, never to HashOf, which would
    // throw for it.
    tampered[5] ^= 1;
    ASSERT_EQ(session_.VerifyInit(&mechanism, public_), CKR_OK);
    EXPECT_EQ(session_.Verify(tampered.data(), tampered.size(), single.data(), single.size()), CKR_SIGNATURE_INVALID);
  }
}

// The other direction: OpenSSL signs and the module verifies. MD2 is left out because OpenSSL
// would have to compute the hash.
TEST_F(SignTest, ModuleVerifiesOpenSslSignatures) {
  const Bytes data = Text("transfer 100 to account 42");
  for (const HashCase& h : kHashes) {
    if (h.digest == CKM_MD2) continue;
    SCOPED_TRACE(h.name);
    const Bytes signature =
        oracle::SignPkcs1(rsa_.get(), oracle::FetchDigest(h.openssl).get(), oracle::Digest(h.openssl, data));
    CK_MECHANISM mechanism = Mech(h.sign);
    ASSERT_EQ(session_.VerifyInit(&mechanism, public_), CKR_OK);
    EXPECT_EQ(session_.Verify(data.data(), data.size(), signature.data(), signature.size()), CKR_OK);
  }
  // CKM_RSA_PKCS signs and verifies the data as given.
  const Bytes raw = oracle::SignPkcs1(rsa_.get(), nullptr, data);
  CK_MECHANISM pkcs = Mech(CKM_RSA_PKCS);
  ASSERT_EQ(session_.VerifyInit(&pkcs, public_), CKR_OK);
  EXPECT_EQ(session_.Verify(data.data(), data.size(), raw.data(), raw.size()), CKR_OK);
  EXPECT_EQ(SignAll(CKM_RSA_PKCS, data), raw);
}

// Separates the calls that end an operation from those that leave it running: a signature of the
// wrong length ends the verification, while a size query or a short buffer keeps the signing
// alive.
TEST_F(SignTest, SignatureLengthsAndSizeQueries) {
  const Bytes data = Pattern(40);
  const Bytes signature = SignAll(CKM_SHA256_RSA_PKCS, data);
  CK_MECHANISM mechanism = Mech(CKM_SHA256_RSA_PKCS);
  // One byte short: refused and the verification is over.
  ASSERT_EQ(session_.VerifyInit(&mechanism, public_), CKR_OK);
  EXPECT_EQ(session_.Verify(data.data(), data.size(), signature.data(), signature.size() - 1), CKR_SIGNATURE_LEN_RANGE);
  // The signature offered now is the right one, so the refusal can only come from the operation
  // having ended.
  EXPECT_EQ(session_.Verify(data.data(), data.size(), signature.data(), signature.size()),
            CKR_OPERATION_NOT_INITIALIZED);
  // The multi-part check looks at the length too.
  ASSERT_EQ(session_.VerifyInit(&mechanism, public_), CKR_OK);
  ASSERT_EQ(session_.VerifyUpdate(data.data(), data.size()), CKR_OK);
  // The correct 128 bytes with a zero added, 129 in all: a check that compared just the first 128
  // bytes would accept it.
  Bytes longer = signature;
  longer.push_back(0);
  EXPECT_EQ(session_.VerifyFinal(longer.data(), longer.size()), CKR_SIGNATURE_LEN_RANGE);

  // Size query and a short buffer keep the signature running; a real call ends it.
  ASSERT_EQ(session_.SignInit(&mechanism, private_), CKR_OK);
  CK_ULONG len = 0;
  ASSERT_EQ(session_.Sign(data.data(), data.size(), nullptr, &len, true), CKR_OK);
  EXPECT_EQ(len, 128UL);
  Bytes out(128);
  len = 127;
  // The call reports 128 in place of the 127 it was given, and the signing goes on: the next call
  // succeeds without another SignInit and gives the same bytes as SignAll did.
  EXPECT_EQ(session_.Sign(data.data(), data.size(), out.data(), &len, true), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 128UL);
  ASSERT_EQ(session_.Sign(data.data(), data.size(), out.data(), &len, true), CKR_OK);
  EXPECT_EQ(out, signature);
  EXPECT_EQ(session_.GetActiveOperations() & CSession::OP_SIGN, 0UL);

  // Data that PKCS#1 padding cannot hold.
  CK_MECHANISM pkcs = Mech(CKM_RSA_PKCS);
  ASSERT_EQ(session_.SignInit(&pkcs, private_), CKR_OK);
  // PKCS#1 v1.5 padding takes at least 11 bytes, so a 128-byte block holds at most 117 bytes of
  // data; 118 is the first length that does not fit.
  const Bytes tooLong = Pattern(118);
  len = out.size();
  EXPECT_EQ(session_.Sign(tooLong.data(), tooLong.size(), out.data(), &len, true), CKR_DATA_LEN_RANGE);
}

// Goes through the reasons an init is refused, then through what the mechanisms without a hash do
// when they are given data in parts.
TEST_F(SignTest, InitRefusals) {
  const CK_OBJECT_HANDLE noSign = AddRsaPair(rsa_.get(), {}, {{CKA_SIGN, false}}).second;
  const CK_OBJECT_HANDLE aes = AddSecretKey<CAESKeyObj>(Pattern(16), {{CKA_PRIVATE, true}});
  CK_MECHANISM sha = Mech(CKM_SHA1_RSA_PKCS), dsa = Mech(CKM_DSA), sm2 = Mech(CKM_SM2_SIGN_VERIFY);
  // The expected codes tell the reasons apart: a key of the wrong half or an unknown handle is an
  // invalid object handle, while a private key object of an unsuitable type is an invalid key
  // handle.
  struct Case {
    const char* name;
    int kind;  // 0 sign, 1 verify
    CK_MECHANISM* mechanism;
    CK_OBJECT_HANDLE key;
    CK_RV expected;
  } cases[] = {
      {"sign with a public key", 0, &sha, public_, CKR_OBJECT_HANDLE_INVALID},
      {"verify with a private key", 1, &sha, private_, CKR_OBJECT_HANDLE_INVALID},
      {"sign with DSA", 0, &dsa, private_, CKR_MECHANISM_INVALID},
      {"SM2 with an RSA key", 0, &sm2, private_, CKR_KEY_HANDLE_INVALID},
      {"sign with a secret key", 0, &sha, aes, CKR_KEY_HANDLE_INVALID},
      {"CKA_SIGN false", 0, &sha, noSign, CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"unknown key", 1, &sha, 0x5555, CKR_OBJECT_HANDLE_INVALID},
  };
  // Each case is refused and so must leave no operation behind; the SignInit after the loop would
  // otherwise find one active.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.kind == 0 ? session_.SignInit(c.mechanism, c.key) : session_.VerifyInit(c.mechanism, c.key),
              c.expected);
  }
  // Only hash-and-sign mechanisms go in parts; the others end and start again for C_Sign.
  CK_MECHANISM pkcs = Mech(CKM_RSA_PKCS);
  ASSERT_EQ(session_.SignInit(&pkcs, private_), CKR_OK);
  // The temporary from Pattern lives until the end of the full expression, so its data pointer is
  // valid for the call but must not be kept beyond it.
  EXPECT_EQ(session_.SignUpdate(Pattern(4).data(), 4), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(session_.GetActiveOperations() & CSession::OP_SIGN, 0UL);
  ASSERT_EQ(session_.VerifyInit(&pkcs, public_), CKR_OK);
  EXPECT_EQ(session_.VerifyUpdate(Pattern(4).data(), 4), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(session_.GetActiveOperations() & CSession::OP_VERIFY, 0UL);
  // X.509 signing is the raw private operation on the right-aligned data.
  CK_MECHANISM raw = Mech(CKM_RSA_X_509);
  ASSERT_EQ(session_.SignInit(&raw, private_), CKR_OK);
  Bytes data = Pattern(20, 9), out(128);
  CK_ULONG len = out.size();
  ASSERT_EQ(session_.Sign(data.data(), data.size(), out.data(), &len, true), CKR_OK);
  // The 20 bytes of data sit at the end of the 128-byte block behind 108 zeros. This is the block
  // RSA is applied to, so OpenSSL's raw private operation on it must give the same result.
  Bytes block(128 - data.size(), 0);
  block.insert(block.end(), data.begin(), data.end());
  EXPECT_EQ(out, oracle::RawPrivate(rsa_.get(), block));
}

TEST_F(SignTest, APrivateKeyIsTakenOnlyForItsLoggedInUser) {
  // Signing, deciphering and verify-recover finish only for the logged-in user, so they
  // do not start without; encryption and sign-recover go on to a context-specific login.
  const CK_OBJECT_HANDLE privateAes = AddSecretKey<CAESKeyObj>(Pattern(16), {{CKA_PRIVATE, true}});
  // The public half is marked private as well, because verify-recover takes a public key and needs
  // one that is bound to the login.
  const CK_OBJECT_HANDLE privatePublic = AddRsaPair(rsa_.get(), {{CKA_PRIVATE, true}}).first;
  CK_MECHANISM sha = Mech(CKM_SHA256_RSA_PKCS), raw = Mech(CKM_RSA_X_509), pkcs = Mech(CKM_RSA_PKCS),
               ecb = Mech(CKM_AES_ECB);
  struct Case {
    const char* name;
    // A pointer to the init method lets a single loop drive the different functions, which share
    // this signature.
    CK_RV (CSession::*init)(const CK_MECHANISM*, CK_OBJECT_HANDLE);
    CK_MECHANISM* mechanism;
    CK_OBJECT_HANDLE key;
    CK_RV withoutUser;
  } cases[] = {
      {"C_SignInit", &CSession::SignInit, &sha, private_, CKR_USER_NOT_LOGGED_IN},
      {"C_DecryptInit", &CSession::DecryptInit, &pkcs, private_, CKR_USER_NOT_LOGGED_IN},
      {"C_DecryptInit with a secret key", &CSession::DecryptInit, &ecb, privateAes, CKR_USER_NOT_LOGGED_IN},
      {"C_VerifyRecoverInit", &CSession::VerifyRecoverInit, &raw, privatePublic, CKR_USER_NOT_LOGGED_IN},
      {"C_EncryptInit", &CSession::EncryptInit, &ecb, privateAes, CKR_OK},
      {"C_SignRecoverInit", &CSession::SignRecoverInit, &raw, private_, CKR_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool loggedIn : {false, true}) {
      // The keys were added while the user was logged in; only the login state changes here, so a
      // different answer comes from the login and not from the key.
      slot_.userLoggedIn = loggedIn;
      // A new session for each attempt: a successful init leaves its operation active, and a
      // following init of the same kind on that session could be refused for that reason instead
      // of the login.
      CSession session(kSlot, Slots());
      EXPECT_EQ((session.*c.init)(c.mechanism, c.key), loggedIn ? CKR_OK : c.withoutUser);
    }
  }
}

// The key goes away after SignInit has accepted it and data has been hashed. SignFinal must notice
// that and fail, and the failure must also end the signature, so that the session is free for a
// new one.
TEST_F(SignTest, KeyDestroyedDuringASignatureIsNotUsed) {
  CK_MECHANISM mechanism = Mech(CKM_SHA256_RSA_PKCS);
  ASSERT_EQ(session_.SignInit(&mechanism, private_), CKR_OK);
  ASSERT_EQ(session_.SignUpdate(Pattern(10).data(), 10), CKR_OK);
  Destroy(private_);
  Bytes out(128);
  CK_ULONG len = out.size();
  EXPECT_EQ(session_.SignFinal(out.data(), &len), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(session_.GetActiveOperations() & CSession::OP_SIGN, 0UL);
}

TEST_F(SignTest, DigestAndSignatureKeepTheirOwnHashes) {
  // A digest and a multi-part signature run at once beside an encryption, their parts
  // interleaved: each hashes only its own.
  const CK_OBJECT_HANDLE aes = AddSecretKey<CAESKeyObj>(Pattern(16));
  CK_MECHANISM ecb = Mech(CKM_AES_ECB), sha256 = Mech(CKM_SHA256), signMech = Mech(CKM_SHA256_RSA_PKCS);
  const Bytes a = Pattern(100, 1), c = Pattern(100, 3);
  // The reference is taken first: SignAll uses the same session_ and needs its signature slot
  // free.
  const Bytes signatureOfC = SignAll(CKM_SHA256_RSA_PKCS, c);
  ASSERT_EQ(session_.EncryptInit(&ecb, aes), CKR_OK);
  ASSERT_EQ(session_.DigestInit(&sha256), CKR_OK);
  ASSERT_EQ(session_.SignInit(&signMech, private_), CKR_OK);
  // The order is half of c, all of a, then the rest of c. If both operations fed one hash, the
  // digest would cover c's first half and then a, and the signature would have a in its middle, so
  // both comparisons below would fail.
  ASSERT_EQ(session_.SignUpdate(c.data(), 50), CKR_OK);
  ASSERT_EQ(session_.DigestUpdate(a.data(), a.size()), CKR_OK);
  ASSERT_EQ(session_.SignUpdate(c.data() + 50, 50), CKR_OK);
  Bytes digest(32);
  CK_ULONG len = digest.size();
  ASSERT_EQ(session_.DigestFinal(digest.data(), &len), CKR_OK);
  EXPECT_EQ(digest, oracle::Digest("SHA256", a));
  Bytes signature(128);
  len = signature.size();
  ASSERT_EQ(session_.SignFinal(signature.data(), &len), CKR_OK);
  EXPECT_EQ(signature, signatureOfC);
}

// Sign-recover and verify-recover, padded and raw. OpenSSL supplies the expected signatures, and
// each recovery must return the data that went in.
TEST_F(SignTest, RecoverFunctions) {
  const Bytes data = Text("recoverable");
  // Sign-recover with PKCS#1: OpenSSL recovers the data.
  CK_MECHANISM pkcs = Mech(CKM_RSA_PKCS), raw = Mech(CKM_RSA_X_509);
  ASSERT_EQ(session_.SignRecoverInit(&pkcs, private_), CKR_OK);
  Bytes signature(128);
  CK_ULONG len = signature.size();
  ASSERT_EQ(session_.SignRecover(data.data(), data.size(), signature.data(), &len), CKR_OK);
  EXPECT_EQ(signature, oracle::SignPkcs1(rsa_.get(), nullptr, data));

  // Verify-recover gives the data back, not the padded block.
  ASSERT_EQ(session_.VerifyRecoverInit(&pkcs, public_), CKR_OK);
  // The size query reports the 11 bytes of the data, not the 128 of the block, so the padding has
  // already been taken off when the length is given. The operation stays open for the real call.
  len = 0;
  ASSERT_EQ(session_.VerifyRecover(signature.data(), signature.size(), nullptr, &len), CKR_OK);
  EXPECT_EQ(len, data.size());
  Bytes recovered(len);
  ASSERT_EQ(session_.VerifyRecover(signature.data(), signature.size(), recovered.data(), &len), CKR_OK);
  EXPECT_EQ(recovered, data);

  // A raw signature is no PKCS#1 signature.
  Bytes block(128, 0x33);
  // The leading zero keeps the number below the modulus, as RSA requires. The block then starts 00
  // 33 instead of the 00 01 of a PKCS#1 signature, which is why the padded recovery below rejects
  // it.
  block[0] = 0;
  const Bytes rawSignature = oracle::RawPrivate(rsa_.get(), block);
  ASSERT_EQ(session_.VerifyRecoverInit(&pkcs, public_), CKR_OK);
  len = recovered.size();
  EXPECT_EQ(session_.VerifyRecover(rawSignature.data(), rawSignature.size(), recovered.data(), &len),
            CKR_SIGNATURE_INVALID);

  // Raw sign-recover is the private operation on the right-aligned data; raw
  // verify-recover drops the leading zeros.
  ASSERT_EQ(session_.SignRecoverInit(&raw, private_), CKR_OK);
  len = signature.size();
  // Only the 127 bytes after the leading zero are passed. Aligning them to the right puts that
  // zero back, so the signature must equal the one OpenSSL made from the full block.
  ASSERT_EQ(session_.SignRecover(block.data() + 1, 127, signature.data(), &len), CKR_OK);
  EXPECT_EQ(signature, rawSignature);
  ASSERT_EQ(session_.VerifyRecoverInit(&raw, public_), CKR_OK);
  // The buffer is given the full 128 bytes although 127 come back; the returned length decides how
  // much of it is compared.
  recovered.assign(128, 0);
  len = recovered.size();
  ASSERT_EQ(session_.VerifyRecover(signature.data(), signature.size(), recovered.data(), &len), CKR_OK);
  EXPECT_EQ(Bytes(recovered.begin(), recovered.begin() + static_cast<long>(len)), Bytes(block.begin() + 1, block.end()));

  // Refusals.
  Bytes parameter = Pattern(4);
  CK_MECHANISM withParameter = Mech(CKM_RSA_PKCS, &parameter), sha = Mech(CKM_SHA1_RSA_PKCS);
  // Neither refused init may leave an operation behind, because the SignRecoverInit after them has
  // to succeed.
  EXPECT_EQ(session_.SignRecoverInit(&withParameter, private_), CKR_MECHANISM_PARAM_INVALID);
  EXPECT_EQ(session_.SignRecoverInit(&sha, private_), CKR_MECHANISM_INVALID);
  ASSERT_EQ(session_.SignRecoverInit(&pkcs, private_), CKR_OK);
  const Bytes tooLong = Pattern(118);
  len = signature.size();
  EXPECT_EQ(session_.SignRecover(tooLong.data(), tooLong.size(), signature.data(), &len), CKR_DATA_LEN_RANGE);
}

// --- The token's part ----------------------------------------------------------------------

class TokenSignTest : public CryptoTest {
 protected:
  // A token private key at key position 0 of the recording token.
  CK_OBJECT_HANDLE AddTokenKey(bool sm2, const Bytes& point = {}) {
    // Builds a key the token itself signs with. SM2 and RSA keys share the same object class and
    // differ here by CKA_KEY_TYPE; CKA_MODULUS holds the public point for SM2 and the modulus for
    // RSA. Without a point an SM2 key has no public part of its own, which the Z test relies on.
    slot_.userLoggedIn = true;
    AttributeTemplate tmpl;
    tmpl.Bool(CKA_TOKEN, true).Ulong(CKA_KEY_TYPE, sm2 ? CKK_SM2_STORED : CKK_RSA);
    if (!point.empty()) tmpl.Bytes(CKA_MODULUS, point.data(), point.size());
    if (!sm2) {
      const Bytes n = oracle::RsaPart(rsa_.get(), "n");
      tmpl.Bytes(CKA_MODULUS, n.data(), n.size());
    }
    return Register(std::make_unique<CP11Obj_RSAPrvKey>(kSlot, 0), tmpl);
  }
  // Registers the public half of an SM2 pair at the given key position. The position is what ties
  // it to a private key, so it must be 0 to match a key from AddTokenKey.
  CK_OBJECT_HANDLE AddSm2Public(CK_BYTE keySpec, const Bytes& point) {
    AttributeTemplate tmpl;
    tmpl.Bool(CKA_TOKEN, true).Ulong(CKA_KEY_TYPE, CKK_SM2_STORED).Bytes(CKA_MODULUS, point.data(), point.size());
    return Register(std::make_unique<CP11Obj_RSAPubKey>(kSlot, keySpec), tmpl);
  }

  oracle::Pkey rsa_ = oracle::NewRsa(1024);
};

// Looks at what the token is handed and not at the signature. Text whose first part starts with
// the XML mark arrives as the whole message, for the token to hash; other data is hashed by the
// module.
TEST_F(TokenSignTest, XmlTransactionTextReachesTheTokenWhole) {
  const CK_OBJECT_HANDLE key = AddTokenKey(false);
  CK_MECHANISM sha1 = Mech(CKM_SHA1_RSA_PKCS);
  const std::vector<std::string> parts = {"<?xml version=\"1.0\"?><T>", "<amount>100</amount>", "</T>"};
  std::string whole;
  ASSERT_EQ(session_.SignInit(&sha1, key), CKR_OK);
  for (const std::string& part : parts) {
    whole += part;
    ASSERT_EQ(session_.SignUpdate(reinterpret_cast<const unsigned char*>(part.data()), part.size()), CKR_OK);
  }
  Bytes out(128);
  CK_ULONG len = out.size();
  ASSERT_EQ(session_.SignFinal(out.data(), &len), CKR_OK);
  // An assertion and not an expectation, because back() on an empty vector is undefined.
  ASSERT_FALSE(slot_.token.signs.empty());
  EXPECT_TRUE(slot_.token.signs.back().isMessage);
  EXPECT_EQ(slot_.token.signs.back().data, Text(whole));

  // A text that turns XML only in a later part is signed by its hash over every part.
  struct Case {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    std::vector<std::string> parts;
  } cases[] = {
      {"xml in the second part", CKM_SHA1_RSA_PKCS, {"header ", "<?xml version=\"1.0\"?>"}},
      {"a part shorter than the mark", CKM_SHA1_RSA_PKCS, {"<?xm", "l version"}},
      {"md2", CKM_MD2_RSA_PKCS, {"message", " digest"}},
  };
  // The parts split the mark in different ways: "header " puts it in the second part, and "<?xm"
  // with "l version" completes it only once the parts are joined. Both must arrive as a hash.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CK_MECHANISM mechanism = Mech(c.mechanism);
    ASSERT_EQ(session_.SignInit(&mechanism, key), CKR_OK);
    std::string all;
    for (const std::string& part : c.parts) {
      all += part;
      ASSERT_EQ(session_.SignUpdate(reinterpret_cast<const unsigned char*>(part.data()), part.size()), CKR_OK);
    }
    // SignFinal writes the signature's length into len, so it is set back to the buffer's size
    // before each round.
    len = out.size();
    ASSERT_EQ(session_.SignFinal(out.data(), &len), CKR_OK);
    const auto& call = slot_.token.signs.back();
    EXPECT_FALSE(call.isMessage);
    // MD2 reaches the token as a complete DigestInfo of 34 bytes, the prefix and the hash, while
    // SHA-1 arrives as the bare 20-byte hash.
    if (c.mechanism == CKM_MD2_RSA_PKCS) {
      Bytes info = kMd2Prefix;
      // The two parts join to "message digest", the one message HashOf can answer for MD2.
      const Bytes hash = HashOf(kHashes[6], Text(all));
      info.insert(info.end(), hash.begin(), hash.end());
      EXPECT_EQ(call.data, info);
    } else {
      EXPECT_EQ(call.data, oracle::Digest("SHA1", Text(all)));
    }
  }
}

// SM2 signs a hash over Z and the message, where Z is derived from the signer's public key. The
// module must put the right Z in front of the data, and the test proves it by comparing with
// OpenSSL's own digest for that key.
TEST_F(TokenSignTest, Sm2MessageCarriesZOfTheSignersOwnKey) {
  namespace oracle = talmor::test::oracle;
  oracle::Pkey mine = oracle::NewSm2(), another = oracle::NewSm2();
  const Bytes myPoint = oracle::Sm2PublicPoint(mine.get()), otherPoint = oracle::Sm2PublicPoint(another.get());
  // The slot's first SM2 public key belongs to another pair; the signer's sits at its
  // own key position.
  AddSm2Public(5, otherPoint);
  AddSm2Public(0, myPoint);
  // The private key is made without a point, so the public key for Z has to come from the matching
  // public object.
  const CK_OBJECT_HANDLE key = AddTokenKey(true);
  const Bytes data = Text("pay 10");
  for (CK_MECHANISM_TYPE type : {CKM_SM2_SIGN_VERIFY, CKM_SM2_SM3_SIGN_VERIFY}) {
    CK_MECHANISM mechanism = Mech(type);
    ASSERT_EQ(session_.SignInit(&mechanism, key), CKR_OK);
    CK_ULONG len = 0;
    ASSERT_EQ(session_.Sign(data.data(), data.size(), nullptr, &len, true), CKR_OK);
    EXPECT_EQ(len, 64UL);
    // The recording token returns these fixed bytes as its signature; the checks that follow
    // concern only the data it was sent.
    slot_.token.signature = Bytes(64, 0x77);
    Bytes out(64);
    ASSERT_EQ(session_.Sign(data.data(), data.size(), out.data(), &len, true), CKR_OK);
    const auto& call = slot_.token.signs.back();
    // Z is an SM3 hash of 32 bytes and "pay 10" has 6, so the token receives 38 bytes. They are
    // marked as a message because the token still has to hash them.
    ASSERT_EQ(call.data.size(), 32 + data.size());
    EXPECT_TRUE(call.isMessage);
    // What the token hashes, SM3(Z || M), is OpenSSL's e for the signer's key.
    EXPECT_EQ(oracle::Digest("SM3", call.data), oracle::Sm2Digest(myPoint, data));
  }
  // Without any public point for the key, nothing is signed.
  slot_.objects.clear();
  owned_.clear();
  // No public object is left and the key carries no point, so Z cannot be computed. SignInit still
  // accepts the key; the error appears only when Sign needs Z.
  const CK_OBJECT_HANDLE lone = AddTokenKey(true);
  CK_MECHANISM mechanism = Mech(CKM_SM2_SIGN_VERIFY);
  ASSERT_EQ(session_.SignInit(&mechanism, lone), CKR_OK);
  Bytes out(64);
  CK_ULONG len = out.size();
  EXPECT_EQ(session_.Sign(data.data(), data.size(), out.data(), &len, true), CKR_GENERAL_ERROR);
}

}  // namespace
}  // namespace cryptotest
