// Prints the System V keys (hex) of every cross-process object that the module keeps
// on purpose between processes, under this build's base identifier (for the module and
// for its test build on the simulated USB bus): every key each name may live under. The
// test run removes exactly these at its end and reports anything else it finds left
// behind.

#include <cstdio>
#include <string>
#include <vector>

#include "../support/ModuleIpcNames.h"
#include "core/ModuleConfig.h"
#include "platform/CCRC32.h"
#include "tokensim/usb/client/SimUsbBackend.h"

int main() {
  for (const char* variant : {"", tokensim::usb::kUsbSimIpcVariant}) {
    SetIpcBaseVariant(variant);
    const std::vector<std::string> names = talmor::test::ModuleIpcNames(IpcBaseName());
    for (const std::string& name : names) {
      for (const int32_t key : NameToIpcKeys(name)) std::printf("0x%08x\n", static_cast<unsigned>(key));
    }
  }
  return 0;
}
