/*
 * Stands in for the slot and its token by keeping state in public fields: a test sets results and
 * key material first, drives an object, then reads the call lists. The token holds public keys in
 * maps by key position, so what an import or a public key write stores is what later reads return.
 * FakeSlot hands that token out through GetToken, gives out key positions from two counters, and
 * answers its lookups by walking the test's object list. Every result is fixed by the fields, so a
 * failure is staged by setting one before the call.
 */
#pragma once

// An in-process slot for the object tests: the slot the objects are handed, and a
// token driver whose key operations remember what reached them and answer as a card
// would. Nothing here computes the module's cryptography; answers the tests check come
// from OpenSSL.

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "core/VendorDefs.h"
#include "objects/CP11AsymKeyObj.h"
#include "objects/CP11ObjBase.h"
#include "objects/CP11Obj_Container.h"
#include "objects/CStoreOwner.h"
#include "support/ScriptedToken.h"

namespace objtest {

using Bytes = std::vector<unsigned char>;

class KeyCardToken : public talmor::test::ScriptedToken {
 public:
  // The data is copied, so an entry stays valid after the caller's buffer is gone.
  struct SignCall {
    CK_MECHANISM_TYPE mechanism;
    unsigned long keySpec;
    unsigned long modulusSize;
    Bytes data;
    bool isMessage;
  };
  // The modulus and d are kept at modulusBits / 8 bytes and the five CRT values at modulusBits /
  // 16, leading zeros included.
  struct Import {
    unsigned long keySpec;
    unsigned long modulusBits;
    Bytes exponent, modulus, d, p, q, dp, dq, qp;
  };
  // op points at a string literal handed to Record, so it needs no owner. len is the length of the
  // ciphered data, not of the key, and the data itself is not kept.
  struct CipherCall {
    const char* op;
    unsigned long algorithm;
    Bytes key;
    unsigned long len;
    bool encrypt;
  };

  // Public parts the token holds per key position.
  std::map<unsigned long, std::pair<Bytes, Bytes>> rsaPublic;
  // Sm2Encrypt compares a whole 65-byte point with the entry here, so a point of another length
  // cannot match.
  std::map<unsigned long, Bytes> sm2Points;
  // Scalars are only recorded; Sm2Decrypt answers without consulting them.
  std::map<unsigned long, Bytes> sm2Scalars;
  std::vector<SignCall> signs;
  std::vector<Import> imports;
  std::vector<CipherCall> ciphers;
  struct VerifyCall {
    unsigned long keySpec;
    Bytes data, signature;
  };
  std::vector<VerifyCall> verifies;
  // Signatures are refused until a test sets CKR_OK; the signature bytes have no say in the
  // answer.
  CK_RV verifyResult = CKR_SIGNATURE_INVALID;
  // What Sign returns whatever the key. 128 bytes is the length for a 1024-bit modulus, so a test
  // with another key size replaces it.
  Bytes signature = Bytes(128, 0x5A);
  CK_RV importResult = CKR_OK;
  CK_RV sm2PointWriteResult = CKR_OK;
  CK_RV cipherResult = CKR_OK;
  // Zero reports the true length. With a 128-byte modulus and 512 here, the caller gets 128 bytes
  // written and is told 512.
  unsigned long claimedModulusLength = 0;  // a length the token reports beyond what it wrote

  using talmor::test::ScriptedToken::AddMechanism;

