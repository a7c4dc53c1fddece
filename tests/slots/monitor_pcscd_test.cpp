// The device monitor against the real PC/SC service: the shared pcscd with its vpcd
// reader "BR xCask5815Auto" (listed with or without a card in it).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "platform/CProcessMutex.h"
#include "slots/CSlotManager.h"
#include "support/ChildProcess.h"
#include "support/LoadedModule.h"
#include "support/SimulatorProgram.h"
#include "support/SlotTestEnvironment.h"

using talmor::test::ChildProcess;
using talmor::test::LoadedModule;
using talmor::test::ReaderPort;
using talmor::test::SimulatorProgram;
using talmor::test::SlotTestEnvironment;

// A reader counts as a token while it holds a card: the simulator's card goes in first.
TEST(MonitorWithPcscd, TheVirtualReaderTakesSlotOneWithItsDeviceCode) {
  const int port = ReaderPort();
  if (port == 0) GTEST_SKIP() << "needs the shared pcscd with its virtual reader (ctest fixture)";
  SlotTestEnvironment env("Pcscd");
  SimulatorProgram simulator(port, std::string(TALMOR_TEST_BINARY_DIR) + "/etc/talmor.conf", "/dev/null");
  ASSERT_TRUE(simulator.WaitForFreshCard()) << "the card did not show up in the reader";
  SlotManagerOptions options;
  options.ipcBase = env.Base();
  options.fifoRoot = env.FifoRoot();
  CSlotManager manager(options);
  ASSERT_EQ(manager.Initialize(), 0u);
  ASSERT_EQ(manager.StartMonitor(), 0u);
  // What C_Initialize does: wait until the first PC/SC pass has let go of its mutex.
  CProcessMutex firstPass;
  ASSERT_EQ(firstPass.Open(env.Base() + kMonitorPcscPassSuffix), kIpcOk);
  ASSERT_EQ(firstPass.Lock(), kIpcOk);
  firstPass.Unlock();

  ASSERT_NE(manager.GetSlot(1), nullptr);
  EXPECT_TRUE(manager.GetSlot(1)->IsTokenPresent());
  EXPECT_EQ(manager.GetSlot(1)->GetDevicePath(), "BR xCask5815Auto 00 00");
  EXPECT_EQ(manager.GetDeviceCode(1), 13u);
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
