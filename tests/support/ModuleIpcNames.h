#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace talmor::test {

// Every name of a cross-process object (semaphore set or segment) that the module makes
// under a base name and keeps on purpose between processes.
inline std::vector<std::string> ModuleIpcNames(const std::string& base) {
  std::vector<std::string> names = {
      base + "qm_monitor_start_mtx",
      base + "qm_monitor_ccid_start_mtx",
      base + "qm_monitor_run_complete_mtx",
      base + "qm_monitor_run_ccid_complete_mtx",
      base + "_shm",
      base + "_mtx",
      base + "_slotmgr_mtx",
      base + "_global_mtx",
      base + "_process_notify",
      base + "_process_notify_mtx",
      base + "_process_notify_shm",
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
  // A token's transaction lock is named after its reader: the readers of the virtual
  // reader the tests use.
  for (const char* reader : {"BR xCask5815Auto 00 00", "BR xCask5815Auto 00 01"}) {
    names.push_back(base + "-token-" + reader);
  }
  // ... and over USB after its location id: where the tests of the simulated USB bus plug
  // their tokens in.
  for (const char* location : {"01100000", "01200000", "01300000", "01500000"}) {
    names.push_back(base + "-token-" + location);
  }
  return names;
}

}  // namespace talmor::test
