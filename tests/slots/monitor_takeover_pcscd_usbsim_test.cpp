// The device monitor taken over between real processes of the real module: the test
// build on the simulated USB bus, which watches the readers of the real pcscd too. One
// process runs the monitor and idles, a second one waits for it; the first is killed.
// The second takes both parts of the monitor over: the card taken out of its reader and
// put back, and the bank token unplugged and plugged in again, each wake its
// C_WaitForSlotEvent and show in its C_GetSlotList.

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "BuildConfig.h"
#include "core/ModuleConfig.h"
#include "platform/CProcessMutex.h"
#include "platform/UsbWatcher.h"
#include "slots/CMonitor.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/LoadedModule.h"
#include "support/SimulatorProgram.h"
#include "tokensim/usb/UsbSimControl.h"
#include "tokensim/usb/client/SimUsbBackend.h"

using talmor::test::ChildProcess;
using talmor::test::Eventually;
using talmor::test::LoadedModule;
using talmor::test::ReaderPort;
using talmor::test::Signal;
using talmor::test::SimulatorProgram;

namespace {

constexpr int kWaitMs = talmor::test::kPatienceMs;
// One of the places where the tests plug their USB tokens in (ModuleIpcNames).
constexpr uint32_t kBankTokenLocation = 0x01200000;

// Who holds a start mutex of the build on the simulated bus, as the system says.
pid_t UsbSimStartMutexHolder(const char* suffix) {
  SetIpcBaseVariant(tokensim::usb::kUsbSimIpcVariant);
  const std::string name = IpcBaseName() + suffix;
  SetIpcBaseVariant("");
  CProcessMutex start;
  return start.Open(name) == kIpcOk ? start.HolderPid() : -1;
}

bool RunsTheMonitor(pid_t pid) {
  return UsbSimStartMutexHolder(kMonitorPcscStartSuffix) == pid && UsbSimStartMutexHolder(kMonitorUsbStartSuffix) == pid;
}

std::set<CK_SLOT_ID> SlotsWithToken(CK_FUNCTION_LIST* p11) {
  CK_SLOT_ID ids[64];
  CK_ULONG count = 64;
  if (p11->C_GetSlotList(CK_TRUE, ids, &count) != CKR_OK) return {};
  return std::set<CK_SLOT_ID>(ids, ids + count);
}

// A process of the module that initialises it and then does nothing.
int IdleApplication(Signal& ready) {
  LoadedModule module(TALMOR_TEST_USBSIM_MODULE_PATH);
  if (!module.Ok() || module->C_Initialize(nullptr) != CKR_OK) return 1;
  ready.Raise();
  pause();  // until killed
  return 0;
}

struct Change {
  const char* what;
  std::function<bool()> make;
};

// The second process: waits for each change in C_WaitForSlotEvent and checks it in the
// slot list. A token goes, then comes back: the card's slot twice, then the bank token's,
// another one.
int WatchingApplication(Signal& ready, std::vector<Signal>& seen, size_t changes) {
  LoadedModule module(TALMOR_TEST_USBSIM_MODULE_PATH);
  if (!module.Ok() || module->C_Initialize(nullptr) != CKR_OK) return 1;
  CK_SLOT_ID slot = 0;
  while (module->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK) {
  }
  const std::set<CK_SLOT_ID> atStart = SlotsWithToken(module.Functions());
  ready.Raise();
  std::vector<CK_SLOT_ID> changed;
  for (size_t i = 0; i < changes; ++i) {
    if (module->C_WaitForSlotEvent(0, &slot, nullptr) != CKR_OK) return 10 + static_cast<int>(i);
    const bool token = i % 2 == 1;
    if (!Eventually([&] { return SlotsWithToken(module.Functions()).count(slot) == (token ? 1u : 0u); })) {
      return 20 + static_cast<int>(i);
    }
    changed.push_back(slot);
    seen[i].Raise();
  }
  if (changed[1] != changed[0] || changed[3] != changed[2] || changed[2] == changed[0]) return 30;
  if (atStart.count(changed[0]) == 0 || atStart.count(changed[2]) == 0) return 31;
  if (module->C_Finalize(nullptr) != CKR_OK) return 32;
  std::exit(0);  // as an application ends: the module tears down
}

}  // namespace

TEST(MonitorTakeover, AKilledMonitorsReadersAndUsbTokenAreWatchedByTheWaitingProcess) {
  const int port = ReaderPort();
  if (port == 0) GTEST_SKIP() << "needs the shared pcscd with its virtual reader (ctest fixture)";
  tokensim::usb::UsbSimControl bus(talmor::build::kUsbSimSocketPath);
  if (!bus.Ping()) GTEST_SKIP() << "needs the simulated USB bus (ctest fixture fixture.usbsim.start)";
  SimulatorProgram simulator(port, std::string(TALMOR_TEST_BINARY_DIR) + "/etc/talmor.conf", "/dev/null");
  ASSERT_TRUE(simulator.WaitForFreshCard()) << "the card did not show up in the reader";
  bus.Remove(kBankTokenLocation);
  tokensim::usb::PlugRequest bankToken;
  bankToken.productId = kUsbProductBankToken;
  bankToken.locationId = kBankTokenLocation;
  std::string error;
  ASSERT_TRUE(bus.Plug(bankToken, &error)) << error;

  const Change changes[] = {
      {"card taken out", [&] { simulator.PullCard(); return true; }},
      {"card put back", [&] { simulator.PutCardBack(); return true; }},
      {"bank token unplugged", [&] { return bus.Unplug(kBankTokenLocation); }},
      {"bank token plugged in again", [&] { return bus.Replug(kBankTokenLocation); }},
  };
  Signal firstReady, secondReady;
  std::vector<Signal> seen(std::size(changes));
  ChildProcess first([&] { return IdleApplication(firstReady); });
  ASSERT_TRUE(firstReady.WaitFor(kWaitMs)) << first.Wait();
  EXPECT_TRUE(RunsTheMonitor(first.Pid()));
  ChildProcess second([&] { return WatchingApplication(secondReady, seen, std::size(changes)); });
  ASSERT_TRUE(secondReady.WaitFor(kWaitMs)) << second.Wait();
  EXPECT_TRUE(RunsTheMonitor(first.Pid()));

  first.Kill();
  const auto killed = std::chrono::steady_clock::now();
  first.Wait();
  ASSERT_TRUE(Eventually([&] { return RunsTheMonitor(second.Pid()); }));
  std::cout << "the second process took the monitor over after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count()
            << " ms" << std::endl;
  for (size_t i = 0; i < std::size(changes); ++i) {
    ASSERT_TRUE(changes[i].make()) << changes[i].what;
    ASSERT_TRUE(seen[i].WaitFor(kWaitMs)) << changes[i].what << " was not seen: " << second.WaitWithin(0);
  }
  EXPECT_EQ(second.Wait(), 0);
  bus.Remove(kBankTokenLocation);
}
