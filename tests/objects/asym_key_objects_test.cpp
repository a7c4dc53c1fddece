// RSA and SM2 key objects: software RSA checked against OpenSSL, the DigestInfo
// recogniser, container names, and token keys on an in-process token (records, reloads,
// writes and what reaches the token).
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <thread>
#include <vector>

#include "FakeSlot.h"
#include "ObjectTestSupport.h"
#include "crypto/DigestInfo.h"
#include "objects/CP11Obj_Container.h"
#include "objects/CP11Obj_RSAPrvKey.h"
#include "objects/CP11Obj_RSAPubKey.h"
#include "platform/ByteUtils.h"

using namespace objtest;

namespace {

using oracle::PartsOf;
using oracle::RsaParts;

// OpenSSL keys are slow to make; each size is made once.
EVP_PKEY* SharedKey(unsigned bits) {
  // The map owns the keys until the process ends, so callers get a borrowed pointer that stays
  // valid across tests and must not be freed. There is no lock: the threaded test calls this on
  // the main thread before it starts its workers.
  static std::map<unsigned, oracle::Pkey> keys;
  auto& key = keys[bits];
  if (!key) key = oracle::NewRsa(bits);
  return key.get();
}

// Puts the table's DER prefix in front of a finished hash. For SHA-1 that is 15 + 20 = 35 bytes,
// for SHA-256 19 + 32 = 51. The mechanism must be in the table and the hash must have its length,
// since neither is checked here.
Bytes DigestInfoOf(CK_MECHANISM_TYPE signMechanism, const Bytes& hash) {
  const DigestInfoEntry* entry = FindDigestInfo(signMechanism);
  Bytes out(entry->prefix, entry->prefix + entry->prefixLength);
  out.insert(out.end(), hash.begin(), hash.end());
  return out;
}

// Signs into a buffer larger than the biggest modulus used here (2176 bits, 272 bytes) and cuts it
// to the length reported. An empty result means the key refused, which is why the refusal tests
// check empty(). With isMessage true a hash-and-sign mechanism hashes the data itself; with false
// the data is taken as already hashed.
Bytes Sign(CP11Obj_RSAPrvKey& key, CK_MECHANISM_TYPE mechanism, const Bytes& data, bool isMessage) {
  CK_MECHANISM m{mechanism, nullptr, 0};
  Bytes out(600);
  CK_ULONG len = out.size();
  if (!key.Sign(&m, data.data(), data.size(), out.data(), &len, isMessage)) return {};
  out.resize(len);
  return out;
}

// An RSA block made with OpenSSL's raw private operation: a signature over any block.
Bytes RawSignature(EVP_PKEY* key, const Bytes& block) { return oracle::RawPrivate(key, block); }

// Keys are made as the slot makes them: the slot is their owner before their template
// is applied.
class AsymKeyObjects : public ::testing::Test {
 protected:
  // Returns the key even when applying the template fails, so that a test can look at what a
  // refused key still holds. The checks are EXPECT and not ASSERT because ASSERT needs a function
  // returning void.
  template <typename Key>
  std::unique_ptr<Key> MakeKey(const AttributeTemplate& tmpl, CK_RV expected = CKR_OK) {
    auto key = std::make_unique<Key>(FakeSlot::kSlot);
    key->SetOwner(&slot_);
    EXPECT_EQ(key->ApplyDefaultTemplate(), CKR_OK);
    EXPECT_EQ(key->ApplyTemplate(tmpl.Data(), tmpl.Count()), expected);
    return key;
  }

  // The private half of an OpenSSL key as a key object of the session or of the token.
  std::unique_ptr<CP11Obj_RSAPrvKey> PrivateKeyObject(EVP_PKEY* key, bool onToken) {
    AttributeTemplate tmpl;
    // With CKA_TOKEN set, applying the template sends the private parts to the fake token and
    // empties them in the object. Without it they stay in the attributes and the key computes in
    // software.
    if (onToken) tmpl.Bool(CKA_TOKEN, true);
    AddPrivateParts(tmpl, PartsOf(key));
    return MakeKey<CP11Obj_RSAPrvKey>(tmpl);
  }
  std::unique_ptr<CP11Obj_RSAPrvKey> SessionPrivateKey(EVP_PKEY* key) { return PrivateKeyObject(key, false); }
  std::unique_ptr<CP11Obj_RSAPrvKey> TokenPrivateKey(EVP_PKEY* key) { return PrivateKeyObject(key, true); }

  // Has no CKA_TOKEN, so the public operations run in software from these two attributes and can
  // be compared with OpenSSL's results.
  std::unique_ptr<CP11Obj_RSAPubKey> SessionPublicKey(EVP_PKEY* key) {
    const RsaParts k = PartsOf(key);
    AttributeTemplate tmpl;
    tmpl.Bytes(CKA_MODULUS, k.n.data(), k.n.size()).Bytes(CKA_PUBLIC_EXPONENT, k.e.data(), k.e.size());
    return MakeKey<CP11Obj_RSAPubKey>(tmpl);
  }

  // Keys hold a plain pointer to this slot. Tests keep their keys in local variables, which are
  // gone before the fixture and its slot are destroyed.
  FakeSlot slot_;
};

}  // namespace

// Signs the same message in three ways per hash: as a whole message, as a bare hash, and as a
// ready DigestInfo under CKM_RSA_PKCS. OpenSSL checks the first and last, and the second must
// equal the first byte for byte.
TEST_F(AsymKeyObjects, SoftwareSignaturesVerifyWithOpenSsl) {
  const Bytes message = Text("pay 100 to account 42");
  struct Case {
    CK_MECHANISM_TYPE mechanism;
    const char* hash;
  };
  const Case cases[] = {{CKM_MD5_RSA_PKCS, "MD5"},       {CKM_SHA1_RSA_PKCS, "SHA1"},
                        {CKM_SHA224_RSA_PKCS, "SHA224"}, {CKM_SHA256_RSA_PKCS, "SHA256"},
                        {CKM_SHA384_RSA_PKCS, "SHA384"}, {CKM_SHA512_RSA_PKCS, "SHA512"}};
  // 1000 bits is not a whole number of 64-bit words: blocks follow the modulus.
  for (unsigned bits : {1024u, 1000u}) {
    SCOPED_TRACE(bits);
    EVP_PKEY* openssl = SharedKey(bits);
    auto key = SessionPrivateKey(openssl);
    // The size is rounded up to whole bytes: 1024 bits give 128 and 1000 bits give 125.
    EXPECT_EQ(key->GetModulusSize(), (bits + 7) / 8);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.hash);
      const Bytes hash = oracle::Digest(c.hash, message);
      const Bytes whole = Sign(*key, c.mechanism, message, true);
      ASSERT_EQ(whole.size(), (bits + 7) / 8);
      EXPECT_TRUE(oracle::VerifyPkcs1(openssl, c.hash, message, whole)) << "message given whole";
      // Byte equality is a fair test because PKCS#1 v1.5 signature padding holds nothing random:
      // the same key and hash give the same signature.
      EXPECT_EQ(Sign(*key, c.mechanism, hash, false), whole) << "hash given alone";
      // CKM_RSA_PKCS adds only the padding and no DigestInfo of its own, so the caller supplies
      // the whole structure. isMessage is true here, yet nothing is hashed.
      EXPECT_TRUE(oracle::VerifyPkcs1Hash(openssl, nullptr, DigestInfoOf(c.mechanism, hash),
                                          Sign(*key, CKM_RSA_PKCS, DigestInfoOf(c.mechanism, hash), true)));
    }
    // MD2 hashes arrive inside their DigestInfo; RFC 1319's hash of "abc" is the oracle.
    const Bytes md2Info = DigestInfoOf(CKM_MD2_RSA_PKCS, Hex("DA853B0D3F88D99B30283A69E6DED6BB"));
    // Unlike the hashes above, MD2 with isMessage false takes the full 34-byte DigestInfo (18 +
    // 16), not the bare 16-byte hash.
    const Bytes md2 = Sign(*key, CKM_MD2_RSA_PKCS, md2Info, false);
    EXPECT_TRUE(oracle::VerifyPkcs1Hash(openssl, nullptr, md2Info, md2));
    // Here the key computes MD2 of "abc" itself. The same signature as before shows that its hash
    // agrees with the RFC value.
    EXPECT_EQ(Sign(*key, CKM_MD2_RSA_PKCS, Text("abc"), true), md2);
  }
}

