// The device monitor on a machine where pcscd is not running when the module starts: the
// monitor sleeps (no look for the service every so often) until pcscd comes, then finds
// its reader and card as usual, and sleeps again once pcscd has gone.
//
// Starts and stops a pcscd of its own (scripts/pcscd.sh, in PCSCD_DIR) after the module
// has started: the suite runs it under the pcscd lock before its shared pcscd comes up.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "platform/CProcessMutex.h"
#include "slots/CSlotManager.h"
#include "support/CountedPcsc.h"
#include "support/Eventually.h"
#include "support/SimulatorProgram.h"
#include "support/SlotTestEnvironment.h"

using talmor::test::CountedPcsc;
using talmor::test::Eventually;
using talmor::test::ReaderPort;
using talmor::test::SimulatorProgram;
using talmor::test::SlotTestEnvironment;

namespace {

// The quiet stretch over which an idle monitor is counted.
constexpr unsigned kQuietSeconds = 3;
// What the monitor may do over it: an attempt to reach the service or two (a poll at the
// old pace would make six).
constexpr unsigned long kHandful = 2;

// A pcscd of the test's own, stopped when the test ends however it ends. pcscd outlives
// the script that starts it: this process takes it in as its child then, and collects it
// once it is stopped (a pcscd left unburied still counts as running for the next start).
class OwnPcscd {
 public:
  explicit OwnPcscd(std::string dir) : dir_(std::move(dir)) {}
  ~OwnPcscd() {
    if (started_) Stop();
  }
  OwnPcscd(const OwnPcscd&) = delete;
  OwnPcscd& operator=(const OwnPcscd&) = delete;

  bool Start() {
    started_ = true;
    return prctl(PR_SET_CHILD_SUBREAPER, 1) == 0 && Script("start");
  }
  bool Stop() {
    started_ = false;
    pid_t pid = 0;
    std::ifstream(dir_ + "/pcscd.pid") >> pid;
    const bool stopped = Script("stop");
    if (pid > 0) waitpid(pid, nullptr, 0);
    return stopped;
  }

 private:
  bool Script(const char* action) const {
    const std::string command =
        std::string("bash '") + TALMOR_TEST_SOURCE_DIR + "/scripts/pcscd.sh' " + action + " '" + dir_ + "'";
    return std::system(command.c_str()) == 0;
  }
  std::string dir_;
  bool started_ = false;
};

// Whether a PC/SC service answers now.
bool ServiceAnswers() {
  SCARDCONTEXT context = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
  SCardReleaseContext(context);
  return true;
}

// Waits as C_Initialize does until the monitor's first PC/SC pass has ended.
bool FirstPassDone(const SlotTestEnvironment& env) {
  CProcessMutex firstPass;
  if (firstPass.Open(env.Base() + kMonitorPcscPassSuffix) != kIpcOk || firstPass.Lock() != kIpcOk) return false;
  firstPass.Unlock();
  return true;
}

}  // namespace

TEST(MonitorWithoutPcscd, SleepsUntilPcscdComesThenSeesItsCard) {
  const char* dir = std::getenv("PCSCD_DIR");
  if (dir == nullptr) GTEST_SKIP() << "run by ctest, which gives it a folder for its pcscd";
  if (ServiceAnswers()) GTEST_SKIP() << "a pcscd runs already (the suite runs this test before its own)";
  SlotTestEnvironment env("LatePcscd");
  CountedPcsc counted;
  SlotManagerOptions options;
  options.ipcBase = env.Base();
  options.fifoRoot = env.FifoRoot();
  auto manager = std::make_unique<CSlotManager>(options);
  ASSERT_EQ(manager->Initialize(), 0u);
  ASSERT_EQ(manager->StartMonitor(), 0u);
  ASSERT_TRUE(FirstPassDone(env));
  const CMonitor& monitor = manager->GetMonitor();
  ASSERT_TRUE(Eventually([&] { return monitor.ServiceSocketWaits() >= 1; }));

  // Quiet without pcscd: the monitor thread sleeps.
  const auto quietCount = [&](const char* when) {
    const unsigned long calls = counted.Calls();
    sleep(kQuietSeconds);
    const unsigned long made = counted.Calls() - calls;
    std::cout << "PC/SC calls over " << kQuietSeconds << " s " << when << ": " << made << std::endl;
    return made;
  };
  EXPECT_LE(quietCount("before pcscd came"), kHandful);
  EXPECT_EQ(monitor.PcscPasses(), 0u);

  OwnPcscd pcscd(dir);
  const auto starting = std::chrono::steady_clock::now();
  ASSERT_TRUE(pcscd.Start());
  ASSERT_TRUE(Eventually([&] { return monitor.PcscPasses() >= 1; })) << "pcscd's reader list was never read";
  std::cout
      << "the monitor had read pcscd's reader list "
      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - starting).count()
      << " ms after pcscd was started (the script waits until the reader shows)" << std::endl;
  {
    SimulatorProgram simulator(ReaderPort(), std::string(TALMOR_TEST_BINARY_DIR) + "/etc/talmor.conf", "/dev/null");
    ASSERT_TRUE(simulator.WaitForFreshCard()) << "the card did not show up in the reader";
    // The slot event comes once the slot is connected and the slot table written.
    CK_SLOT_ID slot = 0;
    ASSERT_TRUE(Eventually([&] { return manager->WaitForSlotEvent(CKF_DONT_BLOCK, &slot) == CKR_OK; }));
    EXPECT_EQ(slot, 1u);
    ASSERT_NE(manager->GetSlot(1), nullptr);
    EXPECT_TRUE(manager->GetSlot(1)->IsTokenPresent());
    EXPECT_EQ(manager->GetSlot(1)->GetDevicePath(), "BR xCask5815Auto 00 00");
    EXPECT_EQ(manager->GetDeviceCode(1), 13u);
  }

  // pcscd goes (it removes its socket): the monitor sleeps again until the next one.
  const unsigned long socketWaits = monitor.ServiceSocketWaits();
  ASSERT_TRUE(pcscd.Stop());
  ASSERT_TRUE(Eventually([&] { return monitor.ServiceSocketWaits() > socketWaits; }));
  EXPECT_LE(quietCount("after pcscd went"), kHandful);
}
