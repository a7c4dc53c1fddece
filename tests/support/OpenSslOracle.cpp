/*
 * Gives tests independent OpenSSL results for digests, ciphers, RSA and SM2. Failures that leave a
 * test nothing to work with throw through Check, while TryRsa, Sm2Decrypt and the verify functions
 * answer a refused operation with an empty result or false. Keys travel as EVP_PKEY objects and
 * data as byte vectors; helpers in the unnamed namespace convert between OpenSSL's variable-length
 * numbers and DER forms and the fixed-width layouts used outside. Lookups by name load the legacy
 * provider first; calls given an EVP_MD or EVP_CIPHER pointer do not.
 */
#include "support/OpenSslOracle.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace talmor::test::oracle {
namespace {

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};

void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("OpenSSL oracle: " + what);
}

// The legacy algorithms (MD4, RC2, RC4, single DES) live in their own provider; the
// default one must stay loaded beside it.
void LoadProviders() {
  struct Providers {
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* fallback = OSSL_PROVIDER_load(nullptr, "default");
    ~Providers() {
      if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
      if (fallback != nullptr) OSSL_PROVIDER_unload(fallback);
    }
  };
  // The static object loads both on the first call and keeps them until exit. Loading one provider
  // explicitly turns off OpenSSL's automatic loading of the default one, so both are asked for by
  // name.
  static const Providers providers;
  Check(providers.legacy != nullptr && providers.fallback != nullptr, "providers");
}

// Width 0 gives the shortest form: 65537 becomes 01 00 01, and zero an empty vector. A given width
// pads with zeros on the left, and a number that does not fit throws.
Bytes BnBytes(const BIGNUM* bn, size_t width = 0) {
  Bytes out(width ? width : static_cast<size_t>(BN_num_bytes(bn)));
  Check(BN_bn2binpad(bn, out.data(), static_cast<int>(out.size())) >= 0, "bn2bin");
  return out;
}

Bytes Param(const EVP_PKEY* key, const char* name, size_t width = 0) {
  BIGNUM* bn = nullptr;
  Check(EVP_PKEY_get_bn_param(key, name, &bn) == 1, name);
  Bytes out = BnBytes(bn, width);
  BN_clear_free(bn);
  return out;
}

Ctx ContextOf(EVP_PKEY* key) {
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  Check(ctx != nullptr, "context");
  return ctx;
}

// Takes over bld and frees it on success and failure alike; the frees come before Check so that
// its throw leaks neither object. The selection says which parts of the key are imported.
Pkey FromParams(const char* type, OSSL_PARAM_BLD* bld, int selection) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  const bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                  EVP_PKEY_fromdata(ctx.get(), &key, selection, params) == 1;
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  Check(ok, "fromdata");
  return Pkey(key);
}

// --- RSA operations: one context set-up for every direction ------------------------------

struct RsaCalls {
  int (*init)(EVP_PKEY_CTX*);
  int (*run)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);
};

RsaCalls CallsOf(RsaOperation operation) {
  switch (operation) {
    case RsaOperation::kEncrypt:
      return {EVP_PKEY_encrypt_init, EVP_PKEY_encrypt};
    case RsaOperation::kDecrypt:
      return {EVP_PKEY_decrypt_init, EVP_PKEY_decrypt};
    case RsaOperation::kSign:
      return {EVP_PKEY_sign_init, EVP_PKEY_sign};
    case RsaOperation::kRecover:
      break;
  }
  return {EVP_PKEY_verify_recover_init, EVP_PKEY_verify_recover};
}

// A context ready for one operation of that padding (and signature digest); null when
// OpenSSL refuses the set-up.
Ctx RsaContext(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*), int padding, const EVP_MD* md) {
  Ctx ctx = ContextOf(key);
  // Padding and digest belong to an initialised operation, so init has to come first. With a
  // digest, PKCS#1 signing wraps the hash in a DigestInfo.
  if (init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1 ||
      (md != nullptr && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1)) {
    return nullptr;
  }
  return ctx;
}