// Covers inputs that signing must turn down and the PKCS#11 way of asking for the output length.
// The missing-token case stands last because it leaves the slot without a token.
TEST_F(AsymKeyObjects, SoftwareSigningRefusals) {
  EVP_PKEY* openssl = SharedKey(1024);
  auto key = SessionPrivateKey(openssl);
  EXPECT_TRUE(Sign(*key, CKM_SHA256_RSA_PKCS, Bytes(31, 1), false).empty()) << "not a SHA-256 hash";
  // PKCS#1 v1.5 needs 11 bytes around the data, so a 128-byte modulus takes at most 117 bytes; 118
  // is the first length refused.
  EXPECT_TRUE(Sign(*key, CKM_RSA_PKCS, Bytes(118, 1), true).empty()) << "leaves no room for padding";
  EXPECT_TRUE(Sign(*key, CKM_SM2_SM3_SIGN_VERIFY, Text("m"), true).empty()) << "SM2 signs on the token only";

  CK_MECHANISM m{CKM_SHA1_RSA_PKCS, nullptr, 0};
  CK_ULONG len = 0;
  // A null output pointer is a length query: the call succeeds, signs nothing into a buffer and
  // sets the length to the modulus size.
  EXPECT_TRUE(key->Sign(&m, reinterpret_cast<const unsigned char*>("m"), 1, nullptr, &len, true));
  EXPECT_EQ(len, 128u);
  unsigned char small[100];
  // 100 bytes cannot hold a 128-byte signature. The call fails but still reports 128, so a caller
  // can retry with enough room.
  len = sizeof(small);
  EXPECT_FALSE(key->Sign(&m, reinterpret_cast<const unsigned char*>("m"), 1, small, &len, true));
  EXPECT_EQ(len, 128u);
  EXPECT_FALSE(key->Sign(&m, reinterpret_cast<const unsigned char*>("m"), 1, small, nullptr, true));
  // Even a session key that signs in software is refused once its slot has no token.
  slot_.tokenPresent = false;
  EXPECT_TRUE(Sign(*key, CKM_SHA1_RSA_PKCS, Text("m"), true).empty()) << "the slot's token must be there";
}

TEST_F(AsymKeyObjects, SessionKeysWithoutCrtValuesStillSign) {
  EVP_PKEY* openssl = SharedKey(1024);
  const RsaParts k = PartsOf(openssl);
  AttributeTemplate tmpl;
  // Only n, e and d are given, without primes, CRT exponents or coefficient, so signing has to
  // work from the private exponent alone.
  tmpl.Bytes(CKA_MODULUS, k.n.data(), k.n.size())
      .Bytes(CKA_PUBLIC_EXPONENT, k.e.data(), k.e.size())
      .Bytes(CKA_PRIVATE_EXPONENT, k.d.data(), k.d.size());
  auto key = MakeKey<CP11Obj_RSAPrvKey>(tmpl);
  // The token computes CKM_RSA_PKCS in hardware; a session key still uses its own parts.
  slot_.token.AddMechanism(CKM_RSA_PKCS, 512, 2048, CKF_HW);
  CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
  // CryptInit must succeed before the signature is tried; for a session key this is where missing
  // private material shows up, as the last check demonstrates.
  ASSERT_EQ(key->CryptInit(&pkcs), CKR_OK);
  const Bytes hash = oracle::Digest("SHA256", Text("x"));
  EXPECT_TRUE(oracle::VerifyPkcs1Hash(openssl, EVP_sha256(), hash, Sign(*key, CKM_SHA256_RSA_PKCS, hash, false)));

  AttributeTemplate noPrivate;
  // A private key template with only public parts is still accepted by MakeKey, which expects
  // CKR_OK. The gap is reported later, when CryptInit finds no private exponent to use.
  noPrivate.Bytes(CKA_MODULUS, k.n.data(), k.n.size()).Bytes(CKA_PUBLIC_EXPONENT, k.e.data(), k.e.size());
  EXPECT_EQ(MakeKey<CP11Obj_RSAPrvKey>(noPrivate)->CryptInit(&pkcs), CKR_GENERAL_ERROR);
}

