// Runs a test program on the suite's virtual X server: the xvfb fixture wrote the display
// it serves into its directory. Windows are drawn for real there (Qt's xcb platform).
// TALMOR_TEST_WM_DISPLAY names the fixture's other server, the one with a window manager.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// name: "display" (the bare server) or "wm-display" (the one openbox manages).
std::string FixtureDisplay(const char* name = "display") {
  std::ifstream in(std::string(TALMOR_TEST_XVFB_DIR) + "/" + name);
  std::string display;
  std::getline(in, display);
  return display;
}

bool OnlyListing(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--gtest_list_tests") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The build lists the tests without any fixture running.
  const bool listing = OnlyListing(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  if (listing) return RUN_ALL_TESTS();
  const std::string display = FixtureDisplay();
  if (display.empty()) {
    std::fprintf(stderr, "no virtual X server: %s/display is missing (run through ctest)\n", TALMOR_TEST_XVFB_DIR);
    return 1;
  }
  setenv("DISPLAY", display.c_str(), 1);
  // The tests of what a window manager does start their programs on this one.
  const std::string managed = FixtureDisplay("wm-display");
  if (!managed.empty()) setenv("TALMOR_TEST_WM_DISPLAY", managed.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  return RUN_ALL_TESTS();
}
