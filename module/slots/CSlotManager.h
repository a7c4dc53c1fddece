#pragma once

#include <p11-kit/pkcs11.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/CProcessMutex.h"

class CSlot;

// The process's slot table. Stand-in until the device monitor and the shared slot
// table exist: no slots, but the monitor's first-pass mutexes are made so that
// C_Initialize can wait on them, and the finalising mark closes event waits.
class CSlotManager {
 public:
  CSlotManager() = default;
  virtual ~CSlotManager() = default;

  unsigned long Initialize();
  unsigned long StartMonitor();
  void StopMonitor();
  void WakeWaiters();
  bool IsFinalizing() const { return finalizing_.load(); }

  CSlot* GetSlot(CK_SLOT_ID id);
  CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot);

 private:
  CProcessMutex usbPassDone_;
  CProcessMutex pcscPassDone_;
  std::atomic<bool> finalizing_{false};
  std::mutex waitMutex_;
  std::condition_variable waitWake_;
};

// Names of the mutexes that the device monitor holds until its first USB and PC/SC
// passes have finished.
const char* const kMonitorUsbPassSuffix = "qm_monitor_run_complete_mtx";
const char* const kMonitorPcscPassSuffix = "qm_monitor_run_ccid_complete_mtx";
