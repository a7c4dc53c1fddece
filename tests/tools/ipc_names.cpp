// Prints the System V keys (hex) of every cross-process object that the module keeps
// on purpose between processes, under this build's base identifier: every key each name
// may live under. The test run removes exactly these at its end and reports anything
// else it finds left behind.

#include <cstdio>
#include <string>
#include <vector>

#include "../support/ModuleIpcNames.h"
#include "api/ModuleConfig.h"
#include "platform/CCRC32.h"

int main() {
  const std::vector<std::string> names = talmor::test::ModuleIpcNames(IpcBaseName());
  for (const std::string& name : names) {
    for (const int32_t key : NameToIpcKeys(name)) std::printf("0x%08x\n", static_cast<unsigned>(key));
  }
  return 0;
}
