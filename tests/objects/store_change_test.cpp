// Changes of the store: nested parts given back or kept, nothing seen elsewhere before the
// commit, the slot events of a change told only once it is on the token.

#include <algorithm>
#include <functional>
#include <iterator>

#include "StoreFixture.h"
#include "objects/StoreChange.h"

using namespace storetest;

namespace {

using Events = std::vector<std::pair<CK_ULONG, CK_ULONG>>;

class StoreChangeTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_EQ(store_->Load(), CKR_OK);
    slot_->loggedIn = true;
    ASSERT_EQ(store_->LoadObjects(), CKR_OK);
    kept_ = StoreData("kept", Bytes(30, 1));
    ASSERT_EQ(Second().Load(), CKR_OK);
    ASSERT_EQ(Second().LoadObjects(), CKR_OK);
    slot_->events.clear();
  }

  std::vector<std::string> Labels(FakeStoreSlot& slot) {
    std::vector<std::string> labels;
    for (const auto& [handle, object] : slot.objects) {
      const Bytes label = objtest::ValueOf(*object, CKA_LABEL);
      labels.emplace_back(label.begin(), label.end());
    }
    return labels;
  }

  CP11ObjBase* kept_ = nullptr;
};

}  // namespace

TEST_F(StoreChangeTest, AnInnerPartGivenBackLeavesTheRestOfTheChange) {
  const size_t writes = token_.writes.size();
  {
    StoreChange outer(store_.get());
    ASSERT_EQ(store_->CreateObject(NewData("first", Bytes(20, 2))), CKR_OK);
    {
      StoreChange inner(store_.get());
      CP11ObjBase* second = NewData("second", Bytes(20, 3));
      ASSERT_EQ(store_->CreateObject64(second), CKR_OK);
      slot_->objects.erase(second->GetHandle());  // the caller takes its object back
    }
    EXPECT_EQ(token_.writes.size(), writes) << "nothing reaches the token before the commit";
    ASSERT_EQ(Second().LoadObjects(), CKR_OK);
    EXPECT_EQ(Labels(*secondSlot_), std::vector<std::string>{"kept"}) << "nor another process";
    EXPECT_TRUE(slot_->events.empty()) << "nor the slot events of the writes";
    ASSERT_EQ(outer.Commit(), CKR_OK);
  }
  EXPECT_EQ(slot_->events, (Events{{kSlotEventStoreWriteBegin, CKO_DATA},
                                   {kSlotEventStoreWriteDone, CKO_DATA},
                                   {kSlotEventObjectWritten, 2}}));
  ASSERT_EQ(Second().LoadObjects(), CKR_OK);
  EXPECT_EQ(Labels(*secondSlot_), (std::vector<std::string>{"kept", "first"}));
  ReadAgainFromToken();
  EXPECT_EQ(Labels(*slot_), (std::vector<std::string>{"kept", "first"}));
}

// An outer change that ends without its commit gives back what its inner parts kept,
// changes to existing objects included: the slot's objects are rebuilt from the store
// once the change is over.
TEST_F(StoreChangeTest, AChangeNotCommittedGivesBackWhatItsPartsKept) {
  const size_t writes = token_.writes.size();
  {
    StoreChange outer(store_.get());
    ASSERT_EQ(store_->CreateObject(NewData("dropped", Bytes(20, 2))), CKR_OK);
    const char relabel[] = "relabelled";
    ASSERT_EQ(kept_->SetAttribute(CKA_LABEL, relabel, sizeof relabel - 1), CKR_OK);
    ASSERT_EQ(store_->UpdateObject(kept_), CKR_OK);
    ASSERT_EQ(store_->DestroyObject(kept_), CKR_OK);
  }
  EXPECT_EQ(token_.writes.size(), writes);
  EXPECT_EQ(Labels(*slot_), std::vector<std::string>{"kept"});
  EXPECT_TRUE(slot_->events.empty());
  ASSERT_EQ(StoreChange(store_.get()).Commit(), CKR_OK);
  EXPECT_EQ(token_.writes.size(), writes) << "nothing is left to write";
}

// A commit the token refuses: what was pending is gone, a failure is told, and the next
// change starts from what the token holds.
TEST_F(StoreChangeTest, ARefusedCommitLeavesNothingPending) {
  token_.FailWrites(FakeTokenFiles::WriteFault::kRefused);
  CP11ObjBase* refused = NewData("refused", Bytes(40, 4));
  EXPECT_EQ(store_->CreateObject(refused), CKR_DEVICE_ERROR);
  EXPECT_EQ(slot_->events, (Events{{kSlotEventStoreWriteBegin, CKO_DATA}, {kSlotEventStoreWriteFailed, CKO_DATA}}));
  slot_->objects.erase(refused->GetHandle());  // as the slot takes its object back
  ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  EXPECT_EQ(Labels(*slot_), std::vector<std::string>{"kept"});
  ASSERT_EQ(store_->CreateObject(NewData("next", Bytes(40, 5))), CKR_OK);
  ReadAgainFromToken();
  EXPECT_EQ(Labels(*slot_), (std::vector<std::string>{"kept", "next"}));
}