// Checks the three ways a signature can fail: contents that differ, a signature whose length is
// not the modulus size, and recovered blocks with too little padding. Each has its own return
// code.
TEST_F(AsymKeyObjects, Pkcs1VerificationAgainstOpenSslSignatures) {
  EVP_PKEY* openssl = SharedKey(1024);
  auto key = SessionPublicKey(openssl);
  const Bytes info = DigestInfoOf(CKM_SHA1_RSA_PKCS, oracle::Digest("SHA1", Text("hello")));
  Bytes signature = oracle::SignPkcs1(openssl, nullptr, info);
  EXPECT_EQ(key->VerifyPkcs1(signature.data(), signature.size(), info.data(), info.size()), CKR_OK);
  Bytes altered = info;
  // One flipped bit in the last hash byte leaves the length and the prefix intact, so only a
  // comparison of the full contents can notice it.
  altered.back() ^= 1;
  EXPECT_EQ(key->VerifyPkcs1(signature.data(), signature.size(), altered.data(), altered.size()),
            CKR_SIGNATURE_INVALID);
  EXPECT_EQ(key->VerifyPkcs1(signature.data(), signature.size() - 1, info.data(), info.size()),
            CKR_SIGNATURE_LEN_RANGE);

  // Blocks with fewer than eight padding bytes are not PKCS#1 signatures, whoever made them.
  for (size_t dataLen : {size_t{125}, size_t{118}}) {
    SCOPED_TRACE(dataLen);
    const Bytes data(dataLen, 0x42);
    Bytes block(128, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    // Puts the zero separator just before the data. For 125 bytes it lands at index 2, leaving no
    // 0xFF bytes at all; for 118 it lands at index 9, leaving seven, at indexes 2 to 8. Both are
    // below the required eight.
    block[128 - dataLen - 1] = 0x00;
    std::copy(data.begin(), data.end(), block.end() - dataLen);
    const Bytes forged = RawSignature(openssl, block);
    EXPECT_EQ(key->VerifyPkcs1(forged.data(), forged.size(), data.data(), data.size()), CKR_DATA_LEN_RANGE);
  }
  // 117 bytes put the separator at index 10 and leave exactly eight padding bytes at indexes 2 to
  // 9, the shortest padding that is accepted.
  const Bytes longest(117, 0x42);
  signature = oracle::SignPkcs1(openssl, nullptr, longest);
  EXPECT_EQ(key->VerifyPkcs1(signature.data(), signature.size(), longest.data(), longest.size()), CKR_OK);
}

// Raw verification treats the recovered block and the caller's data as numbers: leading zeros on
// either side do not count. Recovery comes in two forms, VerifyRecoverRaw with the whole block and
// VerifyRecover with the zeros removed.
TEST_F(AsymKeyObjects, RawVerificationAndRecovery) {
  EVP_PKEY* openssl = SharedKey(1024);
  auto key = SessionPublicKey(openssl);
  Bytes block(128, 0);
  block[125] = 0x01;
  block[126] = 0x02;
  block[127] = 0x03;
  const Bytes signature = RawSignature(openssl, block);
  // Four leading zeros before 01 02 03, while the block has 125 of them. Both reduce to the same
  // three bytes, and so does the pointer moved on by four below.
  const Bytes padded = Hex("00000000010203");
  EXPECT_EQ(key->VerifyRaw(signature.data(), signature.size(), padded.data(), padded.size()), CKR_OK);
  EXPECT_EQ(key->VerifyRaw(signature.data(), signature.size(), padded.data() + 4, 3), CKR_OK);
  const Bytes other = Hex("010204");
  EXPECT_EQ(key->VerifyRaw(signature.data(), signature.size(), other.data(), other.size()), CKR_SIGNATURE_INVALID);
  // Passing two bytes (01 02) against a recovered value of three is a length error, whereas three
  // bytes with different contents, as above, are an invalid signature.
  EXPECT_EQ(key->VerifyRaw(signature.data(), signature.size(), other.data(), 2), CKR_DATA_LEN_RANGE);

  CK_ULONG len = 0;
  EXPECT_EQ(key->VerifyRecoverRaw(signature.data(), signature.size(), nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 128u);
  // The stripped length depends on the recovered contents, so this query has to do the RSA
  // operation to answer 3. The raw query above answers with the modulus size.
  EXPECT_EQ(key->VerifyRecover(signature.data(), signature.size(), nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 3u);
  unsigned char out[128];
  len = 2;
  EXPECT_EQ(key->VerifyRecover(signature.data(), signature.size(), out, &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 2u) << "the length is left as it was";
  // The length is an input as well as an output, so the capacity has to be set again after the
  // failed call left it at 2.
  len = sizeof(out);
  ASSERT_EQ(key->VerifyRecoverRaw(signature.data(), signature.size(), out, &len), CKR_OK);
  EXPECT_EQ(Bytes(out, out + len), block);
  EXPECT_EQ(key->VerifyRecover(signature.data(), 100, out, &len), CKR_SIGNATURE_LEN_RANGE);
}

// Compares raw public and private operations with OpenSSL in both directions, then checks the
// length rules. RsaPublic and RsaPrivate take exactly one modulus-sized block, while Decrypt also
// accepts shorter input and aligns it.
TEST_F(AsymKeyObjects, RawBlocksMatchOpenSsl) {
  // 2176 bits: a block larger than any fixed 270-byte buffer could hold.
  for (unsigned bits : {1024u, 2176u}) {
    SCOPED_TRACE(bits);
    EVP_PKEY* openssl = SharedKey(bits);
    auto priv = SessionPrivateKey(openssl);
    auto pub = SessionPublicKey(openssl);
    const size_t size = bits / 8;
    Bytes plain(size, 0);
    // The first eight bytes stay zero, which keeps the number below the modulus; raw RSA refuses
    // anything not smaller. Past index 255 the byte values wrap, which does no harm to the
    // comparison.
    for (size_t i = 8; i < size; ++i) plain[i] = static_cast<unsigned char>(i);

    Bytes encrypted(size);
    // RsaPublic does not read the length as a capacity: it goes in as 0 and comes back as the
    // block size. The caller must therefore provide room for a whole block.
    CK_ULONG len = 0;
    ASSERT_TRUE(pub->RsaPublic(plain.data(), size, encrypted.data(), &len));
    EXPECT_EQ(len, size);
    EXPECT_EQ(encrypted, oracle::RawPublic(openssl, plain));
    Bytes decrypted(size);
    ASSERT_TRUE(priv->RsaPrivate(encrypted.data(), size, decrypted.data(), &len));
    EXPECT_EQ(decrypted, plain);
    EXPECT_FALSE(pub->RsaPublic(plain.data(), size - 1, encrypted.data(), &len)) << "one whole block only";
    // A value not below the modulus is refused, and the key's next operations are unharmed.
    const Bytes tooLarge(size, 0xFF);
    EXPECT_FALSE(pub->RsaPublic(tooLarge.data(), size, encrypted.data(), &len));
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(pub->RsaPublic(plain.data(), size, encrypted.data(), &len));
      EXPECT_EQ(encrypted, oracle::RawPublic(openssl, plain));
    }
    EXPECT_FALSE(priv->RsaPrivate(encrypted.data(), size + 1, decrypted.data(), &len));

    // The raw private operation takes shorter input right-aligned in a zero block.
    const Bytes shortInput = Hex("0A0B0C");
    // Builds by hand the block that Decrypt is expected to form: 0A 0B 0C in the last three places
    // and zeros before them.
    Bytes aligned(size, 0);
    std::copy(shortInput.begin(), shortInput.end(), aligned.end() - 3);
    len = size;
    ASSERT_TRUE(priv->Decrypt(shortInput.data(), shortInput.size(), decrypted.data(), &len));
    EXPECT_EQ(decrypted, oracle::RawPrivate(openssl, aligned));
    // Decrypt, unlike RsaPublic, does read the length as a capacity. The result is a full block
    // even for three bytes of input, so one byte less than the modulus is refused.
    len = size - 1;
    EXPECT_FALSE(priv->Decrypt(shortInput.data(), shortInput.size(), decrypted.data(), &len)) << "short output";
  }
}

// Sessions of several threads verify with one public key object at the same time.
TEST_F(AsymKeyObjects, OnePublicKeyServesThreadsAtOnce) {
  EVP_PKEY* openssl = SharedKey(1024);
  auto pub = SessionPublicKey(openssl);
  std::vector<Bytes> plains;
  std::vector<Bytes> expected;
  for (unsigned char t = 0; t < 4; ++t) {
    Bytes plain(128, 0);
    // The multiplier t + 3 gives the threads different blocks (index 8 holds 24, 32, 40 and 48),
    // so a result mixed up between threads cannot match the expected one.
    for (size_t i = 8; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * (t + 3));
    expected.push_back(oracle::RawPublic(openssl, plain));
    plains.push_back(std::move(plain));
  }
  // The object reads its key material on first use; sessions meet it only after that.
  Bytes first(128);
  CK_ULONG firstLen = 0;
  // This call must stay before the threads start. It makes the object load its key material once
  // on the main thread, so the workers share a key that is already filled in.
  ASSERT_TRUE(pub->RsaPublic(plains[0].data(), plains[0].size(), first.data(), &firstLen));
  // Each worker writes only its own element, so the counters need no lock. They are int because
  // neighbouring elements of vector<bool> may share a byte, which would be a data race.
  std::vector<int> wrong(plains.size(), 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < plains.size(); ++t) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those variables go out of
    // scope.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        Bytes out(128);
        CK_ULONG len = 0;
        // The output buffer and length are local to the round, so the public key object is what
        // the threads share while they compute. Failures are counted here and checked after the
        // join.
        if (!pub->RsaPublic(plains[t].data(), plains[t].size(), out.data(), &len) || out != expected[t]) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(plains.size(), 0));
}

// Generates a key, reads its eight numbers back and rebuilds it as an OpenSSL key, so that an
// independent implementation judges whether the parts belong together.
TEST_F(AsymKeyObjects, GeneratedKeysAreWholeRsaKeys) {
  CP11Obj_RSAPrvKey key(FakeSlot::kSlot);
  key.ApplyDefaultTemplate();
  // Asks for exponent 3 on purpose; the key comes out with 65537, so callers cannot choose the
  // exponent through this argument.
  const unsigned char three = 3;
  ASSERT_TRUE(key.GenerateRsaKey(1024, &three, 1));
  std::vector<unsigned char> n, e;
  SecretBytes d, p, q, dp, dq, qp;
  ASSERT_TRUE(key.GetModulus(&n) && key.GetPublicExponent(&e) && key.GetPrivateExponent(&d) && key.GetPrime1(&p) &&
              key.GetPrime2(&q) && key.GetExponent1(&dp) && key.GetExponent2(&dq) && key.GetCoefficient(&qp));
  EXPECT_EQ(n.size(), 128u);
  EXPECT_EQ(ToHex(e), "010001") << "65537 whatever exponent is asked for";

  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  std::vector<BIGNUM*> numbers;
  // The parameter builder keeps only pointers to the BIGNUMs until OSSL_PARAM_BLD_to_param copies
  // their values. They are collected in numbers so that they live that long and can be freed at
  // the end.
  auto push = [&](const char* name, const unsigned char* data, size_t len) {
    numbers.push_back(BN_bin2bn(data, static_cast<int>(len), nullptr));
    OSSL_PARAM_BLD_push_BN(build, name, numbers.back());
  };
  push(OSSL_PKEY_PARAM_RSA_N, n.data(), n.size());
  push(OSSL_PKEY_PARAM_RSA_E, e.data(), e.size());
  push(OSSL_PKEY_PARAM_RSA_D, d.data(), d.size());
  push(OSSL_PKEY_PARAM_RSA_FACTOR1, p.data(), p.size());
  push(OSSL_PKEY_PARAM_RSA_FACTOR2, q.data(), q.size());
  push(OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.data(), dp.size());
  push(OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.data(), dq.size());
  push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qp.data(), qp.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* generated = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
  // EVP_PKEY_KEYPAIR selects the private parts as well as the public ones; with only the public
  // selection the check below would have no private key to test.
  ASSERT_EQ(EVP_PKEY_fromdata(ctx, &generated, EVP_PKEY_KEYPAIR, params), 1);
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(generated, nullptr);
  EXPECT_EQ(EVP_PKEY_check(check), 1) << "OpenSSL accepts every part";
  EVP_PKEY_CTX_free(check);
  EVP_PKEY_free(generated);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  for (BIGNUM* bn : numbers) BN_free(bn);
}

// Runs the recogniser over data told apart by length and prefix. On success it reports the hash
// mechanism and how many prefix bytes to skip; a prefix of 0 means that the data is used as it is.
TEST(DigestInfoRecogniser, Table) {
  // Takes the hash length from the table and fills it with 0x11. The contents of the hash play no
  // part in recognition, only the prefix and the total length do.
  auto with = [](CK_MECHANISM_TYPE m) { return DigestInfoOf(m, Bytes(FindDigestInfo(m)->hashLength, 0x11)); };
  Bytes wrongMd5 = with(CKM_MD5_RSA_PKCS);
  wrongMd5[13] = 0x04;  // MD4's object identifier
  struct Case {
    const char* name;
    Bytes data;
    CK_RV rv;
    CK_MECHANISM_TYPE mechanism;
    CK_ULONG prefix;
  };
  // Bare data is known by length alone: 36 bytes is MD5 and SHA-1 joined, 20 is SHA-1, 16 is MD5.
  // A bare 32-byte hash is refused although SHA-256 has that length, and so is the 47-byte SHA-224
  // DigestInfo, although signing with SHA-224 works elsewhere.
  const Case cases[] = {
      {"MD2", with(CKM_MD2_RSA_PKCS), CKR_OK, CKM_MD2_RSA_PKCS, 18},
      {"MD5", with(CKM_MD5_RSA_PKCS), CKR_OK, CKM_MD5_RSA_PKCS, 18},
      {"SHA-1", with(CKM_SHA1_RSA_PKCS), CKR_OK, CKM_SHA1_RSA_PKCS, 15},
      {"SHA-256", with(CKM_SHA256_RSA_PKCS), CKR_OK, CKM_SHA256_RSA_PKCS, 19},
      {"SHA-384", with(CKM_SHA384_RSA_PKCS), CKR_OK, CKM_SHA384_RSA_PKCS, 19},
      {"SHA-512", with(CKM_SHA512_RSA_PKCS), CKR_OK, CKM_SHA512_RSA_PKCS, 19},
      {"MD5 and SHA-1 joined", Bytes(36, 7), CKR_OK, CKM_RSA_PKCS, 0},
      {"bare SHA-1", Bytes(20, 7), CKR_OK, CKM_SHA1_RSA_PKCS, 0},
      {"bare MD5", Bytes(16, 7), CKR_OK, CKM_MD5_RSA_PKCS, 0},
      {"34 bytes of neither prefix", wrongMd5, CKR_DATA_INVALID, 0, 0},
      {"SHA-224 DigestInfo", with(CKM_SHA224_RSA_PKCS), CKR_DATA_INVALID, 0, 0},
      {"32 bytes", Bytes(32, 7), CKR_DATA_INVALID, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CK_MECHANISM_TYPE mechanism = 0;
    // Starts at 99 so that an expected prefix of 0 proves that the function wrote it.
    CK_ULONG prefix = 99;
    EXPECT_EQ(RecognizeDigestInfo(c.data.data(), c.data.size(), &mechanism, &prefix), c.rv);
    // The outputs are checked on success only; after an error their values are not part of what
    // callers may rely on here.
    if (c.rv == CKR_OK) {
      EXPECT_EQ(mechanism, c.mechanism);
      EXPECT_EQ(prefix, c.prefix);
    }
  }
  CK_MECHANISM_TYPE mechanism = 0;
  CK_ULONG prefix = 0;
  // A length of 20 would pass as a bare SHA-1 hash, so it is the null pointer alone that causes
  // the refusal.
  EXPECT_EQ(RecognizeDigestInfo(nullptr, 20, &mechanism, &prefix), CKR_ARGUMENTS_BAD);
}

TEST_F(AsymKeyObjects, ContainerNamesAndIndexes) {
  struct Case {
    const char* name;
    Bytes label;
    Bytes existing;
    int mode;
    CK_RV rv;
    Bytes expected;
  };
  // Mode 0 names the container by the label's SHA-1 in uppercase hex: 40 digits plus a NUL, hence
  // 41 bytes. Mode 1 uses the label's text, or its hex digits when it holds a zero byte, so 00 FF
  // becomes "00FF" and a NUL. The explicit string lengths keep that NUL in the expected value.
  const Case cases[] = {
      {"SHA-1 of the label", Text("abc"), {}, 0, CKR_OK, Text(std::string("A9993E364706816ABA3E25717850C26C9CD0D89D\0", 41))},
      {"a lone NUL is replaced", Text("abc"), Bytes{0}, 0, CKR_OK, Text(std::string("A9993E364706816ABA3E25717850C26C9CD0D89D\0", 41))},
      {"a real name stays", Text("abc"), Text(std::string("K\0", 2)), 0, CKR_OK, Text(std::string("K\0", 2))},
      {"no label", {}, {}, 0, CKR_TEMPLATE_INCOMPLETE, {}},
      {"label text", Text("key"), {}, 1, CKR_OK, Text(std::string("key\0", 4))},
      {"label holding a zero byte", Bytes{0x00, 0xFF}, {}, 1, CKR_OK, Text(std::string("00FF\0", 5))},
      {"unknown mode", Text("abc"), {}, 3, CKR_FUNCTION_FAILED, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttributeTemplate tmpl;
    if (!c.label.empty()) tmpl.Bytes(CKA_LABEL, c.label.data(), c.label.size());
    // A missing name and one made of a single NUL are different inputs here, but both count as
    // having no name and lead to a derived one. A real name is left alone.
    if (!c.existing.empty()) tmpl.Bytes(CKA_CONTAINER_NAME, c.existing.data(), c.existing.size());
    tmpl.Bool(CKA_ENCRYPT, true);
    auto key = MakeKey<CP11Obj_RSAPubKey>(tmpl);
    EXPECT_EQ(key->DeriveContainerName(c.mode), c.rv);
    if (c.rv == CKR_OK) EXPECT_EQ(ValueOf(*key, CKA_CONTAINER_NAME), c.expected);
  }

  // The position within a container follows from the key's half and use: encryption pairs take 1
  // (public) and 2 (private), signing pairs 4 and 5. With the flag emptied no position can be told
  // and the index is 0.
  struct Index {
    bool isPublic;
    int flag;  // -1: attribute emptied
    int index;
  };
  for (const Index& i : {Index{true, 1, 1}, Index{true, 0, 4}, Index{false, 1, 2}, Index{false, 0, 5},
                         Index{true, -1, 0}, Index{false, -1, 0}}) {
    const CK_ATTRIBUTE_TYPE type = i.isPublic ? CKA_ENCRYPT : CKA_DECRYPT;
    AttributeTemplate tmpl;
    // An emptied attribute is not the same as false: false selects the signing pair, while empty
    // gives 0.
    if (i.flag >= 0) tmpl.Bool(type, i.flag == 1); else tmpl.Empty(type);
    std::unique_ptr<CP11AsymKeyObj> key;
    if (i.isPublic) key = MakeKey<CP11Obj_RSAPubKey>(tmpl); else key = MakeKey<CP11Obj_RSAPrvKey>(tmpl);
    EXPECT_EQ(key->GetContainerIndex(), i.index);
  }
}

TEST_F(AsymKeyObjects, CryptInitAcceptsOnlyItsMechanisms) {
  EVP_PKEY* openssl = SharedKey(1024);
  auto priv = SessionPrivateKey(openssl);
  auto pub = SessionPublicKey(openssl);
  CK_MECHANISM sha1{CKM_SHA1_RSA_PKCS, nullptr, 0};
  CK_MECHANISM x509{CKM_RSA_X_509, nullptr, 0};
  CK_MECHANISM sm2{CKM_SM2_CRYPT, nullptr, 0};
  // CryptInit takes plain encryption mechanisms only. A hash-and-sign mechanism is valid for Sign
  // but is refused here as an invalid mechanism.
  EXPECT_EQ(priv->CryptInit(&sha1), CKR_MECHANISM_INVALID);
  EXPECT_EQ(priv->CryptInit(nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(priv->CryptInit(&x509), CKR_OK);
  EXPECT_EQ(pub->CryptInit(&x509), CKR_OK);
  // The mechanism itself is known, but it does not fit an RSA key, so the answer is a key type
  // error and not an invalid mechanism.
  EXPECT_EQ(pub->CryptInit(&sm2), CKR_KEY_TYPE_INCONSISTENT);
  CK_ULONG blockSize = 0;
  EXPECT_EQ(pub->GetBlockSize(&x509, &blockSize), CKR_OK);
  EXPECT_EQ(blockSize, 128u);

  AttributeTemplate empty;
  empty.Bool(CKA_ENCRYPT, true);
  // Creating a public key without a modulus succeeds; the operations that need one fail later.
  auto bare = MakeKey<CP11Obj_RSAPubKey>(empty);
  EXPECT_EQ(bare->GetBlockSize(&x509, &blockSize), CKR_GENERAL_ERROR) << "no modulus, no block";
  EXPECT_FALSE(bare->RsaPublic(Bytes(128).data(), 128, Bytes(128).data(), &blockSize));
}

// --- Token keys ---------------------------------------------------------------------

TEST_F(AsymKeyObjects, TokenPrivateKeyReachesTheTokenPaddedAndLeavesNothing) {
  const RsaParts k = PartsOf(SharedKey(1024));
  RsaParts shortened = k;
  // Dropping the top byte leaves 63 bytes where the import needs 64. About one random key in 256
  // has such a part, so the padding is forced here and not left to chance.
  shortened.dp = Bytes(k.dp.begin() + 1, k.dp.end());  // as if its top byte were zero
  // The private attributes have to be wiped both when the token accepts the import and when it
  // fails. Otherwise a failed import would leave key material in host memory objects.
  for (CK_RV importResult : {CKR_OK, CKR_DEVICE_ERROR}) {
    SCOPED_TRACE(importResult);
    slot_.token.imports.clear();
    slot_.token.importResult = importResult;
    AttributeTemplate tmpl;
    tmpl.Bool(CKA_TOKEN, true).Bool(CKA_DECRYPT, false);
    AddPrivateParts(tmpl, shortened);
    auto key = MakeKey<CP11Obj_RSAPrvKey>(tmpl, importResult);
    ASSERT_EQ(slot_.token.imports.size(), 1u);
    const auto& import = slot_.token.imports[0];
    EXPECT_EQ(import.modulusBits, 1024u);
    // Every part goes at its full width: a random key's part with a zero top byte too.
    auto padded = [](const Bytes& part, size_t width) {
      // The part must not be longer than the width, as the subtraction is unsigned. The private
      // exponent uses the modulus size of 128 bytes, the CRT parts half of it, 64.
      Bytes out(width - part.size(), 0);
      out.insert(out.end(), part.begin(), part.end());
      return out;
    };
    EXPECT_EQ(import.modulus, k.n);
    EXPECT_EQ(import.d, padded(k.d, 128));
    EXPECT_EQ(import.p, padded(k.p, 64));
    EXPECT_EQ(import.dp, padded(shortened.dp, 64)) << "left-padded to half the modulus";
    EXPECT_EQ(import.qp, padded(k.qinv, 64));
    for (CK_ATTRIBUTE_TYPE type : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2,
                                   CKA_COEFFICIENT}) {
      // The attributes still exist but have length 0. The modulus is public and stays, as the
      // check after the loop shows.
      EXPECT_EQ(key->GetAttribute(type)->GetLength(), 0u) << std::hex << type;
    }
    EXPECT_EQ(ValueOf(*key, CKA_MODULUS), k.n);
  }

  AttributeTemplate tooLong;
  tooLong.Bool(CKA_TOKEN, true);
  RsaParts wide = k;
  // Makes the prime 65 bytes long with a nonzero top byte, so it cannot fit the 64-byte field and
  // cannot be shortened without changing its value. The template is refused, and the prime is
  // still wiped from the object.
  wide.p.insert(wide.p.begin(), 0x01);
  AddPrivateParts(tooLong, wide);
  auto refused = MakeKey<CP11Obj_RSAPrvKey>(tooLong, CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(refused->GetAttribute(CKA_PRIME_1)->GetLength(), 0u);
}

TEST_F(AsymKeyObjects, KeyHalvesShareTheirPosition) {
  std::vector<std::unique_ptr<CP11AsymKeyObj>> keys;
  for (unsigned bits : {1024u, 768u}) {
    const RsaParts k = PartsOf(SharedKey(bits));
    keys.push_back(TokenPrivateKey(SharedKey(bits)));
    // Each key joins the slot's list as soon as it is made, because the next one looks there for
    // its other half. Without this the public key would not find the private key with the same
    // modulus and would get a position of its own.
    slot_.objects.push_back(keys.back().get());
    AttributeTemplate pub;
    pub.Bool(CKA_TOKEN, true).Bytes(CKA_MODULUS, k.n.data(), k.n.size()).Bytes(CKA_PUBLIC_EXPONENT, k.e.data(),
                                                                                 k.e.size());
    keys.push_back(MakeKey<CP11Obj_RSAPubKey>(pub));
    slot_.objects.push_back(keys.back().get());
  }
  // In the list, indexes 0 and 1 are the 1024-bit halves and 2 and 3 the 768-bit ones. The halves
  // agree within a pair, and the second pair gets the next position.
  EXPECT_EQ(keys[0]->GetKeySpec(), 0);
  EXPECT_EQ(keys[1]->GetKeySpec(), 0);
  EXPECT_EQ(keys[2]->GetKeySpec(), 1);
  EXPECT_EQ(keys[3]->GetKeySpec(), 1);
  EXPECT_EQ(ValueOf(*keys[3], CKA_KEY_SPEC), Bytes{1});
  EXPECT_EQ(slot_.token.rsaPublic.count(1), 1u);

  // From here the slot has no position to give. A new modulus that matches no listed key needs
  // one, so the template fails, the key keeps kNoKeySpec and the token still holds only the two
  // public keys written before.
  slot_.allocateResult = CKR_DEVICE_MEMORY;
  const RsaParts k = PartsOf(SharedKey(2176));
  AttributeTemplate third;
  third.Bool(CKA_TOKEN, true).Bytes(CKA_MODULUS, k.n.data(), k.n.size()).Bytes(CKA_PUBLIC_EXPONENT, k.e.data(), 3);
  auto full = MakeKey<CP11Obj_RSAPubKey>(third, CKR_DEVICE_MEMORY);
  EXPECT_EQ(full->GetKeySpec(), CP11AsymKeyObj::kNoKeySpec);
  EXPECT_EQ(slot_.token.rsaPublic.size(), 2u) << "nothing written without a position";
}

TEST_F(AsymKeyObjects, TokenKeyRecordsHoldNoMaterialAndReloadFromTheToken) {
  const RsaParts k = PartsOf(SharedKey(1024));
  AttributeTemplate pub;
  pub.Bool(CKA_TOKEN, true).Bytes(CKA_LABEL, "L", 1).Bytes(CKA_MODULUS, k.n.data(), k.n.size())
      .Bytes(CKA_PUBLIC_EXPONENT, k.e.data(), k.e.size()).Bytes(CKA_CONTAINER_NAME, "OLD", 4);
  auto key = MakeKey<CP11Obj_RSAPubKey>(pub);
  // The handle is what the container's member list refers to later, so it must be set before the
  // record is taken.
  ASSERT_EQ(key->SetHandle(0x31), CKR_OK);
  const Bytes record = RecordOf(*key);
  ASSERT_FALSE(record.empty());
  CK_ATTRIBUTE found{};
  EXPECT_TRUE(CP11ObjBase::FindRecordAttribute(record.data(), record.size(), CKA_KEY_SPEC, &found));
  // These values are left out of the record because they are rebuilt on loading: the modulus and
  // exponent come from the token, the bit count follows from the modulus, and the container name
  // comes from the container object. The position, CKA_KEY_SPEC, has to be stored to find them
  // again.
  for (CK_ATTRIBUTE_TYPE type : {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_MODULUS_BITS, CKA_TRUSTED, CKA_CONTAINER_NAME}) {
    EXPECT_FALSE(CP11ObjBase::FindRecordAttribute(record.data(), record.size(), type, &found)) << std::hex << type;
  }

  CP11Obj_Container container(FakeSlot::kSlot);
  container.ApplyDefaultTemplate();
  Bytes members(24, 0);
  // Writes the key's handle as the first four bytes of the member list in little-endian order: 31
  // 00 00 00. This links the container to the record made above.
  PutLEUInt32(members.data(), 0x31);
  AttributeTemplate list;
  list.Bytes(CKA_VALUE, members.data(), 24).Bytes(CKA_CONTAINER_NAME, "NEW", 4);
  ASSERT_EQ(container.UpdateAttributes(list.Data(), list.Count()), CKR_OK);
  slot_.objects = {&container};

  CP11Obj_RSAPubKey reloaded(FakeSlot::kSlot, 0);
  // The owner must be set before Deserialize, since loading reads the modulus from the slot's
  // token and the name from the slot's container.
  reloaded.SetOwner(&slot_);
  reloaded.ApplyDefaultTemplate();
  ASSERT_EQ(reloaded.Deserialize(true, record.data(), record.size()), CKR_OK);
  EXPECT_EQ(reloaded.GetKeySpec(), 0);
  EXPECT_EQ(ValueOf(reloaded, CKA_MODULUS), k.n);
  EXPECT_EQ(ValueOf(reloaded, CKA_PUBLIC_EXPONENT), k.e);
  EXPECT_EQ(NumberOf(reloaded, CKA_MODULUS_BITS), 1024u);
  EXPECT_EQ(ValueOf(reloaded, CKA_TRUSTED), Bytes{CK_TRUE});
  // The key was made with the name "OLD", but the container that lists it says "NEW", and the
  // container wins. The fourth byte is the NUL of the string literal.
  EXPECT_EQ(ValueOf(reloaded, CKA_CONTAINER_NAME), Text(std::string("NEW\0", 4)));

  // A token whose answer claims more than the buffer it was given is not believed.
  slot_.token.claimedModulusLength = 300;
  CP11Obj_RSAPubKey lied(FakeSlot::kSlot, 0);
  lied.SetOwner(&slot_);
  lied.ApplyDefaultTemplate();
  EXPECT_EQ(lied.Deserialize(true, record.data(), record.size()), CKR_DEVICE_ERROR);
  // Setting the claimed length back to 0 lets the fake report true lengths again, so that the next
  // failure comes from the missing store alone.
  slot_.token.claimedModulusLength = 0;

  slot_.storePresent = false;
  CP11Obj_RSAPubKey noStore(FakeSlot::kSlot, 0);
  noStore.SetOwner(&slot_);
  noStore.ApplyDefaultTemplate();
  EXPECT_EQ(noStore.Deserialize(true, record.data(), record.size()), CKR_DEVICE_REMOVED);
  slot_.storePresent = true;
  // A record of another key type at a valid position. It is turned down by its type, and the
  // modulus stays empty, so nothing was loaded from the token for it.
  const Bytes other = RecordBuilder(0x32).Number(CKA_KEY_TYPE, CKK_EC).Triple(CKA_KEY_SPEC, Bytes{0}).Get();
  CP11Obj_RSAPubKey ec(FakeSlot::kSlot, 0);
  ec.SetOwner(&slot_);
  ec.ApplyDefaultTemplate();
  EXPECT_EQ(ec.Deserialize(true, other.data(), other.size()), CKR_KEY_TYPE_INCONSISTENT);
  EXPECT_EQ(ec.GetAttribute(CKA_MODULUS)->GetLength(), 0u);
}

// For SM2 keys CKA_MODULUS carries the public point and CKA_PRIVATE_EXPONENT the scalar. Walks
// such keys through import, reload from a record, encryption on the token and a failed write.
TEST_F(AsymKeyObjects, Sm2TokenKeys) {
  Bytes point(65);
  point[0] = 0x04;
  // An uncompressed point is 04 followed by two 32-byte coordinates, 65 bytes in all. The filler
  // runs from 0x81 to 0xC0 so that shifted or swapped bytes would show; the fake token does not
  // need a point on the curve.
  for (int i = 1; i < 65; ++i) point[i] = static_cast<unsigned char>(0x80 + i);
  const Bytes scalar(32, 0x5C);
  AttributeTemplate priv;
  priv.Bool(CKA_TOKEN, true).Ulong(CKA_KEY_TYPE, CKK_SM2).Bytes(CKA_MODULUS, point.data(), 65)
      .Bytes(CKA_PRIVATE_EXPONENT, scalar.data(), 32);
  auto key = MakeKey<CP11Obj_RSAPrvKey>(priv);
  EXPECT_EQ(slot_.token.sm2Scalars[0], scalar);
  // Importing the private key also writes its public point at the same position, and the scalar is
  // emptied in the object, as for RSA.
  EXPECT_EQ(slot_.token.sm2Points[0], point);
  EXPECT_EQ(key->GetAttribute(CKA_PRIVATE_EXPONENT)->GetLength(), 0u);
  AttributeTemplate pubTmpl;
  pubTmpl.Bool(CKA_TOKEN, true).Ulong(CKA_KEY_TYPE, CKK_SM2).Bytes(CKA_MODULUS, point.data(), 65);
  auto pubKey = MakeKey<CP11Obj_RSAPubKey>(pubTmpl);
  ASSERT_EQ(pubKey->SetHandle(0x12), CKR_OK);
  const Bytes record = RecordOf(*pubKey);
  CP11Obj_RSAPubKey reloaded(FakeSlot::kSlot, 0);
  reloaded.SetOwner(&slot_);
  reloaded.ApplyDefaultTemplate();
  ASSERT_EQ(reloaded.Deserialize(true, record.data(), record.size()), CKR_OK);
  EXPECT_EQ(ValueOf(reloaded, CKA_MODULUS), point);
  EXPECT_TRUE(ValueOf(reloaded, CKA_PUBLIC_EXPONENT).empty());
  // The bit count is taken from the whole stored value, format byte included: 65 × 8 = 520. The
  // block size below is 65 for the same reason, and needs no mechanism.
  EXPECT_EQ(NumberOf(reloaded, CKA_MODULUS_BITS), 520u);
  EXPECT_EQ(NumberOf(reloaded, CKA_KEY_TYPE), CKK_SM2);
  CK_ULONG blockSize = 0;
  EXPECT_EQ(reloaded.GetBlockSize(nullptr, &blockSize), CKR_OK);
  EXPECT_EQ(blockSize, 65u);

  // SM2 runs on the token: encryption there and back again, never for session keys.
  const Bytes plain = Text("transfer");
  Bytes cipher(200), back(200);
  CK_ULONG len = cipher.size();
  ASSERT_EQ(reloaded.Sm2Encrypt(plain.data(), plain.size(), cipher.data(), &len), CKR_OK);
  // Encryption makes the data 96 bytes longer, so 8 bytes of text become 104. The output buffer
  // has to allow for this.
  EXPECT_EQ(len, plain.size() + 96);
  CK_ULONG backLen = back.size();
  ASSERT_EQ(key->Sm2Decrypt(cipher.data(), len, back.data(), &backLen), CKR_OK);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + backLen), plain);
  AttributeTemplate session;
  session.Ulong(CKA_KEY_TYPE, CKK_SM2).Bytes(CKA_MODULUS, point.data(), 65);
  auto sessionKey = MakeKey<CP11Obj_RSAPubKey>(session);
  // A session key has no position on the token, and SM2 has no software path here, so the call is
  // refused by its key handle.
  EXPECT_EQ(sessionKey->Sm2Encrypt(plain.data(), plain.size(), cipher.data(), &len), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(reloaded.Sm2Encrypt(nullptr, 0, cipher.data(), &len), CKR_DATA_INVALID);
  CK_MECHANISM sm2{CKM_SM2_CRYPT, nullptr, 0};
  CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(reloaded.CryptInit(&sm2), CKR_OK);
  EXPECT_EQ(reloaded.CryptInit(&rsa), CKR_KEY_TYPE_INCONSISTENT);

  slot_.token.sm2PointWriteResult = CKR_DEVICE_MEMORY;
  AttributeTemplate pub;
  pub.Bool(CKA_TOKEN, true).Ulong(CKA_KEY_TYPE, CKK_SM2).Bytes(CKA_MODULUS, point.data(), 65);
  auto failed = MakeKey<CP11Obj_RSAPubKey>(pub, CKR_DEVICE_MEMORY);
  // The position was assigned before the point was written, so it remains set although the write
  // failed. That differs from a failed allocation, which leaves kNoKeySpec. Two SM2 token keys
  // were made earlier in this test, so this one gets 2.
  EXPECT_EQ(failed->GetKeySpec(), 2) << "SM2 positions count on their own";
}

// Under CKM_RSA_PKCS a token key passes the caller's data through the recogniser, which may change
// the mechanism, strip the DigestInfo and mark the data as a hash. A hash-and-sign mechanism
// bypasses this and sends the message untouched.
TEST_F(AsymKeyObjects, TokenSigningPassesWhatTheRecogniserFinds) {
  auto key = TokenPrivateKey(SharedKey(1024));
  const Bytes sha384 = Bytes(48, 0x38);
  const Bytes md2Info = DigestInfoOf(CKM_MD2_RSA_PKCS, Bytes(16, 0x02));
  struct Case {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    Bytes data;
    bool isMessage;
    CK_MECHANISM_TYPE tokenMechanism;
    Bytes tokenData;
    bool tokenIsMessage;
  };
  // In the first case 19 + 48 = 67 bytes go in, and the token gets just the 48-byte hash under
  // CKM_SHA384_RSA_PKCS. MD2 is the exception: its mechanism is recognised, but all 34 bytes are
  // sent on.
  const Case cases[] = {
      {"SHA-384 DigestInfo", CKM_RSA_PKCS, DigestInfoOf(CKM_SHA384_RSA_PKCS, sha384), true, CKM_SHA384_RSA_PKCS,
       sha384, false},
      {"bare SHA-1", CKM_RSA_PKCS, Bytes(20, 1), true, CKM_SHA1_RSA_PKCS, Bytes(20, 1), false},
      {"MD5 and SHA-1", CKM_RSA_PKCS, Bytes(36, 3), true, CKM_RSA_PKCS, Bytes(36, 3), false},
      {"MD2 keeps its DigestInfo", CKM_RSA_PKCS, md2Info, true, CKM_MD2_RSA_PKCS, md2Info, false},
      {"hash-and-sign message", CKM_SHA256_RSA_PKCS, Text("whole message"), true, CKM_SHA256_RSA_PKCS,
       Text("whole message"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slot_.token.signs.clear();
    // The fake answers with a fixed signature, so this shows only that its answer comes back
    // unchanged. What was sent is checked through the recorded call.
    EXPECT_EQ(Sign(*key, c.mechanism, c.data, c.isMessage), slot_.token.signature);
    ASSERT_EQ(slot_.token.signs.size(), 1u);
    const auto& call = slot_.token.signs[0];
    EXPECT_EQ(call.mechanism, c.tokenMechanism);
    EXPECT_EQ(call.data, c.tokenData);
    EXPECT_EQ(call.isMessage, c.tokenIsMessage);
    EXPECT_EQ(call.modulusSize, 128u);
    EXPECT_EQ(call.keySpec, key->GetKeySpec());
  }
  slot_.token.signs.clear();
  // 34 bytes is the length of an MD2 or MD5 DigestInfo, but the contents match neither prefix, so
  // the recogniser refuses before the token is called.
  EXPECT_TRUE(Sign(*key, CKM_RSA_PKCS, Bytes(34, 9), true).empty());
  EXPECT_TRUE(slot_.token.signs.empty()) << "unrecognised input never reaches the token";
}

TEST_F(AsymKeyObjects, TokenRawPrivateOperations) {
  auto key = TokenPrivateKey(SharedKey(1024));
  // The fake token returns its input as the result of the raw operation, so comparing the output
  // with the block reveals exactly what the token was given.
  Bytes block(128, 0x21), out(128);
  CK_ULONG len = out.size();
  EXPECT_FALSE(key->RsaPrivate(block.data(), 128, out.data(), &len)) << "only when the token has raw RSA";
  slot_.token.AddMechanism(CKM_RSA_X_509, 512, 2048, CKF_HW);
  ASSERT_TRUE(key->RsaPrivate(block.data(), 128, out.data(), &len));
  EXPECT_EQ(out, block);

  const Bytes input = Hex("0102");
  len = out.size();
  ASSERT_TRUE(key->Decrypt(input.data(), input.size(), out.data(), &len));
  Bytes aligned(128, 0);
  aligned[126] = 1;
  aligned[127] = 2;
  EXPECT_EQ(out, aligned) << "the token receives the input right-aligned in a modulus-sized block";
  Bytes sessionOut(200);
  CK_ULONG sessionLen = sessionOut.size();
  auto session = SessionPrivateKey(SharedKey(1024));
  // An RSA session key is refused for SM2 decryption with the same handle error that the SM2
  // session key gives for encryption.
  EXPECT_EQ(session->Sm2Decrypt(block.data(), 128, sessionOut.data(), &sessionLen), CKR_KEY_HANDLE_INVALID);
}

TEST_F(AsymKeyObjects, WholeMessageVerificationWithEachHash) {
  EVP_PKEY* openssl = SharedKey(1024);
  auto key = SessionPublicKey(openssl);
  using Verify = CK_RV (CP11Obj_RSAPubKey::*)(const unsigned char*, CK_ULONG, const unsigned char*, CK_ULONG);
  const Bytes message = Text("abc");
  struct Case {
    const char* name;
    Verify verify;
    CK_MECHANISM_TYPE mechanism;
    Bytes hash;
  };
  // OpenSSL has no MD2: RFC 1319's hash of "abc" stands in.
  const Case cases[] = {
      {"MD2", &CP11Obj_RSAPubKey::VerifyMd2, CKM_MD2_RSA_PKCS, Hex("DA853B0D3F88D99B30283A69E6DED6BB")},
      {"MD5", &CP11Obj_RSAPubKey::VerifyMd5, CKM_MD5_RSA_PKCS, oracle::Digest("MD5", message)},
      {"SHA1", &CP11Obj_RSAPubKey::VerifySha1, CKM_SHA1_RSA_PKCS, oracle::Digest("SHA1", message)}};
  // The signatures come from OpenSSL over a DigestInfo built here, while the key gets the message
  // itself and has to hash it, so the two paths meet only if the key's hash and prefix are both
  // right.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes signature = oracle::SignPkcs1(openssl, nullptr, DigestInfoOf(c.mechanism, c.hash));
    EXPECT_EQ(((*key).*c.verify)(signature.data(), signature.size(), message.data(), message.size()), CKR_OK);
    const Bytes other = Text("abd");
    EXPECT_EQ(((*key).*c.verify)(signature.data(), signature.size(), other.data(), other.size()),
              CKR_SIGNATURE_INVALID);
    EXPECT_EQ(((*key).*c.verify)(signature.data(), signature.size() - 1, message.data(), message.size()),
              CKR_SIGNATURE_LEN_RANGE);
  }
}

// Encrypts with the key object and opens with OpenSSL, then the other way round, and finishes with
// the limits on lengths and room for the output.
TEST_F(AsymKeyObjects, Pkcs1EncryptionBothWaysWithOpenSsl) {
  EVP_PKEY* openssl = SharedKey(1024);
  auto pub = SessionPublicKey(openssl);
  auto priv = SessionPrivateKey(openssl);
  const Bytes message = Text("转账 12,345.67 元 to 6222021234567890123 at 2026-12-17 05:02:31");
  Bytes sealed(128);
  CK_ULONG len = sealed.size();
  ASSERT_TRUE(pub->EncryptPkcs1(message.data(), message.size(), sealed.data(), &len));
  EXPECT_EQ(len, 128u);
  EXPECT_EQ(oracle::DecryptPkcs1(openssl, sealed), message);
  // The same message is encrypted again because type-2 padding is filled with random nonzero
  // bytes; equal outputs would mean that the filler repeats.
  Bytes again(128);
  ASSERT_TRUE(pub->EncryptPkcs1(message.data(), message.size(), again.data(), &len));
  EXPECT_NE(again, sealed) << "the padding is random";

  const Bytes fromOpenSsl = oracle::EncryptPkcs1(openssl, message);
  Bytes opened(200);
  // The length holds the buffer's capacity on entry and the message length on return. One byte
  // less than the message, as tried next, is refused.
  len = opened.size();
  ASSERT_TRUE(priv->DecryptPkcs1(fromOpenSsl.data(), fromOpenSsl.size(), opened.data(), &len));
  EXPECT_EQ(Bytes(opened.begin(), opened.begin() + static_cast<long>(len)), message);
  len = message.size() - 1;
  EXPECT_FALSE(priv->DecryptPkcs1(fromOpenSsl.data(), fromOpenSsl.size(), opened.data(), &len)) << "no room";

  // The 11 bytes of PKCS#1 overhead leave 128 - 11 = 117 bytes for a message, the same limit as
  // for signatures.
  const Bytes longest(117, 0x33), tooLong(118, 0x33);
  len = sealed.size();
  EXPECT_TRUE(pub->EncryptPkcs1(longest.data(), longest.size(), sealed.data(), &len));
  len = sealed.size();
  EXPECT_FALSE(pub->EncryptPkcs1(tooLong.data(), tooLong.size(), sealed.data(), &len));
  len = 127;
  EXPECT_FALSE(pub->EncryptPkcs1(message.data(), message.size(), sealed.data(), &len)) << "output short";
  const Bytes notType2 = RawSignature(openssl, oracle::Pkcs1SignatureBlock(message, 128));
  len = opened.size();
  EXPECT_FALSE(priv->DecryptPkcs1(notType2.data(), notType2.size(), opened.data(), &len));
}

// Who removes the type-2 padding depends on what the token offers: the key does it when the token
// has raw RSA or neither mechanism, and the token does it when it has only CKM_RSA_PKCS.
TEST_F(AsymKeyObjects, TokenPkcs1DecryptionRemovesThePaddingOnlyForRawTokens) {
  auto key = TokenPrivateKey(SharedKey(1024));
  // The identity token gives back what it gets: a type-2 block stands for its result.
  Bytes block(128, 0x77);
  block[0] = 0x00;
  block[1] = 0x02;
  // The zero at index 100 ends the padding, which runs over indexes 2 to 99. The message is what
  // follows, indexes 101 to 127, 27 bytes.
  block[100] = 0x00;
  const Bytes message(block.begin() + 101, block.end());
  Bytes out(128);
  CK_ULONG len = out.size();
  ASSERT_TRUE(key->DecryptPkcs1(block.data(), block.size(), out.data(), &len)) << "no PKCS#1 in hardware";
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(len)), message);

  slot_.token.AddMechanism(CKM_RSA_PKCS, 512, 2048, CKF_HW);
  len = out.size();
  ASSERT_TRUE(key->DecryptPkcs1(block.data(), block.size(), out.data(), &len)) << "the token removes it";
  // With PKCS#1 in hardware the key hands back the token's answer as it is. The fake strips
  // nothing, so all 128 bytes return, padding included.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(len)), block);

  // Now the token has both mechanisms, and raw RSA takes precedence: the key looks for the
  // separator again. A block without one is therefore refused, although the previous path would
  // have passed it through.
  slot_.token.AddMechanism(CKM_RSA_X_509, 512, 2048, CKF_HW);
  Bytes noSeparator(128, 0x77);
  noSeparator[0] = 0x00;
  noSeparator[1] = 0x02;
  len = out.size();
  EXPECT_FALSE(key->DecryptPkcs1(noSeparator.data(), noSeparator.size(), out.data(), &len));
}

TEST_F(AsymKeyObjects, VerificationOnTheToken) {
  const RsaParts k = PartsOf(SharedKey(1024));
  AttributeTemplate tmpl;
  tmpl.Bool(CKA_TOKEN, true).Bytes(CKA_MODULUS, k.n.data(), k.n.size()).Bytes(CKA_PUBLIC_EXPONENT, k.e.data(),
                                                                                 k.e.size());
  auto tokenKey = MakeKey<CP11Obj_RSAPubKey>(tmpl);
  auto sessionKey = SessionPublicKey(SharedKey(1024));
  // The signature need not be real, since the fake answers with verifyResult. What is tested is
  // how the arguments are passed and which calls are refused before the token.
  const Bytes signature(128, 0x5A), data = Text("hash of the transaction");
  slot_.token.verifyResult = CKR_OK;
  EXPECT_EQ(tokenKey->VerifyOnToken(signature.data(), signature.size(), data.data(), data.size()), CKR_OK);
  ASSERT_EQ(slot_.token.verifies.size(), 1u);
  EXPECT_EQ(slot_.token.verifies[0].keySpec, tokenKey->GetKeySpec());
  EXPECT_EQ(slot_.token.verifies[0].data, data) << "the second argument is the data";
  EXPECT_EQ(slot_.token.verifies[0].signature, signature);
  slot_.token.verifyResult = CKR_SIGNATURE_INVALID;
  EXPECT_EQ(tokenKey->VerifyOnToken(signature.data(), signature.size(), data.data(), data.size()),
            CKR_SIGNATURE_INVALID);
  // An empty signature and a session key, which has no place on the token, both give
  // CKR_DATA_INVALID. A missing token gives CKR_DEVICE_REMOVED.
  EXPECT_EQ(tokenKey->VerifyOnToken(nullptr, 0, data.data(), data.size()), CKR_DATA_INVALID);
  EXPECT_EQ(sessionKey->VerifyOnToken(signature.data(), signature.size(), data.data(), data.size()),
            CKR_DATA_INVALID);
  slot_.tokenPresent = false;
  EXPECT_EQ(tokenKey->VerifyOnToken(signature.data(), signature.size(), data.data(), data.size()),
            CKR_DEVICE_REMOVED);
  // Of the five calls above only the first two got through, the accepted one and the one the token
  // itself judged invalid.
  EXPECT_EQ(slot_.token.verifies.size(), 2u) << "refused calls never reach the token";
}

TEST_F(AsymKeyObjects, PrepareTokenKeyAndTheOneByteEntry) {
  EVP_PKEY* openssl = SharedKey(1024);
  const RsaParts k = PartsOf(openssl);
  AttributeTemplate tmpl;
  tmpl.Bool(CKA_TOKEN, true).Bytes(CKA_MODULUS, k.n.data(), k.n.size()).Bytes(CKA_PUBLIC_EXPONENT, k.e.data(),
                                                                                 k.e.size());
  auto key = MakeKey<CP11Obj_RSAPubKey>(tmpl);
  // The argument 0 is refused and 1 is accepted on the same key, so the result depends on the
  // argument here. The last check shows that a missing token makes 1 fail too.
  EXPECT_FALSE(key->PrepareTokenKey(0));
  EXPECT_TRUE(key->PrepareTokenKey(1));
  std::vector<unsigned char> n;
  ASSERT_TRUE(key->GetModulus(&n));
  EXPECT_EQ(n, k.n) << "the modulus was loaded";

  Bytes block(128, 0);
  block[127] = 5;
  Bytes out(128);
  CK_ULONG len = 0;
  // This entry reports success as the number 1 and refusal as 0. The computation is the same as
  // for RsaPublic, including the demand for one whole block: 127 bytes are refused.
  EXPECT_EQ(key->RsaPublicByte(block.data(), block.size(), out.data(), &len), 1);
  EXPECT_EQ(out, oracle::RawPublic(openssl, block));
  EXPECT_EQ(key->RsaPublicByte(block.data(), 127, out.data(), &len), 0);
  slot_.tokenPresent = false;
  EXPECT_FALSE(key->PrepareTokenKey(1));
}

TEST_F(AsymKeyObjects, KeyMaterialLoadsFromAttributesAndFollowsTheirChanges) {
  EVP_PKEY* first = SharedKey(1024);
  // A fresh key is needed here, because SharedKey(1024) would return the first key again and a
  // stale modulus would go unnoticed.
  const oracle::Pkey secondKey = oracle::NewRsa(1024);
  EVP_PKEY* second = secondKey.get();
  auto key = SessionPublicKey(first);
  // Integers come back minimal, whatever leading zeros the attribute had.
  Bytes withZeros = PartsOf(first).n;
  // Two zeros in front make the modulus 130 bytes long; GetModulus must still give back the plain
  // 128.
  withZeros.insert(withZeros.begin(), 2, 0);
  CP11ObjAttr padded(nullptr, CKA_MODULUS, withZeros.data(), withZeros.size());
  ASSERT_TRUE(key->SetModulus(&padded));
  std::vector<unsigned char> n;
  ASSERT_TRUE(key->GetModulus(&n));
  EXPECT_EQ(n, PartsOf(first).n);
  EXPECT_FALSE(key->SetModulus(nullptr));

  Bytes block(128, 0);
  block[127] = 9;
  Bytes out(128);
  CK_ULONG len = 0;
  CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
  // CryptInit comes before the operation so that the key material is read and kept. That sets up
  // the next step, where the kept copy has to give way to new attributes.
  ASSERT_EQ(key->CryptInit(&raw), CKR_OK);
  ASSERT_TRUE(key->RsaPublic(block.data(), 128, out.data(), &len));
  EXPECT_EQ(out, oracle::RawPublic(first, block));
  // Another key in the attributes: the next operation uses it, not the first one kept.
  const RsaParts k = PartsOf(second);
  ASSERT_EQ(key->SetAttribute(CKA_MODULUS, k.n.data(), k.n.size()), CKR_OK);
  ASSERT_EQ(key->SetAttribute(CKA_PUBLIC_EXPONENT, k.e.data(), k.e.size()), CKR_OK);
  // Both the modulus and the exponent are replaced before CryptInit is called again, so the next
  // operation sees a matching pair and not one half of each key.
  ASSERT_EQ(key->CryptInit(&raw), CKR_OK);
  ASSERT_TRUE(key->RsaPublic(block.data(), 128, out.data(), &len));
  EXPECT_EQ(out, oracle::RawPublic(second, block));

  auto priv = SessionPrivateKey(first);
  const Bytes signed1 = Sign(*priv, CKM_SHA1_RSA_PKCS, Text("m"), true);
  AttributeTemplate other;
  AddPrivateParts(other, k);
  // The private key gets the same treatment with its full set of parts. Leftover CRT values of the
  // first key beside the second modulus would give a signature that neither key verifies.
  ASSERT_EQ(priv->UpdateAttributes(other.Data(), other.Count()), CKR_OK);
  ASSERT_EQ(priv->CryptInit(&raw), CKR_OK);
  const Bytes signed2 = Sign(*priv, CKM_SHA1_RSA_PKCS, Text("m"), true);
  EXPECT_TRUE(oracle::VerifyPkcs1(first, "SHA1", Text("m"), signed1));
  EXPECT_TRUE(oracle::VerifyPkcs1(second, "SHA1", Text("m"), signed2));
}
