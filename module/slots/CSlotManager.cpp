#include "slots/CSlotManager.h"

#include "api/ModuleConfig.h"

unsigned long CSlotManager::Initialize() {
  const std::string base = IpcBaseName();
  unsigned long rc = usbPassDone_.OpenOrCreate(base + kMonitorUsbPassSuffix);
  if (rc != kIpcOk) return rc;
  return pcscPassDone_.OpenOrCreate(base + kMonitorPcscPassSuffix);
}

unsigned long CSlotManager::StartMonitor() { return 0; }

void CSlotManager::StopMonitor() {}

void CSlotManager::WakeWaiters() {
  std::lock_guard<std::mutex> hold(waitMutex_);
  finalizing_ = true;
  waitWake_.notify_all();
}

CK_RV CSlotManager::WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID*) {
  std::unique_lock<std::mutex> hold(waitMutex_);
  if (finalizing_) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (flags & CKF_DONT_BLOCK) return CKR_NO_EVENT;
  // No device events exist yet: only C_Finalize ends the wait.
  waitWake_.wait(hold, [this] { return finalizing_.load(); });
  return CKR_CRYPTOKI_NOT_INITIALIZED;
}

CSlot* CSlotManager::GetSlot(CK_SLOT_ID) { return nullptr; }
