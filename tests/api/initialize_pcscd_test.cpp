// C_Initialize against the shared pcscd: an application that starts right after a card
// went into the reader (or came out of it) lists the slots as the service shows them,
// also while another process runs the device monitor and has yet to make its next pass.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "platform/Settings.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/LoadedModule.h"
#include "support/SimulatorProgram.h"
#include "support/TempDirectory.h"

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

// Whether the file came to hold the text within the patience.
bool FileComesToHold(const std::string& path, const std::string& text) {
  return Eventually([&] {
    std::ifstream in(path);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return content.find(text) != std::string::npos;
  });
}

// A reader that stops answering in the middle of an exchange holds the slot of the
// process whose monitor was talking to it. That process still exits after C_Finalize;
// every call of another process that needs the slot answers CKR_DEVICE_ERROR once the
// slot's bound (here a short one from that process's settings) has run out, and that
// process exits too. Pulling the card releases the reader for the tests after this one.
TEST(InitializeWithPcscd, AWedgedReaderHoldsNoCallBeyondItsBoundAndNoProcessAtItsEnd) {
  const int port = ReaderPort();
  if (port == 0) GTEST_SKIP() << "needs the shared pcscd with its virtual reader (ctest fixture)";
  const TempDirectory workDir("wedged-reader");
  const std::filesystem::path work = workDir.Path();
  const std::string log = (work / "sim.log").string();
  const std::string settings = (work / "talmor.conf").string();
  {
    std::ifstream build(std::string(TALMOR_TEST_BINARY_DIR) + "/etc/talmor.conf");
    std::ofstream(settings) << build.rdbuf() << "\n[slots]\nlock_wait_ms = 1000\n";
  }
  SimulatorProgram simulator(port, std::string(TALMOR_TEST_BINARY_DIR) + "/etc/talmor.conf", log, {"--wedge", "any"});
  ASSERT_TRUE(simulator.WaitForFreshCard()) << "the card did not show up in the reader";

  // An application that only lists the slots, through the module as applications load it.
  Signal listed, finish;
  ChildProcess lister([&] {
    LoadedModule module;
    if (!module.Ok() || module->C_Initialize(nullptr) != CKR_OK) return 1;
    CK_ULONG count = 0;
    if (module->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK) return 2;
    listed.Raise();
    finish.WaitFor(kPatienceMs * 3);
    if (module->C_Finalize(nullptr) != CKR_OK) return 3;
    std::exit(0);  // returns from main, as an application does
  });
  ASSERT_TRUE(listed.WaitFor(kPatienceMs)) << "the lister did not get through C_Initialize";
  ASSERT_TRUE(FileComesToHold(log, "the card stops answering")) << "the lister's monitor never reached the card";

  ChildProcess other([&]() -> int {
    Settings::UseFile(settings);
    if (C_Initialize(nullptr) != CKR_OK) std::exit(100);
    CK_ULONG count = 0;
    CK_SLOT_INFO slotInfo{};
    CK_TOKEN_INFO tokenInfo{};
    CK_SESSION_HANDLE session = 0;
    struct Call {
      const char* name;
      CK_RV rv;
      CK_RV expected;
    };
    const Call calls[] = {
        {"C_GetSlotList", C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK},
        {"C_GetSlotInfo", C_GetSlotInfo(1, &slotInfo), CKR_DEVICE_ERROR},
        {"C_GetTokenInfo", C_GetTokenInfo(1, &tokenInfo), CKR_DEVICE_ERROR},
        {"C_OpenSession", C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_DEVICE_ERROR},
        {"C_CloseAllSessions", C_CloseAllSessions(1), CKR_DEVICE_ERROR},
        {"C_Finalize", C_Finalize(nullptr), CKR_OK},
    };
    int failures = 0;
    for (const Call& call : calls) {
      if (call.rv == call.expected) continue;
      std::cerr << call.name << " answered 0x" << std::hex << call.rv << ", not 0x" << call.expected << std::dec
                << std::endl;
      ++failures;
    }
    std::exit(failures);
  });
  EXPECT_EQ(other.WaitWithin(kPatienceMs * 3), 0) << "the other process's calls (-1: it hung)";
  finish.Raise();
  EXPECT_EQ(lister.WaitWithin(kPatienceMs), 0) << "the lister did not end (-1: it hung at its exit)";
}

}  // namespace
}  // namespace talmor::test
