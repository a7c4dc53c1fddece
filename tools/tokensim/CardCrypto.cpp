/*
 * Runs RSA, SM2, digest and random operations on OpenSSL 3, taking keys and data as big-endian
 * byte vectors and giving results in the same form. An operation that takes a key rebuilds an
 * EVP_PKEY from the key's parts on each call, through BuildRsa or BuildSm2, so no key is cached
 * and calls share no state here. The builders double as validity checks: a key they refuse makes
 * the operation fail. OpenSSL speaks DER for SM2 ciphertexts and signatures, so the SM2 functions
 * convert between that and the raw fixed-width layouts on the way in and out.
 */
#include "tokensim/CardCrypto.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>

namespace tokensim {
namespace {

// Makes an OpenSSL free function part of the pointer type, so a unique_ptr needs no stored
// function pointer and every early return below releases what it holds.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// Frees the elements as well as the stack. The call takes two arguments, so it needs this wrapper
// to fit Deleter.
void FreeSequence(ASN1_SEQUENCE_ANY* s) { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
using SequencePtr = std::unique_ptr<ASN1_SEQUENCE_ANY, Deleter<ASN1_SEQUENCE_ANY, FreeSequence>>;

// Width of a coordinate, a private key, a digest, the check value C3, and each of r and s. An
// uncompressed point is therefore 1 + 2 * 32 = 65 bytes.
constexpr size_t kSm2FieldBytes = 32;

// An empty vector becomes the number zero, not null, so a null test on the result does not detect
// a missing key part.
BnPtr ToBn(const std::vector<uint8_t>& v) { return BnPtr(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr)); }

// With width 0 the result is the shortest form, and zero gives an empty vector. Otherwise it is
// padded on the left: 0x0102 at width 4 gives 00 00 01 02, while at width 1 it does not fit and
// gives an empty vector.
std::vector<uint8_t> FromBn(const BIGNUM* bn, size_t width = 0) {
  const size_t size = width != 0 ? width : static_cast<size_t>(BN_num_bytes(bn));
  std::vector<uint8_t> out(size);
  if (BN_bn2binpad(bn, out.data(), static_cast<int>(size)) < 0) return {};
  return out;
}

// A parameter the key does not have gives an empty vector. OpenSSL allocates the number because
// raw starts null, and bn then owns it.
std::vector<uint8_t> GetBnParam(const EVP_PKEY* pkey, const char* name, size_t width = 0) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) return {};
  BnPtr bn(raw);
  return FromBn(bn.get(), width);
}

// The builder holds only pointers to the numbers pushed into it, and they are copied when it is
// turned into params here. Callers must keep their BnPtr objects alive until this call.
PkeyPtr FromData(const char* type, OSSL_PARAM_BLD* bld, int selection) {
  ParamsPtr params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, selection, params.get()) != 1) {
    return nullptr;
  }
  return PkeyPtr(pkey);
}

// The private exponent that goes with the CRT parts: e^-1 mod lcm(p-1, q-1).
BnPtr PrivateExponent(const BIGNUM* e, const BIGNUM* p, const BIGNUM* q) {
  BnCtxPtr ctx(BN_CTX_new());
  BnPtr p1(BN_dup(p)), q1(BN_dup(q)), phi(BN_new()), gcd(BN_new()), lambda(BN_new()), d(BN_new());
  if (!ctx || !p1 || !q1 || !phi || !gcd || !lambda || !d) return nullptr;
  // Dividing (p-1)(q-1) by the gcd gives the lcm. For p = 5, q = 11, e = 3: 4 * 10 = 40, gcd 2,
  // lcm 20, so d = 7, as 3 * 7 = 21 = 1 mod 20. An e that shares a factor with the lcm has no
  // inverse, and the result is null.
  if (BN_sub_word(p1.get(), 1) != 1 || BN_sub_word(q1.get(), 1) != 1 ||
      BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) != 1 || BN_gcd(gcd.get(), p1.get(), q1.get(), ctx.get()) != 1 ||
      BN_div(lambda.get(), nullptr, phi.get(), gcd.get(), ctx.get()) != 1 ||
      BN_mod_inverse(d.get(), e, lambda.get(), ctx.get()) == nullptr) {
    return nullptr;
  }
  return d;
}

