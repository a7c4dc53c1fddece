// Turning the store's records into the slot's token objects.

#include "StoreFixture.h"
#include "platform/StdStreamCapture.h"

using namespace storetest;
using objtest::RecordBuilder;

namespace {

// Drives the path from raw token records to objects in the slot. A test either writes records
// straight into the fake token's files with PutRecords or lets a store write them, then calls Load
// and LoadObjects and inspects the slot's object map. The slot's loggedIn flag decides whether the
// private area takes part. ReopenFromToken makes the next load read the token again, while
// Second() gives a store with its own slot on the same shared blocks, standing for another
// process. Several tests hold an object pointer across loads, because a refresh must update the
// object in place rather than replace it.
class StoreLoadTest : public StoreTest {
 protected:
  // Puts records one after the other into an area file and its directory.
  void PutRecords(int kind, const std::vector<Bytes>& records) {
    // Kind 1 selects the public area and any other value the private one; the same number picks
    // the directory that SetEntry fills below.
    Bytes& file = token_.File(kind == 1 ? FakeTokenFiles::kPublicFile : FakeTokenFiles::kPrivateFile);
    uint16_t offset = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      // The copy checks no bounds, so the area file must already be long enough for all the
      // records, and the offsets must stay within 16 bits.
      std::copy(records[i].begin(), records[i].end(), file.begin() + offset);
      token_.SetEntry(kind, static_cast<int>(i), offset, static_cast<uint16_t>(records[i].size()));
      // Three unused bytes separate neighbours, so offsets cannot be computed from record sizes
      // alone. Records of 40 and 25 bytes land at 0 and 43, and a third would start at 71.
      offset = static_cast<uint16_t>(offset + records[i].size() + 3);
    }
  }
};

// Gives a secret key record with a 16-byte value. The caller can still extend the builder, as the
// DES case does with an 8-byte value.
RecordBuilder Secret(uint16_t id, uint32_t keyType) {
  RecordBuilder r(id);
  r.Number(CKA_CLASS, CKO_SECRET_KEY).Number(CKA_KEY_TYPE, keyType).Triple(CKA_VALUE, Bytes(16, 0x42));
  return r;
}

}  // namespace

