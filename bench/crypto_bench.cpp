// Software cryptography through the module against the same work done directly with
// OpenSSL 3 (EVP) and mbed TLS, in one run: C_DigestInit + C_Digest for SHA-256 and
// SHA-1, C_EncryptInit + C_Encrypt for AES-256-CBC and 3DES-CBC, each at 1 KiB (where the
// time of one call against OpenSSL's shows the module's overhead per call) and 1 MiB.
// RSA-2048 with a session key (sign with SHA256-RSA-PKCS, verify, PKCS#1 decryption and
// key-pair generation) beside the same done directly with OpenSSL. SM2 software
// operations beside them are OpenSSL's alone: the module signs SM2 only on the token (the
// card benchmark). Every module benchmark first checks that its result is OpenSSL's. The Engine benchmarks
// run the module's own digest objects and key objects in this process, as the entry
// points do (create, init, digest; CryptInit, Crypt), which shows what the seams cost
// apart from the entry points' session lookup, slot lock and token transaction. The
// card's operations are the card benchmark's.
//
// Needs a pcscd whose reader holds the simulator's card (bench/run_bench.sh sets that
// up). A blank card is formatted first. Environment: TALMOR_MODULE (the module to load).

#include <benchmark/benchmark.h>
#include <mbedtls/aes.h>
#include <mbedtls/des.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchModule.h"
#include "BenchOpenSsl.h"
#include "crypto/CDigestObj.h"
#include "objects/C3DESKeyObj.h"
#include "objects/CAESKeyObj.h"

namespace {

using bench::Bytes;
using bench::OpenSslRsa;
using bench::OpenSslVerify;
using bench::Pkey;

using bench::BenchModule;
using bench::Check;

// A session key of that type and value, allowed to encrypt.
CK_OBJECT_HANDLE SecretKey(BenchModule& m, CK_KEY_TYPE type, const Bytes& value) {
  // CKA_TOKEN is false, so the key is a session object and leaves nothing on the card. The
  // template holds pointers to these locals and to the caller's bytes, which therefore have to
  // stay alive until C_CreateObject returns.
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &secret, sizeof secret},
                         {CKA_KEY_TYPE, &type, sizeof type},
                         {CKA_TOKEN, &no, 1},
                         {CKA_PRIVATE, &no, 1},
                         {CKA_ENCRYPT, &yes, 1},
                         {CKA_VALUE, const_cast<unsigned char*>(value.data()), value.size()}};
  CK_OBJECT_HANDLE key = 0;
  // The 6 is the row count of tmpl and must change with it: a row added without raising the count
  // would not reach the module.
  Check(m.P11()->C_CreateObject(m.Session(), tmpl, 6, &key), "C_CreateObject");
  return key;
}

// One algorithm as the different libraries select it: the mechanism for the module and for
// CDigestObj, the name for EVP_MD_fetch, the function for mbed TLS. The three must mean the same
// algorithm, or the rows compared in one run measure different work.
struct DigestCase {
  CK_MECHANISM_TYPE mechanism;
  const char* openssl;
  int (*mbed)(const unsigned char* data, size_t len, unsigned char* out);
};

// Brings mbedtls_sha256_ret to the three-argument shape of DigestCase::mbed. Its last argument
// chooses between SHA-224 and SHA-256, and 0 means SHA-256. mbedtls_sha1_ret has that shape
// already and goes into kSha1 directly.
int MbedSha256(const unsigned char* data, size_t len, unsigned char* out) {
  return mbedtls_sha256_ret(data, len, out, 0);
}

const DigestCase kSha256{CKM_SHA256, "SHA256", MbedSha256};
const DigestCase kSha1{CKM_SHA_1, "SHA1", mbedtls_sha1_ret};

// The reference digest for ModuleDigest. The buffer starts at the largest size EVP can produce and
// is cut to the length reported, 32 bytes for SHA-256 and 20 for SHA-1. EVP's success value 1 is
// turned into CKR_OK so that Check can judge it like a module call.
Bytes OpenSslDigestOf(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  Check(EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) == 1 ? CKR_OK : CKR_GENERAL_ERROR,
        "EVP_Digest");
  out.resize(len);
  return out;
}