// Parts the key lacks stay empty, so callers check for the ones they need before they hand the key
// on.
RsaKeyParts RsaPartsOf(const EVP_PKEY* pkey) {
  RsaKeyParts key;
  key.n = GetBnParam(pkey, OSSL_PKEY_PARAM_RSA_N);
  key.e = GetBnParam(pkey, OSSL_PKEY_PARAM_RSA_E);
  key.d = GetBnParam(pkey, OSSL_PKEY_PARAM_RSA_D);
  key.p = GetBnParam(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1);
  key.q = GetBnParam(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2);
  key.dp = GetBnParam(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1);
  key.dq = GetBnParam(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2);
  key.qinv = GetBnParam(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  return key;
}

// Accepts two shapes of key: one with the CRT parts, or one with only n, e and d. Null means the
// key cannot be used.
PkeyPtr BuildRsa(const RsaKeyParts& key) {
  if (!key.HasPrivate()) return nullptr;
  BnPtr n = ToBn(key.n), e = ToBn(key.e);
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!n || !e || !bld) return nullptr;
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
  // Declared outside the branches because the builder refers to these numbers until FromData runs.
  // Inside a branch they would be freed too early.
  BnPtr d, p, q, dp, dq, qinv;
  if (key.HasCrt()) {
    p = ToBn(key.p), q = ToBn(key.q), dp = ToBn(key.dp), dq = ToBn(key.dq), qinv = ToBn(key.qinv);
    if (!p || !q || !dp || !dq || !qinv) return nullptr;
    // Parts that do not belong to this modulus would give wrong answers: refuse them.
    BnCtxPtr ctx(BN_CTX_new());
    BnPtr product(BN_new());
    if (!ctx || !product || BN_mul(product.get(), p.get(), q.get(), ctx.get()) != 1 ||
        BN_cmp(product.get(), n.get()) != 0) {
      return nullptr;
    }
    // A d that came with the key is taken as it is; it is computed only when absent, so a key
    // stored as CRT parts alone still builds.
    d = key.d.empty() ? PrivateExponent(e.get(), p.get(), q.get()) : ToBn(key.d);
    if (!d) return nullptr;
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get());
  } else {
    d = ToBn(key.d);
    if (!d) return nullptr;
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get());
  }
  return FromData("RSA", bld.get(), EVP_PKEY_KEYPAIR);
}

// The public point is required even for private-key use, since it is not derived from the private
// key here. OpenSSL refuses a point that is not on the curve when it imports the data.
PkeyPtr BuildSm2(const Sm2KeyParts& key, bool withPrivate) {
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || key.publicPoint.size() != 1 + 2 * kSm2FieldBytes) return nullptr;
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, key.publicPoint.data(), key.publicPoint.size());
  BnPtr priv;
  if (withPrivate) {
    if (key.privateKey.size() != kSm2FieldBytes) return nullptr;
    priv = ToBn(key.privateKey);
    if (!priv) return nullptr;
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get());
  }
  return FromData("SM2", bld.get(), withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
}

PkeyCtxPtr ContextFor(EVP_PKEY* pkey) { return PkeyCtxPtr(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr)); }

// Raw 04 X Y C3 C2 from OpenSSL's DER form SEQUENCE { x, y, C3, C2 }.
std::optional<std::vector<uint8_t>> CipherDerToRaw(const std::vector<uint8_t>& der) {
  // The parser advances the pointer it is given, so it gets a separate cursor.
  const unsigned char* p = der.data();
  SequencePtr seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size())));
  if (!seq || sk_ASN1_TYPE_num(seq.get()) != 4) return std::nullopt;
  std::vector<uint8_t> raw = {0x04};
  for (int i = 0; i < 2; ++i) {
    const ASN1_TYPE* t = sk_ASN1_TYPE_value(seq.get(), i);
    if (t->type != V_ASN1_INTEGER) return std::nullopt;
    BnPtr bn(ASN1_INTEGER_to_BN(t->value.integer, nullptr));
    // DER integers carry no leading zeros, so a coordinate that starts with a zero byte arrives
    // shorter, for example as 31 bytes. It is padded back to 32 to keep the later fields at fixed
    // offsets; a longer one is refused.
    if (!bn || BN_num_bytes(bn.get()) > static_cast<int>(kSm2FieldBytes)) return std::nullopt;
    const auto coord = FromBn(bn.get(), kSm2FieldBytes);
    raw.insert(raw.end(), coord.begin(), coord.end());
  }
  // C3 and C2 are octet strings and are copied at their own length. A 16-byte message thus gives 1
  // + 64 + 32 + 16 = 113 raw bytes.
  for (int i = 2; i < 4; ++i) {
    const ASN1_TYPE* t = sk_ASN1_TYPE_value(seq.get(), i);
    if (t->type != V_ASN1_OCTET_STRING) return std::nullopt;
    const uint8_t* data = ASN1_STRING_get0_data(t->value.octet_string);
    raw.insert(raw.end(), data, data + ASN1_STRING_length(t->value.octet_string));
  }
  return raw;
}

