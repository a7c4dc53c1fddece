// Slots kept in step between real processes: the one that runs the device monitor and
// the ones that mirror it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "core/DeviceCodes.h"
#include "platform/ProcessNotifyChannel.h"
#include "slots/CSlotManager.h"
#include "slots/SlotEventNotice.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/FakePcsc.h"
#include "support/FakeUsbBus.h"
#include "support/SlotTestEnvironment.h"

using talmor::test::ChildProcess;
using talmor::test::Eventually;
using talmor::test::FakePcsc;
using talmor::test::FakeUsbBus;
using talmor::test::Signal;
using talmor::test::SlotTestEnvironment;

namespace {

constexpr int kWaitMs = talmor::test::kPatienceMs;
const std::string kReader = "BR xCask5815Auto 00 00";

// Each step a child checks; the exit code names the first that failed.
#define CHILD_CHECK(step, condition) \
  if (!(condition)) return step

class SlotSharingTest : public ::testing::Test {
 protected:
  // The child processes meet one PC/SC service, as processes of a machine meet one pcscd.
  SlotSharingTest() { FakePcsc::Instance().ShareReadersWithChildren(); }
  SlotManagerOptions Options() const { return env_.ManagerOptions(); }
  // The PC/SC service lists the reader or not. The set is shared: a process that starts
  // changes it only where it has to, so a monitor running elsewhere never sees the reader
  // go and come back.
  static void Readers(bool withReader) {
    FakePcsc::Install();
    if (withReader) {
      FakePcsc::Instance().AddReader(kReader);
    } else {
      FakePcsc::Instance().RemoveReader(kReader);
    }
  }
  // Slot 1 as this process sees it and as the shared table has it (an entry keeps its
  // device code when the device goes).
  static bool SlotOneHolds(CSlotManager& manager, bool present, unsigned long code = kDevice5815Pcsc) {
    CSlot* slot = manager.GetSlot(1);
    return slot != nullptr && slot->IsTokenPresent() == present && manager.GetDeviceCode(1) == code &&
           slot->GetDevicePath() == (present ? kReader : std::string());
  }
  unsigned long RegisteredProcesses() {
    ProcessNotifyChannel channel;
    channel.SetFifoRoot(env_.FifoRoot());
    channel.SetRuntimeDirectory("");
    if (channel.Open((env_.Base() + "_process_notify").c_str()) != 0) return 999;
    unsigned long live = 0;
    channel.CountLive(&live);
    return live;
  }

  SlotTestEnvironment env_{"Share"};
};

}  // namespace

TEST_F(SlotSharingTest, AnArrivalAndARemovalReachTheOtherProcessAndWakeItsWaiter) {
  Signal monitorReady, mirrorReady, plug, arrivedThere, unplug, done;
  ChildProcess monitor([&] {
    Readers(false);
    CSlotManager manager(Options());
    CHILD_CHECK(1, manager.Initialize() == 0 && manager.IsFirstProcess());
    CHILD_CHECK(2, manager.StartMonitor() == 0);
    monitorReady.Raise();
    CHILD_CHECK(3, plug.WaitFor(kWaitMs));
    FakePcsc::Instance().AddReader(kReader);
    CHILD_CHECK(4, unplug.WaitFor(kWaitMs));
    FakePcsc::Instance().RemoveReader(kReader);
    done.WaitFor(60000);
    return 0;
  });
  ASSERT_TRUE(monitorReady.WaitFor(kWaitMs));
  ChildProcess mirror([&] {
    Readers(false);
    CSlotManager manager(Options());
    CHILD_CHECK(11, manager.Initialize() == 0 && !manager.IsFirstProcess());
    CHILD_CHECK(12, manager.StartMonitor() == 0);
    CHILD_CHECK(13, !manager.GetMonitor().RunsPcscMonitor());
    CHILD_CHECK(14, SlotOneHolds(manager, false, 0));
    auto waiter = std::async(std::launch::async, [&] {
      CK_SLOT_ID slot = 0;
      return manager.WaitForSlotEvent(0, &slot) == CKR_OK ? slot : 0;
    });
    mirrorReady.Raise();
    CHILD_CHECK(15, waiter.get() == 1);
    CHILD_CHECK(16, SlotOneHolds(manager, true));
    arrivedThere.Raise();
    CK_SLOT_ID slot = 0;
    CHILD_CHECK(17, manager.WaitForSlotEvent(0, &slot) == CKR_OK && slot == 1);
    CHILD_CHECK(18, Eventually([&] { return SlotOneHolds(manager, false); }));
    return 0;
  });
  ASSERT_TRUE(mirrorReady.WaitFor(kWaitMs)) << mirror.Wait();
  plug.Raise();
  ASSERT_TRUE(arrivedThere.WaitFor(kWaitMs));
  unplug.Raise();
  EXPECT_EQ(mirror.Wait(), 0);
  done.Raise();
  EXPECT_EQ(monitor.Wait(), 0);
}

