#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BuildConfig.h"
#include "core/VendorDefs.h"
#include "objects/AttributeTemplate.h"
#include "objects/CBuddyPath.h"
#include "objects/CBuddyStore.h"
#include "objects/CP11Obj_Cert.h"
#include "objects/CP11Obj_Container.h"
#include "objects/CP11Obj_Data.h"
#include "objects/CP11Obj_RSAPrvKey.h"
#include "objects/CP11Obj_RSAPubKey.h"
#include "objects/StoreChange.h"
#include "objects/StoreDirectory.h"
#include "platform/ByteUtils.h"
#include "platform/CProcessMutex.h"
#include "platform/CShareMemory.h"
#include "platform/Settings.h"
#include "support/FakeStoreSlot.h"
#include "support/FakeTokenFiles.h"
#include "support/IpcTestNames.h"
#include "support/TempDirectory.h"
#include "ObjectTestSupport.h"

namespace storetest {

using objtest::Bytes;
using talmor::test::FakeStoreSlot;
using talmor::test::FakeTokenFiles;

constexpr char kInitialUserPinHex[] = "31323334353637383132333435363738";

// A self-signed certificate of a fresh RSA key, DER encoded, with the key's modulus.
struct TestCertificate {
  Bytes der;
  Bytes modulus;
  Bytes exponent;

  static TestCertificate Make() {
    TestCertificate out;
    const talmor::test::oracle::Pkey rsa = talmor::test::oracle::NewRsa(1024);
    EVP_PKEY* key = rsa.get();
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("store"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    out.der.assign(der, der + len);
    OPENSSL_free(der);
    out.modulus = talmor::test::oracle::RsaPart(key, "n");
    out.exponent = talmor::test::oracle::RsaPart(key, "e");
    X509_free(cert);
    return out;
  }
};

// Every store test works on one slot of a segment of its own process's name, and
// removes the segment and every lock it made.
class StoreTest : public ::testing::Test {
 protected:
  static constexpr CK_SLOT_ID kSlot = 3;

  void SetUp() override {
    base_ = talmor::test::UniqueIpcBase("Store");
    WriteSettings("[token]\ninitial_user_pin = " + std::string(kInitialUserPinHex) + "\n");
    ASSERT_EQ(manager_.Create(base_ + "_slotmgr", 4096), kIpcOk);
    token_.Reset();
    secondToken_.Reset();
    slot_ = std::make_unique<FakeStoreSlot>(kSlot, &token_);
    store_ = NewStore(slot_.get(), &token_);
  }

  void TearDown() override {
    second_.reset();
    secondSlot_.reset();
    slot_.reset();
    store_.reset();
    for (unsigned slot = 1; slot <= CShareMemory::kSlotAreas; ++slot) {
      for (unsigned index = 0; index < 3; ++index) {
        char name[128];
        std::snprintf(name, sizeof name, "%s_%X_%X_mtx", base_.c_str(), slot, index);
        CProcessMutex::Remove(name);
      }
    }
    manager_.Remove();
    Settings::UseFile(talmor::build::kSettingsPath);
  }

  void WriteSettings(const std::string& text) {
    std::ofstream(settings_) << text;
    Settings::UseFile(settings_);
  }

  std::unique_ptr<CBuddyStore> NewStore(FakeStoreSlot* slot, CTokenBase* token) {
    auto store = std::make_unique<CBuddyStore>(token, slot, true, base_);
    slot->SetStore(store.get());
    return store;
  }

  // A second store of the same slot, as another process would have it, on its own token
  // object (a copy of the token's files).
  CBuddyStore& Second() {
    if (!second_) {
      secondToken_.files = token_.files;
      secondSlot_ = std::make_unique<FakeStoreSlot>(kSlot, &secondToken_);
      second_ = NewStore(secondSlot_.get(), &secondToken_);
    }
    return *second_;
  }

  // Empties the blocks and starts over with a store that knows nothing, as after the
  // token was taken out and put back.
  void ReopenFromToken() {
    ASSERT_EQ(store_->ClearSegments(), CKR_OK);
    slot_->objects.clear();
    store_ = NewStore(slot_.get(), &token_);
  }

  // ReopenFromToken, then the store loaded again as the user's: every object read afresh.
  void ReadAgainFromToken() {
    ReopenFromToken();
    slot_->loggedIn = true;
    ASSERT_EQ(store_->Load(), CKR_OK);
    ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  }