bool RunRsa(EVP_PKEY* key, RsaOperation operation, int padding, const Bytes& in, const EVP_MD* md, Bytes* out) {
  const RsaCalls calls = CallsOf(operation);
  Ctx ctx = RsaContext(key, calls.init, padding, md);
  // The key's size bounds the result: 256 bytes for a 2048-bit key. len enters as capacity and
  // returns as the true size; on failure the buffer's content has no meaning.
  out->assign(static_cast<size_t>(EVP_PKEY_get_size(key)), 0);
  size_t len = out->size();
  if (!ctx || calls.run(ctx.get(), out->data(), &len, in.data(), in.size()) != 1) return false;
  out->resize(len);
  return true;
}

// The same, for results the test cannot go on without.
Bytes Rsa(EVP_PKEY* key, RsaOperation operation, int padding, const Bytes& in, const char* what,
          const EVP_MD* md = nullptr) {
  Bytes out;
  Check(RunRsa(key, operation, padding, in, md, &out), what);
  return out;
}

// --- DES ---------------------------------------------------------------------------------

// A two-key triple-DES key for an 8-byte (single DES) or 16-byte key.
Bytes EdeKey(const Bytes& key) { return key.size() == 8 ? Concat(key, key) : key; }

// An 8-byte key is doubled: with equal halves the encrypt-decrypt-encrypt chain cancels down to
// single DES.
Bytes DesCrypt(const EVP_CIPHER* ede, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
  return Cipher(ede, EdeKey(key), iv, in, encrypt);
}

// --- a little DER, written out by hand -------------------------------------------------

void DerLength(Bytes& out, size_t n) {
  // Up to 127 is one byte; 200 becomes 81 C8 and 300 becomes 82 01 2C. Two length bytes are the
  // most written, so n must stay below 65536.
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
}

