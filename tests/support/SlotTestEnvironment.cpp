/*
 * Sets up the names and the FIFO directory for one slot manager test and cleans up after it. The
 * constructor picks the IPC base and the directory, ManagerOptions hands both to a manager, and
 * the destructor removes the IPC objects and then the directory.
 */
#include "support/SlotTestEnvironment.h"

#include <stdlib.h>

#include <filesystem>

#include "platform/CProcessMutex.h"
#include "platform/CShareMem.h"
#include "platform/CShareMemory.h"
#include "support/FakeUsbBus.h"
#include "support/IpcTestNames.h"
#include "support/ModuleIpcNames.h"

namespace talmor::test {

SlotTestEnvironment::SlotTestEnvironment(const std::string& tag) : base_(UniqueIpcBase(tag.c_str())) {
  char pattern[] = "/tmp/talmor-fifo-XXXXXX";
  // When mkdtemp fails, fifoRoot_ stays empty, and the destructor then skips remove_all.
  if (mkdtemp(pattern) != nullptr) fifoRoot_ = std::string(pattern) + "/";
}

SlotTestEnvironment::~SlotTestEnvironment() {
  RemoveIpcObjects();
  // With an error_code, remove_all reports file system errors there and does not throw them out of
  // the destructor.
  std::error_code ignored;
  if (!fifoRoot_.empty()) std::filesystem::remove_all(fifoRoot_, ignored);
}

SlotManagerOptions SlotTestEnvironment::ManagerOptions() const {
  SlotManagerOptions options;
  options.ipcBase = base_;
  options.fifoRoot = fifoRoot_;
  options.runtimeDir = "";  // the FIFOs stay under the test's own root
  options.monitor.usbFactory = FakeUsbBus::Instance().Factory();
  options.monitor.usbVendorId = 0x3B5D;
  options.monitor.pcscPeriodMs = 20;
  return options;
}

void SlotTestEnvironment::RemoveIpcObjects() const {
  // Through the block first: that also lets go of this process's attachment.
  CShareMemory block;
  if (block.Open(base_ + "_slotmgr") == kIpcOk) block.Remove();
  for (const std::string& name : ModuleIpcNames(base_)) {
    CProcessMutex::Remove(name);
    CShareMem segment;
    if (segment.Open(name) == kIpcOk) segment.Remove();
  }
}

}  // namespace talmor::test
