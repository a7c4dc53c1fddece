#include "support/OpenSslOracle.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>
#include <stdexcept>

namespace talmor::test::oracle {
namespace {

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL oracle: ") + what);
}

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

// --- a little DER, written out by hand -------------------------------------------------

void DerLength(Bytes& out, size_t n) {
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

Bytes DerUnsigned(const uint8_t* be, size_t n) {
  size_t skip = 0;
  while (skip + 1 < n && be[skip] == 0) ++skip;
  Bytes v(be + skip, be + n);
  if (v[0] & 0x80) v.insert(v.begin(), 0x00);
  return v;
}

// Reads one item; false when it runs past the end.
bool DerRead(const Bytes& in, size_t& pos, uint8_t& tag, Bytes& value) {
  if (pos + 2 > in.size()) return false;
  tag = in[pos++];
  size_t len = in[pos++];
  if (len & 0x80) {
    const size_t count = len & 0x7F;
    if (count == 0 || count > 2 || pos + count > in.size()) return false;
    len = 0;
    for (size_t i = 0; i < count; ++i) len = len << 8 | in[pos++];
  }
  if (pos + len > in.size()) return false;
  value.assign(in.begin() + static_cast<long>(pos), in.begin() + static_cast<long>(pos + len));
  pos += len;
  return true;
}

Bytes Fixed32(const Bytes& integer) {
  Bytes v = integer;
  while (v.size() > 32 && v[0] == 0) v.erase(v.begin());
  Check(v.size() <= 32, "SM2 coordinate too long");
  v.insert(v.begin(), 32 - v.size(), 0x00);
  return v;
}

Bytes Sm3(const Bytes& data) {
  Bytes out(32);
  unsigned int len = 0;
  Check(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sm3(), nullptr) == 1, "SM3");
  return out;
}

const char kSm2Id[] = "1234567812345678";

}  // namespace

Pkey NewRsa(unsigned bits) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  Check(key != nullptr, "RSA keygen");
  return key;
}

RsaParts PartsOf(const EVP_PKEY* rsa) {
  return {Param(rsa, OSSL_PKEY_PARAM_RSA_N),         Param(rsa, OSSL_PKEY_PARAM_RSA_E),
          Param(rsa, OSSL_PKEY_PARAM_RSA_D),         Param(rsa, OSSL_PKEY_PARAM_RSA_FACTOR1),
          Param(rsa, OSSL_PKEY_PARAM_RSA_FACTOR2),   Param(rsa, OSSL_PKEY_PARAM_RSA_EXPONENT1),
          Param(rsa, OSSL_PKEY_PARAM_RSA_EXPONENT2), Param(rsa, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
}

Pkey RsaPublic(const Bytes& n, const Bytes& e) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
  Pkey key = FromParams("RSA", bld, EVP_PKEY_PUBLIC_KEY);
  BN_free(bn);
  BN_free(be);
  return key;
}

Bytes Sha256(const Bytes& data) {
  Bytes out(32);
  unsigned int len = 0;
  Check(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) == 1, "SHA-256");
  return out;
}

Bytes Pkcs1SignatureBlock(const Bytes& message, size_t modulusSize) {
  Bytes content = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                   0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  const Bytes hash = Sha256(message);
  content.insert(content.end(), hash.begin(), hash.end());
  Bytes block = {0x00, 0x01};
  block.insert(block.end(), modulusSize - 3 - content.size(), 0xFF);
  block.push_back(0x00);
  block.insert(block.end(), content.begin(), content.end());
  return block;
}

bool VerifySha256Pkcs1(EVP_PKEY* key, const Bytes& message, const Bytes& signature) {
  return VerifyPkcs1(key, "SHA256", message, signature);
}

bool VerifyPkcs1(EVP_PKEY* key, const char* digestName, const Bytes& message, const Bytes& signature) {
  Ctx ctx = ContextOf(key);
  if (EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return false;
  }
  Bytes hash = message;
  if (digestName != nullptr) {
    const EVP_MD* md = EVP_get_digestbyname(digestName);
    unsigned int len = EVP_MAX_MD_SIZE;
    hash.assign(len, 0);
    if (md == nullptr || EVP_Digest(message.data(), message.size(), hash.data(), &len, md, nullptr) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) {
      return false;
    }
    hash.resize(len);
  }
  return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), hash.data(), hash.size()) == 1;
}

