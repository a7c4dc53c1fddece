// The store's shared mirrors of the token files: loading, views, writing changes.

#include "StoreFixture.h"
#include "objects/StoreChange.h"
#include "support/ChildProcess.h"

using namespace storetest;
using talmor::test::ChildProcess;
using talmor::test::Signal;

namespace {

Bytes Filled(size_t n, unsigned char seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(seed + i * 7);
  return out;
}

}  // namespace

TEST_F(StoreTest, ObjectsComeBackFromTheTokenFilesAfterTheBlocksAreCleared) {
  ASSERT_EQ(store_->Load(), CKR_OK);
  slot_->loggedIn = true;
  ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  StoreData("alpha", Filled(100, 1));
  StoreData("beta", Filled(300, 2));
  StoreData("secret", Filled(50, 3), true);
  const auto before = Records(*slot_);
  ASSERT_EQ(before.size(), 3u);

  ReopenFromToken();
  const int readsBefore = token_.reads;
  slot_->loggedIn = true;
  ASSERT_EQ(store_->Load(), CKR_OK);
  ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  EXPECT_GT(token_.reads, readsBefore);
  EXPECT_EQ(Records(*slot_), before);
  CK_TOKEN_INFO info{};
  ASSERT_EQ(store_->GetTokenInfo(&info), CKR_OK);
  EXPECT_EQ(info.ulFreePublicMemory, 4096 - objtest::RecordOf(*slot_->Find(1)).size() -
                                         objtest::RecordOf(*slot_->Find(2)).size());
}

TEST_F(StoreTest, AStoreAttachingToFilledBlocksReadsNothingFromItsToken) {
  ASSERT_EQ(store_->Load(), CKR_OK);
  ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  StoreData("shared", Filled(40, 9));

  ASSERT_EQ(Second().Load(), CKR_OK);
  ASSERT_EQ(Second().LoadObjects(), CKR_OK);
  EXPECT_EQ(secondToken_.reads, 0);
  ASSERT_NE(secondSlot_->Find(1), nullptr);
  EXPECT_EQ(objtest::RecordOf(*secondSlot_->Find(1)), objtest::RecordOf(*slot_->Find(1)));
}

TEST_F(StoreTest, ABumpedLoadMakesEveryStoreRebuildItsObjects) {
  ASSERT_EQ(store_->Load(), CKR_OK);
  ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  StoreData("label", {});
  ASSERT_EQ(Second().LoadObjects(), CKR_OK);
  CP11ObjBase* seen = secondSlot_->Find(1);
  ASSERT_NE(seen, nullptr);
  ASSERT_EQ(seen->SetAttribute(CKA_LABEL, "local", 5), CKR_OK);

  ASSERT_EQ(Second().LoadObjects(), CKR_OK);  // nothing changed: the object is left alone
  EXPECT_EQ(objtest::ValueOf(*seen, CKA_LABEL), objtest::Text("local"));
  ASSERT_EQ(store_->LoadPublic(true), CKR_OK);
  ASSERT_EQ(Second().LoadObjects(), CKR_OK);
  EXPECT_EQ(secondSlot_->Find(1), seen);  // refreshed in place
  EXPECT_EQ(objtest::ValueOf(*seen, CKA_LABEL), objtest::Text("label"));
}

TEST_F(StoreTest, ACommitWritesOnlyTheRangesThisProcessChangedMergedIntoRuns) {
  ASSERT_EQ(store_->Load(), CKR_OK);
  ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  EXPECT_EQ(StoreChange(store_.get()).Commit(), CKR_OK);
  EXPECT_TRUE(token_.writes.empty());

  CP11ObjBase* first = NewData("first", Filled(20, 1));
  CP11ObjBase* second = NewData("second", Filled(30, 2));
  {
    StoreChange change(store_.get());
    ASSERT_EQ(store_->CreateObject64(first), CKR_OK);
    ASSERT_EQ(store_->CreateObject64(second), CKR_OK);
    EXPECT_TRUE(token_.writes.empty());
    ASSERT_EQ(change.Commit(), CKR_OK);
  }

  const size_t both = objtest::RecordOf(*first).size() + objtest::RecordOf(*second).size();
  ASSERT_EQ(token_.writes.size(), 2u);
  EXPECT_EQ(token_.writes[0].fileId, FakeTokenFiles::kPublicFile);
  EXPECT_EQ(token_.writes[0].offset, 0u);
  EXPECT_EQ(token_.writes[0].length, both);
  // The header file: the two directory entries that name the records, and nothing else.
  EXPECT_EQ(token_.writes[1].fileId, FakeTokenFiles::kHeaderFile);
  EXPECT_EQ(token_.writes[1].offset, 114u);
  EXPECT_EQ(token_.writes[1].length, 8u);
  using Events = std::vector<std::pair<CK_ULONG, CK_ULONG>>;
  EXPECT_EQ(slot_->events, (Events{{kSlotEventStoreWriteBegin, CKO_DATA},
                                   {kSlotEventStoreWriteDone, CKO_DATA},
                                   {kSlotEventObjectWritten, first->GetHandle()},
                                   {kSlotEventStoreWriteBegin, CKO_DATA},
                                   {kSlotEventStoreWriteDone, CKO_DATA},
                                   {kSlotEventObjectWritten, second->GetHandle()}}));
}

