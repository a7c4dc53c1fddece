// The slot map as the rest of the module may ask for it: by name, as a copy, reloaded from
// the shared table, refreshed slot by slot; and the first slot's two announcements.
#include "SlotFixture.h"
#include "slots/SharedSlotTable.h"
#include "support/ChildProcess.h"

namespace slottest {
namespace {

using IdList = std::vector<CK_SLOT_ID>;

IdList Ids(const std::map<CK_SLOT_ID, CSlot*>& slots) {
  IdList ids;
  for (const auto& [id, slot] : slots) ids.push_back(id);
  return ids;
}

class SlotMap : public SlotFixture {
 protected:
  // An entry another process's monitor wrote into the shared table, whose notice never
  // reached this process.
  void WriteEntryElsewhere(uint32_t slotId, const std::string& path, uint32_t deviceCode) {
    CShareMemory& block = manager_->GetShareMemory();
    ASSERT_EQ(block.Lock(), kIpcOk);
    SharedSlotTable table(block.GetData());
    const uint32_t count = table.Count();
    ASSERT_TRUE(table.WriteNew(count, {slotId, true, "QM SLOT " + std::to_string(slotId), path, deviceCode}));
    table.SetCount(count + 1);
    block.IncrementChangeCounter();
    block.Unlock();
  }
  bool TokenMutexExists(const std::string& path) {
    CProcessMutex probe;
    return probe.Open(TokenMutexName(path)) == kIpcOk;
  }
  IdList DrainSlotEvents() {
    IdList ids;
    CK_SLOT_ID id = 0;
    while (manager_->WaitForSlotEvent(CKF_DONT_BLOCK, &id) == CKR_OK) ids.push_back(id);
    return ids;
  }
};

TEST_F(SlotMap, FindsSlotsByTheirExactNameAndCopiesAllOrTheReadyOnes) {
  AddCard(kReader);
  CardSetup foreign;
  foreign.foreignCustomerCode = true;
  AddCard("reader2", foreign);
  AddCard("reader3");
  ASSERT_TRUE(Arrive(1, kReader)->IsTokenRecognized());
  CSlot* two = Arrive(2, "reader2");
  ASSERT_TRUE(two->IsTokenPresent());
  ASSERT_FALSE(two->IsTokenRecognized());
  Arrive(3, "reader3");
  Remove(3, "reader3");

  EXPECT_EQ(manager_->FindSlotByName("QM SLOT 2"), two);
  EXPECT_EQ(manager_->FindSlotByName("QM SLOT 3"), manager_->GetSlot(3));
  EXPECT_EQ(manager_->FindSlotByName("qm slot 2"), nullptr);
  EXPECT_EQ(manager_->FindSlotByName("QM SLOT"), nullptr);
  EXPECT_EQ(Ids(manager_->CopySlots(false)), (IdList{1, 2, 3}));
  EXPECT_EQ(Ids(manager_->CopySlots(true)), IdList{1});
  EXPECT_EQ(manager_->CopySlots(false).at(2), two);
}

// Slots the table has and this process has not are made and connected; the slots this
// process has stay the very same objects, logins and all.
TEST_F(SlotMap, ReloadAddsTheSlotsOfNewEntriesAndKeepsTheOthers) {
  AddCard(kReader);
  AddCard("reader4");
  CSlot* one = Arrive(kSlot, kReader);
  ASSERT_EQ(LoginUser(one), CKR_OK);
  EXPECT_FALSE(manager_->IsSlotTableChanged());
  EXPECT_EQ(manager_->ReloadSlots(), CKR_OK);
  EXPECT_EQ(manager_->GetSlot(4), nullptr);

  WriteEntryElsewhere(4, "reader4", kReaderCode);
  ASSERT_TRUE(manager_->IsSlotTableChanged());
  EXPECT_EQ(manager_->ReloadSlots(), CKR_OK);
  CSlot* four = manager_->GetSlot(4);
  ASSERT_NE(four, nullptr);
  EXPECT_TRUE(four->IsTokenRecognized());
  EXPECT_EQ(four->GetReaderName(), "QM SLOT 4");
  EXPECT_EQ(manager_->GetSlot(kSlot), one);
  EXPECT_TRUE(one->IsUserLoggedIn());
  EXPECT_FALSE(manager_->IsSlotTableChanged());
  EXPECT_EQ(manager_->GetMonitor().CopyDeviceTable().count(4), 1u);

  // A device without a driver: the first failed connect is the answer, the slot stays.
  WriteEntryElsewhere(5, "01100000", kDeviceZrb);
  EXPECT_EQ(manager_->ReloadSlots(true), CKR_HOST_MEMORY);
  ASSERT_NE(manager_->GetSlot(5), nullptr);
  EXPECT_TRUE(manager_->GetSlot(5)->IsTokenPresent());
  EXPECT_FALSE(manager_->IsSlotTableChanged());
  EXPECT_EQ(manager_->GetSlot(4), four);
}

// What another process wrote to the token shows in this process's slot after a refresh.
TEST_F(SlotMap, RefreshBringsInTheObjectsOfOtherProcesses) {
  AddCard(kReader);
  AddCard("reader3");
  CSlot* one = Arrive(kSlot, kReader);
  Arrive(3, "reader3");
  Remove(3, "reader3");  // a slot without a token: nothing to refresh
  const std::string label = "from the other process";
  auto labelled = [&] {
    for (const auto& [handle, object] : one->GetObjectMap()) {
      const CP11ObjAttr* value = object->GetAttribute(CKA_LABEL);
      if (value != nullptr && std::string(reinterpret_cast<const char*>(value->GetValue()), value->GetLength()) == label) {
        return true;
      }
    }
    return false;
  };
  talmor::test::ChildProcess other([&] {
    CSlot slot(manager_.get(), kSlot, "QM SLOT 1", false, env_.Base());
    if (slot.Connect(kReader, kReaderCode) != CKR_OK) return 1;
    AttributeTemplate t;
    t.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Bytes(CKA_LABEL, label.data(), label.size());
    CK_OBJECT_HANDLE handle = 0;
    if (slot.Lock() != CKR_OK) return 2;
    const CK_RV rv = slot.CreateObject(t.Data(), t.Count(), &handle, {});
    slot.Unlock();
    return rv == CKR_OK ? 0 : 3;
  });
  ASSERT_EQ(other.Wait(), 0);
  EXPECT_FALSE(labelled());
  EXPECT_EQ(manager_->RefreshSlots(), CKR_OK);
  EXPECT_TRUE(labelled());
}

// 275 is queued and sent like a device event and changes no slot; 274 is a re-format
// beginning: the first slot lets go of its store and its login. Neither takes the
// token's lock away from the processes that still use the token.
TEST_F(SlotMap, TheFirstSlotsAnnouncementsAreQueuedAndKeepTheTokensLock) {
  AddCard(kReader);
  CSlot* one = Arrive(kSlot, kReader);
  ASSERT_EQ(LoginUser(one), CKR_OK);
  DrainSlotEvents();
  CK_SLOT_ID slot = 0;
  CK_ULONG code = 0, extra = 0;
  ASSERT_EQ(manager_->WaitForAuxEvent(CKF_DONT_BLOCK, &slot, &code, &extra, nullptr), CKR_NO_EVENT);

  EXPECT_EQ(manager_->PostFirstSlotEvent275(), CKR_OK);
  EXPECT_TRUE(one->IsUserLoggedIn());
  EXPECT_TRUE(one->IsStoreReady());
  EXPECT_TRUE(TokenMutexExists(kReader));
  EXPECT_EQ(DrainSlotEvents(), IdList{1});
  ASSERT_EQ(manager_->WaitForAuxEvent(CKF_DONT_BLOCK, &slot, &code, &extra, nullptr), CKR_OK);
  EXPECT_EQ(slot, 1u);
  EXPECT_EQ(code, CK_ULONG(kSlotEventNoReaction));
  EXPECT_EQ(extra, 0u);

  EXPECT_EQ(manager_->PostFirstSlotEvent274(), CKR_OK);
  EXPECT_TRUE(one->IsLoggedOut());
  EXPECT_FALSE(one->IsStoreReady());
  EXPECT_TRUE(one->IsTokenPresent());
  EXPECT_TRUE(TokenMutexExists(kReader));
  EXPECT_EQ(DrainSlotEvents(), IdList{1});
  ASSERT_EQ(manager_->WaitForAuxEvent(CKF_DONT_BLOCK, &slot, &code, &extra, nullptr), CKR_OK);
  EXPECT_EQ(code, CK_ULONG(kSlotEventReformatBegin));

  // A removal is the one event that takes the lock with the token.
  Remove(kSlot, kReader);
  EXPECT_FALSE(TokenMutexExists(kReader));
}

}  // namespace
}  // namespace slottest
