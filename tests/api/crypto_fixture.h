#pragma once

// Sessions over an in-process slot (the object tests' slot services with their recording
// token) holding software keys the tests make, and OpenSSL as the oracle of every result.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/CSession.h"
#include "objects/AttributeTemplate.h"
#include "objects/C3DESKeyObj.h"
#include "objects/CAESKeyObj.h"
#include "objects/CDESKeyObj.h"
#include "objects/CP11Obj_RSAPrvKey.h"
#include "objects/CP11Obj_RSAPubKey.h"
#include "objects/CRC2KeyObj.h"
#include "objects/CRC4KeyObj.h"
#include "objects/FakeSlot.h"
#include "objects/ObjectsOracle.h"

namespace cryptotest {

using Bytes = std::vector<unsigned char>;
namespace ossl = objtest::ossl;

inline Bytes Pattern(size_t n, unsigned char seed = 1) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(seed + 7 * i + (i >> 3));
  return out;
}

inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// OpenSSL's cipher with or without its PKCS#7 padding.
inline Bytes OsslCipher(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt, bool pad,
                        int rc2Bits = 0) {
  ossl::LoadProviders();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (cipher == nullptr) throw std::runtime_error(std::string("no cipher ") + name);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 64);
  int n1 = 0, n2 = 0;
  bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1;
  if (ok && rc2Bits != 0) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, rc2Bits, nullptr) == 1;
  ok = ok && EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), -1) == 1 &&
       EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0) == 1 &&
       EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
       EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  if (!ok) throw std::runtime_error(std::string("cipher failed ") + name);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// RSA encryption and decryption with PKCS#1 v1.5 padding.
inline Bytes OsslRsa(EVP_PKEY* key, const Bytes& in, bool encrypt) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t len = static_cast<size_t>(EVP_PKEY_get_size(key));
  Bytes out(len);
  bool ok = (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
  ok = ok && (encrypt ? EVP_PKEY_encrypt(ctx, out.data(), &len, in.data(), in.size())
                      : EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), in.size())) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) throw std::runtime_error("RSA PKCS#1");
  out.resize(len);
  return out;
}

inline CK_MECHANISM Mech(CK_MECHANISM_TYPE type, Bytes* parameter = nullptr) {
  return CK_MECHANISM{type, parameter == nullptr ? nullptr : parameter->data(),
                      parameter == nullptr ? 0 : static_cast<CK_ULONG>(parameter->size())};
}

// CK_RC2_PARAMS / CK_RC2_CBC_PARAMS as bytes.
inline Bytes Rc2Params(CK_ULONG bits, const Bytes& iv = {}) {
  Bytes out(sizeof(CK_ULONG));
  std::memcpy(out.data(), &bits, sizeof bits);
  out.insert(out.end(), iv.begin(), iv.end());
  return out;
}

class CryptoTest : public ::testing::Test {
 protected:
  static constexpr CK_SLOT_ID kSlot = objtest::FakeSlotServices::kSlot;

  // A software secret key of that class with CKA_VALUE and extra attributes.
  template <typename Key>
  CK_OBJECT_HANDLE AddSecretKey(const Bytes& value, const std::vector<std::pair<CK_ATTRIBUTE_TYPE, bool>>& flags = {}) {
    auto key = std::make_unique<Key>(kSlot);
    AttributeTemplate tmpl;
    tmpl.Bytes(CKA_VALUE, value.data(), value.size()).Bool(CKA_TOKEN, false).Bool(CKA_PRIVATE, false);
    for (const auto& [type, on] : flags) tmpl.Bool(type, on);
    return Register(std::move(key), tmpl);
  }

