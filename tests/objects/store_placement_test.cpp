// Placing, rewriting and removing token object records; containers and index objects.

#include "StoreFixture.h"
#include "objects/CP15Path.h"
#include "objects/StoreChange.h"
#include "objects/CertIndexTables.h"

using namespace storetest;

namespace {

// Expected sizes and offsets are computed from the records themselves, so most tests do not depend
// on how many bytes a record's attributes take up.
class StorePlacementTest : public StoreTest {
 protected:
  // The header has to be on the token before Load reads it, and the login is set before
  // LoadObjects so that the objects are read as for a logged-in user. A failed assertion here
  // leaves only this helper; the calling test runs on.
  void Start(uint32_t publicSize = 4096, uint32_t privateSize = 2048) {
    token_.InstallHeader(FakeTokenFiles::MakeHeader(publicSize, privateSize));
    ASSERT_EQ(store_->Load(), CKR_OK);
    slot_->loggedIn = true;
    ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  }

  // Asks the store through GetTokenInfo, so the figure is the one reported to callers. It uses
  // EXPECT because ASSERT cannot return from a function with a result.
  CK_ULONG FreePublic() {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(store_->GetTokenInfo(&info), CKR_OK);
    return info.ulFreePublicMemory;
  }

  CP11Obj_Container* ContainerNamed(const std::string& name) { return slot_->FindContainerByName(name); }

  // Collects the handles at positions 1 to 6 in order, with 0 for a position that names no object.
  // In the tests below, keys made with true as their fourth argument land at 1 and 2 and a
  // certificate at 3, while keys made with false land at 4 and 5.
  std::vector<CK_OBJECT_HANDLE> Members(CP11Obj_Container* container) {
    std::vector<CK_OBJECT_HANDLE> members;
    for (int p = 1; p <= 6; ++p) members.push_back(container->GetMemberHandle(p));
    return members;
  }

  // Measures a record without storing it: the probe gets the same kind of attributes as a stored
  // data object and is then serialised. The value's bytes do not matter, only its length and the
  // label's, so a test can size an area to the byte before any token exists for it.
  size_t RecordSize(const std::string& label, size_t valueSize) {
    auto probe = std::make_unique<CP11Obj_Data>(kSlot);
    probe->ApplyDefaultTemplate();
    AttributeTemplate t;
    const Bytes value(valueSize, 0x5A);
    t.Bool(CKA_TOKEN, true).Bytes(CKA_LABEL, label.data(), label.size()).Bytes(CKA_VALUE, value.data(), value.size());
    probe->UpdateAttributes(t.Data(), t.Count());
    // The probe never goes through AllocateHandle, so it is given a handle by hand before it is
    // serialised.
    probe->SetHandle(1);
    return objtest::RecordOf(*probe).size();
  }
};

}  // namespace

// Public handles run from 1 to 0x8000 and private ones from 0x8001 to kMaxTokenHandle. The next
// handle is one above the largest taken in its own range; once the top of the range is taken, the
// lowest gap is used. With 1, 2, 4 and 0x8000 taken, the result is 3.
TEST_F(StorePlacementTest, HandlesComeFromTheObjectsArea) {
  struct Case {
    const char* name;
    std::vector<CK_OBJECT_HANDLE> taken;
    bool isPrivate;
    CK_RV rv;
    CK_OBJECT_HANDLE handle;
  };
  std::vector<CK_OBJECT_HANDLE> allPublic;
  // Takes all 0x8000 public handles, so neither the step above the largest nor the search for a
  // gap can succeed. The object must then keep handle 0.
  for (CK_OBJECT_HANDLE h = 1; h <= 0x8000; ++h) allPublic.push_back(h);
  const Case cases[] = {
      {"first public", {}, false, CKR_OK, 1},
      {"first private", {}, true, CKR_OK, 0x8001},
      {"after the largest", {1, 2, 9, 0x60000001}, false, CKR_OK, 10},
      {"top public taken", {1, 2, 4, 0x8000}, false, CKR_OK, 3},
      {"top private taken", {0x8001, 0x8002, CP11ObjBase::kMaxTokenHandle}, true, CKR_OK, 0x8003},
      {"private range untouched by public handles", {5, 0x8000}, true, CKR_OK, 0x8001},
      {"no public handle left", allPublic, false, CKR_GENERAL_ERROR, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slot_->objects.clear();
    // Indexing the map inserts the handle with a null object. That is enough here, because the
    // allocation is judged by which handles are present.
    for (CK_OBJECT_HANDLE h : c.taken) slot_->objects[h];
    auto object = std::make_unique<CP11Obj_Data>(kSlot);
    ASSERT_EQ(object->ApplyDefaultTemplate(), CKR_OK);
    AttributeTemplate t;
    t.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, c.isPrivate);
    ASSERT_EQ(object->UpdateAttributes(t.Data(), t.Count()), CKR_OK);
    EXPECT_EQ(store_->AllocateHandle(object.get()), c.rv);
    EXPECT_EQ(object->GetHandle(), c.handle);
  }
  // The last case leaves 0x8000 null entries behind, which must be gone before anything walks the
  // map and uses its objects.
  slot_->objects.clear();
}