  CK_RV Sign(CK_MECHANISM* mechanism, unsigned long keySpec, unsigned long modulusSize, const unsigned char* data,
             unsigned long len, unsigned char* out, unsigned long* outLen, bool isMessage) override {
    // Recorded before the size check, so an attempt that ends in CKR_BUFFER_TOO_SMALL also counts
    // as a call. data must not be null when len is above zero.
    signs.push_back({mechanism->mechanism, keySpec, modulusSize, Bytes(data, data + len), isMessage});
    // outLen is the buffer's capacity on entry and the written length on success; a refusal leaves
    // it unchanged.
    if (*outLen < signature.size()) return CKR_BUFFER_TOO_SMALL;
    std::copy(signature.begin(), signature.end(), out);
    *outLen = signature.size();
    return CKR_OK;
  }
  CK_RV RsaDecrypt(unsigned long, const unsigned char* in, unsigned long inLen, unsigned char* out,
                   unsigned long* outLen) override {
    if (*outLen < inLen) return CKR_BUFFER_TOO_SMALL;
    // No padding is stripped, so the output is exactly as long as the input.
    std::copy(in, in + inLen, out);  // an identity "card" shows what arrived
    *outLen = inLen;
    return CKR_OK;
  }
  CK_RV VerifySignature(unsigned long keySpec, const unsigned char* data, unsigned long len,
                        const unsigned char* signature, unsigned long signatureLen) override {
    verifies.push_back({keySpec, Bytes(data, data + len), Bytes(signature, signature + signatureLen)});
    return verifyResult;
  }
  CK_RV ReadRsaPublicKey(unsigned long keySpec, unsigned char* modulus, unsigned long* modulusLen,
                         unsigned char* exponent, unsigned long* exponentLen, int) override {
    auto found = rsaPublic.find(keySpec);
    // A position nothing was stored for answers as a device failure, not as an empty key.
    if (found == rsaPublic.end()) return CKR_DEVICE_ERROR;
    const auto& [n, e] = found->second;
    // Both capacities are checked before either buffer is written, so a refusal leaves no
    // half-read key.
    if (*modulusLen < n.size() || *exponentLen < e.size()) return CKR_BUFFER_TOO_SMALL;
    std::copy(n.begin(), n.end(), modulus);
    std::copy(e.begin(), e.end(), exponent);
    *modulusLen = claimedModulusLength != 0 ? claimedModulusLength : n.size();
    *exponentLen = e.size();
    return CKR_OK;
  }
  CK_RV ReadSm2PublicKey(unsigned long keySpec, unsigned char* point, unsigned long* pointLen, unsigned char*,
                         unsigned long* secondLen) override {
    auto found = sm2Points.find(keySpec);
    if (found == sm2Points.end()) return CKR_DEVICE_ERROR;
    std::copy(found->second.begin(), found->second.end(), point);
    *pointLen = found->second.size();
    *secondLen = 0;
    return CKR_OK;
  }
  CK_RV ImportRsaPrivateKey(unsigned long keySpec, const unsigned char* e, unsigned long eLen, unsigned long bits,
                            const unsigned char* n, const unsigned char* d, const unsigned char* p,
                            const unsigned char* q, const unsigned char* dp, const unsigned char* dq,
                            const unsigned char* qp) override {
    // The token reads the private values at the widths the modulus bits give.
    const unsigned long full = bits / 8, half = bits / 16;
    // Each value is read at its full width, so the caller must pass buffers padded to it: for 1024
    // bits, 128 bytes for n and d and 64 for each CRT value. The exponent alone comes with its own
    // length. The entry is added even when importResult makes the import fail.
    imports.push_back({keySpec, bits, Bytes(e, e + eLen), Bytes(n, n + full), Bytes(d, d + full),
                       Bytes(p, p + half), Bytes(q, q + half), Bytes(dp, dp + half), Bytes(dq, dq + half),
                       Bytes(qp, qp + half)});
    // Only a successful import makes the public half readable, replacing what the position held
    // before.
    if (importResult == CKR_OK) rsaPublic[keySpec] = {Bytes(n, n + full), Bytes(e, e + eLen)};
    return importResult;
  }
  // Stores the public parts without an entry in imports, and importResult does not affect it.
  CK_RV WriteRsaPublicKey(unsigned long keySpec, const unsigned char* n, unsigned long nLen, const unsigned char* e,
                          unsigned long eLen) override {
    rsaPublic[keySpec] = {Bytes(n, n + nLen), Bytes(e, e + eLen)};
    return CKR_OK;
  }
  CK_RV WriteSm2PublicKey(unsigned long keySpec, const unsigned char* point, unsigned long len) override {
    // A staged failure returns before the map changes, so an earlier point at this position
    // survives.
    if (sm2PointWriteResult != CKR_OK) return sm2PointWriteResult;
    sm2Points[keySpec] = Bytes(point, point + len);
    return CKR_OK;
  }
  CK_RV WriteSm2PrivateKey(unsigned long keySpec, const unsigned char* scalar, unsigned long len) override {
    sm2Scalars[keySpec] = Bytes(scalar, scalar + len);
    return CKR_OK;
  }
  CK_RV Sm2Encrypt(unsigned long keySpec, const unsigned char* point, const unsigned char* in, unsigned long inLen,
                   unsigned char* out, unsigned long* outLen) override {
    // The caller must pass the same point the token holds for this position; any other is refused,
    // which shows a mix-up of keys.
    if (sm2Points[keySpec] != Bytes(point, point + 65)) return CKR_ARGUMENTS_BAD;
    // The output is 96 filler bytes followed by the plaintext as it came, so 16 bytes in need room
    // for 112.
    if (*outLen < inLen + 96) return CKR_BUFFER_TOO_SMALL;
    std::fill(out, out + 96, 0xC1);
    std::copy(in, in + inLen, out + 96);
    *outLen = inLen + 96;
    return CKR_OK;
  }
  // Undoes Sm2Encrypt by dropping the first 96 bytes without looking at them: 112 bytes in give
  // the last 16 back, and exactly 96 give an empty plaintext.
  CK_RV Sm2Decrypt(unsigned long, const unsigned char* in, unsigned long inLen, unsigned char* out,
                   unsigned long* outLen) override {
    if (inLen < 96) return CKR_ARGUMENTS_BAD;
    if (*outLen < inLen - 96) return CKR_BUFFER_TOO_SMALL;
    std::copy(in + 96, in + inLen, out);
    *outLen = inLen - 96;
    return CKR_OK;
  }
  // The cipher methods from here on only log the call. The buffers are left alone, so the caller's
  // output keeps what it held even when the result is CKR_OK.
  CK_RV Ssf33Ecb(unsigned long alg, const unsigned char* key, unsigned long keyLen, const unsigned char*,
                 unsigned char*, unsigned long len, bool encrypt, bool) override {
    return Record("ssf33-ecb", alg, key, keyLen, len, encrypt);
  }
  CK_RV Ssf33CbcEncrypt(unsigned long alg, const unsigned char* key, unsigned long keyLen, unsigned char*,
                        const unsigned char*, unsigned char*, unsigned long len) override {
    return Record("ssf33-cbc", alg, key, keyLen, len, true);
  }
  // Shares its op name with the encrypting method, so the encrypt flag is what tells the two apart
  // in ciphers.
  CK_RV Ssf33CbcDecrypt(unsigned long alg, const unsigned char* key, unsigned long keyLen, unsigned char*,
                        const unsigned char*, unsigned char*, unsigned long len) override {
    return Record("ssf33-cbc", alg, key, keyLen, len, false);
  }
  CK_RV Scb2Ecb(unsigned long alg, const unsigned char* key, unsigned long keyLen, const unsigned char*,
                unsigned char*, unsigned long len, bool encrypt, bool) override {
    return Record("scb2-ecb", alg, key, keyLen, len, encrypt);
  }
  CK_RV Scb2CbcEncrypt(unsigned long alg, const unsigned char* key, unsigned long keyLen, unsigned char*,
                       const unsigned char*, unsigned char*, unsigned long len) override {
    return Record("scb2-cbc", alg, key, keyLen, len, true);
  }
  CK_RV Scb2CbcDecrypt(unsigned long alg, const unsigned char* key, unsigned long keyLen, unsigned char*,
                       const unsigned char*, unsigned char*, unsigned long len) override {
    return Record("scb2-cbc", alg, key, keyLen, len, false);
  }