  // A data object of the slot (in its map, handle from the store), not yet stored.
  CP11ObjBase* NewData(const std::string& label, const Bytes& value, bool isPrivate = false,
                       FakeStoreSlot* slot = nullptr) {
    slot = slot == nullptr ? slot_.get() : slot;
    auto object = std::make_unique<CP11Obj_Data>(kSlot);
    EXPECT_EQ(object->ApplyDefaultTemplate(), CKR_OK);
    AttributeTemplate t;
    t.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, isPrivate).Bytes(CKA_LABEL, label.data(), label.size());
    if (!value.empty()) t.Bytes(CKA_VALUE, value.data(), value.size());
    EXPECT_EQ(object->UpdateAttributes(t.Data(), t.Count()), CKR_OK);
    return slot->Add(std::move(object));
  }

  // Creates a data object on the token through the store.
  CP11ObjBase* StoreData(const std::string& label, const Bytes& value, bool isPrivate = false) {
    CP11ObjBase* object = NewData(label, value, isPrivate);
    EXPECT_NE(object, nullptr);
    EXPECT_EQ(store_->CreateObject(object), CKR_OK) << label;
    return object;
  }

  // A key of the pair in container `name`: encryption pair (positions 1 and 2) or
  // signing pair (4 and 5).
  CP11ObjBase* NewKey(bool isPrivate, const TestCertificate& cert, const std::string& name, bool encryptionPair,
                      CK_BYTE keySpec) {
    std::unique_ptr<CP11ObjBase> key;
    if (isPrivate) {
      key = std::make_unique<CP11Obj_RSAPrvKey>(kSlot, keySpec);
    } else {
      key = std::make_unique<CP11Obj_RSAPubKey>(kSlot, keySpec);
    }
    EXPECT_EQ(key->ApplyDefaultTemplate(), CKR_OK);
    const std::string withZero = name + '\0';
    AttributeTemplate t;
    t.Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, isPrivate)
        .Bytes(CKA_MODULUS, cert.modulus.data(), cert.modulus.size())
        .Bytes(CKA_PUBLIC_EXPONENT, cert.exponent.data(), cert.exponent.size())
        .Bool(isPrivate ? CKA_DECRYPT : CKA_ENCRYPT, encryptionPair)
        .Bytes(CKA_CONTAINER_NAME, withZero.data(), withZero.size())
        .Byte(CKA_KEY_SPEC, keySpec);
    EXPECT_EQ(key->UpdateAttributes(t.Data(), t.Count()), CKR_OK);
    token_.rsaKeys[keySpec] = {cert.modulus, cert.exponent};
    return slot_->Add(std::move(key));
  }

  CP11ObjBase* NewCertificate(const TestCertificate& cert, const std::string& name) {
    auto object = std::make_unique<CP11Obj_Cert>(kSlot);
    EXPECT_EQ(object->ApplyDefaultTemplate(), CKR_OK);
    const std::string withZero = name + '\0';
    AttributeTemplate t;
    t.Bool(CKA_TOKEN, true)
        .Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .Bytes(CKA_VALUE, cert.der.data(), cert.der.size())
        .Bytes(CKA_CONTAINER_NAME, withZero.data(), withZero.size());
    EXPECT_EQ(object->UpdateAttributes(t.Data(), t.Count()), CKR_OK);
    return slot_->Add(std::move(object));
  }

  // The records of the slot's token objects by handle, to compare two loads.
  static std::map<CK_OBJECT_HANDLE, Bytes> Records(FakeStoreSlot& slot) {
    std::map<CK_OBJECT_HANDLE, Bytes> records;
    for (auto& [handle, object] : slot.objects) {
      if (object->IsTokenObject()) records[handle] = objtest::RecordOf(*object);
    }
    return records;
  }

  static CK_ULONG RecordOffset(const CP11ObjBase& object) {
    auto* path = dynamic_cast<CBuddyPath*>(object.GetPath());
    return path == nullptr ? ~0UL : path->GetIndex();
  }

  static StoreDirectory::Entry TokenEntry(FakeTokenFiles& token, int kind, int index) {
    return StoreDirectory(token.File(FakeTokenFiles::kHeaderFile).data(), kind).Get(index);
  }

  std::string base_;
  // The test's settings file, in a directory of its own.
  talmor::test::TempDirectory settingsDir_{"store"};
  const std::string settings_ = settingsDir_.File("talmor.conf");
  CShareMemory manager_;
  FakeTokenFiles token_;
  std::unique_ptr<FakeStoreSlot> slot_;
  std::unique_ptr<CBuddyStore> store_;
  FakeTokenFiles secondToken_;
  std::unique_ptr<FakeStoreSlot> secondSlot_;
  std::unique_ptr<CBuddyStore> second_;
};

}  // namespace storetest