// The third record is shorter than the first, so it fits into the gap at the front although there
// is also room behind the second. This shows that the lowest gap is used and that offset 0 is a
// valid place rather than a sign of no place.
TEST_F(StorePlacementTest, TheFirstRecordTakesOffsetZeroAndFreeingItGivesTheSpaceBack) {
  Start();
  CP11ObjBase* first = StoreData("first", Bytes(40, 1));
  EXPECT_EQ(RecordOffset(*first), 0u);
  CP11ObjBase* second = StoreData("second", Bytes(40, 2));
  EXPECT_EQ(RecordOffset(*second), objtest::RecordOf(*first).size());
  ASSERT_EQ(store_->DestroyObject(first), CKR_OK);
  // DestroyObject removes the record but leaves the object itself in the slot's map. The caller
  // erases it afterwards, and the handle must be read before that, since erasing ends the object's
  // life.
  slot_->objects.erase(first->GetHandle());
  CP11ObjBase* third = StoreData("third", Bytes(10, 3));
  EXPECT_EQ(RecordOffset(*third), 0u);
  EXPECT_EQ(FreePublic(), 4096 - objtest::RecordOf(*second).size() - objtest::RecordOf(*third).size());
}

TEST_F(StorePlacementTest, ARecordFitsExactlyIntoTheLastGapButNotOneByteMore) {
  const size_t size = RecordSize("fits", 100);
  // The area is first exactly as long as the record, which must succeed, and then one byte
  // shorter, which must be refused.
  for (const auto& [area, expected] : {std::pair<size_t, CK_RV>{size, CKR_OK}, {size - 1, CKR_DEVICE_MEMORY}}) {
    SCOPED_TRACE(area);
    // Rebuilds the fixture inside the loop, so that the second area size starts from an unused
    // token and store and not from the record placed in the first round.
    TearDown();
    SetUp();
    Start(static_cast<uint32_t>(area));
    CP11ObjBase* object = NewData("fits", Bytes(100, 0x5A));
    EXPECT_EQ(store_->CreateObject(object), expected);
    // An object has a path only once its record is placed, so a refused one must be left without
    // any.
    EXPECT_EQ(object->GetPath() != nullptr, expected == CKR_OK);
  }
}

// Entries 58 and 59 of the public directory belong to the two index objects: ordinary
// records never take them.
TEST_F(StorePlacementTest, OrdinaryRecordsLeaveTheIndexEntriesFree) {
  // The area is large enough that bytes never run out: 58 records with empty values fill entries 0
  // to 57 and still leave more than 1000 bytes free. The refusal of the next record can therefore
  // only come from the directory.
  Start(8192);
  for (int i = 0; i < 58; ++i) StoreData("r" + std::to_string(i), {});
  CP11ObjBase* refused = NewData("one too many", {});
  EXPECT_EQ(store_->CreateObject(refused), CKR_DEVICE_MEMORY);
  EXPECT_GT(FreePublic(), 1000u);
  for (const auto& [label, entry] : {std::pair<std::string, int>{"3AEBAB25", 59}, {"3AEBAB26", 58}}) {
    // The length 9 takes in the literal's terminating zero, so the stored label is eight
    // characters and a zero byte. The entry each object lands in follows from that label, even
    // though ordinary records are already being refused.
    CP11ObjBase* index = StoreData(std::string(label.c_str(), 9), Bytes(16, 0));
    const StoreDirectory::Entry e = TokenEntry(token_, 1, entry);
    EXPECT_EQ(e.offset, RecordOffset(*index)) << label;
    EXPECT_EQ(e.length, objtest::RecordOf(*index).size()) << label;
  }
}

TEST_F(StorePlacementTest, AFreedRecordIsZeroedOnTheToken) {
  Start();
  StoreData("before", Bytes(30, 1), true);
  const Bytes secret(64, 0xA5);
  CP11ObjBase* object = StoreData("secret", secret, true);
  const CK_ULONG offset = RecordOffset(*object);
  const size_t length = objtest::RecordOf(*object).size();
  // A reference to the token's file and not a copy, so the searches after the destroy see what the
  // token holds by then.
  const Bytes& file = token_.File(FakeTokenFiles::kPrivateFile);
  // The value must be found before the destroy; otherwise its absence afterwards would prove
  // nothing.
  ASSERT_NE(std::search(file.begin(), file.end(), secret.begin(), secret.end()), file.end());

  ASSERT_EQ(store_->DestroyObject(object), CKR_OK);
  slot_->objects.erase(object->GetHandle());
  EXPECT_EQ(std::search(file.begin(), file.end(), secret.begin(), secret.end()), file.end());
  // The whole range of the record is checked, from its offset up to offset plus length, because
  // the attributes around the value have to go as well.
  EXPECT_TRUE(std::all_of(file.begin() + offset, file.begin() + offset + length, [](unsigned char b) { return b == 0; }));
  EXPECT_NE(file[0], 0);  // the record before it is untouched
}

