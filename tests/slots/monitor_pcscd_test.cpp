// The device monitor against the real PC/SC service: the shared pcscd with its vpcd
// reader "BR xCask5815Auto" (listed with or without a card in it).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>

#include "core/DeviceCodes.h"
#include "platform/CProcessMutex.h"
#include "slots/CSlotManager.h"
#include "support/ChildProcess.h"
#include "support/CountedPcsc.h"
#include "support/Eventually.h"
#include "support/LoadedModule.h"
#include "support/SimulatorProgram.h"
#include "support/SlotTestEnvironment.h"

using talmor::test::ChildProcess;
using talmor::test::CountedPcsc;
using talmor::test::Eventually;
using talmor::test::LoadedModule;
using talmor::test::ReaderPort;
using talmor::test::SimulatorProgram;
using talmor::test::SlotTestEnvironment;

namespace {

// A slot manager of the test's world, its monitor running against the real service.
std::unique_ptr<CSlotManager> StartedManager(const SlotTestEnvironment& env) {
  SlotManagerOptions options;
  options.ipcBase = env.Base();
  options.fifoRoot = env.FifoRoot();
  auto manager = std::make_unique<CSlotManager>(options);
  if (manager->Initialize() != 0 || manager->StartMonitor() != 0) return nullptr;
  return manager;
}

}  // namespace

// A reader counts as a token while it holds a card: the simulator's card goes in first.
TEST(MonitorWithPcscd, TheVirtualReaderTakesSlotOneWithItsDeviceCode) {
  const int port = ReaderPort();
  if (port == 0) GTEST_SKIP() << "needs the shared pcscd with its virtual reader (ctest fixture)";
  SlotTestEnvironment env("Pcscd");
  SimulatorProgram simulator(port, std::string(TALMOR_TEST_BINARY_DIR) + "/etc/talmor.conf", "/dev/null");
  ASSERT_TRUE(simulator.WaitForFreshCard()) << "the card did not show up in the reader";
  const std::unique_ptr<CSlotManager> started = StartedManager(env);
  ASSERT_NE(started, nullptr);
  CSlotManager& manager = *started;
  // What C_Initialize does: wait until the first PC/SC pass has let go of its mutex.
  CProcessMutex firstPass;
  ASSERT_EQ(firstPass.Open(env.Base() + kMonitorPcscPassSuffix), kIpcOk);
  ASSERT_EQ(firstPass.Lock(), kIpcOk);
  firstPass.Unlock();

  ASSERT_NE(manager.GetSlot(1), nullptr);
  EXPECT_TRUE(manager.GetSlot(1)->IsTokenPresent());
  EXPECT_EQ(manager.GetSlot(1)->GetDevicePath(), "BR xCask5815Auto 00 00");
  EXPECT_EQ(manager.GetDeviceCode(1), kDevice5815Pcsc);
  CK_SLOT_ID slot = 0;
  ASSERT_EQ(manager.WaitForSlotEvent(CKF_DONT_BLOCK, &slot), CKR_OK);
  EXPECT_EQ(slot, 1u);
}

TEST(MonitorWithPcscd, TheModuleInitialisesWithTheServiceRunning) {
  ChildProcess client([] {
    LoadedModule module;
    if (!module.Ok()) return 1;
    const auto start = std::chrono::steady_clock::now();
    if (module->C_Initialize(nullptr) != CKR_OK) return 2;
    const auto took = std::chrono::steady_clock::now() - start;
    std::cout << "C_Initialize returned after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms" << std::endl;
    if (module->C_Finalize(nullptr) != CKR_OK) return 3;
    // A normal exit, so the module tears down (listener, registration, FIFO) as it
    // does in an application.
    std::exit(0);
  });
  EXPECT_EQ(client.Wait(), 0);
}

// An idle monitor costs nothing: with the simulator's card in one reader and the other
// reader empty, it sleeps in pcscd and makes a handful of PC/SC calls over a quiet time at
// most (a poll would make several every second). The card taken out and put back after
// the quiet time still wakes C_WaitForSlotEvent's wait, long before the monitor's wait
// would have ended by itself: pcscd's own notice wakes the monitor.
TEST(MonitorWithPcscd, AnIdleMonitorSleepsInPcscdAndWakesForTheCard) {
  const int port = ReaderPort();
  if (port == 0) GTEST_SKIP() << "needs the shared pcscd with its virtual reader (ctest fixture)";
  SlotTestEnvironment env("Idle");
  SimulatorProgram simulator(port, std::string(TALMOR_TEST_BINARY_DIR) + "/etc/talmor.conf", "/dev/null");
  ASSERT_TRUE(simulator.WaitForFreshCard()) << "the card did not show up in the reader";
  CountedPcsc counted;
  const std::unique_ptr<CSlotManager> started = StartedManager(env);
  ASSERT_NE(started, nullptr);
  CSlotManager& manager = *started;
  const CMonitor& monitor = manager.GetMonitor();
  ASSERT_TRUE(Eventually([&] { return manager.GetSlot(1) != nullptr && manager.GetSlot(1)->IsTokenPresent(); }));
  // Settled: the slot's own connection to the card has been seen, and the monitor sleeps.
  ASSERT_TRUE(Eventually([&] { return monitor.ServiceWaits() >= 1; }));
  usleep(500000);

  const unsigned long passes = monitor.PcscPasses();
  const unsigned long calls = counted.Calls();
  sleep(5);
  EXPECT_LE(monitor.PcscPasses() - passes, 1u);
  EXPECT_LE(counted.Calls() - calls, 6u);

  CK_SLOT_ID drained = 0;
  while (manager.WaitForSlotEvent(CKF_DONT_BLOCK, &drained) == CKR_OK) {
  }
  // The slot of the next event, waited for as C_WaitForSlotEvent waits; nothing when none
  // came within the patience (shorter than the monitor's own wait in pcscd).
  const auto nextEvent = [&](const std::function<void()>& change) -> std::optional<CK_SLOT_ID> {
    auto waiting = std::async(std::launch::async, [&] {
      CK_SLOT_ID slot = 0;
      return manager.WaitForSlotEvent(0, &slot) == CKR_OK ? std::optional<CK_SLOT_ID>(slot) : std::nullopt;
    });
    change();
    if (waiting.wait_for(std::chrono::milliseconds(talmor::test::kPatienceMs)) != std::future_status::ready) {
      manager.WakeWaiters();
    }
    return waiting.get();
  };
  EXPECT_EQ(nextEvent([&] { simulator.PullCard(); }), std::optional<CK_SLOT_ID>(1));
  EXPECT_FALSE(manager.GetSlot(1)->IsTokenPresent());
  EXPECT_EQ(nextEvent([&] { simulator.PutCardBack(); }), std::optional<CK_SLOT_ID>(1));
  EXPECT_TRUE(manager.GetSlot(1)->IsTokenPresent());
}