TEST_F(StoreLoadTest, EachRecordBecomesAnObjectOfItsClass) {
  const TestCertificate cert = TestCertificate::Make();
  // One record and what loading it must give. The expected rv is CKR_OK even where objectName is
  // null, since a record that is passed over does not make the load fail.
  struct Case {
    const char* name;
    Bytes record;
    bool isPrivate;
    CK_RV rv;
    const char* objectName;  // null: passed over
  };
  const Case cases[] = {
      {"data", RecordBuilder(1).Number(CKA_CLASS, CKO_DATA).Get(), false, CKR_OK, "Data Object"},
      // A mechanism object has no CKA_TOKEN to take from its area: its record cannot load
      // and is passed over.
      {"mechanism", RecordBuilder(1).Number(CKA_CLASS, CKO_MECHANISM).Get(), false, CKR_OK, nullptr},
      {"container", RecordBuilder(1).Number(CKA_CLASS, CKO_CONTAINER).Triple(CKA_VALUE, Bytes(24, 0)).Get(), false,
       CKR_OK, "Container Object"},
      {"AES key", Secret(0x8001, CKK_AES).Get(), true, CKR_OK, "AES Object"},
      {"DES key", Secret(0x8001, CKK_DES).Triple(CKA_VALUE, Bytes(8, 1)).Get(), true, CKR_OK, "DES Object"},
      {"3DES key", Secret(0x8001, CKK_DES3).Get(), true, CKR_OK, "3DES Object"},
      {"RC2 key", Secret(0x8001, CKK_RC2).Get(), true, CKR_OK, "RC2 Object"},
      {"RC4 key", Secret(0x8001, CKK_RC4).Get(), true, CKR_OK, "RC4 Object"},
      {"SSF33 key", Secret(0x8001, CKK_SSF33).Get(), true, CKR_OK, "SSF33 Obj"},
      {"SCB2 key", Secret(0x8001, CKK_SCB2).Get(), true, CKR_OK, "SCB2 Obj"},
      {"unknown secret key type", Secret(0x8001, CKK_GENERIC_SECRET).Get(), true, CKR_OK, nullptr},
      {"secret key without key type", RecordBuilder(0x8001).Number(CKA_CLASS, CKO_SECRET_KEY).Get(), true, CKR_OK,
       nullptr},
      {"X.509 certificate",
       RecordBuilder(1).Number(CKA_CLASS, CKO_CERTIFICATE).Number(CKA_CERTIFICATE_TYPE, CKC_X_509).Triple(CKA_VALUE, cert.der).Get(),
       false, CKR_OK, "Certificate Object"},
      {"attribute certificate",
       RecordBuilder(1).Number(CKA_CLASS, CKO_CERTIFICATE).Number(CKA_CERTIFICATE_TYPE, CKC_X_509_ATTR_CERT).Get(),
       false, CKR_OK, nullptr},
      {"certificate without type", RecordBuilder(1).Number(CKA_CLASS, CKO_CERTIFICATE).Get(), false, CKR_OK, nullptr},
      {"RSA public key",
       RecordBuilder(1).Number(CKA_CLASS, CKO_PUBLIC_KEY).Number(CKA_KEY_TYPE, CKK_RSA).Triple(CKA_KEY_SPEC, {0}).Get(),
       false, CKR_OK, "RSA Public Key Object"},
      {"RSA private key",
       RecordBuilder(0x8001).Number(CKA_CLASS, CKO_PRIVATE_KEY).Number(CKA_KEY_TYPE, CKK_RSA).Triple(CKA_KEY_SPEC, {0}).Get(),
       true, CKR_OK, "RSA Private Key Object"},
      {"hardware feature", RecordBuilder(1).Number(CKA_CLASS, CKO_HW_FEATURE).Get(), false, CKR_OK, nullptr},
      {"domain parameters", RecordBuilder(1).Number(CKA_CLASS, CKO_DOMAIN_PARAMETERS).Get(), false, CKR_OK, nullptr},
      {"object id 0", RecordBuilder(0).Number(CKA_CLASS, CKO_DATA).Get(), false, CKR_OK, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty token and slot. The first TearDown undoes the framework's own
    // SetUp, and the framework's final TearDown matches the last SetUp here.
    TearDown();
    SetUp();
    // Index 0 is the value the two RSA records carry in CKA_KEY_SPEC, so the key they refer to is
    // present on the token.
    token_.rsaKeys[0] = {cert.modulus, cert.exponent};
    PutRecords(c.isPrivate ? 2 : 1, {c.record});
    ASSERT_EQ(store_->Load(), CKR_OK);
    // Set before LoadObjects because the private cases would otherwise yield no object. The public
    // cases run logged in as well, which must not change their result.
    slot_->loggedIn = true;
    EXPECT_EQ(store_->LoadObjects(), c.rv);
    if (c.objectName == nullptr) {
      EXPECT_TRUE(slot_->objects.empty());
      continue;
    }
    ASSERT_EQ(slot_->objects.size(), 1u);
    const CP11ObjBase& object = *slot_->objects.begin()->second;
    EXPECT_EQ(object.GetTypeName(), c.objectName);
    // The handle is the object id from the record's first two bytes, low byte first: 0x8001 is
    // stored as 01 80.
    EXPECT_EQ(object.GetHandle(), GetLEUInt16(c.record.data()));
    EXPECT_TRUE(object.IsTokenObject());
    EXPECT_EQ(object.IsPrivate(), c.isPrivate);
    // PutRecords places the first record at the start of its area.
    EXPECT_EQ(RecordOffset(object), 0u);
  }
}

// Containers are loaded first, so a certificate finds the container that lists it
// whatever the order of their records.
TEST_F(StoreLoadTest, ContainersAreLoadedBeforeTheirMembers) {
  // The container's value is read here as six 4-byte entries. Bytes 8 to 11 are the third, and
  // they name object id 2, the certificate below.
  Bytes members(24, 0);
  PutLEUInt32(members.data() + 8, 2);  // position 3
  const std::string name = "Box";
  // The certificate comes first in the directory and carries another container name, so loading in
  // plain record order would not give the values expected below.
  PutRecords(1, {RecordBuilder(2)
                     .Number(CKA_CLASS, CKO_CERTIFICATE)
                     .Number(CKA_CERTIFICATE_TYPE, CKC_X_509)
                     .Triple(CKA_CONTAINER_NAME, objtest::Text("other"))
                     .Get(),
                 RecordBuilder(1)
                     .Number(CKA_CLASS, CKO_CONTAINER)
                     .Triple(CKA_VALUE, members)
                     .Triple(CKA_CONTAINER_NAME, Bytes{'B', 'o', 'x', 0})
                     .Get()});
  ASSERT_EQ(store_->Load(), CKR_OK);
  ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  const CP11ObjBase* certificate = slot_->Find(2);
  ASSERT_NE(certificate, nullptr);
  // The certificate's record has no CKA_TRUSTED and says "other" as its container name, so both
  // values checked here come from being listed in the container.
  EXPECT_EQ(objtest::ValueOf(*certificate, CKA_TRUSTED), Bytes{CK_TRUE});
  EXPECT_EQ(objtest::ValueOf(*certificate, CKA_CONTAINER_NAME), (Bytes{'B', 'o', 'x', 0}));
}

// A record that cannot become an object never takes the token with it: the load passes
// it over, says so once on standard error, leaves its bytes on the token, and no new
// object is given its object id.
TEST_F(StoreLoadTest, AnUnusableRecordIsPassedOverReportedOnceAndLeftOnTheToken) {
  const Bytes first = RecordBuilder(1).Number(CKA_CLASS, CKO_DATA).Triple(CKA_VALUE, Bytes{1}).Get();
  const Bytes damaged = RecordBuilder(2)  // a public data record whose class now says private key
                            .Number(CKA_CLASS, CKO_PRIVATE_KEY)
                            .Triple(CKA_LABEL, objtest::Text("was data"))
                            .Triple(CKA_VALUE, Bytes(6, 7))
                            .Get();
  // The last two records share id 3 and differ only in their value, which shows below which of
  // them was kept.
  PutRecords(1, {first, damaged, RecordBuilder(3).Number(CKA_CLASS, CKO_DATA).Triple(CKA_VALUE, Bytes{3}).Get(),
                 RecordBuilder(3).Number(CKA_CLASS, CKO_DATA).Triple(CKA_VALUE, Bytes{4}).Get()});
  const long damagedAt = static_cast<long>(first.size() + 3);  // where PutRecords put it
  // Capturing starts before the first load and runs through the second one, so the line count at
  // the end covers both.
  talmor::test::StdStreamCapture errors(2);
  ASSERT_EQ(store_->Load(), CKR_OK);
  ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  // Four records leave two objects: id 2 is unusable and the second record of id 3 is a duplicate.
  ASSERT_EQ(slot_->objects.size(), 2u);
  ASSERT_NE(slot_->Find(1), nullptr);
  ASSERT_NE(slot_->Find(3), nullptr);
  EXPECT_EQ(objtest::ValueOf(*slot_->Find(3), CKA_VALUE), Bytes{3});  // the first record of id 3
  CK_TOKEN_INFO info{};
  EXPECT_EQ(store_->GetTokenInfo(&info), CKR_OK);

  // A new object takes an id no record has, and the store changes only its own bytes.
  CP11ObjBase* added = StoreData("new", Bytes(5, 5));
  // Id 2 has no object but its record still occupies it, so ids 1 to 3 are taken and 4 is the
  // first free one.
  EXPECT_EQ(added->GetHandle(), 4u);
  ASSERT_EQ(StoreChange(store_.get()).Commit(), CKR_OK);
  const Bytes& file = token_.File(FakeTokenFiles::kPublicFile);
  EXPECT_TRUE(std::equal(damaged.begin(), damaged.end(), file.begin() + damagedAt));

  // Read from the token once more: nothing is reported twice.
  ReopenFromToken();
  ASSERT_EQ(store_->Load(), CKR_OK);
  ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  // Ids 1, 3 and 4; the two bad records are passed over again.
  EXPECT_EQ(slot_->objects.size(), 3u);
  const std::string text = errors.Text();
  // One line for the damaged record and one for the duplicate, although both were met in two
  // loads.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_NE(text.find("object id 2"), std::string::npos) << text;
  EXPECT_NE(text.find("object id 3"), std::string::npos) << text;
}

TEST_F(StoreLoadTest, PrivateObjectsAppearOnlyWhileTheUserIsLoggedIn) {
  ASSERT_EQ(store_->Load(), CKR_OK);
  slot_->loggedIn = true;
  ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  StoreData("public", Bytes(10, 1));
  StoreData("private", Bytes(10, 2), true);
  ReopenFromToken();
  // Both objects are on the token now, so only the login state can keep the private one out of the
  // slot.
  slot_->loggedIn = false;

  ASSERT_EQ(store_->Load(), CKR_OK);
  ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  ASSERT_EQ(slot_->objects.size(), 1u);
  EXPECT_FALSE(slot_->objects.begin()->second->IsPrivate());

  slot_->loggedIn = true;
  // LoadObjects alone brings in the private object after a login; Load need not be called again.
  ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  ASSERT_EQ(slot_->objects.size(), 2u);
  // Private ids carry the bit 0x8000 and are counted apart from the public ones, so the first
  // private object is 0x8001 although a public object was stored before it.
  CP11ObjBase* secret = slot_->Find(0x8001);
  ASSERT_NE(secret, nullptr);
  EXPECT_EQ(objtest::ValueOf(*secret, CKA_VALUE), Bytes(10, 2));

  // After a logout and a new login the private area is read into the objects again.
  ASSERT_EQ(secret->SetAttribute(CKA_LABEL, "changed", 7), CKR_OK);
  slot_->Logout();
  slot_->loggedIn = true;
  ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  // The pointer is compared and then used after the logout, so the object must outlive it.
  EXPECT_EQ(slot_->Find(0x8001), secret);
  EXPECT_EQ(objtest::ValueOf(*secret, CKA_LABEL), objtest::Text("private"));
}

TEST_F(StoreLoadTest, ChangesOfAnotherStoreReachTheObjectsAtTheNextLoad) {
  ASSERT_EQ(store_->Load(), CKR_OK);
  ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  StoreData("stays", Bytes(10, 1));
  StoreData("goes", Bytes(10, 2));
  CP11ObjBase* stays = slot_->Find(1);

  ASSERT_EQ(Second().LoadObjects(), CKR_OK);
  CP11ObjBase* theirs = secondSlot_->Find(1);
  // The value grows from 10 to 12 bytes, so the record changes its size as well as its contents.
  ASSERT_EQ(theirs->SetAttribute(CKA_VALUE, Bytes(12, 9).data(), 12), CKR_OK);
  ASSERT_EQ(Second().UpdateObject(theirs), CKR_OK);
  ASSERT_EQ(Second().DestroyObject(secondSlot_->Find(2)), CKR_OK);
  // The test takes the destroyed object out of the slot's map itself, as the other tests do after
  // DestroyObject.
  secondSlot_->objects.erase(2);

  ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  // Object 2 was destroyed through the other store, and this load must drop it from the slot here.
  EXPECT_EQ(slot_->objects.size(), 1u);
  EXPECT_EQ(slot_->Find(1), stays);
  EXPECT_EQ(objtest::ValueOf(*stays, CKA_VALUE), Bytes(12, 9));
  // Both objects must agree on where the rewritten record lies, or a later change through this
  // store would work on the wrong bytes.
  EXPECT_EQ(RecordOffset(*stays), RecordOffset(*theirs));
}

// Another process destroys an object and makes another under its id: the object this
// process holds under that id (the same object) then holds what the new record holds, and
// nothing the old one had.
TEST_F(StoreLoadTest, AnObjectMadeAnewUnderItsIdKeepsNothingOfTheOldOne) {
  ASSERT_EQ(store_->Load(), CKR_OK);
  ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  CP11ObjBase* old = NewData("Zhang Wei 张伟 · 2026-12-18 09:41:27", Bytes(30, 1));
  const std::string application = "代发工资 batch 6222 0212 3456 7890";
  // Set before CreateObject so that the record itself carries the attribute and the second store
  // loads it.
  ASSERT_EQ(old->SetAttribute(CKA_APPLICATION, application.data(), application.size()), CKR_OK);
  ASSERT_EQ(store_->CreateObject(old), CKR_OK);
  ASSERT_EQ(Second().LoadObjects(), CKR_OK);
  CP11ObjBase* held = secondSlot_->Find(1);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(objtest::ValueOf(*held, CKA_APPLICATION), objtest::Text(application));

  ASSERT_EQ(store_->DestroyObject(old), CKR_OK);
  slot_->objects.erase(1);
  CP11ObjBase* anew = StoreData("Lin Mei 林梅", Bytes(20, 2));
  // The test depends on the id being reused: with a different id the second store would simply
  // drop one object and add another.
  ASSERT_EQ(anew->GetHandle(), 1u);
  ASSERT_EQ(Second().LoadObjects(), CKR_OK);
  EXPECT_EQ(secondSlot_->Find(1), held);
  EXPECT_EQ(objtest::RecordOf(*held), objtest::RecordOf(*anew));
  // The new record has no CKA_APPLICATION. A refresh that only overwrote the attributes it found
  // would leave the old text in place.
  EXPECT_TRUE(objtest::ValueOf(*held, CKA_APPLICATION).empty());
}

TEST_F(StoreLoadTest, LoadingNeedsAnInitialisedTokenAndATokenAtAll) {
  // A header with a 4096-byte public area and no private area counts as not initialised: Load
  // accepts it, and only LoadObjects refuses.
  token_.InstallHeader(FakeTokenFiles::MakeHeader(4096, 0));
  EXPECT_EQ(store_->Load(), CKR_OK);
  EXPECT_EQ(store_->LoadObjects(), CKR_TOKEN_NOT_RECOGNIZED);
  // With a null token both calls must answer CKR_TOKEN_NOT_PRESENT, even though the slot is there.
  CBuddyStore tokenless(nullptr, slot_.get(), true, base_);
  EXPECT_EQ(tokenless.Load(), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(tokenless.LoadObjects(), CKR_TOKEN_NOT_PRESENT);
}