// A change of a public and a private object, failed at each of its write commands in
// each way a write can fail: the store that made it, a store that was attached all along
// (another process) and a store that reads the token afresh show the same objects, and
// they are the objects the token holds: those from before the change when the call
// failed, all of them when it answered CKR_OK. A command whose answer is lost after the
// token carried it out counts by what the token holds; a command that wrote half its
// bytes leaves the token with what it holds.
TEST_F(StoreTest, EveryStoreShowsWhatTheTokenHoldsWhereverAWriteFails) {
  using Fault = FakeTokenFiles::WriteFault;
  struct Case {
    const char* name;
    Fault fault;
  };
  const Case faults[] = {{"refused", Fault::kRefused}, {"half written", Fault::kHalfWritten},
                         {"answer lost", Fault::kAnswerLost}};
  // The clean run's write commands: the public area, the private area, the directories.
  constexpr int kWrites = 3;
  for (const Case& c : faults) {
    for (int failing = 0; failing < kWrites; ++failing) {
      SCOPED_TRACE(std::string(c.name) + " at write " + std::to_string(failing + 1));
      TearDown();
      SetUp();
      ASSERT_EQ(store_->Load(), CKR_OK);
      slot_->loggedIn = true;
      ASSERT_EQ(store_->LoadObjects(), CKR_OK);
      StoreData("kept", Filled(64, 4));
      CBuddyStore& second = Second();
      secondSlot_->loggedIn = true;
      ASSERT_EQ(second.Load(), CKR_OK);
      ASSERT_EQ(second.LoadObjects(), CKR_OK);
      const auto before = Records(*slot_);

      CP11ObjBase* pub = NewData("public", Filled(90, 5));
      CP11ObjBase* priv = NewData("private", Filled(70, 6), true);
      const size_t writesBefore = token_.writes.size();
      token_.FailWrites(c.fault, 1, failing);
      CK_RV rv = CKR_OK;
      {
        StoreChange change(store_.get());
        ASSERT_EQ(store_->CreateObject64(pub), CKR_OK);
        ASSERT_EQ(store_->CreateObject64(priv), CKR_OK);
        rv = change.Commit();
      }
      EXPECT_EQ(token_.writes.size() - writesBefore, static_cast<size_t>(failing)) << "writes after the failing one";
      if (c.fault == Fault::kAnswerLost && failing == kWrites - 1) {
        EXPECT_EQ(rv, CKR_OK) << "the token holds the whole change";
      } else {
        EXPECT_EQ(rv, CKR_DEVICE_ERROR);
      }
      const auto shown = Records(*slot_);
      if (rv != CKR_OK && !(c.fault == Fault::kHalfWritten && failing == kWrites - 1)) {
        EXPECT_EQ(shown, before);
      }
      ASSERT_EQ(second.LoadObjects(), CKR_OK);
      EXPECT_EQ(Records(*secondSlot_), shown) << "another process";
      ASSERT_EQ(StoreChange(store_.get()).Commit(), CKR_OK);  // nothing of the failed change is left to write
      ReadAgainFromToken();
      EXPECT_EQ(Records(*slot_), shown) << "read afresh from the token";
    }
  }
}

