// How the companions open the module: the real module, a missing file, a library that is
// not a module, and a module that someone else in the process initialised already.

#include <gtest/gtest.h>

#include "platform/ModuleLibrary.h"
#include "support/LoadedModule.h"

namespace talmor::test {
namespace {

using Step = ModuleLibrary::Step;

// Whether the module answers as initialised, asked through a handle of its own.
bool Initialised(LoadedModule& probe) {
  CK_INFO info;
  return probe->C_GetInfo(&info) == CKR_OK;
}

TEST(ModuleLibrary, AFailedStepKeepsNothingAndTheNextLoadStartsAfresh) {
  struct Case {
    const char* path;
    Step step;
  };
  for (const Case& c : {Case{"/nonexistent/LIB_TALMORP11.so", Step::kOpen}, Case{"libm.so.6", Step::kSymbol}}) {
    SCOPED_TRACE(c.path);
    ModuleLibrary library;
    EXPECT_EQ(library.Load(c.path, false), c.step);
    EXPECT_FALSE(library.Loaded());
    EXPECT_EQ(library.Functions(), nullptr);
    EXPECT_EQ(library.Symbol("C_GetFunctionList"), nullptr) << "nothing is open";
    EXPECT_EQ(library.Load(TALMOR_TEST_MODULE_PATH, false), Step::kReady);
    EXPECT_TRUE(library.Loaded());
    // The module's other entry points are found through the same handle.
    EXPECT_NE(library.Symbol("E_GetAuxFunctionList"), nullptr);
    EXPECT_EQ(library.Symbol("E_NoSuchEntry"), nullptr);
  }
}

TEST(ModuleLibrary, InitialisesOnRequestAndFinalisesWhatItInitialised) {
  LoadedModule probe;
  ASSERT_TRUE(probe.Ok());
  {
    ModuleLibrary plain;
    ASSERT_EQ(plain.Load(TALMOR_TEST_MODULE_PATH, false), Step::kReady);
    EXPECT_FALSE(Initialised(probe));
    ModuleLibrary initialising;
    ASSERT_EQ(initialising.Load(TALMOR_TEST_MODULE_PATH, true), Step::kReady);
    EXPECT_TRUE(Initialised(probe));
    plain.Unload();
    EXPECT_TRUE(Initialised(probe)) << "unloading a library that did not initialise finalised the module";
  }
  EXPECT_FALSE(Initialised(probe));
}

// The module counts a C_Initialize that answers "already initialised" as well: the
// loader gives that count back, so the other user's one C_Finalize still ends it.
TEST(ModuleLibrary, AModuleInitialisedByAnotherUserIsAFailureThatLeavesTheirCount) {
  LoadedModule other;
  ASSERT_TRUE(other.Ok());
  ASSERT_EQ(other->C_Initialize(nullptr), CKR_OK);
  ModuleLibrary library;
  EXPECT_EQ(library.Load(TALMOR_TEST_MODULE_PATH, true), Step::kInitialize);
  EXPECT_EQ(library.LastResult(), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  EXPECT_FALSE(library.Loaded());
  EXPECT_TRUE(Initialised(other));
  ASSERT_EQ(other->C_Finalize(nullptr), CKR_OK);
  EXPECT_FALSE(Initialised(other));
}

}  // namespace
}  // namespace talmor::test