Bytes EncryptPkcs1(EVP_PKEY* key, const Bytes& message) {
  Ctx ctx = ContextOf(key);
  size_t len = 0;
  Check(EVP_PKEY_encrypt_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_encrypt(ctx.get(), nullptr, &len, message.data(), message.size()) == 1,
        "RSA encrypt size");
  Bytes out(len);
  Check(EVP_PKEY_encrypt(ctx.get(), out.data(), &len, message.data(), message.size()) == 1, "RSA encrypt");
  out.resize(len);
  return out;
}

Bytes UnpadType2(const Bytes& block) {
  if (block.size() < 11 || block[0] != 0x00 || block[1] != 0x02) return {};
  size_t i = 2;
  while (i < block.size() && block[i] != 0x00) ++i;
  if (i - 2 < 8 || i == block.size()) return {};
  return Bytes(block.begin() + static_cast<long>(i + 1), block.end());
}

Bytes RawPrivate(EVP_PKEY* key, const Bytes& block) {
  Ctx ctx = ContextOf(key);
  Bytes out(block.size());
  size_t len = out.size();
  Check(EVP_PKEY_decrypt_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1 &&
            EVP_PKEY_decrypt(ctx.get(), out.data(), &len, block.data(), block.size()) == 1,
        "raw RSA");
  out.resize(len);
  return out;
}

Bytes RawPublic(EVP_PKEY* key, const Bytes& block) {
  Ctx ctx = ContextOf(key);
  Bytes out(block.size());
  size_t len = out.size();
  Check(EVP_PKEY_encrypt_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1 &&
            EVP_PKEY_encrypt(ctx.get(), out.data(), &len, block.data(), block.size()) == 1,
        "raw RSA public");
  out.resize(len);
  return out;
}

Pkey NewSm2() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  Check(key != nullptr, "SM2 keygen");
  return key;
}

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
  Bytes raw = {0x04};
  for (const Bytes& part : {Fixed32(x), Fixed32(y), c3, c2}) raw.insert(raw.end(), part.begin(), part.end());
  return raw;
}

Bytes Sm2Decrypt(EVP_PKEY* key, const Bytes& raw) {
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

Bytes Sm2Digest(const Bytes& publicPoint, const Bytes& message) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX* bn = BN_CTX_new();
  BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *gx = BN_new(), *gy = BN_new();
  Check(group && bn && EC_GROUP_get_curve(group, p, a, b, bn) == 1 &&
            EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), gx, gy, bn) == 1,
        "SM2 curve");
  Bytes z = {0x00, 0x80};  // the identity's length in bits
  z.insert(z.end(), kSm2Id, kSm2Id + 16);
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
  Bytes body, der;
  DerItem(body, 0x02, DerUnsigned(rs.data(), 32));
  DerItem(body, 0x02, DerUnsigned(rs.data() + 32, 32));
  DerItem(der, 0x30, body);
  // The identity goes in after the init: OpenSSL 3 computes Z at the first update.
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  const bool ok = md && EVP_DigestVerifyInit_ex(md, &pctx, "SM3", nullptr, nullptr, key, nullptr) == 1 &&
                  EVP_PKEY_CTX_set1_id(pctx, kSm2Id, 16) == 1 &&
                  EVP_DigestVerify(md, der.data(), der.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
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
    ok = EVP_DigestSign(md, der.data(), &len, message.data(), message.size()) == 1;
    der.resize(len);
  }
  EVP_MD_CTX_free(md);
  Check(ok, "SM2 signature");
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  Check(sig != nullptr, "SM2 signature form");
  Bytes rs = BnBytes(ECDSA_SIG_get0_r(sig), 32);
  const Bytes s = BnBytes(ECDSA_SIG_get0_s(sig), 32);
  rs.insert(rs.end(), s.begin(), s.end());
  ECDSA_SIG_free(sig);
  return rs;
}

Bytes RandomBytes(size_t n) {
  Bytes out(n);
  Check(RAND_bytes(out.data(), static_cast<int>(n)) == 1, "random");
  return out;
}

}  // namespace talmor::test::oracle
