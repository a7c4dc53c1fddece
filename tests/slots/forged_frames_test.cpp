// Any process of the user can write frames into another's FIFO. Device events in them
// change nothing that the slot table and the PC/SC service do not confirm: no phantom
// slot for a reader that is not there, however many frames come, and no logout for a
// card that is still in its reader. Events of the login state (a PIN changed or locked,
// a login failed) count only when their poster counted them in the slot table: a forged
// one logs nobody out, a genuine one from another process still does, and only once.
#include "SlotFixture.h"
#include "platform/ProcessNotifyChannel.h"
#include "slots/ProcessNotifyMessage.h"
#include "support/ChildProcess.h"

namespace slottest {
namespace {

using talmor::test::ChildProcess;
using talmor::test::SlotTestEnvironment;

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

// A notice of the login state as C_Login and C_SetPIN post it: no device path.
SlotEventRecord LoginNotice(uint32_t slotId, uint32_t code) {
  return SlotEventRecord{slotId, code, 0, 0, "", ""};
}

std::vector<SlotEventRecord> FailedLogins(size_t count) {
  return std::vector<SlotEventRecord>(count, LoginNotice(kSlot, kSlotEventLoginFailed));
}

// Writes the frames into every other process's FIFO of the user, as any process can.
bool SendFrames(const SlotTestEnvironment& env, const std::vector<SlotEventRecord>& frames) {
  ProcessNotifyChannel channel;
  channel.SetFifoRoot(env.FifoRoot());
  channel.SetRuntimeDirectory("");
  if (channel.Open((env.Base() + "_process_notify").c_str()) != kIpcOk) return false;
  for (const SlotEventRecord& record : frames) {
    const std::vector<uint8_t> frame = ProcessNotifyMessage::Build(record);
    if (channel.Send(0, frame.data(), frame.size()) != kIpcOk) return false;
  }
  return true;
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
    std::vector<SlotEventRecord> frames = GetParam().frames;
    frames.push_back(Event(kSlot, kSlotEventObjectWritten, kReader));
    return SendFrames(env_, frames) ? 0 : 1;
  });
  ASSERT_EQ(forger.Wait(), 0);
  do {
    ASSERT_EQ(manager_->WaitForAuxEvent(0, &id, &code, &extra, nullptr), CKR_OK);
    // Nothing of the login state was believed, so nothing of it is told.
    EXPECT_NE(code, kSlotEventLoginFailed);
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
        ForgeryCase{"RemovalUnderAnotherPath", {Event(kSlot, kSlotEventRemoved, kAbsentReader)}},
        ForgeryCase{"PinChangedElsewhere", {LoginNotice(kSlot, kSlotEventPinChanged)}},
        ForgeryCase{"PinLockedElsewhere", {LoginNotice(kSlot, kSlotEventPinLocked)}},
        ForgeryCase{"LoginFailedElsewhere", {LoginNotice(kSlot, kSlotEventLoginFailed)}},
        ForgeryCase{"LoginFailedWithTheReadersPath", {Event(kSlot, kSlotEventLoginFailed, kReader)}},
        ForgeryCase{"FloodOfFailedLogins", FailedLogins(500)},
        ForgeryCase{"LoginFailedInASlotWithoutEntry", {LoginNotice(5, kSlotEventLoginFailed)}}),
    [](const auto& info) { return std::string(info.param.name); });

// Another process's failed login, posted as C_Login posts it, logs this process out; the
// same frame written again afterwards (a replay) does not log the next login out.
class LoginStateFrames : public SlotFixture {};

TEST_F(LoginStateFrames, AGenuineFailedLoginElsewhereLogsOutOnceAndItsReplayDoesNot) {
  talmor::test::FakePcsc::Instance().AddReader(kReader);
  AddCard(kReader);
  CSlot* slot = Arrive(kSlot, kReader);
  ASSERT_NE(slot, nullptr);
  ASSERT_EQ(LoginUser(slot), CKR_OK);
  CK_SLOT_ID id = 0;
  CK_ULONG code = 0, extra = 0;
  ASSERT_EQ(manager_->WaitForAuxEvent(CKF_DONT_BLOCK, &id, &code, &extra, nullptr), CKR_NO_EVENT);
  // What this process has seen: every code up to the closing notice.
  auto codesUntilTheNotice = [&] {
    std::vector<CK_ULONG> codes;
    do {
      EXPECT_EQ(manager_->WaitForAuxEvent(0, &id, &code, &extra, nullptr), CKR_OK);
      codes.push_back(code);
    } while (code != kSlotEventObjectWritten);
    return codes;
  };
  const SlotEventRecord closing = Event(kSlot, kSlotEventObjectWritten, kReader);

  ChildProcess poster([&] {
    CSlotManager other(ManagerOptions());
    if (other.Initialize() != 0) return 1;
    other.PostAuxEvent(kSlot, kSlotEventLoginFailed, 0, "", "", 0);
    return SendFrames(env_, {closing}) ? 0 : 2;
  });
  ASSERT_EQ(poster.Wait(), 0);
  EXPECT_EQ(codesUntilTheNotice(), (std::vector<CK_ULONG>{kSlotEventLoginFailed, kSlotEventObjectWritten}));
  EXPECT_FALSE(slot->IsUserLoggedIn());

  ASSERT_EQ(LoginUser(slot), CKR_OK);
  ChildProcess replayer([&] { return SendFrames(env_, {LoginNotice(kSlot, kSlotEventLoginFailed), closing}) ? 0 : 1; });
  ASSERT_EQ(replayer.Wait(), 0);
  EXPECT_EQ(codesUntilTheNotice(), (std::vector<CK_ULONG>{kSlotEventObjectWritten}));
  EXPECT_TRUE(slot->IsUserLoggedIn());
}

}  // namespace
}  // namespace slottest
