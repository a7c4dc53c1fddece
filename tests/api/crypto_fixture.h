#pragma once

// Sessions over an in-process slot (the object tests' slot with its recording token)
// holding software keys the tests make, and OpenSSL as the oracle of every result.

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
#include "objects/ObjectTestSupport.h"
#include "support/OpenSslOracle.h"

namespace cryptotest {

using Bytes = std::vector<unsigned char>;
namespace oracle = talmor::test::oracle;

inline Bytes Pattern(size_t n, unsigned char seed = 1) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(seed + 7 * i + (i >> 3));
  return out;
}

inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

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
  static constexpr CK_SLOT_ID kSlot = objtest::FakeSlot::kSlot;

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
    const oracle::RsaParts k = oracle::PartsOf(rsa);
    AttributeTemplate pub;
    pub.Bool(CKA_TOKEN, false)
        .Bytes(CKA_MODULUS, k.n.data(), k.n.size())
        .Bytes(CKA_PUBLIC_EXPONENT, k.e.data(), k.e.size());
    AttributeTemplate prv;
    prv.Bool(CKA_TOKEN, false);
    objtest::AddPrivateParts(prv, k);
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
    object->SetOwner(&slot_);
    slot_.objects.push_back(object.get());
    owned_.push_back(std::move(object));
    return handle;
  }

  // Removes an object as a destroy by another session would.
  void Destroy(CK_OBJECT_HANDLE handle) {
    for (size_t i = 0; i < owned_.size(); ++i) {
      if (owned_[i]->GetHandle() != handle) continue;
      slot_.objects.erase(std::find(slot_.objects.begin(), slot_.objects.end(), owned_[i].get()));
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
  CK_RV CryptAll(CSession& session, bool encrypt, const Bytes& in, Bytes* out) {
    const auto call = encrypt ? &CSession::Encrypt : &CSession::Decrypt;
    CK_ULONG len = 0;
    CK_RV rv = (session.*call)(in.data(), in.size(), nullptr, &len);
    if (rv != CKR_OK) return rv;
    out->assign(len + 1, 0);  // never an empty vector's null data: that would be a size query
    rv = (session.*call)(in.data(), in.size(), out->data(), &len);
    out->resize(len);
    return rv;
  }
  CK_RV EncryptAll(CSession& session, const Bytes& in, Bytes* out) { return CryptAll(session, true, in, out); }
  CK_RV DecryptAll(CSession& session, const Bytes& in, Bytes* out) { return CryptAll(session, false, in, out); }

  // The slot look-up of the test's sessions: slot 1 is the fake, no other slot exists.
  CSession::SlotLookup Slots() {
    return [this](CK_SLOT_ID id) -> CStoreOwner* { return id == kSlot ? &slot_ : nullptr; };
  }

  objtest::FakeSlot slot_;
  std::vector<std::unique_ptr<CP11ObjBase>> owned_;
  CK_OBJECT_HANDLE next_ = 0x60000001;
  CK_OBJECT_HANDLE nextToken_ = 0x10;
  CSession session_{kSlot, Slots()};
};

}  // namespace cryptotest
