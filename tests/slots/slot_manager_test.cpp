// The slot manager of one process: the shared slot table, the event waits and the
// remembered login. Device events are fed as the monitor hands them over; frames as the
// notification channel hands them over.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/DeviceCodes.h"
#include "platform/ByteUtils.h"
#include "slots/CSlotManager.h"
#include "slots/ProcessNotifyMessage.h"
#include "slots/SharedSlotTable.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/FakePcsc.h"
#include "support/FakeUsbBus.h"
#include "support/OpenSslOracle.h"
#include "support/SlotTestEnvironment.h"

using talmor::test::ChildProcess;
using talmor::test::FakePcsc;
using talmor::test::FakeUsbBus;
using talmor::test::SlotTestEnvironment;

namespace {

// Drives one slot manager through its two inputs and checks what comes out. Feed stands for this
// process's own monitor, which writes the shared table; Notify and OnProcessNotify stand for
// another process, whose table change is already made and is only mirrored here. Results are read
// from the slot objects, from the two event waits and from the raw bytes of the shared table, so
// the byte layout is part of what is tested. This constant bounds the waits on background threads,
// so a wake that never comes fails a test at that point.
constexpr int kWaitMs = talmor::test::kPatienceMs;

// The parameters put the device code before the extra value, while the record holds them the other
// way round; the initialiser swaps them. The slot name always follows from the slot number, so
// slot 2 is "QM SLOT 2".
SlotEventRecord Event(uint32_t slot, uint32_t code, const std::string& path = "", uint32_t deviceCode = 0,
                      uint32_t extra = 0) {
  return SlotEventRecord{slot, code, extra, deviceCode, path, "QM SLOT " + std::to_string(slot)};
}

// Each slot gets a reader path of its own: slot 3 arrives as "BR xCask5815Auto 03".
SlotEventRecord Arrival(uint32_t slot) {
  return Event(slot, kSlotEventArrived, "BR xCask5815Auto 0" + std::to_string(slot), kDevice5815Pcsc);
}

// The fakes are reset and installed before the manager is built, and the monitor is not started
// here, so in most tests the only device events are those the test feeds.
class SlotManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakePcsc::Instance().Reset();
    FakePcsc::Install();
    FakeUsbBus::Instance().Reset();
    manager_ = std::make_unique<CSlotManager>(Options());
    ASSERT_EQ(manager_->Initialize(), 0u);
  }
  void TearDown() override {
    // The manager goes first, while the fake PC/SC is still installed; the other order would let
    // its shutdown run against the restored functions.
    manager_.reset();
    FakePcsc::Restore();
  }

  SlotManagerOptions Options() const { return env_.ManagerOptions(); }

  // A view onto the manager's shared memory, not a copy: writes through it change the real table,
  // and it must not outlive the manager. Reads through it take no lock.
  SharedSlotTable Table() { return SharedSlotTable(manager_->GetShareMemory().GetData()); }
  const uint8_t* TableBytes() { return manager_->GetShareMemory().GetData(); }
  uint32_t Counter() { return manager_->GetShareMemory().GetChangeCounter(); }

  // Asks for the length first and fills a list of exactly that size in the second call. With no
  // slots the vector's data may be null, which makes the second call just another length query and
  // still gives an empty list.
  std::vector<CK_SLOT_ID> SlotIds(bool presentOnly) {
    CK_ULONG count = 0;
    EXPECT_EQ(manager_->GetSlotList(presentOnly, nullptr, &count), CKR_OK);
    std::vector<CK_SLOT_ID> ids(count);
    EXPECT_EQ(manager_->GetSlotList(presentOnly, ids.data(), &count), CKR_OK);
    return ids;
  }
  // The slot ids the non-blocking wait gives until it reports no event.
  std::vector<CK_SLOT_ID> DrainSlotEvents() {
    // Any result other than CKR_OK ends the loop, so a test that cares about the reason calls the
    // wait once more and checks for CKR_NO_EVENT.
    std::vector<CK_SLOT_ID> ids;
    CK_SLOT_ID id = 0;
    while (manager_->WaitForSlotEvent(CKF_DONT_BLOCK, &id) == CKR_OK) ids.push_back(id);
    return ids;
  }
  CK_RV Feed(const SlotEventRecord& record) { return manager_->OnDeviceEvent(&record); }
  // Takes the whole path of a foreign notice, from building the message to parsing it.
  // OnProcessNotify reports nothing back, so its effect has to be looked up afterwards.
  void Notify(const SlotEventRecord& record) {
    const std::vector<uint8_t> message = ProcessNotifyMessage::Build(record);
    manager_->OnProcessNotify(message.data(), message.size());
  }

  // Declared before the manager because the manager's options come from it; members are destroyed
  // in reverse order, so it also outlives the manager.
  SlotTestEnvironment env_{"Mgr"};
  std::unique_ptr<CSlotManager> manager_;
};

}  // namespace