 private:
  // Logs first and answers second, so a call that cipherResult makes fail is still listed.
  CK_RV Record(const char* op, unsigned long alg, const unsigned char* key, unsigned long keyLen, unsigned long len,
               bool encrypt) {
    ciphers.push_back({op, alg, Bytes(key, key + keyLen), len, encrypt});
    return cipherResult;
  }
};

// One slot (id 1) as its objects see it, over a list of objects the test owns. An
// object reaches it once the test makes it the object's owner (SetOwner), as the slot's
// object layer does for the objects it makes.
class FakeSlot : public CStoreOwner {
 public:
  static constexpr CK_SLOT_ID kSlot = 1;

  bool storePresent = true;
  bool userLoggedIn = false;
  // False makes GetToken return null, even with a driver set.
  bool tokenPresent = true;
  mutable KeyCardToken token;  // the slot's token, which a const slot hands out too
  // A driver of the test's own in place of the recording token; null for none.
  CTokenBase* driver = nullptr;
  // Borrowed pointers: each object must stay alive while it is listed, and none may be null
  // because FindKeySpecByModulus dereferences every entry it reaches.
  std::vector<CP11ObjBase*> objects;  // in handle order
  // RSA and SM2 positions are counted apart, so the first key of each kind gets 0.
  CK_BYTE nextRsaSpec = 0;
  CK_BYTE nextSm2Spec = 0;
  // Shared by both allocators; a failing one leaves its counter and the caller's keySpec
  // untouched.
  CK_RV allocateResult = CKR_OK;

