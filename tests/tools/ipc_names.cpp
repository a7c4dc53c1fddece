// Prints the System V objects ("sem ID" or "shm ID") of every cross-process name that the
// module keeps on purpose between processes, under this build's base identifier (for the
// module and for its test build on the simulated USB bus), as this user's records name
// them now. The test run removes exactly these at its end and reports anything else it
// finds left behind.

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../support/ModuleIpcNames.h"
#include "core/ModuleConfig.h"
#include "platform/CProcessMutex.h"
#include "platform/CShareMem.h"
#include "tokensim/usb/client/SimUsbBackend.h"

int main() {
  for (const char* variant : {"", tokensim::usb::kUsbSimIpcVariant}) {
    SetIpcBaseVariant(variant);
    const std::vector<std::string> names = talmor::test::ModuleIpcNames(IpcBaseName());
    for (const std::string& name : names) {
      CProcessMutex set;
      if (set.Open(name) == kIpcOk) std::printf("sem %d\n", set.GetSetId());
      set.Close();
      CShareMem segment;
      if (segment.Open(name) == kIpcOk) std::printf("shm %d\n", segment.GetId());
    }
  }
  return 0;
}