bool PushInteger(ASN1_SEQUENCE_ANY* seq, const uint8_t* be, size_t n) {
  BnPtr bn(BN_bin2bn(be, static_cast<int>(n), nullptr));
  ASN1_INTEGER* value = bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr;
  ASN1_TYPE* t = value ? ASN1_TYPE_new() : nullptr;
  if (!t) {
    ASN1_INTEGER_free(value);
    return false;
  }
  // From here t owns value, and a successful push passes t to the sequence, whose deleter frees
  // both.
  ASN1_TYPE_set(t, V_ASN1_INTEGER, value);
  return sk_ASN1_TYPE_push(seq, t) > 0;
}

bool PushOctets(ASN1_SEQUENCE_ANY* seq, const uint8_t* data, size_t n) {
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  ASN1_TYPE* t = value ? ASN1_TYPE_new() : nullptr;
  // Until ASN1_TYPE_set joins them, value and t are separate objects, so the failure path frees
  // both. The free functions accept null.
  if (!t || ASN1_OCTET_STRING_set(value, data, static_cast<int>(n)) != 1) {
    ASN1_OCTET_STRING_free(value);
    ASN1_TYPE_free(t);
    return false;
  }
  ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, value);
  return sk_ASN1_TYPE_push(seq, t) > 0;
}

std::optional<std::vector<uint8_t>> CipherRawToDer(const std::vector<uint8_t>& raw) {
  // 04, X, Y and C3 take 1 + 3 * 32 = 97 bytes, and C2 starts at offset 97. An input of exactly 97
  // bytes has no message and is refused.
  constexpr size_t kHeader = 1 + 3 * kSm2FieldBytes;
  if (raw.size() <= kHeader || raw[0] != 0x04) return std::nullopt;
  SequencePtr seq(sk_ASN1_TYPE_new_null());
  const uint8_t* p = raw.data() + 1;
  // The order of the pushes is the order of the fields in the DER sequence: x, y, C3, C2.
  if (!seq || !PushInteger(seq.get(), p, kSm2FieldBytes) ||
      !PushInteger(seq.get(), p + kSm2FieldBytes, kSm2FieldBytes) ||
      !PushOctets(seq.get(), p + 2 * kSm2FieldBytes, kSm2FieldBytes) ||
      !PushOctets(seq.get(), raw.data() + kHeader, raw.size() - kHeader)) {
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  // Given a null output pointer, OpenSSL allocates the buffer itself, which is why it is released
  // with OPENSSL_free after the copy.
  const int len = i2d_ASN1_SEQUENCE_ANY(seq.get(), &der);
  if (len <= 0) return std::nullopt;
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

}  // namespace

// No public exponent is set, so OpenSSL's default of 65537 applies.
std::optional<RsaKeyParts> CardCrypto::GenerateRsa(unsigned bits) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return std::nullopt;
  }
  PkeyPtr pkey(raw);
  RsaKeyParts key = RsaPartsOf(pkey.get());
  if (!key.HasPrivate() || !key.HasCrt()) return std::nullopt;
  return key;
}

std::optional<RsaKeyParts> CardCrypto::LoadRsaPem(const std::string& path) {
  std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return std::nullopt;
  PkeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // The PEM reader accepts any private key type, so an EC key, for instance, is turned away here.
  if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA) return std::nullopt;
  RsaKeyParts key = RsaPartsOf(pkey.get());
  // Unlike GenerateRsa, this does not insist on the CRT parts, because BuildRsa can work from d
  // alone.
  if (!key.HasPrivate()) return std::nullopt;
  return key;
}

// Building the key is the whole test; the built key is dropped at once.
bool CardCrypto::RsaKeyUsable(const RsaKeyParts& key) { return BuildRsa(key) != nullptr; }