// Whatever the change, the other processes learn that it failed: the writes it announced
// are told as begun and failed, a change that announced none as one failed write; nothing
// of the objects it would have written or removed.
TEST_F(StoreChangeTest, EveryRefusedChangeIsToldAsAFailedWrite) {
  struct Case {
    const char* name;
    std::function<CK_RV()> change;
    Events told;
  };
  const Case cases[] = {
      {"a create inside the slot's change",
       [&] {
         StoreChange slotChange(store_.get());
         const CK_RV rv = store_->CreateObject(NewData("refused", Bytes(40, 4)));
         return rv != CKR_OK ? rv : slotChange.Commit();
       },
       {{kSlotEventStoreWriteBegin, CKO_DATA}, {kSlotEventStoreWriteFailed, CKO_DATA}}},
      {"a destroy", [&] { return store_->DestroyObject(kept_); }, {{kSlotEventStoreWriteFailed, 1}}},
      {"the token label", [&] { return store_->SetLabel("代发工资 2026-12-18 09:41"); },
       {{kSlotEventStoreWriteFailed, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slot_->events.clear();
    token_.FailWrites(FakeTokenFiles::WriteFault::kRefused);
    EXPECT_EQ(c.change(), CKR_DEVICE_ERROR);
    EXPECT_EQ(slot_->events, c.told);
    token_.FailWrites(FakeTokenFiles::WriteFault::kRefused, 0);
    ASSERT_EQ(store_->LoadObjects(), CKR_OK);
    for (auto it = slot_->objects.begin(); it != slot_->objects.end();) {
      it = objtest::ValueOf(*it->second, CKA_LABEL) == objtest::Text("refused") ? slot_->objects.erase(it) : std::next(it);
    }
    kept_ = slot_->Find(kept_->GetHandle());
    ASSERT_NE(kept_, nullptr);
  }
}

// A destroyed record's bytes are wiped on the token once nothing names them; a wipe the
// token refuses is written with the next change.
TEST_F(StoreChangeTest, AWipeTheTokenRefusedGoesWithTheNextChange) {
  const uint32_t offset = static_cast<uint32_t>(RecordOffset(*kept_));
  const Bytes record = objtest::RecordOf(*kept_);
  auto onToken = [&] {
    const Bytes& area = token_.File(FakeTokenFiles::kPublicFile);
    return Bytes(area.begin() + offset, area.begin() + offset + record.size());
  };
  ASSERT_EQ(onToken(), record);
  StoreData("neighbour", Bytes(10, 9));  // the record after it: the room it leaves stays free
  // The directory's write, then the wipe, which the token refuses.
  token_.FailWrites(FakeTokenFiles::WriteFault::kRefused, 1, 1);
  ASSERT_EQ(store_->DestroyObject(kept_), CKR_OK) << "the token holds the destroy";
  slot_->objects.erase(kept_->GetHandle());
  EXPECT_EQ(TokenEntry(token_, 1, 0).length, 0);
  EXPECT_EQ(onToken(), record) << "the refused wipe";
  ASSERT_EQ(store_->CreateObject(NewData("far away", Bytes(3000, 6))), CKR_OK);
  EXPECT_EQ(onToken(), Bytes(record.size(), 0));
}

// C_InitToken is one change: when the token writes only half of it, every store shows
// what the token holds, and the next change starts from there.
TEST_F(StoreChangeTest, AHeaderFileLeftHalfWrittenIsWhatEveryStoreShows) {
  StoreData("second", Bytes(20, 8));
  token_.FailWritesHalfWay();
  ASSERT_EQ(store_->InitToken(token_.soPin.data(), token_.soPin.size(), "new label"), CKR_DEVICE_ERROR);
  ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  const std::vector<std::string> shown = Labels(*slot_);
  ASSERT_EQ(Second().LoadObjects(), CKR_OK);
  EXPECT_EQ(Labels(*secondSlot_), shown);
  ASSERT_EQ(store_->CreateObject(NewData("after", Bytes(20, 7))), CKR_OK);
  CShareMemory header;
  ASSERT_EQ(header.Open(base_ + "_3_0", false), kIpcOk);
  const Bytes& file = token_.File(FakeTokenFiles::kHeaderFile);
  EXPECT_TRUE(std::equal(file.begin(), file.end(), header.GetData())) << "the token's header file is the blocks'";
  std::vector<std::string> expected = shown;
  expected.push_back("after");
  ReadAgainFromToken();
  EXPECT_EQ(Labels(*slot_), expected);
}