  CK_SLOT_ID GetSlotId() const override { return kSlot; }
  // Locking does nothing and excludes no one, so the slot suits tests that drive it from one
  // thread.
  CK_RV Lock() override { return CKR_OK; }
  void Unlock() override {}
  // The objects are the test's: the slot's own map stays empty.
  ObjectMap& GetObjectMap() override { return noObjects_; }
  bool IsUserLoggedIn() const override { return userLoggedIn; }
  CK_RV Logout() override {
    userLoggedIn = false;
    return CKR_OK;
  }
  void PostSlotEvent(CK_ULONG, CK_ULONG) override {}
  CTokenBase* GetToken() const override {
    if (!tokenPresent) return nullptr;
    return driver != nullptr ? driver : &token;
  }
  bool HasStore() const override { return storePresent; }
  std::vector<CP11ObjBase*> GetObjects() override { return objects; }
  CP11Obj_Container* FindContainerOfObject(CK_OBJECT_HANDLE handle) override {
    for (CP11ObjBase* object : objects) {
      auto* container = dynamic_cast<CP11Obj_Container*>(object);
      // A nonzero FindMember counts as membership; the first container in list order wins.
      if (container != nullptr && container->FindMember(handle) != 0) return container;
    }
    return nullptr;
  }
  // Takes the first RSA key object, public or private, whose modulus equals the given one. On a
  // miss keySpec is not written.
  CK_RV FindKeySpecByModulus(const unsigned char* modulus, CK_ULONG len, CK_BYTE* keySpec) override {
    for (CP11ObjBase* object : objects) {
      auto* key = dynamic_cast<CP11AsymKeyObj*>(object);
      const CP11ObjAttr* n = object->GetAttribute(CKA_MODULUS);
      const CP11ObjAttr* type = object->GetAttribute(CKA_KEY_TYPE);
      // The comparison is by length as well as content, so a modulus stored with a leading zero
      // byte does not match the same number without it.
      if (key != nullptr && n != nullptr && type != nullptr && type->GetUlong() == CKK_RSA &&
          Bytes(n->GetValue(), n->GetValue() + n->GetLength()) == Bytes(modulus, modulus + len)) {
        *keySpec = key->GetKeySpec();
        return CKR_OK;
      }
    }
    return CKR_KEY_HANDLE_INVALID;
  }
  CK_RV AllocateRsaKeySpec(CK_BYTE* keySpec) override {
    if (allocateResult != CKR_OK) return allocateResult;
    *keySpec = nextRsaSpec++;
    return CKR_OK;
  }
  CK_RV AllocateSm2KeySpec(CK_BYTE* keySpec) override {
    if (allocateResult != CKR_OK) return allocateResult;
    *keySpec = nextSm2Spec++;
    return CKR_OK;
  }
  // Writes to the recording token, so the parts can be read back there through ReadRsaPublicKey.
  CK_RV WriteRsaPublicKey(CK_BYTE keySpec, const unsigned char* n, CK_ULONG nLen, const unsigned char* e,
                          CK_ULONG eLen) override {
    return token.WriteRsaPublicKey(keySpec, n, nLen, e, eLen);
  }

 private:
  ObjectMap noObjects_;
};

}  // namespace objtest
