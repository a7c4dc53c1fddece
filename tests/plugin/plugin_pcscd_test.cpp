// brGetSN() through the whole road: the test host's page calls the plug-in, which loads
// the real module, which reads the simulator's card in the shared pcscd's reader. The
// card is formatted with talmor-format first, as the demo prepares one.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "plugin/PluginHost.h"
#include "support/Eventually.h"
#include "support/LoadedModule.h"
#include "support/SimulatorProgram.h"

extern char** environ;

namespace talmor::test {
namespace {

constexpr const char* kReader = "BR xCask5815Auto 00 00";
constexpr const char* kSerial = "5815000000000001";  // the simulator's card
constexpr const char* kPage = "https://bank.example";

int RunProgram(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PluginWithToken : public ::testing::Test {
 protected:
  void SetUp() override {
    const int port = ReaderPort();
    if (port == 0) GTEST_SKIP() << "needs the shared pcscd with its virtual reader (ctest fixture)";
    simulator_ = std::make_unique<SimulatorProgram>(port, std::string(TALMOR_TEST_BINARY_DIR) + "/etc/talmor.conf",
                                                    "/dev/null");
    ASSERT_TRUE(WaitForReaderState(kReader, true)) << "the card did not show up in the reader";
    // Out and in again: pcscd then powers this card up as a new one, whatever card an
    // earlier simulator left behind in the reader.
    simulator_->PullCard();
    ASSERT_TRUE(WaitForReaderState(kReader, false));
    simulator_->PutCardBack();
    ASSERT_TRUE(WaitForReaderState(kReader, true));
    ASSERT_EQ(RunProgram({std::string(TALMOR_TEST_BINARY_DIR) + "/tools/formattoken/talmor-format", "--module",
                          TALMOR_TEST_MODULE_PATH, "--label", "plugin test", "--so-pin", "87654321", "--user-pin",
                          "12345678"}),
              0);
    ASSERT_TRUE(host_.Start());
  }

  void TearDown() override {
    // Out of the reader before the simulator ends, so pcscd sees the card go.
    if (simulator_) simulator_->PullCard();
    if (simulator_) WaitForReaderState(kReader, false);
  }

  // The module as another user of this process sees it (the plug-in's is the same one).
  CK_FUNCTION_LIST& Module() { return *module_.Functions(); }
  bool ModuleInitialised() {
    CK_INFO info;
    return Module().C_GetInfo(&info) == CKR_OK;
  }
  // Waits until the module's monitor has seen the card go or come.
  bool ModuleSeesTokens(CK_ULONG expected) {
    return Eventually([&] {
      CK_ULONG count = 99;
      return Module().C_GetSlotList(CK_TRUE, nullptr, &count) == CKR_OK && count == expected;
    });
  }
  NPObject* NewPage(const std::string& origin = kPage) {
    NPP instance = host_.NewInstance(origin);
    return instance != nullptr ? host_.ScriptableObject(instance) : nullptr;
  }
  ScriptCall GetSerial(NPObject* page) { return host_.Call(page, "brGetSN"); }

  std::unique_ptr<SimulatorProgram> simulator_;
  PluginHost host_{TALMOR_TEST_PLUGIN_PAGES};
  LoadedModule module_;
};

TEST_F(PluginWithToken, AnAllowedPageReadsTheSerialNumberAndAnotherIsRefused) {
  NPObject* page = NewPage();
  ASSERT_NE(page, nullptr);
  const ScriptCall call = GetSerial(page);
  EXPECT_TRUE(call.ok);
  EXPECT_EQ(call.type, NPVariantType_String);
  EXPECT_EQ(call.text, kSerial);
  EXPECT_TRUE(host_.TakeExceptions().empty());

  NPObject* tracker = NewPage("https://tracker.example");
  const ScriptCall refused = GetSerial(tracker);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.type, NPVariantType_Null);
  EXPECT_EQ(host_.TakeExceptions(),
            std::vector<std::string>{"\nError Code(NPAPI): 0x0000000a\nError Location(NPAPI): line=136.file="
                                     "Unix32DraxImpl\nCUnix32DraxImpl::brGetSN: page origin not allowed"});
}

// The slot list is kept from the first call: with the card gone the kept slot's token
// information fails once, the list is dropped, and the next call finds no token.
TEST_F(PluginWithToken, ARemovedTokenFailsOnceThenReadsAsNoToken) {
  NPObject* page = NewPage();
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(GetSerial(page).text, kSerial);

  simulator_->PullCard();
  ASSERT_TRUE(WaitForReaderState(kReader, false));
  ASSERT_TRUE(ModuleSeesTokens(0));
  ScriptCall call = GetSerial(page);
  EXPECT_FALSE(call.ok);
  EXPECT_EQ(call.type, NPVariantType_Null);
  EXPECT_EQ(host_.TakeExceptions(),
            std::vector<std::string>{"\nError Code(NPAPI): 0x000000e0\nError Location(NPAPI): line=182.file="
                                     "Unix32DraxImpl\nC_GetTokenInfo invoke err"});

  call = GetSerial(page);
  EXPECT_TRUE(call.ok);
  EXPECT_EQ(call.type, NPVariantType_String);
  EXPECT_EQ(call.text, "");
  EXPECT_TRUE(host_.TakeExceptions().empty());

  simulator_->PutCardBack();
  ASSERT_TRUE(WaitForReaderState(kReader, true));
  ASSERT_TRUE(ModuleSeesTokens(1));
  EXPECT_EQ(GetSerial(page).text, kSerial);
}

// Deallocating one page's object finalises and closes the module for every instance;
// another page's next call loads and initialises it again.
TEST_F(PluginWithToken, AnotherPageLoadsTheModuleAgainAfterADeallocation) {
  NPP firstInstance = host_.NewInstance(kPage);
  NPObject* first = host_.ScriptableObject(firstInstance);
  NPObject* second = NewPage();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(GetSerial(first).text, kSerial);
  ASSERT_EQ(GetSerial(second).text, kSerial);
  ASSERT_TRUE(ModuleInitialised());

  ASSERT_EQ(host_.DestroyInstance(firstInstance), NPERR_NO_ERROR);
  EXPECT_EQ(host_.LiveObjects(), 1);
  EXPECT_FALSE(ModuleInitialised());

  const ScriptCall call = GetSerial(second);
  EXPECT_TRUE(call.ok);
  EXPECT_EQ(call.text, kSerial);
  EXPECT_TRUE(host_.TakeExceptions().empty());
  EXPECT_TRUE(ModuleInitialised());
}

}  // namespace
}  // namespace talmor::test
