// The main of the tests that run libusb under umockdev: the program starts itself again with
// umockdev's preload library, which must be loaded before libusb and libudev make their
// first call. A sanitizer runtime the program was linked with stays first in the list,
// as the sanitizers require.
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kPreload = "libumockdev-preload.so.0";
constexpr const char* kStarted = "TALMOR_UMOCKDEV_STARTED";

// The loaded sanitizer runtimes, in the order they must come.
std::string SanitizerRuntimes() {
  std::string found[2];
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* runtimes = static_cast<std::string*>(data);
        const char* name = info->dlpi_name;
        const char* base = name != nullptr ? std::strrchr(name, '/') : nullptr;
        base = base != nullptr ? base + 1 : name;
        if (base == nullptr) return 0;
        if (std::strncmp(base, "libasan.so", 10) == 0) runtimes[0] = name;
        if (std::strncmp(base, "libubsan.so", 11) == 0) runtimes[1] = name;
        return 0;
      },
      found);
  std::string list;
  for (const std::string& runtime : found) {
    if (!runtime.empty()) list += runtime + ":";
  }
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  const char* preload = std::getenv("LD_PRELOAD");
  const bool loaded = preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
  if (!loaded && std::getenv(kStarted) == nullptr) {
    std::string list = SanitizerRuntimes() + kPreload;
    if (preload != nullptr && *preload != '\0') list += std::string(":") + preload;
    setenv("LD_PRELOAD", list.c_str(), 1);
    setenv(kStarted, "1", 1);
    execv("/proc/self/exe", argv);
    perror("cannot start the tests again with umockdev");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