// A rewritten record is placed before the old one is freed: when the new one does not
// fit, the old one stays where it was, on the token too.
TEST_F(StorePlacementTest, AnUpdateThatDoesNotFitKeepsTheOldRecord) {
  // With S as the size of the first record, the area holds 2S - 1 bytes, so S - 1 stay free beside
  // it. A value of 101 bytes needs more than that, while one of 60 bytes needs about S - 40 and
  // fits.
  Start(static_cast<uint32_t>(RecordSize("grow", 100) * 2 - 1));
  CP11ObjBase* object = StoreData("grow", Bytes(100, 1));
  ASSERT_EQ(object->SetAttribute(CKA_VALUE, Bytes(101, 2).data(), 101), CKR_OK);
  EXPECT_EQ(store_->UpdateObject(object), CKR_DEVICE_MEMORY);

  ASSERT_EQ(object->SetAttribute(CKA_VALUE, Bytes(60, 3).data(), 60), CKR_OK);
  ASSERT_EQ(store_->UpdateObject(object), CKR_OK);
  ASSERT_EQ(StoreChange(store_.get()).Commit(), CKR_OK);
  // An offset other than 0 shows that the old record still held the front of the area when the new
  // one was placed, even after the refused update.
  EXPECT_NE(RecordOffset(*object), 0u);
  const Bytes expected = objtest::RecordOf(*object);
  ReopenFromToken();
  ASSERT_EQ(store_->Load(), CKR_OK);
  ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  ASSERT_EQ(slot_->objects.size(), 1u);
  // Compares the whole record read back from the token, so the length and value of the refused
  // update must not have left a trace in it.
  EXPECT_EQ(objtest::RecordOf(*slot_->objects.begin()->second), expected);
}

// The name is given as Pair, PAIR and pair, so container names have to match regardless of case.
// If they did not, the certificate would get a container of its own.
TEST_F(StorePlacementTest, ACertificateAndItsKeysShareOneContainer) {
  Start();
  const TestCertificate cert = TestCertificate::Make();
  CP11ObjBase* pub = NewKey(false, cert, "Pair", true, 0);
  CP11ObjBase* prv = NewKey(true, cert, "Pair", true, 0);
  ASSERT_EQ(store_->CreateKeyPair(pub, prv), CKR_OK);
  CP11ObjBase* certificate = NewCertificate(cert, "PAIR");
  ASSERT_EQ(store_->CreateObject(certificate), CKR_OK);

  CP11Obj_Container* container = ContainerNamed("pair");
  ASSERT_NE(container, nullptr);
  EXPECT_FALSE(container->IsPrivate());
  // The container records each member at the position for its kind: public key first, private key
  // second, certificate third. The last three positions stay 0.
  EXPECT_EQ(Members(container),
            (std::vector<CK_OBJECT_HANDLE>{pub->GetHandle(), prv->GetHandle(), certificate->GetHandle(), 0, 0, 0}));

  const auto before = Records(*slot_);
  // Handles are carried over the reopening, not object pointers, because the objects are built
  // anew from the token.
  const std::vector<CK_OBJECT_HANDLE> members = Members(container);
  const CK_OBJECT_HANDLE certificateHandle = certificate->GetHandle();
  ReopenFromToken();
  slot_->loggedIn = true;
  ASSERT_EQ(store_->Load(), CKR_OK);
  ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  EXPECT_EQ(Records(*slot_).size(), before.size());
  CP11ObjBase* loaded = slot_->Find(certificateHandle);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->GetTypeName(), "Certificate Object");
  EXPECT_EQ(objtest::ValueOf(*loaded, CKA_TRUSTED), Bytes{CK_TRUE});  // it found its container
  ASSERT_NE(ContainerNamed("Pair"), nullptr);
  EXPECT_EQ(Members(ContainerNamed("Pair")), members);
}