void DerItem(Bytes& out, uint8_t tag, const Bytes& value) {
  out.push_back(tag);
  DerLength(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

// Leading zeros go, except in the last byte, so zero stays 00. A set top bit would read as
// negative in DER, so 00 goes in front: 00 7F becomes 7F, while 80 becomes 00 80. At least one
// byte is needed.
Bytes DerUnsigned(const uint8_t* be, size_t n) {
  size_t skip = 0;
  while (skip + 1 < n && be[skip] == 0) ++skip;
  Bytes v(be + skip, be + n);
  if (v[0] & 0x80) v.insert(v.begin(), 0x00);
  return v;
}

// Reads one item; false when it runs past the end.
bool DerRead(const Bytes& in, size_t& pos, uint8_t& tag, Bytes& value) {
  // On false, pos and tag may have moved already, so the caller has to give up the parse; value
  // changes only on success.
  if (pos + 2 > in.size()) return false;
  tag = in[pos++];
  size_t len = in[pos++];
  if (len & 0x80) {
    const size_t count = len & 0x7F;
    // Refuses the indefinite form (count 0) and more than two length bytes; 82 01 2C reads as 300.
    if (count == 0 || count > 2 || pos + count > in.size()) return false;
    len = 0;
    for (size_t i = 0; i < count; ++i) len = len << 8 | in[pos++];
  }
  if (pos + len > in.size()) return false;
  value.assign(in.begin() + static_cast<long>(pos), in.begin() + static_cast<long>(pos + len));
  pos += len;
  return true;
}

// DER integers vary in length: a 33-byte one loses its leading 00, a 31-byte one gains one. The
// size check must precede the subtraction, which would wrap for longer values.
Bytes Fixed32(const Bytes& integer) {
  Bytes v = integer;
  while (v.size() > 32 && v[0] == 0) v.erase(v.begin());
  Check(v.size() <= 32, "SM2 coordinate too long");
  v.insert(v.begin(), 32 - v.size(), 0x00);
  return v;
}

Bytes Sm3(const Bytes& data) { return Digest(EVP_sm3(), data); }

// An r || s signature as the DER SEQUENCE of two INTEGERs that OpenSSL takes.
Bytes Sm2SignatureDer(const Bytes& rs) {
  // Reads 64 bytes without a check; the callers test the size first.
  Bytes body, der;
  DerItem(body, 0x02, DerUnsigned(rs.data(), 32));
  DerItem(body, 0x02, DerUnsigned(rs.data() + 32, 32));
  DerItem(der, 0x30, body);
  return der;
}

// Signing, verifying and Sm2Digest must share this identity, since it is hashed into what is
// signed. Its 16 characters are used without the closing zero.
const char kSm2Id[] = "1234567812345678";

}  // namespace

// --- bytes -------------------------------------------------------------------------------

Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes RandomBytes(size_t n) {
  Bytes out(n);
  Check(n == 0 || RAND_bytes(out.data(), static_cast<int>(n)) == 1, "random");
  return out;
}

std::string Base64(const Bytes& data) {
  // Four characters per started group of three bytes, and one place for the zero EVP_EncodeBlock
  // appends: 5 bytes need 8 + 1. The resize drops that zero.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// --- digests -----------------------------------------------------------------------------

Bytes Digest(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  Check(EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) == 1, "digest");
  out.resize(len);
  return out;
}

Md FetchDigest(const char* name) {
  LoadProviders();
  Md md(EVP_MD_fetch(nullptr, name, nullptr));
  Check(md != nullptr, std::string("no digest ") + name);
  return md;
}

Bytes Digest(const char* name, const Bytes& data) { return Digest(FetchDigest(name).get(), data); }

Bytes Sha256(const Bytes& data) { return Digest(EVP_sha256(), data); }

Bytes DigestInfo(const EVP_MD* md, const Bytes& hash) {
  X509_SIG* sig = X509_SIG_new();
  X509_ALGOR* algorithm = nullptr;
  ASN1_OCTET_STRING* digest = nullptr;
  // Both pointers lead into sig, which keeps owning them, so the single X509_SIG_free releases
  // everything.
  X509_SIG_getm(sig, &algorithm, &digest);
  // The parameters are an explicit NULL, as PKCS#1 encodes them; for SHA-256 the result is 19
  // bytes of prefix and 32 of hash.
  X509_ALGOR_set0(algorithm, OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_NULL, nullptr);
  ASN1_OCTET_STRING_set(digest, hash.data(), static_cast<int>(hash.size()));
  unsigned char* der = nullptr;
  const int len = i2d_X509_SIG(sig, &der);
  X509_SIG_free(sig);
  Check(len > 0, "DigestInfo");
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// --- symmetric ciphers -------------------------------------------------------------------

Bytes Cipher(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt, bool pad,
             int rc2Bits) {
  const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> owned(EVP_CIPHER_CTX_new());
  EVP_CIPHER_CTX* ctx = owned.get();
  Bytes out(in.size() + EVP_MAX_BLOCK_LENGTH);
  int n1 = 0;
  int n2 = 0;
  // The key length goes in before the key: RC2 and RC4 take keys of any length.
  bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1;
  // RC2's effective bits are separate from its key length and shape the key schedule, so they are
  // set before the key; 0 leaves OpenSSL's choice.
  if (ok && rc2Bits != 0) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, rc2Bits, nullptr) == 1;
  // A null cipher and -1 keep the cipher and direction chosen above. With a block cipher and no
  // padding, input that is not whole blocks fails in the final step and throws.
  ok = ok && EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), -1) == 1 &&
       EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0) == 1 &&
       EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
       EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
  Check(ok, std::string("cipher failed ") + EVP_CIPHER_get0_name(cipher));
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

Bytes Cipher(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt, bool pad,
             int rc2Bits) {
  LoadProviders();
  const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, name, nullptr));
  Check(cipher != nullptr, std::string("no cipher ") + name);
  return Cipher(cipher.get(), key, iv, in, encrypt, pad, rc2Bits);
}

Bytes EcbEncrypt(const Bytes& key, const Bytes& in) { return DesCrypt(EVP_des_ede_ecb(), key, {}, in, true); }
Bytes EcbDecrypt(const Bytes& key, const Bytes& in) { return DesCrypt(EVP_des_ede_ecb(), key, {}, in, false); }

// The 80 byte is added even to whole blocks: 5 bytes grow to 8, 8 grow to 16, and empty data
// becomes one block.
Bytes Pad2(Bytes data) {
  data.push_back(0x80);
  while (data.size() % 8 != 0) data.push_back(0x00);
  return data;
}