// Computes OpenSSL's digest, compares one untimed call of the module with it, and only then times
// the same lambda, so the checked path and the measured path are identical.
void ModuleDigest(benchmark::State& state, const DigestCase& c) {
  BenchModule& m = BenchModule::Get();
  const Bytes data(static_cast<size_t>(state.range(0)), 0x5A);
  Bytes digest(EVP_MAX_MD_SIZE);
  CK_MECHANISM mechanism{c.mechanism, nullptr, 0};
  auto once = [&] {
    // C_Digest reads len as the room in the buffer and overwrites it with the digest's length, so
    // it is set again to the full buffer for each call.
    CK_ULONG len = digest.size();
    // A successful C_Digest ends the operation, so a further digest needs C_DigestInit again; the
    // measured time is that of the pair.
    Check(m.P11()->C_DigestInit(m.Session(), &mechanism), "C_DigestInit");
    Check(m.P11()->C_Digest(m.Session(), const_cast<unsigned char*>(data.data()), data.size(), digest.data(), &len),
          "C_Digest");
    return len;
  };
  EVP_MD* md = EVP_MD_fetch(nullptr, c.openssl, nullptr);
  const Bytes expected = OpenSslDigestOf(md, data);
  EVP_MD_free(md);
  const CK_ULONG first = once();
  // Only the bytes the module reported are compared, for instance 32 of the 64 in the buffer for
  // SHA-256. Vector comparison includes the size, so a wrong length fails as well as a wrong byte.
  if (Bytes(digest.begin(), digest.begin() + static_cast<long>(first)) != expected) {
    state.SkipWithError("the module's digest is not OpenSSL's");
    return;
  }
  for (auto _ : state) once();
  // Total bytes over all iterations, from which the library derives the throughput: 1000
  // iterations at 1 KiB count as 1,024,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void EngineDigest(benchmark::State& state, const DigestCase& c) {
  const Bytes data(static_cast<size_t>(state.range(0)), 0x5A);
  Bytes digest(EVP_MAX_MD_SIZE);
  for (auto _ : state) {
    // The object is created and destroyed inside the loop, so its allocation belongs to the
    // measured time.
    std::unique_ptr<CDigestObj> object = CDigestObj::Create(c.mechanism);
    object->Init();
    object->Update(data.data(), data.size());
    object->Final(digest.data());
    // Makes the compiler treat the digest as used; a result that nobody reads could otherwise be
    // optimised away.
    benchmark::DoNotOptimize(digest.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void OpenSslDigest(benchmark::State& state, const DigestCase& c) {
  const Bytes data(static_cast<size_t>(state.range(0)), 0x5A);
  unsigned char digest[EVP_MAX_MD_SIZE];
  // Fetched once, outside the loop, so the search for the implementation is not timed; only
  // EVP_Digest is.
  EVP_MD* md = EVP_MD_fetch(nullptr, c.openssl, nullptr);
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), digest, nullptr, md, nullptr);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_free(md);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void MbedDigest(benchmark::State& state, const DigestCase& c) {
  const Bytes data(static_cast<size_t>(state.range(0)), 0x5A);
  // Large enough for both cases in use, 32 bytes for SHA-256 and 20 for SHA-1.
  unsigned char digest[64];
  for (auto _ : state) {
    c.mbed(data.data(), data.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// One cipher for all the libraries. Both lengths are in bytes, and blockSize is also the length of
// the CBC initialisation vector. The data sizes have to be multiples of it because no padding is
// added: 1024 bytes are 64 AES blocks or 128 DES blocks.
struct CipherCase {
  CK_MECHANISM_TYPE mechanism;
  CK_KEY_TYPE keyType;
  size_t keyLength;
  size_t blockSize;
  const char* openssl;
  bool aes;  // mbed TLS: AES, else three-key 3DES
};

const CipherCase kAes256Cbc{CKM_AES_CBC, CKK_AES, 32, 16, "AES-256-CBC", true};
const CipherCase kDes3Cbc{CKM_DES3_CBC, CKK_DES3, 24, 8, "DES-EDE3-CBC", false};

// A fixed, repeatable pattern: 1, 12, 23 and so on, cut to one byte, so index 31 gives 342 - 256 =
// 86. For a 24-byte key the three DES parts start with 1, 89 and 177 and so differ, which keeps it
// a real three-key 3DES. ModuleRsaDecrypt and OpenSslRsaDecrypt use 32 of these bytes as their
// plaintext.
Bytes KeyBytes(size_t n) {
  Bytes key(n);
  for (size_t i = 0; i < n; ++i) key[i] = static_cast<unsigned char>(i * 11 + 1);
  return key;
}

// One encryption as an application does it: a fresh context, keyed, padding off.
void OpenSslEncrypt(const EVP_CIPHER* cipher, const Bytes& key, const unsigned char* iv, const Bytes& in,
                    unsigned char* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned int padding = 0;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_PADDING, &padding), OSSL_PARAM_END};
  int n1 = 0, n2 = 0;
  // The steps stop at the first failure. The final step writes behind the n1 bytes already
  // produced; with padding off and whole blocks as input it adds nothing, so the ciphertext is
  // exactly as long as the input.
  const bool ok = EVP_EncryptInit_ex2(ctx, cipher, key.data(), iv, params) == 1 &&
                  EVP_EncryptUpdate(ctx, out, &n1, in.data(), static_cast<int>(in.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx, out + n1, &n2) == 1;
  // Freed before the outcome is judged, so the context is released whether or not the encryption
  // succeeded.
  EVP_CIPHER_CTX_free(ctx);
  Check(ok ? CKR_OK : CKR_GENERAL_ERROR, "OpenSSL encryption");
}

// The key object is created once and its handle reused, so the timing covers C_EncryptInit and
// C_Encrypt but not C_CreateObject. The comparison with OpenSSL's ciphertext comes before the loop
// and is not timed.
void ModuleEncrypt(benchmark::State& state, const CipherCase& c) {
  BenchModule& m = BenchModule::Get();
  const Bytes key = KeyBytes(c.keyLength);
  const CK_OBJECT_HANDLE handle = SecretKey(m, c.keyType, key);
  const Bytes data(static_cast<size_t>(state.range(0)), 0x3C);
  // out has no spare room, since CBC without padding keeps the length. expected has one block
  // more, the margin EVP_EncryptUpdate may need; the comparison below runs over the length of out
  // and ignores that block.
  Bytes out(data.size()), expected(data.size() + c.blockSize);
  Bytes iv(c.blockSize, 0x0F);
  // The mechanism only points at iv, so iv has to outlive all the calls made through once. Every
  // C_EncryptInit gets the same vector, which makes the ciphertext repeatable.
  CK_MECHANISM mechanism{c.mechanism, iv.data(), iv.size()};
  auto once = [&] {
    CK_ULONG len = out.size();
    Check(m.P11()->C_EncryptInit(m.Session(), &mechanism, handle), "C_EncryptInit");
    Check(m.P11()->C_Encrypt(m.Session(), const_cast<unsigned char*>(data.data()), data.size(), out.data(), &len),
          "C_Encrypt");
  };
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, c.openssl, nullptr);
  OpenSslEncrypt(cipher, key, iv.data(), data, expected.data());
  EVP_CIPHER_free(cipher);
  once();
  if (!std::equal(out.begin(), out.end(), expected.begin())) {
    state.SkipWithError("the module's ciphertext is not OpenSSL's");
    return;
  }
  for (auto _ : state) once();
  // The library may call this function several times while it looks for a suitable iteration
  // count; without this, each call would leave another key object in the session.
  m.P11()->C_DestroyObject(m.Session(), handle);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Builds the key object directly and sets its value once before the loop, the counterpart of
// ModuleEncrypt's C_CreateObject. Initialisation and encryption are repeated in the loop, as
// C_EncryptInit and C_Encrypt are there.
void EngineEncrypt(benchmark::State& state, const CipherCase& c) {
  const Bytes key = KeyBytes(c.keyLength);
  std::unique_ptr<CSecretKeyObj> object;
  if (c.aes) {
    object = std::make_unique<CAESKeyObj>(0);
  } else {
    object = std::make_unique<C3DESKeyObj>(0);
  }
  object->ApplyDefaultTemplate();
  object->SetAttribute(CKA_VALUE, key.data(), key.size());
  const Bytes data(static_cast<size_t>(state.range(0)), 0x3C);
  Bytes out(data.size());
  Bytes iv(c.blockSize, 0x0F);
  for (auto _ : state) {
    // A fresh copy of the vector for each iteration, used by the mechanism and by Crypt, so
    // whatever Crypt leaves in it cannot change where the next iteration starts.
    Bytes chain = iv;
    CK_MECHANISM mechanism{c.mechanism, chain.data(), chain.size()};
    Check(object->CryptInit(&mechanism), "CryptInit");
    Check(object->Crypt(c.mechanism, true, data.data(), out.data(), data.size(), chain.data()), "Crypt");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The benchmark shares its name with the helper above; the five arguments of the call in the loop
// select the helper. Context creation and key setup are therefore timed, while the cipher is
// fetched once outside.
void OpenSslEncrypt(benchmark::State& state, const CipherCase& c) {
  const Bytes key = KeyBytes(c.keyLength);
  const Bytes data(static_cast<size_t>(state.range(0)), 0x3C);
  Bytes out(data.size() + c.blockSize);
  const Bytes iv(c.blockSize, 0x0F);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, c.openssl, nullptr);
  for (auto _ : state) {
    OpenSslEncrypt(cipher, key, iv.data(), data, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Key setup happens inside the loop, as in the other encryption benchmarks, so at 1 KiB it is a
// visible share of the time.
void MbedEncrypt(benchmark::State& state, const CipherCase& c) {
  const Bytes key = KeyBytes(c.keyLength);
  const Bytes data(static_cast<size_t>(state.range(0)), 0x3C);
  Bytes out(data.size());
  for (auto _ : state) {
    unsigned char iv[16];
    // mbed TLS writes the last ciphertext block back into iv, so it is filled again for each
    // iteration. AES uses all 16 bytes, 3DES the first 8.
    std::memset(iv, 0x0F, sizeof iv);
    if (c.aes) {
      mbedtls_aes_context aes;
      mbedtls_aes_init(&aes);
      // mbed TLS wants the key length in bits: 8 * 32 = 256. The 3DES call below takes no length
      // and reads 24 bytes.
      mbedtls_aes_setkey_enc(&aes, key.data(), static_cast<unsigned>(8 * key.size()));
      mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, data.size(), iv, data.data(), out.data());
      mbedtls_aes_free(&aes);
    } else {
      mbedtls_des3_context des3;
      mbedtls_des3_init(&des3);
      mbedtls_des3_set3key_enc(&des3, key.data());
      mbedtls_des3_crypt_cbc(&des3, MBEDTLS_DES_ENCRYPT, data.size(), iv, data.data(), out.data());
      mbedtls_des3_free(&des3);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// --- RSA-2048 and SM2 ----------------------------------------------------------------

Pkey NewKey(const char* type, unsigned bits) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  const bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
                  (bits == 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)) == 1) &&
                  EVP_PKEY_generate(ctx, &key) == 1;
  EVP_PKEY_CTX_free(ctx);
  Check(ok ? CKR_OK : CKR_GENERAL_ERROR, "OpenSSL key generation");
  return Pkey(key);
}

// One number of the key as unsigned big-endian bytes without leading zeros, the form PKCS#11 uses
// for big integers; 65537 becomes 01 00 01. OpenSSL allocates the number because a null pointer
// goes in, and BN_clear_free wipes it, since it may be a private part.
Bytes Part(EVP_PKEY* key, const char* name) {
  BIGNUM* number = nullptr;
  Check(EVP_PKEY_get_bn_param(key, name, &number) == 1 ? CKR_OK : CKR_GENERAL_ERROR, name);
  Bytes out(static_cast<size_t>(BN_num_bytes(number)));
  BN_bn2bin(number, out.data());
  BN_clear_free(number);
  return out;
}

// An OpenSSL RSA-2048 key and the same key as session objects of the module.
struct RsaKeys {
  Pkey openssl;
  CK_OBJECT_HANDLE publicKey = 0;
  CK_OBJECT_HANDLE privateKey = 0;
};

// Made on the first call and shared by the RSA signing, verifying and decrypting benchmarks, so
// both sides work with the same key. Callers fetch it before their timed loop, so the generation
// is not measured. It opens BenchModule too, hence even the OpenSSL benchmarks that use this key
// need the module.
const RsaKeys& Rsa2048() {
  static const RsaKeys keys = [] {
    BenchModule& m = BenchModule::Get();
    RsaKeys made;
    made.openssl = NewKey("RSA", 2048);
    EVP_PKEY* k = made.openssl.get();
    // The order of the primes matters: dp belongs to p, dq to q, and qp is the inverse of q modulo
    // p. Exchanging p and q alone would give the module an inconsistent key.
    Bytes n = Part(k, "n"), e = Part(k, "e"), d = Part(k, "d"), p = Part(k, "rsa-factor1"),
          q = Part(k, "rsa-factor2"), dp = Part(k, "rsa-exponent1"), dq = Part(k, "rsa-exponent2"),
          qp = Part(k, "rsa-coefficient1");
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY, privateClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE publicTemplate[] = {{CKA_CLASS, &publicClass, sizeof publicClass},
                                     {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                     {CKA_TOKEN, &no, 1},
                                     {CKA_VERIFY, &yes, 1},
                                     {CKA_MODULUS, n.data(), n.size()},
                                     {CKA_PUBLIC_EXPONENT, e.data(), e.size()}};
    // One private key serves both ModuleRsaSign and ModuleRsaDecrypt, hence both permissions. The
    // 14 passed to C_CreateObject below is this table's row count, as 6 is that of the public one.
    CK_ATTRIBUTE privateTemplate[] = {{CKA_CLASS, &privateClass, sizeof privateClass},
                                      {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                      {CKA_TOKEN, &no, 1},
                                      {CKA_PRIVATE, &yes, 1},
                                      {CKA_SIGN, &yes, 1},
                                      {CKA_DECRYPT, &yes, 1},
                                      {CKA_MODULUS, n.data(), n.size()},
                                      {CKA_PUBLIC_EXPONENT, e.data(), e.size()},
                                      {CKA_PRIVATE_EXPONENT, d.data(), d.size()},
                                      {CKA_PRIME_1, p.data(), p.size()},
                                      {CKA_PRIME_2, q.data(), q.size()},
                                      {CKA_EXPONENT_1, dp.data(), dp.size()},
                                      {CKA_EXPONENT_2, dq.data(), dq.size()},
                                      {CKA_COEFFICIENT, qp.data(), qp.size()}};
    Check(m.P11()->C_CreateObject(m.Session(), publicTemplate, 6, &made.publicKey), "C_CreateObject public");
    Check(m.P11()->C_CreateObject(m.Session(), privateTemplate, 14, &made.privateKey), "C_CreateObject private");
    return made;
  }();
  return keys;
}

const Bytes& SignedData() {
  static const Bytes data(100, 0x42);
  return data;
}

// One SHA-256 PKCS#1 v1.5 signature as an application makes it: a fresh context each time.
Bytes OpenSslSign(EVP_PKEY* key, const char* digest, const Bytes& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  // The first EVP_DigestSign gets no buffer and only reports the largest possible length; the
  // second one signs. If either step here fails, the signing call is skipped.
  bool ok = EVP_DigestSignInit_ex(ctx, nullptr, digest, nullptr, nullptr, key, nullptr) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, data.data(), data.size()) == 1;
  Bytes out(len);
  ok = ok && EVP_DigestSign(ctx, out.data(), &len, data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  Check(ok ? CKR_OK : CKR_GENERAL_ERROR, "OpenSSL signature");
  // The length can shrink in the second call: an RSA-2048 signature fills its 256 bytes, but an
  // SM2 signature is DER-encoded and may be shorter than the maximum.
  out.resize(len);
  return out;
}

// PKCS#1 v1.5 signatures contain no randomness, so the same key and data give the same bytes in
// both libraries and plain equality is a valid check.
void ModuleRsaSign(benchmark::State& state) {
  BenchModule& m = BenchModule::Get();
  const RsaKeys& keys = Rsa2048();
  CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
  // A signature is as long as the modulus: 2048 / 8 = 256 bytes.
  Bytes signature(256);
  auto once = [&] {
    CK_ULONG len = signature.size();
    Check(m.P11()->C_SignInit(m.Session(), &mechanism, keys.privateKey), "C_SignInit");
    Check(m.P11()->C_Sign(m.Session(), const_cast<unsigned char*>(SignedData().data()), SignedData().size(),
                          signature.data(), &len),
          "C_Sign");
  };
  once();
  if (signature != OpenSslSign(keys.openssl.get(), "SHA256", SignedData())) {
    state.SkipWithError("the module's signature is not OpenSSL's");
    return;
  }
  for (auto _ : state) once();
}

void OpenSslRsaSign(benchmark::State& state) {
  EVP_PKEY* key = Rsa2048().openssl.get();
  for (auto _ : state) benchmark::DoNotOptimize(OpenSslSign(key, "SHA256", SignedData()));
}

// The lambda returns C_Verify's result instead of checking it, because one of the calls before the
// loop is expected to be refused. A good and a damaged signature are both tried first, so a module
// that accepted everything would not be timed.
void ModuleRsaVerify(benchmark::State& state) {
  BenchModule& m = BenchModule::Get();
  const RsaKeys& keys = Rsa2048();
  Bytes signature = OpenSslSign(keys.openssl.get(), "SHA256", SignedData());
  CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
  auto once = [&] {
    Check(m.P11()->C_VerifyInit(m.Session(), &mechanism, keys.publicKey), "C_VerifyInit");
    return m.P11()->C_Verify(m.Session(), const_cast<unsigned char*>(SignedData().data()), SignedData().size(),
                             signature.data(), signature.size());
  };
  Check(once(), "C_Verify");
  // Flips the lowest bit of one byte, which is enough to make the signature invalid. C_Verify ends
  // the operation on a refusal too, so the next C_VerifyInit can start normally.
  signature[10] ^= 1;
  if (once() != CKR_SIGNATURE_INVALID) {
    state.SkipWithError("the module accepts a damaged signature");
    return;
  }
  // The same XOR again restores the byte, for example 0x42 to 0x43 and back; the timed calls would
  // otherwise all fail their Check.
  signature[10] ^= 1;
  for (auto _ : state) Check(once(), "C_Verify");
}

void OpenSslRsaVerify(benchmark::State& state) {
  EVP_PKEY* key = Rsa2048().openssl.get();
  const Bytes signature = OpenSslSign(key, "SHA256", SignedData());
  for (auto _ : state) {
    if (!OpenSslVerify(key, "SHA256", SignedData(), signature)) Check(CKR_SIGNATURE_INVALID, "OpenSSL verify");
  }
}

// PKCS#1 encryption padding is random, so ciphertexts cannot be compared. OpenSSL encrypts once
// instead, and the module's plaintext has to equal the original 32 bytes.
void ModuleRsaDecrypt(benchmark::State& state) {
  BenchModule& m = BenchModule::Get();
  const RsaKeys& keys = Rsa2048();
  const Bytes secret = KeyBytes(32);
  Bytes sealed = OpenSslRsa(keys.openssl.get(), true, secret);
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  // Room for a whole modulus, more than any plaintext PKCS#1 padding allows: 256 - 11 = 245 bytes.
  // C_Decrypt sets len to the real length, and the check compares only that many.
  Bytes out(256);
  auto once = [&] {
    CK_ULONG len = out.size();
    Check(m.P11()->C_DecryptInit(m.Session(), &mechanism, keys.privateKey), "C_DecryptInit");
    Check(m.P11()->C_Decrypt(m.Session(), sealed.data(), sealed.size(), out.data(), &len), "C_Decrypt");
    return len;
  };
  const CK_ULONG len = once();
  if (Bytes(out.begin(), out.begin() + static_cast<long>(len)) != secret) {
    state.SkipWithError("the module's plaintext is not what OpenSSL encrypted");
    return;
  }
  for (auto _ : state) once();
}

void OpenSslRsaDecrypt(benchmark::State& state) {
  EVP_PKEY* key = Rsa2048().openssl.get();
  const Bytes sealed = OpenSslRsa(key, true, KeyBytes(32));
  for (auto _ : state) benchmark::DoNotOptimize(OpenSslRsa(key, false, sealed));
}

void ModuleRsaKeyPair(benchmark::State& state) {
  BenchModule& m = BenchModule::Get();
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ULONG bits = 2048;
  // The public exponent 65537 in big-endian bytes. OpenSSL's generation uses the same value by
  // default, so OpenSslRsaKeyPair does comparable work.
  CK_BYTE exponent[] = {0x01, 0x00, 0x01};
  CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &no, 1},
                                   {CKA_MODULUS_BITS, &bits, sizeof bits},
                                   {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
  CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &no, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}};
  CK_MECHANISM generate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  for (auto _ : state) {
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    Check(m.P11()->C_GenerateKeyPair(m.Session(), &generate, publicTemplate, 3, privateTemplate, 3, &publicKey,
                                     &privateKey),
          "C_GenerateKeyPair");
    // Destroying the pair is kept out of the timing, yet has to happen in each iteration, or the
    // session would gather two more objects every time.
    state.PauseTiming();
    m.P11()->C_DestroyObject(m.Session(), publicKey);
    m.P11()->C_DestroyObject(m.Session(), privateKey);
    state.ResumeTiming();
  }
}

void OpenSslRsaKeyPair(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(NewKey("RSA", 2048));
}

// The key is generated before the loop and belongs to this benchmark alone, unlike the shared RSA
// key. Context set-up and the length query in OpenSslSign are part of the measured time.
void OpenSslSm2Sign(benchmark::State& state) {
  const Pkey key = NewKey("SM2", 0);
  for (auto _ : state) benchmark::DoNotOptimize(OpenSslSign(key.get(), "SM3", SignedData()));
}

void OpenSslSm2Verify(benchmark::State& state) {
  const Pkey key = NewKey("SM2", 0);
  const Bytes signature = OpenSslSign(key.get(), "SM3", SignedData());
  for (auto _ : state) {
    if (!OpenSslVerify(key.get(), "SM3", SignedData(), signature)) Check(CKR_SIGNATURE_INVALID, "SM2 verify");
  }
}


// Both sizes are multiples of 16 and of 8, which the unpadded CBC benchmarks rely on; a new size
// has to be one too.
constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * 1024;

}  // namespace

// The second argument becomes part of the reported name, as in ModuleDigest/SHA256/1024, and the
// third is passed on as the case. The benchmarks of one algorithm stand together, so their results
// are listed side by side.
BENCHMARK_CAPTURE(ModuleDigest, SHA256, kSha256)->Arg(kKiB)->Arg(kMiB);
BENCHMARK_CAPTURE(EngineDigest, SHA256, kSha256)->Arg(kKiB)->Arg(kMiB);
BENCHMARK_CAPTURE(OpenSslDigest, SHA256, kSha256)->Arg(kKiB)->Arg(kMiB);
BENCHMARK_CAPTURE(MbedDigest, SHA256, kSha256)->Arg(kKiB)->Arg(kMiB);
BENCHMARK_CAPTURE(ModuleDigest, SHA1, kSha1)->Arg(kKiB)->Arg(kMiB);
BENCHMARK_CAPTURE(EngineDigest, SHA1, kSha1)->Arg(kKiB)->Arg(kMiB);
BENCHMARK_CAPTURE(OpenSslDigest, SHA1, kSha1)->Arg(kKiB)->Arg(kMiB);
BENCHMARK_CAPTURE(MbedDigest, SHA1, kSha1)->Arg(kKiB)->Arg(kMiB);
BENCHMARK_CAPTURE(ModuleEncrypt, AES256CBC, kAes256Cbc)->Arg(kKiB)->Arg(kMiB);
BENCHMARK_CAPTURE(EngineEncrypt, AES256CBC, kAes256Cbc)->Arg(kKiB)->Arg(kMiB);
BENCHMARK_CAPTURE(OpenSslEncrypt, AES256CBC, kAes256Cbc)->Arg(kKiB)->Arg(kMiB);
BENCHMARK_CAPTURE(MbedEncrypt, AES256CBC, kAes256Cbc)->Arg(kKiB)->Arg(kMiB);
BENCHMARK_CAPTURE(ModuleEncrypt, DES3CBC, kDes3Cbc)->Arg(kKiB)->Arg(kMiB);
BENCHMARK_CAPTURE(EngineEncrypt, DES3CBC, kDes3Cbc)->Arg(kKiB)->Arg(kMiB);
BENCHMARK_CAPTURE(OpenSslEncrypt, DES3CBC, kDes3Cbc)->Arg(kKiB)->Arg(kMiB);
BENCHMARK_CAPTURE(MbedEncrypt, DES3CBC, kDes3Cbc)->Arg(kKiB)->Arg(kMiB);

// Module and OpenSSL alternate, so both meet the machine in the same state.
BENCHMARK(ModuleRsaSign)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenSslRsaSign)->Unit(benchmark::kMicrosecond);
BENCHMARK(ModuleRsaVerify)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenSslRsaVerify)->Unit(benchmark::kMicrosecond);
BENCHMARK(ModuleRsaDecrypt)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenSslRsaDecrypt)->Unit(benchmark::kMicrosecond);
// The search for primes depends on chance, so single generations differ widely in time; at least 8
// seconds of measuring averages over more of them.
BENCHMARK(ModuleRsaKeyPair)->Unit(benchmark::kMillisecond)->MinTime(8.0);
BENCHMARK(OpenSslRsaKeyPair)->Unit(benchmark::kMillisecond)->MinTime(8.0);
BENCHMARK(OpenSslSm2Sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenSslSm2Verify)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