// A container lives as long as one of its positions names an object. Removing the public key only
// sets its position to 0; removing the private key empties the container, and the store then drops
// the container's record and its object in the map by itself.
TEST_F(StorePlacementTest, TheLastMemberTakesItsContainerAlong) {
  Start();
  const TestCertificate cert = TestCertificate::Make();
  CP11ObjBase* pub = NewKey(false, cert, "Gone", false, 1);
  CP11ObjBase* prv = NewKey(true, cert, "Gone", false, 1);
  ASSERT_EQ(store_->CreateKeyPair(pub, prv), CKR_OK);
  CP11Obj_Container* container = ContainerNamed("Gone");
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(Members(container), (std::vector<CK_OBJECT_HANDLE>{0, 0, 0, pub->GetHandle(), prv->GetHandle(), 0}));

  ASSERT_EQ(store_->DestroyObject(pub), CKR_OK);
  slot_->objects.erase(pub->GetHandle());
  // The pointer is compared, not just the name: the container object must be updated in place and
  // not replaced while it still has a member.
  ASSERT_EQ(ContainerNamed("Gone"), container);
  EXPECT_EQ(Members(container), (std::vector<CK_OBJECT_HANDLE>{0, 0, 0, 0, prv->GetHandle(), 0}));
  ASSERT_EQ(store_->DestroyObject(prv), CKR_OK);
  slot_->objects.erase(prv->GetHandle());
  EXPECT_EQ(ContainerNamed("Gone"), nullptr);
  // The whole area is free again, so both the public key's record and the container's have been
  // given back.
  EXPECT_EQ(FreePublic(), 4096u);
  EXPECT_EQ(TokenEntry(token_, 1, 0).length, 0);
}

// A member whose own record does not fit leaves no container that names it.
TEST_F(StorePlacementTest, AFailedCreationLeavesNoContainerBehind) {
  // The private area of 600 bytes cannot hold a record with a 700-byte label, whereas the public
  // area has ample room. The container is public, so its part of the change could succeed on its
  // own, and that is what has to be taken back.
  Start(4096, 600);
  const TestCertificate cert = TestCertificate::Make();
  CP11ObjBase* pub = NewKey(false, cert, "Half", true, 2);
  ASSERT_EQ(store_->CreateObject(pub), CKR_OK);
  CP11Obj_Container* existing = ContainerNamed("Half");
  ASSERT_NE(existing, nullptr);
  const Bytes containerRecord = objtest::RecordOf(*existing);

  CP11ObjBase* prv = NewKey(true, cert, "Half", true, 2);
  ASSERT_EQ(prv->SetAttribute(CKA_LABEL, Bytes(700, 'x').data(), 700), CKR_OK);
  EXPECT_EQ(store_->CreateObject(prv), CKR_DEVICE_MEMORY);
  // The container already existed with the public key in it. It must neither disappear nor keep
  // the handle of the private key that was refused.
  EXPECT_EQ(objtest::RecordOf(*existing), containerRecord);
  // A failed creation is also reported as a slot event that carries the class of the object
  // concerned.
  EXPECT_EQ(slot_->events.back(), (std::pair<CK_ULONG, CK_ULONG>{kSlotEventStoreWriteFailed, CKO_PRIVATE_KEY}));

  CP11ObjBase* lone = NewKey(true, cert, "Lonely", true, 3);
  lone->SetAttribute(CKA_LABEL, Bytes(700, 'y').data(), 700);
  const CK_ULONG freeBefore = FreePublic();
  EXPECT_EQ(store_->CreateObject(lone), CKR_DEVICE_MEMORY);
  // No container had this name before, so one made for the refused key has to be gone completely,
  // which the unchanged free space confirms.
  EXPECT_EQ(ContainerNamed("Lonely"), nullptr);
  EXPECT_EQ(FreePublic(), freeBefore);

  // The pair's public key is removed again when its private key cannot be stored; the
  // objects of the map follow at the next load (the slot takes its two keys back).
  CP11ObjBase* pub2 = NewKey(false, cert, "Pair2", true, 4);
  CP11ObjBase* prv2 = NewKey(true, cert, "Pair2", true, 4);
  prv2->SetAttribute(CKA_LABEL, Bytes(700, 'z').data(), 700);
  // The public key fits and the private key does not, so the pair has to fail as a whole.
  EXPECT_EQ(store_->CreateKeyPair(pub2, prv2), CKR_DEVICE_MEMORY);
  for (CK_OBJECT_HANDLE handle : {pub2->GetHandle(), prv2->GetHandle()}) slot_->objects.erase(handle);
  ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  EXPECT_EQ(ContainerNamed("Pair2"), nullptr);
  EXPECT_EQ(FreePublic(), freeBefore);
}

TEST_F(StorePlacementTest, AKeyWithoutAContainerNameIsRefusedBeforeAnythingIsPlaced) {
  Start();
  // Built as a plain base object from explicit attributes, so that the container name is present
  // but empty. The creation must be refused before a container or a record takes any space.
  auto object = std::make_unique<CP11ObjBase>(kSlot);
  AttributeTemplate t;
  t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false).Empty(CKA_CONTAINER_NAME);
  ASSERT_EQ(object->AddAttributes(t.Data(), t.Count()), CKR_OK);
  CP11ObjBase* key = slot_->Add(std::move(object));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(store_->CreateObject(key), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(FreePublic(), 4096u);
}

