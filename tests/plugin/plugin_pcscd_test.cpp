// brGetSN() through the whole road: the test host's page calls the plug-in, which loads
// the real module, which reads the simulator's card in the shared pcscd's reader. The
// card is formatted with talmor-format first, as the demo prepares one.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/PluginHost.h"
#include "support/Eventually.h"
#include "support/LoadedModule.h"
#include "support/ReaderCard.h"

namespace talmor::test {
namespace {

constexpr const char* kSerial = "5815000000000001";  // the simulator's card
constexpr const char* kPage = "https://bank.example";

class PluginWithToken : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ReaderCard::ServiceRunning()) GTEST_SKIP() << "needs the shared pcscd with its virtual reader (ctest fixture)";
    ASSERT_TRUE(card_.Ready()) << "the card did not show up in the reader";
    ASSERT_TRUE(card_.Format("plugin test", "87654321", "12345678"));
    ASSERT_TRUE(host_.Start());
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

  ReaderCard card_{0};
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

  ASSERT_TRUE(card_.Pull());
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

  ASSERT_TRUE(card_.PutBack());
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