std::optional<std::vector<uint8_t>> CardCrypto::RsaSignDigest(const RsaKeyParts& key, const char* digestName,
                                                              const std::vector<uint8_t>& hash) {
  PkeyPtr pkey = BuildRsa(key);
  if (!pkey) return std::nullopt;
  PkeyCtxPtr ctx = ContextFor(pkey.get());
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return std::nullopt;
  }
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(nullptr, &EVP_MD_free);
  if (digestName != nullptr) {
    md.reset(EVP_MD_fetch(nullptr, digestName, nullptr));
    // With a digest set, OpenSSL adds the DigestInfo and requires the hash to have that digest's
    // length, 32 bytes for SHA256. Without one, the hash bytes go straight into the padding.
    if (!md || EVP_PKEY_CTX_set_signature_md(ctx.get(), md.get()) != 1) return std::nullopt;
  }
  // len goes in as the buffer's capacity and comes back as the signature's length.
  size_t len = static_cast<size_t>(EVP_PKEY_get_size(pkey.get()));
  std::vector<uint8_t> out(len);
  if (EVP_PKEY_sign(ctx.get(), out.data(), &len, hash.data(), hash.size()) != 1) return std::nullopt;
  out.resize(len);
  return out;
}

// A name that OpenSSL does not know fails at the fetch and gives nullopt.
std::optional<std::vector<uint8_t>> CardCrypto::Digest(const char* digestName, const std::vector<uint8_t>& data) {
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, digestName, nullptr), &EVP_MD_free);
  if (!md) return std::nullopt;
  std::vector<uint8_t> out(static_cast<size_t>(EVP_MD_get_size(md.get())));
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md.get(), nullptr) != 1) return std::nullopt;
  out.resize(len);
  return out;
}

std::optional<std::vector<uint8_t>> CardCrypto::RsaPrivate(const RsaKeyParts& key, const std::vector<uint8_t>& block) {
  PkeyPtr pkey = BuildRsa(key);
  if (!pkey) return std::nullopt;
  const size_t size = static_cast<size_t>(EVP_PKEY_get_size(pkey.get()));
  if (block.size() != size) return std::nullopt;
  PkeyCtxPtr ctx = ContextFor(pkey.get());
  std::vector<uint8_t> out(size);
  size_t outLen = out.size();
  // Decryption without padding is plain block^d mod n, so it serves any private-key use. With n =
  // 55 and d = 7, a block of 8 gives 2. A block of the right length whose value is not below n
  // fails here.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), out.data(), &outLen, block.data(), block.size()) != 1) {
    return std::nullopt;
  }
  // A raw result is always the modulus size; keep leading zero bytes.
  out.resize(outLen);
  if (outLen < size) out.insert(out.begin(), size - outLen, 0);
  return out;
}

std::optional<Sm2KeyParts> CardCrypto::GenerateSm2() {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) return std::nullopt;
  PkeyPtr pkey(raw);
  Sm2KeyParts key;
  // Read at full width so that a private key with leading zero bytes still passes the 32-byte
  // check in BuildSm2.
  key.privateKey = GetBnParam(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, kSm2FieldBytes);
  key.publicPoint.resize(1 + 2 * kSm2FieldBytes);
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, key.publicPoint.data(),
                                      key.publicPoint.size(), &len) != 1 ||
      len != key.publicPoint.size() || key.publicPoint[0] != 0x04 || key.privateKey.size() != kSm2FieldBytes) {
    return std::nullopt;
  }
  return key;
}

bool CardCrypto::IsSm2Point(const std::vector<uint8_t>& point) {
  // The hybrid point forms are also 65 bytes but start with 06 or 07, so the first byte is tested
  // as well as the size. BuildSm2 then checks the curve.
  if (point.size() != 1 + 2 * kSm2FieldBytes || point[0] != 0x04) return false;
  Sm2KeyParts key;
  key.publicPoint = point;
  return BuildSm2(key, false) != nullptr;
}

std::optional<std::vector<uint8_t>> CardCrypto::Sm2Encrypt(const std::vector<uint8_t>& publicPoint,
                                                           const std::vector<uint8_t>& message) {
  Sm2KeyParts key;
  key.publicPoint = publicPoint;
  PkeyPtr pkey = BuildSm2(key, false);
  if (!pkey || message.empty()) return std::nullopt;
  PkeyCtxPtr ctx = ContextFor(pkey.get());
  size_t len = 0;
  // The first call, with no output buffer, only asks for a size. That size is an upper bound, so
  // the buffer is trimmed after the second call.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) {
    return std::nullopt;
  }
  std::vector<uint8_t> der(len);
  if (EVP_PKEY_encrypt(ctx.get(), der.data(), &len, message.data(), message.size()) != 1) return std::nullopt;
  der.resize(len);
  return CipherDerToRaw(der);
}

