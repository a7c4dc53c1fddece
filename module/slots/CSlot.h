#pragma once

#include <p11-kit/pkcs11.h>

#include <atomic>
#include <mutex>
#include <string>

#include "slots/SlotEventRecord.h"

class CTokenBase;

// One slot: a reader or a USB token position the device monitor reported.
//
// Stand-in: connecting only records which device is attached (no driver, store or
// login yet), which is what the slot manager drives. The slot's own work (driver
// choice, recognition, locking, login state) replaces it. The manager's threads and the
// application's use it at the same time, so its record is kept under a lock.
class CSlot {
 public:
  CSlot(CK_SLOT_ID slotId, const std::string& readerName, bool firstProcess);
  virtual ~CSlot();
  CSlot(const CSlot&) = delete;
  CSlot& operator=(const CSlot&) = delete;

  // Resets the slot to "no token" under the given identity; called without a token.
  void Initialize(CK_SLOT_ID slotId, const std::string& readerName, bool firstProcess);
  // Attaches the device; an empty path means nothing is attached. 0.
  CK_RV Connect(const std::string& devicePath, unsigned long deviceCode);
  // Drops the token (removed: the device has gone).
  void Disconnect(bool removed);
  // Applies a slot event; a removal marks the token absent.
  CK_RV HandleEvent(const SlotEventRecord& record);

  CK_RV Lock() { return CKR_OK; }
  void Unlock() {}
  CK_RV Refresh() { return tokenPresent_ ? CKR_OK : CKR_TOKEN_NOT_PRESENT; }

  CK_SLOT_ID GetSlotId() const { return slotId_; }
  std::string GetReaderName() const;
  std::string GetDevicePath() const;
  unsigned long GetDeviceCode() const { return deviceCode_; }
  CTokenBase* GetToken() const { return nullptr; }
  bool IsTokenPresent() const { return tokenPresent_; }
  bool IsTokenRecognized() const { return false; }
  bool IsStoreReady() const { return !storePending_; }

 private:
  mutable std::mutex lock_;  // guards the two texts
  std::atomic<CK_SLOT_ID> slotId_;
  std::string readerName_;
  std::atomic<bool> firstProcess_;
  std::atomic<bool> tokenPresent_{false};
  std::atomic<bool> storePending_{false};
  std::string devicePath_;
  std::atomic<unsigned long> deviceCode_{0};
};