// Chains all blocks with single DES under the first key half. A 16-byte key then decrypts the last
// block with the second half and encrypts it with the first again; an 8-byte key skips that. Pad2
// guarantees a last block even for empty data. The first four bytes of the result are the MAC.
Bytes Mac(const Bytes& key, const Bytes& iv, const Bytes& data) {
  const Bytes k1(key.begin(), key.begin() + 8);
  const Bytes cbc = DesCrypt(EVP_des_ede_cbc(), k1, iv, Pad2(data), true);
  Bytes last(cbc.end() - 8, cbc.end());
  if (key.size() == 16) {
    const Bytes k2(key.begin() + 8, key.end());
    last = EcbEncrypt(k1, EcbDecrypt(k2, last));
  }
  return Bytes(last.begin(), last.begin() + 4);
}

// --- RSA ---------------------------------------------------------------------------------

Pkey NewRsa(unsigned bits) {
  // The bit count travels through variable arguments and is read as size_t, so the cast must stay.
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  Check(key != nullptr, "RSA keygen");
  return key;
}

// The order here must follow the fields of RsaParts. Each part comes in its shortest form, so one
// with a leading zero byte is shorter than its usual width.
RsaParts PartsOf(const EVP_PKEY* rsa) {
  return {Param(rsa, OSSL_PKEY_PARAM_RSA_N),         Param(rsa, OSSL_PKEY_PARAM_RSA_E),
          Param(rsa, OSSL_PKEY_PARAM_RSA_D),         Param(rsa, OSSL_PKEY_PARAM_RSA_FACTOR1),
          Param(rsa, OSSL_PKEY_PARAM_RSA_FACTOR2),   Param(rsa, OSSL_PKEY_PARAM_RSA_EXPONENT1),
          Param(rsa, OSSL_PKEY_PARAM_RSA_EXPONENT2), Param(rsa, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
}

Bytes RsaPart(const EVP_PKEY* rsa, const char* param) { return Param(rsa, param); }

Pkey RsaPublic(const Bytes& n, const Bytes& e) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  // The builder keeps pointers to the numbers, so they may be freed only once FromParams has built
  // the key.
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
  Pkey key = FromParams("RSA", bld, EVP_PKEY_PUBLIC_KEY);
  BN_free(bn);
  BN_free(be);
  return key;
}

// A refused operation gives an empty vector, as does a decryption whose plaintext is empty; the
// caller cannot tell them apart.
Bytes TryRsa(EVP_PKEY* key, RsaOperation operation, int padding, const Bytes& in, const EVP_MD* md) {
  Bytes out;
  if (!RunRsa(key, operation, padding, in, md, &out)) return {};
  return out;
}

Bytes EncryptPkcs1(EVP_PKEY* key, const Bytes& message) {
  return Rsa(key, RsaOperation::kEncrypt, RSA_PKCS1_PADDING, message, "RSA encrypt");
}

Bytes DecryptPkcs1(EVP_PKEY* key, const Bytes& cipher) {
  return Rsa(key, RsaOperation::kDecrypt, RSA_PKCS1_PADDING, cipher, "RSA decrypt");
}

// Expects 00 02, at least eight non-zero bytes, 00, then the message. With eight padding bytes the
// scan stops at i = 10 and the message starts at 11. A wrong shape gives an empty vector, and so
// does an empty message.
Bytes UnpadType2(const Bytes& block) {
  if (block.size() < 11 || block[0] != 0x00 || block[1] != 0x02) return {};
  size_t i = 2;
  while (i < block.size() && block[i] != 0x00) ++i;
  if (i - 2 < 8 || i == block.size()) return {};
  return Bytes(block.begin() + static_cast<long>(i + 1), block.end());
}

Bytes RawPrivate(EVP_PKEY* key, const Bytes& block) {
  return Rsa(key, RsaOperation::kDecrypt, RSA_NO_PADDING, block, "raw RSA");
}

Bytes RawPublic(EVP_PKEY* key, const Bytes& block) {
  return Rsa(key, RsaOperation::kEncrypt, RSA_NO_PADDING, block, "raw RSA public");
}

Bytes Pkcs1Block(const Bytes& content, size_t modulusSize) {
  Bytes block = {0x00, 0x01};
  // The resize counts the two bytes already there: for a 256-byte modulus and 51 bytes of content
  // it grows to 204, adding 202 FF bytes, and 204 + 1 + 51 = 256. Content may be at most
  // modulusSize - 11 to keep the eight FF bytes PKCS#1 requires.
  block.resize(modulusSize - content.size() - 1, 0xFF);
  block.push_back(0x00);
  block.insert(block.end(), content.begin(), content.end());
  return block;
}

Bytes Pkcs1SignatureBlock(const Bytes& message, size_t modulusSize) {
  return Pkcs1Block(DigestInfo(EVP_sha256(), Sha256(message)), modulusSize);
}

// Takes a finished hash; md only names it for the DigestInfo, and the hash's length has to match
// that digest.
Bytes SignPkcs1(EVP_PKEY* key, const EVP_MD* md, const Bytes& hash) {
  return Rsa(key, RsaOperation::kSign, RSA_PKCS1_PADDING, hash, "RSA sign", md);
}

bool VerifyPkcs1Hash(EVP_PKEY* key, const EVP_MD* md, const Bytes& hash, const Bytes& signature) {
  const Ctx ctx = RsaContext(key, EVP_PKEY_verify_init, RSA_PKCS1_PADDING, md);
  return ctx && EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), hash.data(), hash.size()) == 1;
}