TEST_F(StoreTest, AFailedHeaderReadShowsNoObjectsAndIsTriedAgain) {
  token_.failReads = true;
  EXPECT_EQ(store_->Load(), CKR_DEVICE_ERROR);
  CK_TOKEN_INFO info{};
  EXPECT_EQ(store_->GetTokenInfo(&info), CKR_TOKEN_NOT_RECOGNIZED);
  EXPECT_FALSE(store_->IsTokenInitialized());

  token_.failReads = false;
  const int reads = token_.reads;
  ASSERT_EQ(store_->Load(), CKR_OK);
  EXPECT_GT(token_.reads, reads);
  EXPECT_TRUE(store_->IsTokenInitialized());
}

// Token files that do not hold what their header says are refused without reading or
// writing outside any buffer.
TEST_F(StoreTest, DamagedTokenFilesAreRefusedCleanly) {
  using Damage = std::function<void(FakeTokenFiles&)>;
  auto record = [](uint16_t id, const std::string& label) {
    return objtest::RecordBuilder(id).Number(CKA_CLASS, CKO_DATA).Triple(CKA_LABEL, objtest::Text(label)).Get();
  };
  auto put = [](FakeTokenFiles& token, int entry, uint16_t offset, const Bytes& bytes) {
    std::copy(bytes.begin(), bytes.end(), token.File(FakeTokenFiles::kPublicFile).begin() + offset);
    token.SetEntry(1, entry, offset, static_cast<uint16_t>(bytes.size()));
  };
  struct Case {
    const char* name;
    Damage damage;
    CK_RV load;
    CK_RV loadObjects;
    size_t objects;
  };
  const Case cases[] = {
      {"header file shorter than the header and directories",
       [](FakeTokenFiles& t) { t.File(FakeTokenFiles::kHeaderFile).resize(300); }, CKR_TOKEN_NOT_RECOGNIZED,
       CKR_TOKEN_NOT_RECOGNIZED, 0},
      {"no public area", [](FakeTokenFiles& t) { t.InstallHeader(FakeTokenFiles::MakeHeader(0, 2048)); },
       CKR_HOST_MEMORY, CKR_HOST_MEMORY, 0},
      {"areas larger than the segment keeps for a slot",
       [](FakeTokenFiles& t) { t.InstallHeader(FakeTokenFiles::MakeHeader(65100, 2048)); }, CKR_HOST_MEMORY,
       CKR_HOST_MEMORY, 0},
      {"an entry reaching beyond its area",
       [&](FakeTokenFiles& t) {
         put(t, 0, 10, record(1, "good"));
         t.SetEntry(1, 1, 4000, 200);
       },
       CKR_OK, CKR_OK, 1},
      {"an entry at the top of the 16-bit range",
       [&](FakeTokenFiles& t) {
         put(t, 0, 10, record(1, "good"));
         t.SetEntry(1, 1, 0xFFF0, 0x20);
       },
       CKR_OK, CKR_OK, 1},
      {"an area file shorter than its records",
       [&](FakeTokenFiles& t) {
         put(t, 0, 2000, record(1, "far"));
         t.File(FakeTokenFiles::kPublicFile).resize(1000);
       },
       CKR_TOKEN_NOT_RECOGNIZED, CKR_OK, 0},
      {"a triple that claims more bytes than its record",
       [&](FakeTokenFiles& t) {
         put(t, 0, 0,
             objtest::RecordBuilder(1).Number(CKA_CLASS, CKO_DATA).Raw(CKA_LABEL, 5000, objtest::Text("x")).Get());
       },
       CKR_OK, CKR_OK, 0},
      {"a class of the wrong width",
       [&](FakeTokenFiles& t) { put(t, 0, 0, objtest::RecordBuilder(1).Triple(CKA_CLASS, {0}).Get()); }, CKR_OK,
       CKR_OK, 0},
      {"two records with one object id",
       [&](FakeTokenFiles& t) {
         put(t, 0, 0, record(7, "one"));
         put(t, 1, 100, record(7, "two"));
       },
       CKR_OK, CKR_OK, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.damage(token_);
    EXPECT_EQ(store_->Load(), c.load);
    EXPECT_EQ(store_->LoadObjects(), c.loadObjects);
    EXPECT_EQ(slot_->objects.size(), c.objects);
  }
}

// Another process sees a change through the block's change counter, and reads nothing
// from its token while nothing changed.
TEST_F(StoreTest, TwoProcessesSeeEachOthersChangesThroughTheChangeCounters) {
  ASSERT_EQ(store_->Load(), CKR_OK);
  ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  Signal toChild, toParent;
  ChildProcess child([&] {
    if (!toChild.WaitFor(20000)) return 10;
    FakeTokenFiles token;  // this process's view of the token: it must not be read
    token.files = token_.files;
    FakeStoreSlot slot(kSlot, &token);
    auto store = NewStore(&slot, &token);
    if (store->Load() != CKR_OK || store->LoadObjects() != CKR_OK) return 11;
    if (slot.objects.size() != 1 || objtest::ValueOf(*slot.objects.begin()->second, CKA_LABEL) != objtest::Text("from parent")) return 12;
    if (store->LoadObjects() != CKR_OK || slot.objects.size() != 1) return 13;
    CP11ObjBase* made = NewData("from child", Filled(33, 7), false, &slot);
    if (made == nullptr || store->CreateObject(made) != CKR_OK) return 14;
    if (token.reads != 0) return 15;
    toParent.Raise();
    if (!toChild.WaitFor(20000)) return 16;
    if (store->LoadObjects() != CKR_OK || slot.objects.size() != 1) return 17;  // the parent destroyed one
    return token.reads == 0 ? 0 : 18;
  });
  StoreData("from parent", Filled(21, 3));
  toChild.Raise();
  ASSERT_TRUE(toParent.WaitFor(20000));
  const int reads = token_.reads;
  ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  ASSERT_EQ(slot_->objects.size(), 2u);
  EXPECT_EQ(objtest::ValueOf(*slot_->Find(2), CKA_LABEL), objtest::Text("from child"));
  EXPECT_EQ(token_.reads, reads);
  CP11ObjBase* mine = slot_->Find(1);
  ASSERT_EQ(store_->DestroyObject(mine), CKR_OK);
  slot_->objects.erase(1);
  toChild.Raise();
  EXPECT_EQ(child.Wait(), 0);
}

// A store looks at the blocks before it places a record, so two stores that take turns
// never put records over each other, and neither undoes the other's changes. A change
// left open while the other store wrote is refused at its commit: it was made on blocks
// that no longer are.
TEST_F(StoreTest, StoresTakingTurnsNeverPlaceRecordsOverEachOther) {
  FakeStoreSlot otherSlot(kSlot, &token_);  // another process's slot on the same token
  auto other = NewStore(&otherSlot, &token_);
  ASSERT_EQ(store_->Load(), CKR_OK);
  ASSERT_EQ(other->Load(), CKR_OK);
  CP11ObjBase* mine = StoreData("mine", Filled(50, 1));
  otherSlot.objects[mine->GetHandle()];  // its handle is taken; the record is what matters here
  CP11ObjBase* theirs = NewData("theirs", Filled(60, 2), false, &otherSlot);
  ASSERT_EQ(other->CreateObject(theirs), CKR_OK);
  EXPECT_EQ(RecordOffset(*theirs), objtest::RecordOf(*mine).size());
  ASSERT_EQ(store_->SetLabel("relabelled"), CKR_OK);  // the header changes under the other store

  CP11ObjBase* late = NewData("late", Filled(30, 3), false, &otherSlot);
  {
    StoreChange open(other.get());
    ASSERT_EQ(other->CreateObject(late), CKR_OK);  // part of the open change, unwritten
    ASSERT_EQ(store_->SetLabel("relabelled again"), CKR_OK);
    EXPECT_EQ(open.Commit(), CKR_GENERAL_ERROR);
  }
  otherSlot.objects.clear();
  other.reset();

  ReopenFromToken();
  ASSERT_EQ(store_->Load(), CKR_OK);
  ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  ASSERT_EQ(slot_->objects.size(), 2u);
  EXPECT_EQ(objtest::ValueOf(*slot_->Find(1), CKA_VALUE), Filled(50, 1));
  EXPECT_EQ(objtest::ValueOf(*slot_->Find(2), CKA_VALUE), Filled(60, 2));
  CK_TOKEN_INFO info{};
  ASSERT_EQ(store_->GetTokenInfo(&info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 16), "relabelled again");
}

TEST_F(StoreTest, ADetachedStoreAttachesAgainAtTheNextLoad) {
  ASSERT_EQ(store_->Load(), CKR_OK);
  ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  StoreData("kept", Filled(10, 1));
  store_->Detach();
  EXPECT_FALSE(store_->IsTokenInitialized());
  const int reads = token_.reads;
  ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  EXPECT_EQ(token_.reads, reads);  // the blocks stayed in the segment
  EXPECT_TRUE(store_->IsTokenInitialized());
  EXPECT_EQ(slot_->objects.size(), 1u);
}

// Waiting for the blocks to go: at once when whoever cleared them is done, and a lock
// error when another store keeps them.
TEST_F(StoreTest, DetachAndWaitEndsWhenTheBlocksAreGone) {
  ASSERT_EQ(store_->Load(), CKR_OK);
  ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  StoreData("Wang Fang 王芳 certificate request 2024-05-17 09:41:07", Filled(64, 3));
  ASSERT_EQ(Second().Load(), CKR_OK);

  EXPECT_EQ(store_->DetachAndWait(), CKR_CANT_LOCK) << "the other store's blocks stay";
  EXPECT_FALSE(store_->IsTokenInitialized()) << "detached all the same";
  CShareMemory header;
  EXPECT_EQ(header.Open(base_ + "_3_0", false), kIpcOk) << "waiting clears nothing";
  header.Close();

  ASSERT_EQ(Second().ClearSegments(), CKR_OK);
  ASSERT_EQ(store_->LoadObjects(), CKR_OK);  // attaches anew: the token is read again
  ASSERT_EQ(Second().ClearSegments(), CKR_OK);
  EXPECT_EQ(store_->DetachAndWait(), CKR_OK);
  for (int index = 0; index < 3; ++index) {
    CShareMemory block;
    EXPECT_NE(block.Open(base_ + "_3_" + std::to_string(index), false), kIpcOk) << index;
  }
}

// The RSA public-key pass-through asks the token whether it carries the store's file
// system before it reads or writes; the reserved entries touch nothing.
TEST_F(StoreTest, RsaPublicKeysPassThroughToATokenOfTheStoresKind) {
  ASSERT_EQ(store_->Load(), CKR_OK);
  const Bytes modulus = Filled(256, 0x81), exponent = {0x01, 0x00, 0x01};
  token_.rsaKeys[2] = {modulus, exponent};
  struct Case {
    const char* name;
    CK_RV appKind;
    bool withToken;
    CK_RV expected;
  } cases[] = {
      {"a token of the store's kind", CKR_OK, true, CKR_OK},
      {"a token of another kind", CKR_TOKEN_NOT_RECOGNIZED, true, CKR_TOKEN_NOT_RECOGNIZED},
      {"no token", CKR_OK, false, CKR_TOKEN_NOT_PRESENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    token_.appKindResult = c.appKind;
    token_.appKindsAsked.clear();
    CBuddyStore tokenless;
    CStoreBase& store = c.withToken ? static_cast<CStoreBase&>(*store_) : tokenless;

    unsigned char n[256] = {}, e[256] = {};
    unsigned long nLen = sizeof n, eLen = sizeof e;
    EXPECT_EQ(store.ReadRsaPublicKey(2, n, &nLen, e, &eLen, 0), c.expected);
    if (c.expected == CKR_OK) {
      EXPECT_EQ(Bytes(n, n + nLen), modulus);
      EXPECT_EQ(Bytes(e, e + eLen), exponent);
    }
    const Bytes written = Filled(128, 0x33);
    EXPECT_EQ(store.WriteRsaPublicKey(5, written.data(), written.size(), exponent.data(), exponent.size()),
              c.expected);
    EXPECT_EQ(token_.rsaKeys.count(5), c.expected == CKR_OK ? 1u : 0u);
    token_.rsaKeys.erase(5);
    if (c.withToken) {
      EXPECT_EQ(token_.appKindsAsked, (std::vector<CK_ULONG>{0x20000, 0x20000}));
    }
  }

  const int reads = token_.reads;
  const size_t writes = token_.writes.size();
  EXPECT_EQ(store_->Reserved5(), CKR_OK);
  EXPECT_EQ(store_->Reserved22(), CKR_OK);
  EXPECT_EQ(token_.reads, reads);
  EXPECT_EQ(token_.writes.size(), writes);
  EXPECT_TRUE(store_->IsTokenInitialized());

  CBuddyStore bare;  // no token, no slot
  EXPECT_EQ(bare.GetToken(), nullptr);
  EXPECT_EQ(bare.GetOwner(), nullptr);
  EXPECT_EQ(bare.Load(), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(bare.LoadObjects(), CKR_TOKEN_NOT_PRESENT);
  EXPECT_FALSE(bare.IsTokenInitialized());
}
