#pragma once

#include <p11-kit/pkcs11.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/AnonSemaphore.h"
#include "platform/CProcessMutex.h"
#include "platform/CShareMemory.h"
#include "platform/ProcessNotifyChannel.h"
#include "platform/ThreadMutex.h"
#include "slots/CMonitor.h"
#include "slots/CSlot.h"
#include "slots/SharedSlotTable.h"
#include "slots/SlotEventRecord.h"
#include "slots/SlotHost.h"

struct SlotManagerOptions {
  std::string ipcBase;   // start of every cross-process name; the module's when empty
  std::string fifoRoot;  // where the notification FIFOs live; the build's when empty
  // The user's runtime directory, preferred for the FIFOs when it is private ("" for
  // none); /run/user/<uid> when not set.
  std::optional<std::string> runtimeDir;
  MonitorOptions monitor;
};

// The slots of this process, kept in step with every other process of the module.
//
// The process that runs the device monitor connects and disconnects its slots, writes
// the shared slot table and tells the others through the notification channel; they
// mirror the change from their listener threads. Both queue the event for this process's
// waiters: the pending-slot set behind C_WaitForSlotEvent (one entry per slot, lowest
// slot first) and the aux-event queue behind the vendor event wait (oldest first).
//
// The manager is the host of every slot it makes: the slots reach the shared table,
// the session count and the other processes through it.
class CSlotManager : public SlotHost {
 public:
  static constexpr size_t kTableSize = 4096;
  static constexpr size_t kMaxAuxEvents = 500;
  // A few polling periods of the monitor, however busy the machine.
  static constexpr unsigned kReaderStepPatienceMs = 5000;

  explicit CSlotManager(SlotManagerOptions options = {});
  virtual ~CSlotManager();
  CSlotManager(const CSlotManager&) = delete;
  CSlotManager& operator=(const CSlotManager&) = delete;

  // Once per process; a failed one may be called again. 0, 5, or the monitor's code.
  // The sessions are the application's, above the slots: the caller says how many a slot
  // has (none, without a counter).
  unsigned long Initialize(CSlot::SessionCounter sessionCounter = {});
  unsigned long StartMonitor();
  void StopMonitor();
  // Stops the manager's threads (monitor and listener) and waits until no thread of this
  // process holds a slot, at most ms in all. False when a thread still runs or holds a
  // slot by then: it is stuck in an exchange with a reader (or waits for a slot whose
  // holder is), it still uses the manager, its slots and their tokens, and the manager
  // must then never be destroyed.
  bool LetGo(unsigned ms);
  CK_RV LoadSlots();

  CK_RV OnDeviceEvent(const SlotEventRecord* record);
  void OnProcessNotify(const uint8_t* message, size_t length);
  // The token of the slot lost its card (or found another in its place): the process that
  // runs the monitor has the reader looked at again, unless the slot moved on already.
  void ReportStaleAttachment(CK_SLOT_ID slotId, uint32_t attachments) override;
  bool IsAttachmentCurrent(CK_SLOT_ID slotId, uint32_t attachments) override;
  // Tells every other process about a slot event (nothing is queued here).
  void PostAuxEvent(CK_SLOT_ID slotId, uint32_t eventCode, uint32_t extra, const std::string& devicePath,
                    const std::string& slotName, uint32_t deviceCode) override;