TEST_F(SlotManagerTest, TheFirstProcessStartsWithSlotOneAndNoToken) {
  EXPECT_TRUE(manager_->IsFirstProcess());
  EXPECT_EQ(SlotIds(false), std::vector<CK_SLOT_ID>{1});
  EXPECT_TRUE(SlotIds(true).empty());
  ASSERT_NE(manager_->GetSlot(1), nullptr);
  EXPECT_EQ(manager_->GetSlot(1)->GetReaderName(), "QM SLOT 1");
  EXPECT_EQ(manager_->GetSlot(2), nullptr);

  // The table starts with a 32-bit little-endian entry count, and entries of 360 bytes follow from
  // offset 4. Within an entry the slot id is at 0, the present byte at 4, the name at 52, the
  // device path from 85 and the device code at 356.
  const uint8_t* t = TableBytes();
  EXPECT_EQ(GetLEUInt32(t), 1u);
  EXPECT_EQ(GetLEUInt32(t + 4), 1u);
  EXPECT_EQ(t[4 + 4], 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(t + 4 + 52), "QM SLOT 1");
  EXPECT_TRUE(std::all_of(t + 4 + 85, t + 4 + 355, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(GetLEUInt32(t + 4 + 356), 0u);
  EXPECT_GT(Counter(), 0u);
  // The counter has moved because this process wrote slot 1, yet its own writes do not count as a
  // change it still has to load.
  EXPECT_FALSE(manager_->IsSlotTableChanged());
}

TEST_F(SlotManagerTest, GetSlotListFollowsTheLengthConvention) {
  ASSERT_EQ(Feed(Arrival(3)), CKR_OK);
  ASSERT_EQ(Feed(Arrival(2)), CKR_OK);
  ASSERT_EQ(Feed(Event(2, kSlotEventRemoved)), CKR_OK);
  // Slots 1, 2 and 3 exist now, but only 3 holds a token: 1 never had one and 2 lost its own. A
  // list that is too short still gets the needed length, so 2 given for 3 slots comes back as 3.
  const struct {
    const char* name;
    bool presentOnly;
    bool withList;
    CK_ULONG given;
    CK_RV rv;
    CK_ULONG count;
    std::vector<CK_SLOT_ID> ids;
  } cases[] = {
      {"length of all", false, false, 0, CKR_OK, 3, {}},
      {"length of present", true, false, 0, CKR_OK, 1, {}},
      {"all", false, true, 3, CKR_OK, 3, {1, 2, 3}},
      {"present", true, true, 1, CKR_OK, 1, {3}},
      {"one too small", false, true, 2, CKR_BUFFER_TOO_SMALL, 3, {}},
      {"larger than needed", false, true, 9, CKR_OK, 3, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    std::vector<CK_SLOT_ID> list(9, 0);
    CK_ULONG count = c.given;
    EXPECT_EQ(manager_->GetSlotList(c.presentOnly, c.withList ? list.data() : nullptr, &count), c.rv) << c.name;
    EXPECT_EQ(count, c.count) << c.name;
    // Rows without ids are length queries or failures, for which the content of the list is not
    // checked.
    if (!c.ids.empty()) {
      EXPECT_EQ(std::vector<CK_SLOT_ID>(list.begin(), list.begin() + count), c.ids) << c.name;
    }
  }
  EXPECT_EQ(manager_->GetSlotList(false, nullptr, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(SlotManagerTest, AReaderFromTheMonitorFillsSlotOne) {
  FakePcsc::Instance().AddReader("BR xCask5815Auto 00 00");
  ASSERT_EQ(manager_->StartMonitor(), 0u);
  CK_SLOT_ID slot = 0;
  // Flags 0 block until the monitor has reported the reader, so the checks below find the slot
  // filled. The reader takes slot 1, which was there without a token, instead of opening a new
  // one.
  ASSERT_EQ(manager_->WaitForSlotEvent(0, &slot), CKR_OK);
  EXPECT_EQ(slot, 1u);
  ASSERT_TRUE(manager_->GetSlot(1)->IsTokenPresent());
  EXPECT_EQ(manager_->GetSlot(1)->GetDevicePath(), "BR xCask5815Auto 00 00");
  EXPECT_EQ(manager_->GetDeviceCode(1), kDevice5815Pcsc);
  const SharedSlotTable::Entry entry = Table().Read(0);
  EXPECT_TRUE(entry.present);
  EXPECT_EQ(entry.devicePath, "BR xCask5815Auto 00 00");
  EXPECT_EQ(entry.deviceCode, kDevice5815Pcsc);
}

struct WaitCase {
  const char* name;
  std::vector<SlotEventRecord> events;
  std::vector<CK_SLOT_ID> delivered;
};

class SlotEventWait : public SlotManagerTest, public ::testing::WithParamInterface<WaitCase> {};

// Pending events are kept per slot and not as a queue: an arrival and a removal of slot 2 give one
// event, and slot 3 before slot 2 is delivered as 2, 3. Feeding everything before the first wait
// is what lets them pile up.
TEST_P(SlotEventWait, DeliversEachSlotOnceLowestFirst) {
  for (const SlotEventRecord& event : GetParam().events) ASSERT_EQ(Feed(event), CKR_OK);
  EXPECT_EQ(DrainSlotEvents(), GetParam().delivered);
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(manager_->WaitForSlotEvent(CKF_DONT_BLOCK, &slot), CKR_NO_EVENT);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SlotEventWait,
    ::testing::Values(WaitCase{"NothingPending", {}, {}},
                      WaitCase{"TwoEventsOfOneSlotAreOne", {Arrival(2), Event(2, kSlotEventRemoved)}, {2}},
                      WaitCase{"LowestSlotFirst", {Arrival(3), Arrival(2)}, {2, 3}},
                      WaitCase{"ArrivalForAPresentTokenIsNoEvent", {Arrival(2), Arrival(2)}, {2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SlotManagerTest, ABlockedWaitWakesForAnEventAndAnyFlagsOtherThanOneBlock) {
  // CKF_DONT_BLOCK is 1, and only exactly that value returns at once; 3 contains the bit and still
  // blocks. The arrivals go to slots 2, 4 and 5, because a second arrival at a slot with a token
  // would be no event and would wake nobody.
  for (CK_FLAGS flags : {CK_FLAGS(0), CK_FLAGS(2), CK_FLAGS(3)}) {
    auto waiter = std::async(std::launch::async, [&] {
      CK_SLOT_ID slot = 0;
      const CK_RV rv = manager_->WaitForSlotEvent(flags, &slot);
      return std::make_pair(rv, slot);
    });
    // A timeout is the wanted result here: it shows that the wait was still blocking before the
    // arrival was fed.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << flags;
    const SlotEventRecord arrival = Arrival(static_cast<uint32_t>(2 + flags));
    ASSERT_EQ(Feed(arrival), CKR_OK);
    ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), std::make_pair(CKR_OK, CK_SLOT_ID(2 + flags)));
  }
  EXPECT_EQ(manager_->WaitForSlotEvent(0, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(SlotManagerTest, WakingTheWaitersEndsTheRunningWaitsOnly) {
  // Three waits for slot events and three for aux events run side by side, and one call has to end
  // both kinds.
  std::vector<std::future<CK_RV>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] {
      CK_SLOT_ID slot;
      return manager_->WaitForSlotEvent(0, &slot);
    }));
    waiters.push_back(std::async(std::launch::async, [&] {
      CK_SLOT_ID slot;
      CK_ULONG code, extra;
      return manager_->WaitForAuxEvent(0, &slot, &code, &extra, nullptr);
    }));
  }
  // A waiter that had not yet begun to wait is ended by a later wake.
  for (auto& w : waiters) {
    // A wake is not remembered for waits that begin later, so it is repeated until this waiter is
    // done. Calling it once could miss a thread that had not reached its wait yet.
    ASSERT_TRUE(talmor::test::Eventually([&] {
      manager_->WakeWaiters();
      return w.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
    }));
    EXPECT_EQ(w.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
  }
  // Waits that start afterwards (the module initialised again) see events as before.
  ASSERT_EQ(Feed(Arrival(2)), CKR_OK);
  CK_SLOT_ID slot = 0;
  CK_ULONG code, extra;
  EXPECT_EQ(manager_->WaitForSlotEvent(0, &slot), CKR_OK);
  EXPECT_EQ(slot, 2u);
  // The one arrival is delivered through both waits; taking it from the slot wait does not remove
  // it from the aux queue.
  EXPECT_EQ(manager_->WaitForAuxEvent(CKF_DONT_BLOCK, &slot, &code, &extra, nullptr), CKR_OK);
  EXPECT_EQ(slot, 2u);
  auto later = std::async(std::launch::async, [&] {
    CK_SLOT_ID arrived = 0;
    const CK_RV rv = manager_->WaitForSlotEvent(0, &arrived);
    return std::make_pair(rv, arrived);
  });
  ASSERT_EQ(Feed(Arrival(3)), CKR_OK);
  ASSERT_EQ(later.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_EQ(later.get(), std::make_pair(CKR_OK, CK_SLOT_ID(3)));
}

TEST_F(SlotManagerTest, AuxEventsComeOldestFirstFromTheFirstAuxWaitOnWithinTheirCap) {
  CK_SLOT_ID slot;
  CK_ULONG code, extra;
  auto auxWait = [&] { return manager_->WaitForAuxEvent(CKF_DONT_BLOCK, &slot, &code, &extra, nullptr); };
  Notify(Event(1, kSlotEventObjectWritten, "", 0, 0x11));  // before any aux wait: not kept
  EXPECT_EQ(auxWait(), CKR_NO_EVENT);

  Notify(Event(1, kSlotEventObjectWritten, "", 0, 0x8001));
  Notify(Event(1, kSlotEventObjectRemoved, "", 0, 0x8002));
  ASSERT_EQ(Feed(Arrival(2)), CKR_OK);
  // The process that changed the PIN counted the change in the table before it told.
  Table().CountLoginEvent(static_cast<uint32_t>(Table().Find(2)));
  Notify(Event(2, kSlotEventPinChanged));
  // Object events carry their extra value through, while the arrival and the PIN change give 0.
  // The arrival from this process's own monitor stands in the same queue as the notices, in the
  // order they came.
  const struct {
    CK_SLOT_ID slot;
    CK_ULONG code, extra;
  } expected[] = {{1, 3, 0x8001}, {1, 4, 0x8002}, {2, 1, 0}, {2, 6, 0}};
  for (const auto& e : expected) {
    ASSERT_EQ(auxWait(), CKR_OK);
    EXPECT_EQ(slot, e.slot);
    EXPECT_EQ(code, e.code);
    EXPECT_EQ(extra, e.extra);
  }
  EXPECT_EQ(auxWait(), CKR_NO_EVENT);
  EXPECT_EQ(DrainSlotEvents(), std::vector<CK_SLOT_ID>{2});  // only device events reach the slot wait

  // One past the cap empties the queue and stops keeping aux events until the next wait.
  for (int i = 0; i <= 500; ++i) Notify(Event(1, kSlotEventObjectWritten, "", 0, static_cast<uint32_t>(i)));
  Notify(Event(1, kSlotEventObjectWritten, "", 0, 0x999));
  EXPECT_EQ(auxWait(), CKR_NO_EVENT);
  Notify(Event(1, kSlotEventObjectRemoved, "", 0, 0x777));
  ASSERT_EQ(auxWait(), CKR_OK);
  EXPECT_EQ(extra, 0x777u);
}

TEST_F(SlotManagerTest, ARemovalLeavesTheSlotWithoutTokenItsEntryAbsentAndItsLoginForgotten) {
  const SlotEventRecord arrival = Arrival(2);
  ASSERT_EQ(Feed(arrival), CKR_OK);
  const unsigned char pin[] = "1234";
  manager_->SetCachedPin(2, pin, 4);
  const uint32_t before = Counter();
  ASSERT_EQ(Feed(Event(2, kSlotEventRemoved)), CKR_OK);

  // Marking the entry absent and forgetting the login are counted as one change, not two.
  EXPECT_EQ(Counter(), before + 1);
  EXPECT_FALSE(manager_->IsSlotTableChanged());
  const int index = Table().Find(2);
  ASSERT_EQ(index, 1);
  // Slot 1 holds entry 0, so slot 2 is entry 1 and starts at byte 4 + 360 = 364. Byte 10 of an
  // entry is the length of the remembered PIN, and the 31 bytes from 11 on hold the PIN itself.
  const uint8_t* entry = TableBytes() + 4 + 360 * index;
  EXPECT_EQ(entry[4], 0);
  EXPECT_TRUE(std::all_of(entry + 85, entry + 355, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(entry[10], 0);
  EXPECT_TRUE(std::all_of(entry + 11, entry + 42, [](uint8_t b) { return b == 0; }));
  // The device code outlives the removal, although the removal event itself carried 0.
  EXPECT_EQ(GetLEUInt32(entry + 356), kDevice5815Pcsc);
  ASSERT_NE(manager_->GetSlot(2), nullptr);
  EXPECT_FALSE(manager_->GetSlot(2)->IsTokenPresent());
  // A slot without a token stays in the full list, so its id remains valid for callers that know
  // it.
  EXPECT_EQ(SlotIds(false), (std::vector<CK_SLOT_ID>{1, 2}));

  // The arrival of a present token changes nothing.
  ASSERT_EQ(Feed(arrival), CKR_OK);
  const uint32_t present = Counter();
  DrainSlotEvents();
  ASSERT_EQ(Feed(arrival), CKR_OK);
  EXPECT_EQ(Counter(), present);
  EXPECT_TRUE(DrainSlotEvents().empty());
}

TEST_F(SlotManagerTest, ATwelfthDeviceIsRefusedInsteadOfWrittenPastTheTable) {
  // Slot 1 exists already and is only filled, so eleven arrivals make eleven entries. They end at
  // 4 + 11 * 360 = 3964, just below the PIN key at 3968; a twelfth would run over the key and past
  // byte 4096.
  for (uint32_t slot = 1; slot <= 11; ++slot) ASSERT_EQ(Feed(Arrival(slot)), CKR_OK) << slot;
  EXPECT_EQ(Table().Count(), 11u);
  DrainSlotEvents();
  // The snapshot covers the key area behind the entries as well, so a refused arrival that touched
  // any of these bytes would show.
  const std::vector<uint8_t> before(TableBytes(), TableBytes() + 4096);

  EXPECT_EQ(Feed(Arrival(12)), CKR_HOST_MEMORY);
  EXPECT_EQ(std::vector<uint8_t>(TableBytes(), TableBytes() + 4096), before);
  EXPECT_EQ(manager_->GetSlot(12), nullptr);
  EXPECT_TRUE(DrainSlotEvents().empty());

  // A slot whose device went away takes the next one.
  ASSERT_EQ(Feed(Event(5, kSlotEventRemoved)), CKR_OK);
  // The same slot number comes back with another path and reuses entry 4, so a full table still
  // takes a device once a slot is free.
  ASSERT_EQ(Feed(Event(5, kSlotEventArrived, "BR xCask5815Auto 99", kDevice5815Pcsc)), CKR_OK);
  EXPECT_EQ(Table().Read(4).devicePath, "BR xCask5815Auto 99");
}

TEST_F(SlotManagerTest, DevicePathsAndNamesMustFitTheirFields) {
  // 261 characters is the longest path that fits and 262 is refused. A name of 33 characters is
  // refused as well, since its field runs from 52 to 84 and needs room for the terminating zero.
  // The refusals leave no half-made entry behind: the count stays 1.
  EXPECT_EQ(Feed(Event(2, kSlotEventArrived, std::string(262, 'p'), kDevice5815Pcsc)), CKR_ARGUMENTS_BAD);
  SlotEventRecord longName = Arrival(2);
  longName.slotName = std::string(33, 'n');
  EXPECT_EQ(Feed(longName), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(Table().Count(), 1u);
  ASSERT_EQ(Feed(Event(2, kSlotEventArrived, std::string(261, 'p'), kDevice5815Pcsc)), CKR_OK);
  EXPECT_EQ(Table().Read(1).devicePath, std::string(261, 'p'));
  EXPECT_EQ(manager_->OnDeviceEvent(nullptr), CKR_ARGUMENTS_BAD);
}

// Every device attached to a slot is counted in its entry, with the serial number of the
// card that was attached: another process tells a card put back, or another in its place,
// from the one it holds, though the reader is the same.
TEST_F(SlotManagerTest, EachAttachmentIsCountedInTheSharedTable) {
  ASSERT_EQ(Feed(Arrival(2)), CKR_OK);
  const SharedSlotTable::Entry first = Table().Read(1);
  ASSERT_EQ(Feed(Event(2, kSlotEventRemoved, first.devicePath, kDeviceNone)), CKR_OK);
  EXPECT_FALSE(Table().Read(1).present);
  EXPECT_EQ(Table().Read(1).serial, (std::array<uint8_t, 8>{})) << "the card's serial goes with it";
  ASSERT_EQ(Feed(Arrival(2)), CKR_OK);
  const SharedSlotTable::Entry second = Table().Read(1);
  EXPECT_TRUE(second.present);
  EXPECT_EQ(second.devicePath, first.devicePath);
  // Only the arrival adds to the count, not the removal between the two. The path is the same both
  // times, so this number is what tells the attachments apart.
  EXPECT_EQ(second.attachments, first.attachments + 1);
  EXPECT_EQ(manager_->GetSlot(2)->GetSharedAttachment(), second.attachments);
}

TEST_F(SlotManagerTest, TheRememberedPinIsProtectedReadableAndClearedPerSlot) {
  ASSERT_EQ(Feed(Arrival(2)), CKR_OK);
  const std::string pin1 = "31415926", pin2 = "correct horse battery staple 31";  // 31 bytes
  manager_->SetCachedPin(1, reinterpret_cast<const unsigned char*>(pin1.data()), pin1.size());
  manager_->SetCachedPin(2, reinterpret_cast<const unsigned char*>(pin2.data()), pin2.size());

  // Never in clear anywhere in the table.
  const std::string bytes(reinterpret_cast<const char*>(TableBytes()), 4096);
  EXPECT_EQ(bytes.find(pin1), std::string::npos);
  EXPECT_EQ(bytes.find(pin2.substr(0, 8)), std::string::npos);

  // AES-256-CTR under the table's key, checked with OpenSSL.
  const uint8_t* entry = TableBytes() + 4;
  // The starting counter block is the 8 bytes stored at 4000, then zeros except for a 1 in byte
  // 11. The field of 31 bytes needs two AES blocks, and counting up from zero in the last byte
  // does not reach byte 11.
  uint8_t iv[16] = {};
  std::memcpy(iv, TableBytes() + 4000, 8);
  iv[11] = 1;
  const std::vector<uint8_t> plain = talmor::test::oracle::Cipher(
      EVP_aes_256_ctr(), {TableBytes() + 3968, TableBytes() + 4000}, {iv, iv + 16}, {entry + 11, entry + 42}, false);
  // The length stands in clear beside the encrypted field. The whole field is encrypted with zeros
  // after the PIN, so the 8 digits are followed by 23 zero bytes once decrypted.
  EXPECT_EQ(entry[10], pin1.size());
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + static_cast<long>(pin1.size())), pin1);
  EXPECT_TRUE(
      std::all_of(plain.begin() + static_cast<long>(pin1.size()), plain.end(), [](uint8_t b) { return b == 0; }));

  auto read = [&](CK_SLOT_ID slot) {
    unsigned char out[31];
    // 99 is a marker no stored PIN can have as its length. It separates a slot that does not
    // exist, where the length is left alone, from one with nothing remembered, where it becomes 0.
    CK_ULONG length = 99;
    manager_->GetCachedPin(slot, out, &length);
    return length == 99 ? std::string("untouched") : std::string(reinterpret_cast<char*>(out), length);
  };
  EXPECT_EQ(read(1), pin1);
  EXPECT_EQ(read(2), pin2);
  EXPECT_EQ(read(7), "untouched");

  // Entry 1 in full, bytes 364 to 723: clearing slot 1 must not change a single byte of its
  // neighbour.
  const std::vector<uint8_t> slot2Before(TableBytes() + 4 + 360, TableBytes() + 4 + 720);
  manager_->ClearCachedPin(1);
  EXPECT_EQ(read(1), "");
  EXPECT_EQ(entry[10], 0);
  EXPECT_EQ(std::vector<uint8_t>(TableBytes() + 4 + 360, TableBytes() + 4 + 720), slot2Before);
  EXPECT_EQ(read(2), pin2);

  // Lengths the field cannot take store nothing and forget what was there.
  const std::string tooLong(32, '7');
  manager_->SetCachedPin(2, reinterpret_cast<const unsigned char*>(tooLong.data()), tooLong.size());
  EXPECT_EQ(read(2), "");
  manager_->SetCachedPin(1, reinterpret_cast<const unsigned char*>(pin1.data()), 0);
  EXPECT_EQ(read(1), "");
}

TEST_F(SlotManagerTest, AnotherProcessReadsTheRememberedPinBack) {
  const std::string pin = "024680";
  manager_->SetCachedPin(1, reinterpret_cast<const unsigned char*>(pin.data()), pin.size());
  // The child's return value names the step that failed: 1 for the start, 2 when it did not join
  // the existing table and 3 for a different PIN. Reading the PIN back works because its key lies
  // in the shared table.
  ChildProcess other([&] {
    CSlotManager second(Options());
    if (second.Initialize() != 0) return 1;
    if (second.IsFirstProcess()) return 2;
    unsigned char out[31];
    CK_ULONG length = 0;
    second.GetCachedPin(1, out, &length);
    return std::string(reinterpret_cast<char*>(out), length) == pin ? 0 : 3;
  });
  EXPECT_EQ(other.Wait(), 0);
}

struct MalformedCase {
  const char* name;
  std::vector<uint8_t> message;
};

class MalformedNotify : public SlotManagerTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedNotify, ChangesNothing) {
  CK_SLOT_ID slot;
  CK_ULONG code, extra;
  // This first wait switches the keeping of aux events on. Without it the same check after the
  // message would pass even if the message had been queued.
  EXPECT_EQ(manager_->WaitForAuxEvent(CKF_DONT_BLOCK, &slot, &code, &extra, nullptr), CKR_NO_EVENT);
  const uint32_t counter = Counter();
  manager_->OnProcessNotify(GetParam().message.data(), GetParam().message.size());
  EXPECT_EQ(manager_->GetSlot(3), nullptr);
  EXPECT_TRUE(DrainSlotEvents().empty());
  EXPECT_EQ(manager_->WaitForAuxEvent(CKF_DONT_BLOCK, &slot, &code, &extra, nullptr), CKR_NO_EVENT);
  EXPECT_EQ(Counter(), counter);
}

std::vector<uint8_t> ArrivalMessage() {
  return ProcessNotifyMessage::Build(Event(3, kSlotEventArrived, "01100000", kDeviceBankToken));
}

// L is the little-endian length at offset 4 and counts what follows the first 8 bytes. A correct
// message has its size minus 8 there, so minus 7 claims one byte too many and minus 9 one too few.
std::vector<uint8_t> WithL(uint32_t L) {
  std::vector<uint8_t> m = ArrivalMessage();
  PutLEUInt32(m.data() + 4, L);
  return m;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MalformedNotify,
    ::testing::Values(MalformedCase{"L11", WithL(11)}, MalformedCase{"L12", WithL(12)},
                      MalformedCase{"LOneTooMany", WithL(static_cast<uint32_t>(ArrivalMessage().size() - 7))},
                      MalformedCase{"LOneTooFew", WithL(static_cast<uint32_t>(ArrivalMessage().size() - 9))},
                      MalformedCase{"CutInTheName",
                                    [] {
                                      std::vector<uint8_t> m = ArrivalMessage();
                                      m.pop_back();
                                      // L is corrected to the shortened message, so the two agree
                                      // and only the cut name itself can give the message away.
                                      PutLEUInt32(m.data() + 4, static_cast<uint32_t>(m.size() - 8));
                                      return m;
                                    }()},
                      MalformedCase{"NameTooLongForTheTable",
                                    ProcessNotifyMessage::Build(SlotEventRecord{3, 1, 0, kDeviceBankToken, "01100000",
                                                                                std::string(40, 'n')})},
                      MalformedCase{"Empty", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SlotManagerTest, AWellFormedArrivalFromAnotherProcessIsMirrored) {
  // The sender put the device into the shared table before it told the others.
  SharedSlotTable table = Table();
  const uint32_t entries = table.Count();
  SlotEventRecord arrival;
  ASSERT_TRUE(ProcessNotifyMessage::Parse(ArrivalMessage().data(), ArrivalMessage().size(), &arrival));
  // The entry is written behind the last one before the count is raised, so the count never covers
  // an entry that is not filled in.
  ASSERT_TRUE(table.WriteNew(entries, SharedSlotTable::Entry{3, true, arrival.slotName, "01100000", kDeviceBankToken}));
  table.SetCount(entries + 1);
  const std::vector<uint8_t> message = ArrivalMessage();
  manager_->OnProcessNotify(message.data(), message.size());
  ASSERT_NE(manager_->GetSlot(3), nullptr);
  EXPECT_TRUE(manager_->GetSlot(3)->IsTokenPresent());
  EXPECT_EQ(DrainSlotEvents(), std::vector<CK_SLOT_ID>{3});
  // Mirroring also has to reach the monitor's own device table, not just the slot map and the
  // event wait.
  const auto devices = manager_->GetMonitor().CopyDeviceTable();
  ASSERT_EQ(devices.count(3), 1u);
  EXPECT_EQ(devices.at(3).devicePath, "01100000");
  // Mirroring writes nothing to the shared table: the sender did.
  EXPECT_EQ(Table().Count(), entries + 1);
}