std::optional<std::vector<uint8_t>> CardCrypto::Sm2Decrypt(const Sm2KeyParts& key, const std::vector<uint8_t>& cipher) {
  PkeyPtr pkey = BuildSm2(key, true);
  const auto der = CipherRawToDer(cipher);
  // An input of the wrong shape fails here, before any decryption. One whose C3 does not match the
  // recovered message fails inside OpenSSL; both give nullopt.
  if (!pkey || !der) return std::nullopt;
  PkeyCtxPtr ctx = ContextFor(pkey.get());
  size_t len = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &len, der->data(), der->size()) != 1) {
    return std::nullopt;
  }
  std::vector<uint8_t> plain(len);
  if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &len, der->data(), der->size()) != 1) return std::nullopt;
  plain.resize(len);
  return plain;
}

std::optional<std::vector<uint8_t>> CardCrypto::Sm2SignDigest(const Sm2KeyParts& key,
                                                              const std::vector<uint8_t>& digest) {
  PkeyPtr pkey = BuildSm2(key, true);
  if (!pkey || digest.size() != kSm2FieldBytes) return std::nullopt;
  PkeyCtxPtr ctx = ContextFor(pkey.get());
  size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1) {
    return std::nullopt;
  }
  std::vector<uint8_t> der(len);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &len, digest.data(), digest.size()) != 1) return std::nullopt;
  const unsigned char* p = der.data();
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return std::nullopt;
  // r and s are padded to 32 bytes each, so the answer is always 64 bytes and s starts at offset
  // 32 even when r is a small number.
  auto rs = FromBn(ECDSA_SIG_get0_r(sig.get()), kSm2FieldBytes);
  const auto s = FromBn(ECDSA_SIG_get0_s(sig.get()), kSm2FieldBytes);
  rs.insert(rs.end(), s.begin(), s.end());
  return rs;
}

bool CardCrypto::Sm2VerifyDigest(const Sm2KeyParts& key, const std::vector<uint8_t>& digest,
                                 const std::vector<uint8_t>& rs) {
  // Only the public point is used, so the key's private part may be empty.
  PkeyPtr pkey = BuildSm2(key, false);
  if (!pkey || digest.size() != kSm2FieldBytes || rs.size() != 2 * kSm2FieldBytes) return false;
  EcdsaSigPtr sig(ECDSA_SIG_new());
  BnPtr r(BN_bin2bn(rs.data(), kSm2FieldBytes, nullptr));
  BnPtr s(BN_bin2bn(rs.data() + kSm2FieldBytes, kSm2FieldBytes, nullptr));
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
  // On success the signature object owns both numbers, and keeping them here too would free them
  // twice. If set0 fails, r and s still own them.
  r.release();
  s.release();
  unsigned char* der = nullptr;
  const int derLen = i2d_ECDSA_SIG(sig.get(), &der);
  if (derLen <= 0) return false;
  PkeyCtxPtr ctx = ContextFor(pkey.get());
  // Only a return of 1 is a match; a mismatch and an error both come out as false.
  const bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                  EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derLen), digest.data(), digest.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

std::array<uint8_t, 16> CardCrypto::PinDigest(const std::vector<uint8_t>& pin) {
  std::array<uint8_t, 16> digest{};
  unsigned int len = 0;
  EVP_Digest(pin.data(), pin.size(), digest.data(), &len, EVP_md5(), nullptr);
  // A PIN must pass through here before it is compared with a stored one: a digest with bytes 3A
  // FF 07 is kept as 3A FE 07, which plain MD5 would not match.
  for (auto& b : digest) {
    if (b == 0xFF) b = 0xFE;
  }
  return digest;
}

std::optional<std::vector<uint8_t>> CardCrypto::Random(size_t n) {
  std::vector<uint8_t> out(n);
  // A request for zero bytes succeeds with an empty vector and does not touch the generator.
  if (n != 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) return std::nullopt;
  return out;
}

}  // namespace tokensim