bool VerifyPkcs1(EVP_PKEY* key, const EVP_MD* md, const Bytes& message, const Bytes& signature) {
  return VerifyPkcs1Hash(key, md, Digest(md, message), signature);
}

bool VerifyPkcs1(EVP_PKEY* key, const char* digestName, const Bytes& message, const Bytes& signature) {
  return VerifyPkcs1(key, FetchDigest(digestName).get(), message, signature);
}

// --- SM2 ---------------------------------------------------------------------------------

Pkey NewSm2() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  Check(key != nullptr, "SM2 keygen");
  return key;
}

// Fixed at 32 bytes, since a scalar with leading zeros would otherwise come out shorter.
Bytes Sm2PrivateScalar(const EVP_PKEY* key) { return Param(key, OSSL_PKEY_PARAM_PRIV_KEY, 32); }

Bytes Sm2PublicPoint(const EVP_PKEY* key) {
  Bytes point(65);
  size_t len = 0;
  Check(
      EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len) == 1 && len == 65,
      "SM2 public point");
  return point;
}

Pkey Sm2Public(const Bytes& point) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  return FromParams("SM2", bld, EVP_PKEY_PUBLIC_KEY);
}

Bytes Sm2Encrypt(EVP_PKEY* key, const Bytes& message) {
  Ctx ctx = ContextOf(key);
  size_t len = 0;
  Check(EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
            EVP_PKEY_encrypt(ctx.get(), nullptr, &len, message.data(), message.size()) == 1,
        "SM2 encrypt size");
  Bytes der(len);
  Check(EVP_PKEY_encrypt(ctx.get(), der.data(), &len, message.data(), message.size()) == 1, "SM2 encrypt");
  der.resize(len);
  // SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 }
  size_t pos = 0;
  uint8_t tag = 0;
  Bytes seq, x, y, c3, c2;
  Check(DerRead(der, pos, tag, seq) && tag == 0x30, "SM2 ciphertext sequence");
  pos = 0;
  Check(DerRead(seq, pos, tag, x) && tag == 0x02 && DerRead(seq, pos, tag, y) && tag == 0x02 &&
            DerRead(seq, pos, tag, c3) && tag == 0x04 && DerRead(seq, pos, tag, c2) && tag == 0x04,
        "SM2 ciphertext items");
  // The result is 04, x, y, C3, C2, so a 5-byte message gives 1 + 64 + 32 + 5 = 102 bytes.
  Bytes raw = {0x04};
  for (const Bytes& part : {Fixed32(x), Fixed32(y), c3, c2}) raw.insert(raw.end(), part.begin(), part.end());
  return raw;
}

Bytes Sm2Decrypt(EVP_PKEY* key, const Bytes& raw) {
  // 04, two coordinates and C3 take 1 + 64 + 32 = 97 bytes, and at least one byte of C2 must
  // follow.
  if (raw.size() <= 97 || raw[0] != 0x04) return {};
  Bytes body;
  DerItem(body, 0x02, DerUnsigned(raw.data() + 1, 32));
  DerItem(body, 0x02, DerUnsigned(raw.data() + 33, 32));
  DerItem(body, 0x04, Bytes(raw.begin() + 65, raw.begin() + 97));
  DerItem(body, 0x04, Bytes(raw.begin() + 97, raw.end()));
  Bytes der;
  DerItem(der, 0x30, body);
  Ctx ctx = ContextOf(key);
  size_t len = 0;
  if (EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &len, der.data(), der.size()) != 1) {
    return {};
  }
  Bytes plain(len);
  if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &len, der.data(), der.size()) != 1) return {};
  plain.resize(len);
  return plain;
}