  // The two halves of a software RSA key; returns {public, private}.
  using Flags = std::vector<std::pair<CK_ATTRIBUTE_TYPE, bool>>;
  std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> AddRsaPair(EVP_PKEY* rsa, const Flags& publicFlags = {},
                                                           const Flags& privateFlags = {}) {
    const Bytes n = ossl::RsaPart(rsa, "n"), e = ossl::RsaPart(rsa, "e"), d = ossl::RsaPart(rsa, "d"),
                p = ossl::RsaPart(rsa, "rsa-factor1"), q = ossl::RsaPart(rsa, "rsa-factor2"),
                dp = ossl::RsaPart(rsa, "rsa-exponent1"), dq = ossl::RsaPart(rsa, "rsa-exponent2"),
                qp = ossl::RsaPart(rsa, "rsa-coefficient1");
    AttributeTemplate pub;
    pub.Bool(CKA_TOKEN, false).Bytes(CKA_MODULUS, n.data(), n.size()).Bytes(CKA_PUBLIC_EXPONENT, e.data(), e.size());
    AttributeTemplate prv;
    prv.Bool(CKA_TOKEN, false)
        .Bytes(CKA_MODULUS, n.data(), n.size())
        .Bytes(CKA_PUBLIC_EXPONENT, e.data(), e.size())
        .Bytes(CKA_PRIVATE_EXPONENT, d.data(), d.size())
        .Bytes(CKA_PRIME_1, p.data(), p.size())
        .Bytes(CKA_PRIME_2, q.data(), q.size())
        .Bytes(CKA_EXPONENT_1, dp.data(), dp.size())
        .Bytes(CKA_EXPONENT_2, dq.data(), dq.size())
        .Bytes(CKA_COEFFICIENT, qp.data(), qp.size());
    for (const auto& [type, on] : publicFlags) pub.Bool(type, on);
    for (const auto& [type, on] : privateFlags) prv.Bool(type, on);
    const CK_OBJECT_HANDLE publicKey = Register(std::make_unique<CP11Obj_RSAPubKey>(kSlot), pub);
    const CK_OBJECT_HANDLE privateKey = Register(std::make_unique<CP11Obj_RSAPrvKey>(kSlot), prv);
    return {publicKey, privateKey};
  }

  CK_OBJECT_HANDLE Register(std::unique_ptr<CP11ObjBase> object, AttributeTemplate& tmpl) {
    EXPECT_EQ(object->ApplyDefaultTemplate(), CKR_OK);
    EXPECT_EQ(object->UpdateAttributes(tmpl.Data(), tmpl.Count()), CKR_OK);
    // Token objects carry the store's small handles, session objects the slot's.
    const CK_OBJECT_HANDLE handle = object->IsTokenObject() ? nextToken_++ : next_++;
    EXPECT_EQ(object->SetHandle(handle), CKR_OK);
    services_.objects.push_back(object.get());
    owned_.push_back(std::move(object));
    return handle;
  }

  // Removes an object as a destroy by another session would.
  void Destroy(CK_OBJECT_HANDLE handle) {
    for (size_t i = 0; i < owned_.size(); ++i) {
      if (owned_[i]->GetHandle() != handle) continue;
      services_.objects.erase(std::find(services_.objects.begin(), services_.objects.end(), owned_[i].get()));
      owned_.erase(owned_.begin() + static_cast<long>(i));
      return;
    }
  }

  CP11ObjBase* Object(CK_OBJECT_HANDLE handle) {
    for (auto& object : owned_) {
      if (object->GetHandle() == handle) return object.get();
    }
    return nullptr;
  }

  // Single-part encryption or decryption with the length query first.
  CK_RV EncryptAll(CSession& session, const Bytes& in, Bytes* out) {
    CK_ULONG len = 0;
    CK_RV rv = session.Encrypt(in.data(), in.size(), nullptr, &len);
    if (rv != CKR_OK) return rv;
    out->assign(len + 1, 0);  // never an empty vector's null data: that would be a size query
    rv = session.Encrypt(in.data(), in.size(), out->data(), &len);
    out->resize(len);
    return rv;
  }
  CK_RV DecryptAll(CSession& session, const Bytes& in, Bytes* out) {
    CK_ULONG len = 0;
    CK_RV rv = session.Decrypt(in.data(), in.size(), nullptr, &len);
    if (rv != CKR_OK) return rv;
    out->assign(len + 1, 0);
    rv = session.Decrypt(in.data(), in.size(), out->data(), &len);
    out->resize(len);
    return rv;
  }

  objtest::FakeSlotServices services_;
  std::vector<std::unique_ptr<CP11ObjBase>> owned_;
  CK_OBJECT_HANDLE next_ = 0x60000001;
  CK_OBJECT_HANDLE nextToken_ = 0x10;
  CSession session_{kSlot};
};

}  // namespace cryptotest
