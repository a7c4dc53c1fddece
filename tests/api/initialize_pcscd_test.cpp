// C_Initialize against the shared pcscd: an application that starts right after a card
// went into the reader (or came out of it) lists the slots as the service shows them,
// also while another process runs the device monitor and has yet to make its next pass.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/LoadedModule.h"
#include "support/SimulatorProgram.h"

namespace talmor::test {
namespace {

// A new application: C_Initialize, then the number of slots with a token. Ends the
// process the way an application ends, so the module tears down as it does there.
[[noreturn]] void ListTokensAndExit() {
  LoadedModule module;
  if (!module.Ok() || module->C_Initialize(nullptr) != CKR_OK) std::exit(100);
  CK_ULONG count = 0;
  const CK_RV rv = module->C_GetSlotList(CK_TRUE, nullptr, &count);
  module->C_Finalize(nullptr);
  std::exit(rv == CKR_OK ? static_cast<int>(count) : 101);
}

TEST(InitializeWithPcscd, ACardJustPutInOrTakenOutIsListedAsTheServiceShowsIt) {
  const int port = ReaderPort();
  if (port == 0) GTEST_SKIP() << "needs the shared pcscd with its virtual reader (ctest fixture)";
  // An application that runs the monitor (unless another process of the suite already
  // does): up before the card comes, and kept until the end.
  Signal up, finish;
  ChildProcess monitorOwner([&] {
    LoadedModule module;
    if (!module.Ok() || module->C_Initialize(nullptr) != CKR_OK) return 1;
    up.Raise();
    finish.WaitFor(kPatienceMs * 3);
    module->C_Finalize(nullptr);
    std::exit(0);
  });
  ASSERT_TRUE(up.WaitFor(kPatienceMs)) << "the first application did not start";

  // Twice, so that a pass of the monitor that happens to come just in time does not hide
  // a process that trusts the monitor's last pass.
  for (int round = 1; round <= 2; ++round) {
    {
      SimulatorProgram simulator(port, std::string(TALMOR_TEST_BINARY_DIR) + "/etc/talmor.conf", "/dev/null");
      ASSERT_TRUE(simulator.WaitForFreshCard()) << "the card did not show up in the reader";
      ChildProcess afterInsertion([]() -> int { ListTokensAndExit(); });
      EXPECT_EQ(afterInsertion.Wait(), 1) << "slots with a token right after the card went in, round " << round;
    }
    // The simulator has gone, and the service shows the reader empty.
    ChildProcess afterRemoval([]() -> int { ListTokensAndExit(); });
    EXPECT_EQ(afterRemoval.Wait(), 0) << "slots with a token right after the card came out, round " << round;
  }
  finish.Raise();
  EXPECT_EQ(monitorOwner.Wait(), 0);
}

// A card in the reader that takes a command and never answers it holds the monitor of
// the process that runs it inside a card exchange, in the middle of its first pass. That
// process and every one after it still get through C_Initialize, each within its bound,
// and list their slots.
TEST(InitializeWithPcscd, AWedgedReaderNeverWedgesAnotherProcessesInitialize) {
  const int port = ReaderPort();
  if (port == 0) GTEST_SKIP() << "needs the shared pcscd with its virtual reader (ctest fixture)";
  SimulatorProgram simulator(port, std::string(TALMOR_TEST_BINARY_DIR) + "/etc/talmor.conf", "/dev/null",
                             {"--wedge", "any"});
  ASSERT_TRUE(simulator.WaitForFreshCard()) << "the card did not show up in the reader";
  Signal up;
  ChildProcess monitorOwner([&] {
    LoadedModule module;
    if (!module.Ok() || module->C_Initialize(nullptr) != CKR_OK) return 1;
    up.Raise();
    pause();  // its monitor stays in the card exchange until the process is killed
    return 0;
  });
  ASSERT_TRUE(up.WaitFor(kPatienceMs)) << "the first application did not get through C_Initialize";
  ChildProcess next([]() -> int {
    LoadedModule module;
    if (!module.Ok() || module->C_Initialize(nullptr) != CKR_OK) std::exit(100);
    CK_ULONG count = 0;
    const CK_RV rv = module->C_GetSlotList(CK_FALSE, nullptr, &count);
    if (module->C_Finalize(nullptr) != CKR_OK) std::exit(102);
    std::exit(rv == CKR_OK ? 0 : 101);
  });
  EXPECT_EQ(next.Wait(), 0);
  monitorOwner.Kill();
  monitorOwner.Wait();
}

}  // namespace
}  // namespace talmor::test