TEST_F(SlotSharingTest, AKilledMonitorIsDroppedAndTakenOverWithoutReportingKnownDevices) {
  Signal monitorReady, killed;
  Signal ready[2], tookOver[2], checkQuiet[2], quiet[2], unplug[2], removed[2];
  ChildProcess monitor([&] {
    Readers(true);
    CSlotManager manager(Options());
    CHILD_CHECK(1, manager.Initialize() == 0);
    CHILD_CHECK(2, manager.StartMonitor() == 0);
    CK_SLOT_ID slot = 0;
    CHILD_CHECK(3, manager.WaitForSlotEvent(0, &slot) == CKR_OK && slot == 1);
    monitorReady.Raise();
    pause();  // until killed
    return 0;
  });
  ASSERT_TRUE(monitorReady.WaitFor(kWaitMs));

  auto mirrorBody = [&](int i) {
    return [&, i] {
      Readers(true);
      CSlotManager manager(Options());
      CHILD_CHECK(11, manager.Initialize() == 0);
      CHILD_CHECK(12, manager.StartMonitor() == 0);
      CHILD_CHECK(13, SlotOneHolds(manager, true));  // loaded from the shared table
      ready[i].Raise();
      CHILD_CHECK(14, killed.WaitFor(kWaitMs));
      // One of the two takes the monitor over; the reader it lists is known already.
      const auto& monitor = manager.GetMonitor();
      bool told = false;
      for (int polls = 0; !checkQuiet[i].WaitFor(10); ++polls) {
        CHILD_CHECK(15, polls < kWaitMs / 10);
        if (!told && monitor.RunsPcscMonitor() && monitor.PcscPasses() >= 3) {
          tookOver[i].Raise();
          told = true;
        }
      }
      CK_SLOT_ID slot = 0;
      CHILD_CHECK(16, manager.WaitForSlotEvent(CKF_DONT_BLOCK, &slot) == CKR_NO_EVENT);
      quiet[i].Raise();
      CHILD_CHECK(17, unplug[i].WaitFor(kWaitMs));
      FakePcsc::Instance().RemoveReader(kReader);
      CHILD_CHECK(18, manager.WaitForSlotEvent(0, &slot) == CKR_OK && slot == 1);
      // A mirroring process wakes its waiters before it has let go of the device.
      CHILD_CHECK(19, Eventually([&] { return SlotOneHolds(manager, false); }));
      removed[i].Raise();
      CHILD_CHECK(20, killed.WaitFor(60000));  // the parent's last word
      return 0;
    };
  };
  ChildProcess first(mirrorBody(0));
  ASSERT_TRUE(ready[0].WaitFor(kWaitMs));
  ChildProcess second(mirrorBody(1));
  ASSERT_TRUE(ready[1].WaitFor(kWaitMs));
  EXPECT_EQ(RegisteredProcesses(), 3u);

  monitor.Kill();
  monitor.Wait();
  EXPECT_EQ(RegisteredProcesses(), 2u);  // the killed one is dropped
  killed.Raise();
  killed.Raise();
  // Whichever took over has passed over the reader; then neither has a new event.
  ASSERT_TRUE(Eventually([&] { return tookOver[0].WaitFor(1) || tookOver[1].WaitFor(1); }));
  for (int i = 0; i < 2; ++i) {
    checkQuiet[i].Raise();
    ASSERT_TRUE(quiet[i].WaitFor(kWaitMs)) << i;
  }
  // The reader goes: the new monitor reports it, the other process mirrors it.
  for (int i = 0; i < 2; ++i) unplug[i].Raise();
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(removed[i].WaitFor(kWaitMs)) << i;
  killed.Raise();
  killed.Raise();
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(second.Wait(), 0);
}

TEST_F(SlotSharingTest, NoticesReachTheOtherProcessesWithTheirOutcomeAndNotThePoster) {
  Signal ready;
  ChildProcess other([&] {
    Readers(false);
    CSlotManager manager(Options());
    CHILD_CHECK(1, manager.Initialize() == 0);
    CK_SLOT_ID slot = 0;
    CK_ULONG code = 0, extra = 0;
    CHILD_CHECK(2, manager.WaitForAuxEvent(CKF_DONT_BLOCK, &slot, &code, &extra, nullptr) == CKR_NO_EVENT);
    ready.Raise();
    const CK_ULONG expected[][2] = {{3, 0x8001}, {265, 0}, {266, 0}, {268, 7}, {270, 9}, {271, 4}, {272, 5}};
    int step = 3;
    for (const auto& e : expected) {
      CHILD_CHECK(step, manager.WaitForAuxEvent(0, &slot, &code, &extra, nullptr) == CKR_OK);
      CHILD_CHECK(step + 1, slot == 1 && code == e[0] && extra == e[1]);
      step += 2;
    }
    // Notices are no device events: the slot wait has nothing.
    CHILD_CHECK(20, manager.WaitForSlotEvent(CKF_DONT_BLOCK, &slot) == CKR_NO_EVENT);
    return 0;
  });
  ASSERT_TRUE(ready.WaitFor(kWaitMs)) << other.Wait();
  CSlotManager poster(Options());
  ASSERT_EQ(poster.Initialize(), 0u);
  CK_SLOT_ID slot;
  CK_ULONG code, extra;
  ASSERT_EQ(poster.WaitForAuxEvent(CKF_DONT_BLOCK, &slot, &code, &extra, nullptr), CKR_NO_EVENT);
  { SlotEventNotice written(&poster, 1, kSlotEventObjectWritten, 0x8001); }
  {
    CK_RV rv = CKR_GENERAL_ERROR;
    SlotEventNotice format(&poster, 1, kSlotEventFormatBegin, 0, &rv, kSlotEventFormatDone, 0,
                           kSlotEventFormatFailed, 0);
    rv = CKR_OK;
  }
  {
    CK_RV rv = CKR_OK;
    SlotEventNotice init(&poster, 1, kSlotEventInitTokenBegin, 7, &rv, kSlotEventInitTokenDone, 8,
                         kSlotEventInitTokenFailed, 9);
    rv = CKR_PIN_INCORRECT;
  }
  { SlotEventNotice erase(&poster, 1, kSlotEventEraseBegin, 4, kSlotEventEraseDone, 5); }
  EXPECT_EQ(other.Wait(), 0);
  EXPECT_EQ(poster.WaitForAuxEvent(CKF_DONT_BLOCK, &slot, &code, &extra, nullptr), CKR_NO_EVENT);
}