  CSlot* GetSlot(CK_SLOT_ID slotId);
  // How many sessions the application has open on the slot.
  CK_ULONG CountSessions(CK_SLOT_ID slotId) const override {
    return sessionCounter_ ? sessionCounter_(slotId) : 0;
  }
  // The first slot (lowest id) whose slot name is the text; null when none.
  CSlot* FindSlotByName(const std::string& slotName);
  // The slots of this process by id, all or only those whose token is present and
  // recognised. The manager keeps owning them.
  std::map<CK_SLOT_ID, CSlot*> CopySlots(bool readyOnly);
  // Refreshes the token objects of every slot whose token is present, one slot held at
  // a time; 0, or the first failure (the other slots are refreshed all the same).
  CK_RV RefreshSlots();
  // When another process changed the shared table since this one last looked: creates
  // and connects the slots of entries this process has none for. Slots it has stay as
  // they are (callers hold pointers to them); the listener keeps them in step. 0, 10
  // when the table cannot be locked, or the first failed connect (its slot is kept).
  CK_RV ReloadSlots();
  // The same; the flag changes nothing.
  CK_RV ReloadSlots(bool flag);
  // Hands the monitor's path a re-format announcement (274) or the event 275 for the
  // first slot: queued here and sent to the other processes as a device event is.
  CK_RV PostFirstSlotEvent274();
  CK_RV PostFirstSlotEvent275();
  CK_RV GetSlotList(bool tokenPresentOnly, CK_SLOT_ID* list, CK_ULONG* count);
  // Waits, at most patienceMs, until this process's slots hold a token in every token
  // reader where the PC/SC service shows a card, and in no other reader. The monitor may
  // run in another process, whose next pass brings a card put in just before.
  void WaitForReadersInStep(unsigned patienceMs = kReaderStepPatienceMs);
  CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slotId);
  CK_RV WaitForAuxEvent(CK_FLAGS flags, CK_SLOT_ID* slotId, CK_ULONG* eventCode, CK_ULONG* extra, void* reserved);
  // Ends the waits that run now: they answer CKR_CRYPTOKI_NOT_INITIALIZED.
  void WakeWaiters();
  // The same, and no wait starts until OpenWaits: the process's last C_Finalize. A
  // module finalised and initialised again keeps its slot events.
  void CloseWaits();
  void OpenWaits();

  // The remembered user PIN of a slot, kept in the shared table in protected form.
  void SetCachedPin(CK_SLOT_ID slotId, const unsigned char* pin, CK_ULONG length) override;
  // out must hold 31 bytes; outputs untouched when the slot has no entry.
  void GetCachedPin(CK_SLOT_ID slotId, unsigned char* out, CK_ULONG* length) override;
  void ClearCachedPin(CK_SLOT_ID slotId) override;

  unsigned long GetDeviceCode(CK_SLOT_ID slotId);
  CShareMemory& GetShareMemory() { return table_; }
  void RefreshStamp();
  bool IsSlotTableChanged();
  bool IsFirstProcess() const { return firstProcess_.load(); }
  const CMonitor& GetMonitor() const { return monitor_; }

 private:
  struct EventWait {
    std::unique_ptr<AnonSemaphore> semaphore;
    int waiters = 0;
    uint64_t wakeRound = 0;  // raised by every WakeWaiters: a waiter of an older round ends
  };

  static CK_RV DeviceCallback(void* user, const SlotEventRecord* record);
  static void NotifyCallback(void* user, const uint8_t* data, size_t length);
  CK_RV OnArrival(const SlotEventRecord& record, CSlot* slot, bool* report);
  CK_RV OnRemovalOrOther(const SlotEventRecord& record, CSlot* slot, bool* report);
  CK_RV ConnectSlot(CSlot* slot, const SlotEventRecord& record);
  CK_RV CreateConnectedSlot(const SlotEventRecord& record, CSlot** created, const SharedSlotTable::Entry& entry);
  CK_RV AttachPrivateSegment(CSlot* slot);
  // The table's entries under its lock, and the change counter they were read at.
  CK_RV ReadTable(std::vector<SharedSlotTable::Entry>* entries, uint32_t* counter, bool fillIfNew);
  // Creates and connects a slot for each entry this process has none for (kept whatever
  // the connect answers) and tells the monitor of the devices; the first failed connect.
  CK_RV AddMissingSlots(const std::vector<SharedSlotTable::Entry>& entries, bool firstProcess);
  CK_RV PostFirstSlotEvent(uint32_t eventCode);
  bool TableHasRoomFor(uint32_t slotId);
  // The shared table's entry of the slot; false when it has none or cannot be read.
  bool ReadEntry(CK_SLOT_ID slotId, SharedSlotTable::Entry* entry);
  void MirrorEntry(const SharedSlotTable::Entry& entry);
  void MirrorArrival(const SharedSlotTable::Entry& entry, CSlot* slot);
  void RecheckIfCurrent(CK_SLOT_ID slotId, uint32_t attachments);
  // A posted event of the slot's login state is counted in the shared table first; a
  // received one is believed only while the count is ahead of what this process saw.
  void CountLoginEvent(CK_SLOT_ID slotId);
  bool LoginEventConfirmed(const SlotEventRecord& record);
  // The readers of this process's slots that hold a token.
  std::set<std::string> ReadersWithToken();
  void QueueDeviceEvent(const SlotEventRecord& record, bool pending);
  CK_RV WaitFor(EventWait& wait, CK_FLAGS flags, const std::function<bool()>& take);
  void Teardown();

  SlotManagerOptions options_;
  CSlot::SessionCounter sessionCounter_;
  std::string ipcBase_;
  std::map<CK_SLOT_ID, std::unique_ptr<CSlot>> slots_;
  CMonitor monitor_;
  EventWait slotWait_;
  EventWait auxWait_;
  std::atomic<bool> closing_{false};  // the manager is torn down: no wait starts again
  bool waitsOpen_ = true;              // guarded by eventMutex_
  std::atomic<bool> firstProcess_{false};
  ThreadMutex eventMutex_;
  std::set<CK_SLOT_ID> pending_;
  std::deque<SlotEventRecord> auxQueue_;
  bool auxQueueing_ = false;  // aux events are kept from an aux wait on until an overflow
  CShareMemory table_;
  std::atomic<uint32_t> stamp_{0};
  // The login events of each slot this process has taken in (or posted itself); read
  // and written under the table's lock.
  std::map<CK_SLOT_ID, uint32_t> loginEventsSeen_;
  ProcessNotifyChannel channel_;
  CProcessMutex globalMutex_;
  bool monitorStarted_ = false;
};
