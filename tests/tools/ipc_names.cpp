// Prints the System V keys (hex) of every cross-process object that the module keeps
// on purpose between processes, under this build's base identifier. The test run
// removes exactly these at its end and reports anything else it finds left behind.

#include <cstdio>
#include <string>
#include <vector>

#include "api/ModuleConfig.h"
#include "platform/CCRC32.h"
#include "slots/CSlotManager.h"

int main() {
  const std::string base = IpcBaseName();
  std::vector<std::string> names = {
      base + kMonitorUsbPassSuffix,
      base + kMonitorPcscPassSuffix,
      base + "_shm",
      base + "_mtx",
      base + "_slotmgr_mtx",
      base + "_global_mtx",
      base + "_process_notify",
      base + "_process_notify_mtx",
  };
  for (int slot = 1; slot <= 16; ++slot) {
    char text[64];
    std::snprintf(text, sizeof text, "_slot_%d_mtx", slot);
    names.push_back(base + text);
    for (int index = 0; index < 3; ++index) {
      std::snprintf(text, sizeof text, "_%X_%X_mtx", slot, index);
      names.push_back(base + text);
    }
  }
  for (const std::string& name : names) std::printf("0x%08x\n", static_cast<unsigned>(NameToIpcKey(name)));
  return 0;
}