// Returns SM3(Z || message), the hash that Sm2VerifyHash expects. Z is itself the SM3 of the
// identity's length and text, the curve's a, b and generator, and the public point without its
// leading 04.
Bytes Sm2Digest(const Bytes& publicPoint, const Bytes& message) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX* bn = BN_CTX_new();
  BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *gx = BN_new(), *gy = BN_new();
  Check(group && bn && EC_GROUP_get_curve(group, p, a, b, bn) == 1 &&
            EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), gx, gy, bn) == 1,
        "SM2 curve");
  Bytes z = {0x00, 0x80};  // the identity's length in bits
  z.insert(z.end(), kSm2Id, kSm2Id + 16);
  // Each number takes 32 bytes, whatever its leading zeros. p is fetched with the curve but is not
  // part of Z.
  for (const BIGNUM* v : {a, b, gx, gy}) {
    const Bytes part = BnBytes(v, 32);
    z.insert(z.end(), part.begin(), part.end());
  }
  z.insert(z.end(), publicPoint.begin() + 1, publicPoint.end());
  for (BIGNUM* v : {p, a, b, gx, gy}) BN_free(v);
  BN_CTX_free(bn);
  EC_GROUP_free(group);
  Bytes input = Sm3(z);
  input.insert(input.end(), message.begin(), message.end());
  return Sm3(input);
}

bool Sm2Verify(EVP_PKEY* key, const Bytes& message, const Bytes& rs) {
  if (rs.size() != 64) return false;
  const Bytes der = Sm2SignatureDer(rs);
  // The identity goes in after the init: OpenSSL 3 computes Z at the first update.
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to md and goes with it, so it is not freed here.
  const bool ok = md && EVP_DigestVerifyInit_ex(md, &pctx, "SM3", nullptr, nullptr, key, nullptr) == 1 &&
                  EVP_PKEY_CTX_set1_id(pctx, kSm2Id, 16) == 1 &&
                  EVP_DigestVerify(md, der.data(), der.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

// The hash must already include Z: a plain SM3 of the message would not verify.
bool Sm2VerifyHash(EVP_PKEY* key, const Bytes& hash, const Bytes& rs) {
  if (rs.size() != 64) return false;
  const Bytes der = Sm2SignatureDer(rs);
  Ctx ctx = ContextOf(key);
  return EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), der.data(), der.size(), hash.data(), hash.size()) == 1;
}

Bytes Sm2Sign(EVP_PKEY* key, const Bytes& message) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  size_t len = 0;
  Bytes der;
  bool ok = md && EVP_DigestSignInit_ex(md, &pctx, "SM3", nullptr, nullptr, key, nullptr) == 1 &&
            EVP_PKEY_CTX_set1_id(pctx, kSm2Id, 16) == 1 &&
            EVP_DigestSign(md, nullptr, &len, message.data(), message.size()) == 1;
  if (ok) {
    der.resize(len);
    // The size asked for above is an upper bound, since DER integers vary in length; the second
    // resize cuts to the bytes written.
    ok = EVP_DigestSign(md, der.data(), &len, message.data(), message.size()) == 1;
    der.resize(len);
  }
  EVP_MD_CTX_free(md);
  Check(ok, "SM2 signature");
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  Check(sig != nullptr, "SM2 signature form");
  // r and s stay owned by sig, so both are copied before it is freed, each padded to 32 bytes.
  Bytes rs = BnBytes(ECDSA_SIG_get0_r(sig), 32);
  const Bytes s = BnBytes(ECDSA_SIG_get0_s(sig), 32);
  rs.insert(rs.end(), s.begin(), s.end());
  ECDSA_SIG_free(sig);
  return rs;
}

// --- the openssl command -----------------------------------------------------------------

bool RunOpenssl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = "openssl";
  argv.push_back(program.data());
  // argv needs writable strings, and these copies must stay alive and unchanged in place until the
  // spawn, because argv points into them.
  std::vector<std::string> copies(args);
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  // False for a non-zero exit and for death by a signal.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace talmor::test::oracle