// Directories damaged by an interrupted write or another program: whatever their entries
// name stays as it is, and a new record goes only where no entry names a byte.
TEST_F(StorePlacementTest, ADamagedDirectoryIsNeverWrittenInto) {
  constexpr uint32_t kArea = 4096;
  constexpr unsigned char kOld = 0xA5;
  struct Entry {
    uint16_t offset, length;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;  // in directory order
    CK_RV rv;
  };
  const size_t size = RecordSize("new", 40);
  // Ten bytes short of room for the new record once the entry beyond the area counts.
  const uint16_t nearEnd = static_cast<uint16_t>(kArea - 10 - size);
  const Case cases[] = {
      {"overlapping", {{0, 100}, {50, 100}}, CKR_OK},
      {"nested", {{0, 300}, {10, 10}, {1000, 10}}, CKR_OK},
      {"two of one offset, the second longer", {{0, 10}, {0, 200}}, CKR_OK},
      {"unsorted", {{1000, 50}, {0, 100}, {100, 900}}, CKR_OK},
      {"reaching beyond the area", {{0, nearEnd}, {kArea - 20, 400}},
       CKR_DEVICE_MEMORY},
      {"wholly outside the area", {{5000, 10}, {0, 64}}, CKR_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    token_.InstallHeader(FakeTokenFiles::MakeHeader(kArea, 2048));
    Bytes& area = token_.File(FakeTokenFiles::kPublicFile);
    std::vector<std::pair<uint32_t, uint32_t>> named;  // [from, to) inside the area
    for (size_t i = 0; i < c.entries.size(); ++i) {
      const Entry e = c.entries[i];
      token_.SetEntry(1, static_cast<int>(i), e.offset, e.length);
      // An entry such as offset 5000 in an area of 4096 names no byte inside it, so there is
      // nothing to fill or to compare later, but it still stands in the directory when the store
      // loads.
      if (e.offset >= kArea) continue;
      // The end is cut at the area's limit: offset 4076 with length 400 would reach 4476 and
      // counts as 4076 to 4096.
      named.emplace_back(e.offset, std::min<uint32_t>(kArea, e.offset + e.length));
      std::fill(area.begin() + named.back().first, area.begin() + named.back().second, kOld);
    }
    // A copy, while area itself refers to the live file. A refused creation must leave the two
    // equal byte for byte.
    const Bytes before = area;
    ASSERT_EQ(store_->Load(), CKR_OK);
    slot_->loggedIn = true;
    ASSERT_EQ(store_->LoadObjects(), CKR_OK);

    CP11ObjBase* added = NewData("new", Bytes(40, 0x3C));
    ASSERT_EQ(store_->CreateObject(added), c.rv);
    if (c.rv != CKR_OK) {
      EXPECT_EQ(area, before);
      continue;
    }
    const uint32_t from = static_cast<uint32_t>(RecordOffset(*added));
    const uint32_t to = from + static_cast<uint32_t>(size);
    for (const auto& [start, end] : named) {
      // Both ranges leave out their end, so they are apart when the new record ends at or before
      // the named start, or begins at or after the named end. Touching is allowed.
      EXPECT_TRUE(to <= start || from >= end) << "placed at " << from << ", inside [" << start << ", " << end << ")";
      EXPECT_TRUE(std::all_of(area.begin() + start, area.begin() + end, [&](unsigned char b) { return b == kOld; }));
    }
  }
}

// An entry takes 80 bytes, with a byte at 0 that marks it as used, the offset at 4 and the length
// at 6, both little-endian. Clearing needs both to match and sets the first byte to 0, leaving the
// rest of the entry as it was.
TEST(CertIndexTablesTest, LocatorEntriesAreClearedByOffsetAndLength) {
  uint8_t table[CertIndexTables::kLocatorTableSize] = {};
  auto entry = [&](int i, uint16_t offset, uint16_t length) {
    table[i * 80] = 1;
    PutLEUInt16(table + i * 80 + 4, offset);
    PutLEUInt16(table + i * 80 + 6, length);
    table[i * 80 + 79] = 0xEE;
  };
  entry(0, 100, 50);
  entry(3, 300, 60);
  // The same offset and length as entry 3, to show that one call clears a single entry.
  entry(9, 300, 60);
  EXPECT_FALSE(CertIndexTables::ClearLocator(table, 300, 61));
  EXPECT_TRUE(CertIndexTables::ClearLocator(table, 300, 60));
  EXPECT_EQ(table[3 * 80], 0);
  EXPECT_EQ(table[9 * 80], 1);  // only the first match
  EXPECT_EQ(table[3 * 80 + 79], 0xEE);
  EXPECT_EQ(table[0], 1);
}

// A list entry is a head of 30 bytes, with the offset at 20, the length at 22 and the sizes of
// three parts at 24, 26 and 28, followed by those parts. The first entry here is 30 + 1 + 2 + 3 =
// 36 bytes long and the second 35, so finding the second depends on reading the first one's sizes
// correctly.
TEST(CertIndexTablesTest, ListEntriesAreCutOutAndDamagedListsLeftAlone) {
  auto entry = [](uint16_t offset, uint16_t length, uint16_t a, uint16_t b, uint16_t c, uint8_t fill) {
    Bytes e(30 + a + b + c, fill);
    PutLEUInt16(e.data() + 20, offset);
    PutLEUInt16(e.data() + 22, length);
    PutLEUInt16(e.data() + 24, a);
    PutLEUInt16(e.data() + 26, b);
    PutLEUInt16(e.data() + 28, c);
    return e;
  };
  const Bytes first = entry(10, 20, 1, 2, 3, 0x11);
  const Bytes second = entry(40, 50, 0, 5, 0, 0x22);
  Bytes list = first;
  list.insert(list.end(), second.begin(), second.end());
  struct Case {
    const char* name;
    Bytes value;
    uint16_t offset, length;
    bool cut;
    Bytes after;
  };
  Bytes truncatedHead = first;
  // Ends after 20 of the second head's 30 bytes, just before its offset field, so reading that
  // field would go past the value.
  truncatedHead.insert(truncatedHead.end(), second.begin(), second.begin() + 20);
  Bytes overlongParts = first;
  // One byte short: the second head is complete and matches, but its parts claim 35 bytes where 34
  // are left. The list must stay whole instead of being cut by a size it does not have.
  overlongParts.insert(overlongParts.end(), second.begin(), second.end() - 1);
  const Case cases[] = {
      {"second entry", list, 40, 50, true, first},
      {"first entry", list, 10, 20, true, second},
      {"no entry", list, 40, 51, false, list},
      {"head beyond the value", truncatedHead, 40, 50, false, truncatedHead},
      {"parts beyond the value", overlongParts, 40, 50, false, overlongParts},
      {"empty", {}, 10, 20, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> value(c.value.begin(), c.value.end());
    EXPECT_EQ(CertIndexTables::CutListEntry(&value, c.offset, c.length), c.cut);
    EXPECT_EQ(Bytes(value.begin(), value.end()), c.after);
  }
}

// Destroying a container removes its members and takes the certificate out of both
// index objects, which stay in their reserved entries.
TEST_F(StorePlacementTest, DestroyingAContainerCleansTheCertificateIndexes) {
  Start(8192);
  const TestCertificate cert = TestCertificate::Make();
  CP11ObjBase* pub = NewKey(false, cert, "Box", true, 0);
  CP11ObjBase* prv = NewKey(true, cert, "Box", true, 0);
  ASSERT_EQ(store_->CreateKeyPair(pub, prv), CKR_OK);
  CP11ObjBase* certificate = NewCertificate(cert, "Box");
  ASSERT_EQ(store_->CreateObject(certificate), CKR_OK);
  CK_ULONG position = 0, length = 0;
  ASSERT_TRUE(certificate->GetValueLocation(&position, &length));
  // The indexes name the certificate's value and not its record, so the position of the value
  // within the record is added to the record's offset.
  const uint16_t located = static_cast<uint16_t>(RecordOffset(*certificate) + position);

  Bytes table(800, 0);
  for (int i : {1, 4}) {
    table[i * 80] = 1;
    // Entry 1 has the same length but offset 7, so it must survive. Entry 4 is the one to be
    // cleared.
    PutLEUInt16(table.data() + i * 80 + 4, i == 4 ? located : 7);
    PutLEUInt16(table.data() + i * 80 + 6, static_cast<uint16_t>(length));
  }
  Bytes list(30 + 4, 0x33);
  PutLEUInt16(list.data() + 20, located);
  PutLEUInt16(list.data() + 22, static_cast<uint16_t>(length));
  PutLEUInt16(list.data() + 24, 4);
  PutLEUInt16(list.data() + 26, 0);
  PutLEUInt16(list.data() + 28, 0);
  Bytes other(30, 0x44);
  PutLEUInt16(other.data() + 24, 0);
  PutLEUInt16(other.data() + 26, 0);
  PutLEUInt16(other.data() + 28, 0);
  // The unrelated entry goes in front of the certificate's, so the cut has to step over it and
  // leave it as the whole remaining list.
  list.insert(list.begin(), other.begin(), other.end());
  // Stored with 500 bytes first and then rewritten with all 800, so that the later checks also
  // cover an index object whose record has already been replaced once in its reserved entry.
  CP11ObjBase* locator = StoreData(std::string("3AEBAB25", 9), Bytes(table.begin(), table.begin() + 500));
  ASSERT_EQ(locator->SetAttribute(CKA_VALUE, table.data(), table.size()), CKR_OK);
  ASSERT_EQ(store_->UpdateIndexObject(locator, true), CKR_OK);
  CP11ObjBase* listObject = StoreData(std::string("3AEBAB26", 9), list);

  // While the index objects' new records find no room, the destroy fails as a whole.
  std::vector<CK_OBJECT_HANDLE> fillers;
  // Each filler is sized to leave about 600 bytes, less what its record needs besides the value.
  // Once the loop ends at 700 or fewer, a new record for the 800-byte table cannot be placed.
  while (FreePublic() > 700) {
    const size_t size = std::min<size_t>(FreePublic() - 600, 1000);
    fillers.push_back(StoreData("filler " + std::to_string(fillers.size()), Bytes(size, 9))->GetHandle());
  }
  const auto before = Records(*slot_);
  EXPECT_EQ(store_->DestroyContainer("box"), CKR_DEVICE_MEMORY);
  ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  // The whole set of records is compared, so a failed destroy may remove no member, not even one
  // whose own removal needed no space.
  EXPECT_EQ(Records(*slot_), before);
  for (CK_OBJECT_HANDLE handle : fillers) {
    ASSERT_EQ(store_->DestroyObject(slot_->Find(handle)), CKR_OK);
    slot_->objects.erase(handle);
  }
  locator = slot_->Find(locator->GetHandle());
  listObject = slot_->Find(listObject->GetHandle());

  ASSERT_EQ(store_->DestroyContainer("box"), CKR_OK);
  EXPECT_EQ(ContainerNamed("Box"), nullptr);
  EXPECT_EQ(slot_->objects.size(), 2u);  // the two index objects
  Bytes cleared = table;
  // The expected table differs from the one stored in a single byte, the mark of entry 4.
  cleared[4 * 80] = 0;
  EXPECT_EQ(objtest::ValueOf(*locator, CKA_VALUE), cleared);
  EXPECT_EQ(objtest::ValueOf(*listObject, CKA_VALUE), other);
  EXPECT_EQ(TokenEntry(token_, 1, 59).offset, RecordOffset(*locator));
  EXPECT_EQ(TokenEntry(token_, 1, 58).offset, RecordOffset(*listObject));
  EXPECT_EQ(TokenEntry(token_, 1, 59).length, objtest::RecordOf(*locator).size());

  ReopenFromToken();
  ASSERT_EQ(store_->Load(), CKR_OK);
  ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  EXPECT_EQ(slot_->objects.size(), 2u);
}

// Paths are made by kind: the store's own, placed nowhere yet, and the empty location of
// a PKCS#15 token's object, which the module keeps no store for.
TEST(StorePaths, AreMadeByKind) {
  const std::unique_ptr<CPath> buddy = CPath::Make(CPath::kBuddyKind);
  // The cast checks the real type first; the static casts below rely on it.
  ASSERT_NE(dynamic_cast<CBuddyPath*>(buddy.get()), nullptr);
  EXPECT_EQ(buddy->GetKind(), CPath::kBuddyKind);
  EXPECT_EQ(static_cast<CBuddyPath*>(buddy.get())->GetIndex(), 0u);
  EXPECT_EQ(static_cast<CBuddyPath*>(buddy.get())->GetLength(), 0u);
  EXPECT_EQ(CBuddyPath(5, 6).GetKind(), CPath::kBuddyKind);

  const std::unique_ptr<CPath> p15 = CPath::Make(CPath::kP15Kind);
  const auto* path = dynamic_cast<CP15Path*>(p15.get());
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->GetKind(), CPath::kP15Kind);
  EXPECT_EQ(path->GetIndex(), 0u);
  EXPECT_EQ(path->GetLength(), 0u);
  const std::vector<unsigned char> zeros(CP15Path::kFieldSize, 0);
  EXPECT_EQ(std::vector<unsigned char>(path->GetFilePath(), path->GetFilePath() + CP15Path::kFieldSize), zeros);
  EXPECT_EQ(std::vector<unsigned char>(path->GetApplication(), path->GetApplication() + CP15Path::kFieldSize),
            zeros);

  // Kinds that are not known yield a null pointer, which callers of Make must expect.
  for (int kind : {0, 3, -1}) EXPECT_EQ(CPath::Make(kind), nullptr) << kind;
}

// A token whose write commands carry 232 bytes (the bank token's) cannot name a key in the
// private directory's last entry and rewrite its container in the public directory's
// first with one command: the container's entry moves first, in a copy and a clear.
// Failed at each write of the change in each way a write fails, every store shows what
// the token holds: before or after the change, but for a directory write cut in half,
// which leaves what it wrote. Destroying everything afterwards leaves nothing on the
// token: an entry left twice by a move cut short goes with its record.
TEST_F(StorePlacementTest, EntriesMovedForOneCommandLeaveEveryStoreAsTheTokenIs) {
  using Fault = FakeTokenFiles::WriteFault;
  // One certificate serves all rounds. The records of a round can be compared with those of the
  // run without faults only if the keys are the same.
  const TestCertificate cert = TestCertificate::Make();
  auto setUp = [&] {
    TearDown();
    SetUp();
    token_.writePiece = 232;
    Start(4096, 4096);
    ASSERT_EQ(store_->CreateObject(NewKey(false, cert, "Far apart", true, 0)), CKR_OK);
    ASSERT_NE(TokenEntry(token_, 1, 0).length, 0) << "the container in the first public entry";
    // Fills the private directory except for its last entry, which is thus the only place left for
    // the new key's entry.
    for (int i = 0; i < StoreDirectory::kPrivateEntries - 1; ++i) StoreData("filler " + std::to_string(i), {}, true);
  };
  // As the slot creates it: the key taken back from the map when the change fails.
  auto change = [&] {
    CP11ObjBase* key = NewKey(true, cert, "Far apart", true, 0);
    const CK_OBJECT_HANDLE handle = key->GetHandle();
    // Opened before the creation, so that the writes belong to one change until Commit. When
    // CreateObject fails, Commit is skipped and the error is passed on.
    StoreChange slotChange(store_.get());
    CK_RV rv = store_->CreateObject(key);
    if (rv == CKR_OK) rv = slotChange.Commit();
    if (rv != CKR_OK) slot_->objects.erase(handle);
    return rv;
  };
  // Handles are compared separately from the records, because a short list of handles makes a
  // readable failure message where whole records would not.
  auto handlesOf = [](const std::map<CK_OBJECT_HANDLE, Bytes>& records) {
    std::vector<CK_OBJECT_HANDLE> list;
    for (const auto& [handle, record] : records) list.push_back(handle);
    return list;
  };

  setUp();
  const auto before = Records(*slot_);
  const size_t start = token_.writes.size();
  ASSERT_EQ(change(), CKR_OK);
  const size_t writes = token_.writes.size() - start;
  const auto after = Records(*slot_);
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_NE(TokenEntry(token_, 2, StoreDirectory::kPrivateEntries - 1).length, 0);
  EXPECT_EQ(TokenEntry(token_, 1, 0).length, 0) << "the container's entry moved";
  // The key's and the container's records, the move's copy and clear, the change, the
  // wipe of the container's old record.
  EXPECT_EQ(writes, 6u);
  // Counted from 0, as failing is: writes 0 and 1 are the two records, 2 and 3 the copy and the
  // clear, 4 the directory change and 5 the wipe.
  const size_t changeWrite = 4;

  for (Fault fault : {Fault::kRefused, Fault::kHalfWritten, Fault::kAnswerLost}) {
    for (size_t failing = 0; failing < writes; ++failing) {
      SCOPED_TRACE("fault " + std::to_string(static_cast<int>(fault)) + " at write " + std::to_string(failing + 1));
      setUp();
      // The second store loads before the fault is set, so it holds the state from before the
      // change and has to notice by itself what the token took.
      Second().Load();
      secondToken_.rsaKeys = token_.rsaKeys;  // the public key's parts, as the card keeps them
      secondSlot_->loggedIn = true;
      ASSERT_EQ(Second().LoadObjects(), CKR_OK);
      // Lets the given number of writes pass and then fails one, so the three faults at six writes
      // make 18 rounds.
      token_.FailWrites(fault, 1, static_cast<int>(failing));
      const CK_RV rv = change();
      const auto shown = Records(*slot_);
      // A directory write cut in half may match neither state. That round skips this comparison,
      // but the second store and a fresh read must still agree with what this store shows.
      if (fault != Fault::kHalfWritten || failing != changeWrite) {
        EXPECT_EQ(handlesOf(shown), handlesOf(rv == CKR_OK ? after : before)) << "answered " << rv;
        EXPECT_TRUE(shown == (rv == CKR_OK ? after : before)) << "answered " << rv;
      }
      ASSERT_EQ(Second().LoadObjects(), CKR_OK);
      EXPECT_EQ(handlesOf(Records(*secondSlot_)), handlesOf(shown)) << "another process";
      EXPECT_TRUE(Records(*secondSlot_) == shown) << "another process";
      ASSERT_EQ(StoreChange(store_.get()).Commit(), CKR_OK);
      ReadAgainFromToken();
      EXPECT_EQ(handlesOf(Records(*slot_)), handlesOf(shown)) << "read afresh from the token";
      EXPECT_TRUE(Records(*slot_) == shown) << "read afresh from the token";

      // Members first, then what containers are left.
      for (bool containers : {false, true}) {
        // The handles are gathered before anything is destroyed, because destroying a last member
        // also takes its container out of the map that is being walked.
        std::vector<CK_OBJECT_HANDLE> handles;
        for (const auto& [handle, object] : slot_->objects) {
          if ((object->GetTypeName() == "Container Object") == containers) handles.push_back(handle);
        }
        for (CK_OBJECT_HANDLE handle : handles) {
          CP11ObjBase* object = slot_->Find(handle);
          if (object == nullptr) continue;  // gone with its last member
          ASSERT_EQ(store_->DestroyObject(object), CKR_OK);
          slot_->objects.erase(handle);
        }
      }
      ReadAgainFromToken();
      // An entry left over from the interrupted move would bring an object back here, after its
      // record was supposedly removed.
      EXPECT_EQ(handlesOf(Records(*slot_)), std::vector<CK_OBJECT_HANDLE>{}) << "came back";
    }
  }
}
