// Any process of the user can write frames into another's FIFO. Device events in them
// change nothing that the slot table and the PC/SC service do not confirm: no phantom
// slot for a reader that is not there, however many frames come, and no logout for a
// card that is still in its reader.
#include "SlotFixture.h"
#include "platform/ProcessNotifyChannel.h"
#include "slots/ProcessNotifyMessage.h"
#include "support/ChildProcess.h"

namespace slottest {
namespace {

using talmor::test::ChildProcess;

const std::string kAbsentReader = "BR xCask5815Auto 01 00";
constexpr uint32_t kFloodFrames = 2000;

SlotEventRecord Event(uint32_t slotId, uint32_t code, const std::string& path) {
  return SlotEventRecord{slotId, code, 0, static_cast<uint32_t>(kReaderCode), path, "QM SLOT " + std::to_string(slotId)};
}

struct ForgeryCase {
  const char* name;
  std::vector<SlotEventRecord> frames;
};

std::vector<SlotEventRecord> Flood() {
  std::vector<SlotEventRecord> frames;
  for (uint32_t id = 2; id < 2 + kFloodFrames; ++id) frames.push_back(Event(id, kSlotEventArrived, kAbsentReader));
  return frames;
}

class ForgedFrames : public SlotFixture, public ::testing::WithParamInterface<ForgeryCase> {};

TEST_P(ForgedFrames, LeaveTheSlotsAsThePcscServiceSeesThem) {
  talmor::test::FakePcsc::Instance().AddReader(kReader);
  AddCard(kReader);
  AddCard(kAbsentReader);  // a card the drivers could reach, in a reader pcscd does not list
  CSlot* slot = Arrive(kSlot, kReader);
  ASSERT_NE(slot, nullptr);
  ASSERT_EQ(LoginUser(slot), CKR_OK);
  CK_SLOT_ID id = 0;
  CK_ULONG code = 0, extra = 0;
  ASSERT_EQ(manager_->WaitForSlotEvent(CKF_DONT_BLOCK, &id), CKR_OK);  // the arrival itself
  ASSERT_EQ(manager_->WaitForAuxEvent(CKF_DONT_BLOCK, &id, &code, &extra, nullptr), CKR_NO_EVENT);

  // Another process of the user writes the frames, then a notice that is no device
  // event: once the notice is here, every frame before it has been handled.
  ChildProcess forger([&] {
    ProcessNotifyChannel channel;
    channel.SetFifoRoot(env_.FifoRoot());
    channel.SetRuntimeDirectory("");
    if (channel.Open((env_.Base() + "_process_notify").c_str()) != kIpcOk) return 1;
    for (const SlotEventRecord& record : GetParam().frames) {
      const std::vector<uint8_t> frame = ProcessNotifyMessage::Build(record);
      if (channel.Send(0, frame.data(), frame.size()) != kIpcOk) return 2;
    }
    const std::vector<uint8_t> last = ProcessNotifyMessage::Build(Event(kSlot, kSlotEventObjectWritten, kReader));
    return channel.Send(0, last.data(), last.size()) == kIpcOk ? 0 : 3;
  });
  ASSERT_EQ(forger.Wait(), 0);
  do {
    ASSERT_EQ(manager_->WaitForAuxEvent(0, &id, &code, &extra, nullptr), CKR_OK);
  } while (code != kSlotEventObjectWritten);

  CK_ULONG count = 0;
  ASSERT_EQ(manager_->GetSlotList(false, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(manager_->GetSlot(kSlot), slot);
  EXPECT_TRUE(slot->IsTokenPresent());
  EXPECT_EQ(slot->GetDevicePath(), kReader);
  EXPECT_TRUE(slot->IsUserLoggedIn());
  EXPECT_EQ(manager_->WaitForSlotEvent(CKF_DONT_BLOCK, &id), CKR_NO_EVENT);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ForgedFrames,
    ::testing::Values(
        ForgeryCase{"ArrivalOfAReaderThatIsNotThere", {Event(2, kSlotEventArrived, kAbsentReader)}},
        ForgeryCase{"ArrivalInTheSlotOfThePresentReader", {Event(kSlot, kSlotEventArrived, kAbsentReader)}},
        ForgeryCase{"ArrivalUnderASlotIdPastTheBound", {Event(70000, kSlotEventArrived, kReader)}},
        ForgeryCase{"FloodOfArrivals", Flood()},
        ForgeryCase{"RemovalOfACardStillInItsReader", {Event(kSlot, kSlotEventRemoved, kReader)}},
        ForgeryCase{"RemovalUnderAnotherPath", {Event(kSlot, kSlotEventRemoved, kAbsentReader)}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace slottest
