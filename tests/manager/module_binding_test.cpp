// The manager cannot run without the module: a module that is missing, or a PKCS#11
// library without the vendor table, ends the application at launch with one line on
// standard error and no window.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "QMApplication.h"
#include "Utilities/PKCS11/QMMgrCPKCS11.h"
#include "support/ChildProcess.h"

using talmor::test::ChildProcess;

namespace {

// OpenSC's module: a real PKCS#11 library that has no vendor table.
std::string OpenScModule() {
  for (const char* path : {"/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so", "/usr/lib/aarch64-linux-gnu/opensc-pkcs11.so",
                           "/usr/lib/opensc-pkcs11.so"}) {
    if (std::filesystem::exists(path)) return path;
  }
  return "";
}

TEST(ModuleBinding, AMissingModuleIsRefusedWithItsReason) {
  QMMgrCPKCS11 loader("/nonexistent/LIB_TALMORP11.so");
  EXPECT_FALSE(loader.Initialize());
  EXPECT_NE(loader.Error().find("/nonexistent/LIB_TALMORP11.so"), std::string::npos) << loader.Error();
  EXPECT_EQ(loader.GetP11Func(), nullptr);
  EXPECT_EQ(loader.GetP11AuxFunc(), nullptr);
}

TEST(ModuleBinding, ALibraryWithoutTheVendorTableIsRefused) {
  const std::string opensc = OpenScModule();
  if (opensc.empty()) GTEST_SKIP() << "OpenSC's PKCS#11 module is not installed";
  QMMgrCPKCS11 loader(opensc);
  EXPECT_FALSE(loader.Initialize());
  EXPECT_NE(loader.Error().find("E_GetAuxFunctionList"), std::string::npos) << loader.Error();
  // Initialised and then finalised again: the library is closed, no table is kept.
  EXPECT_EQ(loader.GetP11Func(), nullptr);
  EXPECT_EQ(loader.GetP11AuxFunc(), nullptr);
}

TEST(ModuleBinding, TheApplicationEndsAtLaunchWithoutTheModule) {
  const std::string opensc = OpenScModule();
  for (const std::string& module : {std::string("/nonexistent/LIB_TALMORP11.so"), opensc}) {
    if (module.empty()) continue;
    char errors[] = "/tmp/talmor-manager-stderr-XXXXXX";
    const int fd = mkstemp(errors);
    ASSERT_GE(fd, 0);
    ChildProcess app([&] {
      dup2(fd, 2);
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      int argc = 1;
      char name[] = "TALMORTools";
      char* argv[] = {name, nullptr};
      // Returns before any window is shown.
      return QMApplicationMain(argc, argv, module);
    });
    EXPECT_EQ(app.Wait(), 1) << module;
    std::string text(4096, '\0');
    text.resize(static_cast<size_t>(std::max<ssize_t>(0, pread(fd, text.data(), text.size(), 0))));
    close(fd);
    unlink(errors);
    EXPECT_NE(text.find("TALMORTools: cannot use the token module " + module), std::string::npos) << text;
  }
}

}  // namespace
