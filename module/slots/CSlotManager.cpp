#include "slots/CSlotManager.h"

#include <unistd.h>

#include <chrono>
#include <cstring>

#include "BuildConfig.h"
#include "core/DeviceCodes.h"
#include "core/ModuleConfig.h"
#include "crypto/SecureWipe.h"
#include "objects/CStoreBase.h"
#include "platform/ClockTime.h"
#include "slots/ProcessNotifyMessage.h"
#include "tokens/CTokenBase.h"

namespace {

// How long teardown waits for woken waiters to leave their semaphores.
constexpr int kWaiterDrainPolls = 200;
constexpr useconds_t kWaiterDrainPollUs = 10000;
// How often a process that waits to be in step with the readers looks again.
constexpr useconds_t kReaderStepPollUs = 10000;

SlotManagerOptions Completed(SlotManagerOptions options) {
  if (options.ipcBase.empty()) options.ipcBase = IpcBaseName();
  if (options.monitor.ipcBase.empty()) options.monitor.ipcBase = options.ipcBase;
  if (options.fifoRoot.empty()) options.fifoRoot = talmor::build::kFifoRoot;
  return options;
}

SharedSlotTable::Entry EntryOf(const SlotEventRecord& record, const std::array<uint8_t, 8>& serial) {
  SharedSlotTable::Entry entry{record.slotId, true, record.slotName, record.devicePath, record.deviceCode};
  entry.serial = serial;
  return entry;
}

bool IsDeviceEvent(uint32_t code) { return code == kSlotEventArrived || code == kSlotEventRemoved; }

// The events that log the slot out in every other process.
bool IsLoginStateEvent(uint32_t code) {
  return code == kSlotEventPinChanged || code == kSlotEventPinLocked || code == kSlotEventLoginFailed;
}

}  // namespace

CSlotManager::CSlotManager(SlotManagerOptions options)
    : options_(Completed(std::move(options))), ipcBase_(options_.ipcBase), monitor_(options_.monitor) {}

CSlotManager::~CSlotManager() { Teardown(); }

CK_RV CSlotManager::DeviceCallback(void* user, const SlotEventRecord* record) {
  try {
    return static_cast<CSlotManager*>(user)->OnDeviceEvent(record);
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

void CSlotManager::NotifyCallback(void* user, const uint8_t* data, size_t length) {
  try {
    static_cast<CSlotManager*>(user)->OnProcessNotify(data, length);
  } catch (...) {
  }
}

unsigned long CSlotManager::Initialize(CSlot::SessionCounter sessionCounter) {
  sessionCounter_ = std::move(sessionCounter);
  firstProcess_ = false;
  if (!globalMutex_.IsOpen() && globalMutex_.OpenOrCreate(ipcBase_ + "_global_mtx") != kIpcOk) return CKR_GENERAL_ERROR;
  ScopedLock<CProcessMutex> held(globalMutex_);
  if (held.Result() != kIpcOk) return CKR_GENERAL_ERROR;

  // Each step is skipped when an earlier, failed attempt has done it already.
  channel_.SetFifoRoot(options_.fifoRoot);
  if (options_.runtimeDir) channel_.SetRuntimeDirectory(*options_.runtimeDir);
  if (channel_.Open((ipcBase_ + "_process_notify").c_str()) != kIpcOk) return CKR_GENERAL_ERROR;
  unsigned long others = 0;
  if (channel_.CountLive(&others) == kIpcOk && others == 0) firstProcess_ = true;
  if (!channel_.IsRegistered() && channel_.Start() != kIpcOk) return CKR_GENERAL_ERROR;
  if (!table_.IsAttached() && table_.Create(ipcBase_ + "_slotmgr", kTableSize, firstProcess_) != kIpcOk) {
    return CKR_GENERAL_ERROR;
  }
  if (table_.GetSize() < kTableSize) return CKR_GENERAL_ERROR;
  if (!monitorStarted_) {
    const unsigned long rc = monitor_.Start(DeviceCallback, this);
    if (rc != 0) return rc;
    monitorStarted_ = true;
  }
  // The first process starts every shared block afresh.
  if (firstProcess_) table_.Reset();
  // Frames that come while the slots load are kept by the channel and mirrored after.
  LoadSlots();
  channel_.SetCallback(NotifyCallback, this);
  return 0;
}

unsigned long CSlotManager::StartMonitor() { return monitor_.StartThreads(); }

void CSlotManager::StopMonitor() { monitor_.StopThreads(); }

bool CSlotManager::LetGo(unsigned ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Each step runs even when one before it found a thread that stays: what can end, ends.
  bool free = monitor_.StopThreadsWithin(MsLeftUntil(deadline));
  free = channel_.StopListenerWithin(MsLeftUntil(deadline)) && free;
  std::vector<CSlot*> slots;
  {
    ScopedLock<ThreadMutex> hold(eventMutex_);
    for (const auto& [slotId, slot] : slots_) slots.push_back(slot.get());
  }
  for (CSlot* slot : slots) free = slot->IsFreeWithin(MsLeftUntil(deadline)) && free;
  return free;
}

CK_RV CSlotManager::LoadSlots() {
  std::vector<SharedSlotTable::Entry> entries;
  uint32_t counter = 0;
  const CK_RV rv = ReadTable(&entries, &counter, true);
  if (rv != CKR_OK) return rv;
  // The connects' results are not this step's: a slot that cannot reach its device stays
  // in the map without a token.
  AddMissingSlots(entries, firstProcess_);
  return CKR_OK;
}

CK_RV CSlotManager::ReadTable(std::vector<SharedSlotTable::Entry>* entries, uint32_t* counter, bool fillIfNew) {
  ScopedLock<CShareMemory> held(table_);
  if (held.Result() != kIpcOk) return CKR_CANT_LOCK;
  if (!table_.IsAttached()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  SharedSlotTable table(table_.GetData());
  if (fillIfNew) {
    const std::map<unsigned long, DeviceEntry> devices = monitor_.CopyDeviceTable();
    if (devices.empty()) return CKR_OK;
    if (table_.GetChangeCounter() == 0) {
      // Nobody has filled the table since the segment was reset: this process does.
      uint32_t count = 0;
      for (const auto& [slotId, device] : devices) {
        if (count == SharedSlotTable::kMaxEntries) break;
        SharedSlotTable::Entry entry{static_cast<uint32_t>(slotId), !device.devicePath.empty(), device.slotName,
                                     device.devicePath, device.deviceCode};
        if (table.WriteNew(count, entry)) ++count;
      }
      table.SetCount(count);
      table.NewPinKey();
      table_.IncrementChangeCounter();
    }
    stamp_ = table_.GetChangeCounter();
  }
  *counter = table_.GetChangeCounter();
  const uint32_t count = table.Count();
  for (uint32_t i = 0; i < count; ++i) {
    SharedSlotTable::Entry entry = table.Read(i);
    if (entry.slotId == 0) break;
    // Login events posted before this process came are not its to take in.
    loginEventsSeen_.emplace(entry.slotId, table.LoginEvents(i));
    entries->push_back(std::move(entry));
  }
  return CKR_OK;
}

// Slots are connected only after the table lock is released.
CK_RV CSlotManager::AddMissingSlots(const std::vector<SharedSlotTable::Entry>& entries, bool firstProcess) {
  CK_RV firstFailure = CKR_OK;
  for (const SharedSlotTable::Entry& entry : entries) {
    if (GetSlot(entry.slotId) == nullptr) {
      auto slot = std::make_unique<CSlot>(this, entry.slotId, entry.slotName, firstProcess, ipcBase_);
      slot->SetSharedAttachment(entry.attachments);
      slot->ExpectCard(entry.serial);
      const CK_RV rv = slot->Connect(entry.present ? entry.devicePath : std::string(), entry.deviceCode);
      if (rv != CKR_OK && firstFailure == CKR_OK) firstFailure = rv;
      ScopedLock<ThreadMutex> hold(eventMutex_);
      slots_.emplace(entry.slotId, std::move(slot));
    } else if (!firstProcess) {
      // A device change whose notice this process missed: the table tells.
      MirrorEntry(entry);
    }
    if (entry.present) monitor_.UpdateDevice(entry.devicePath, kSlotEventArrived, entry.slotId, entry.deviceCode);
  }
  return firstFailure;
}

bool CSlotManager::ReadEntry(CK_SLOT_ID slotId, SharedSlotTable::Entry* entry) {
  ScopedLock<CShareMemory> held(table_);
  if (held.Result() != kIpcOk || !table_.IsAttached()) return false;
  const SharedSlotTable table(table_.GetData());
  const int found = table.Find(static_cast<uint32_t>(slotId));
  if (found < 0) return false;
  *entry = table.Read(static_cast<uint32_t>(found));
  return true;
}

// Brings this process's slot in step with the device the shared table names for it: the
// token this process holds goes when the table no longer has it, or has another
// attachment in its place (a card put back, or another card, counts as a new one); the
// device the table has now is attached. Each change is queued for this process's
// waiters as the monitor's own would be.
void CSlotManager::MirrorEntry(const SharedSlotTable::Entry& entry) {
  if (entry.slotId == 0 || entry.slotId > CMonitor::kMaxSlotId) return;
  if (!SharedSlotTable::Fits(entry.slotName, entry.devicePath)) return;
  CSlot* slot = GetSlot(entry.slotId);
  const bool attached = slot != nullptr && slot->IsTokenPresent();
  if (attached && entry.present && slot->GetDevicePath() == entry.devicePath &&
      slot->GetSharedAttachment() == entry.attachments) {
    return;
  }
  if (attached) {
    const SlotEventRecord removal{entry.slotId, kSlotEventRemoved, 0, kDeviceNone, slot->GetDevicePath(),
                                  slot->GetReaderName()};
    // The login this process kept went with the token.
    slot->WipeEncryptedPinBlock();
    slot->HandleEvent(removal);
    monitor_.UpdateDevice(removal.devicePath, kSlotEventRemoved, removal.slotId, 0);
    QueueDeviceEvent(removal, true);
    slot->DisconnectMirrored();
    RefreshStamp();
  }
  if (entry.present) MirrorArrival(entry, slot);
}

// Any process of the user can write a frame, and the table too: a reader's device is
// attached only while pcscd itself shows the reader holding its card.
void CSlotManager::MirrorArrival(const SharedSlotTable::Entry& entry, CSlot* slot) {
  if (entry.devicePath.empty()) return;
  if (!IsUsbLocationText(entry.devicePath)) {
    std::set<std::string> readers;
    if (!monitor_.ListReadersWithCard(&readers) || readers.count(entry.devicePath) == 0) return;
  }
  const SlotEventRecord arrival{entry.slotId, kSlotEventArrived, 0, entry.deviceCode, entry.devicePath,
                                entry.slotName};
  if (slot != nullptr) {
    slot->Initialize(entry.slotId, entry.slotName, firstProcess_);
    slot->SetSharedAttachment(entry.attachments);
    slot->ExpectCard(entry.serial);
    if (ConnectSlot(slot, arrival) != CKR_OK) return;
  } else {
    if (CreateConnectedSlot(arrival, &slot, entry) != CKR_OK) return;
  }
  RefreshStamp();
  slot->HandleEvent(arrival);
  monitor_.UpdateDevice(arrival.devicePath, kSlotEventArrived, arrival.slotId, arrival.deviceCode);
  QueueDeviceEvent(arrival, true);
}

CK_RV CSlotManager::ReloadSlots() {
  if (!IsSlotTableChanged()) return CKR_OK;
  std::vector<SharedSlotTable::Entry> entries;
  uint32_t counter = 0;
  const CK_RV rv = ReadTable(&entries, &counter, false);
  if (rv != CKR_OK) return rv;
  const CK_RV connected = AddMissingSlots(entries, false);
  stamp_ = counter;
  return connected;
}

CK_RV CSlotManager::ReloadSlots(bool) { return ReloadSlots(); }

CK_RV CSlotManager::ConnectSlot(CSlot* slot, const SlotEventRecord& record) {
  const CK_RV rv = slot->Connect(record.devicePath, record.deviceCode);
  // A token whose store is still pending counts as attached.
  if (rv == CKR_OK || !slot->IsStoreReady()) return CKR_OK;
  slot->Disconnect(false);
  return rv;
}

CK_RV CSlotManager::CreateConnectedSlot(const SlotEventRecord& record, CSlot** created,
                                        const SharedSlotTable::Entry& entry) {
  auto slot = std::make_unique<CSlot>(this, record.slotId, record.slotName, firstProcess_, ipcBase_);
  slot->SetSharedAttachment(entry.attachments);
  slot->ExpectCard(entry.serial);
  const CK_RV rv = ConnectSlot(slot.get(), record);
  if (rv != CKR_OK) return rv;
  ScopedLock<ThreadMutex> hold(eventMutex_);
  *created = slots_.emplace(record.slotId, std::move(slot)).first->second.get();
  return CKR_OK;
}

// The second step of attaching a token that comes back into its slot: the store's
// private block. A token without a private area (not formatted), or whose store another
// process is still formatting, has none to attach yet.
CK_RV CSlotManager::AttachPrivateSegment(CSlot* slot) {
  ScopedLock<CSlot> held(slot);
  if (held.Result() != CKR_OK) return held.Result();
  CStoreBase* store = slot->GetStore();
  if (store == nullptr || !slot->IsTokenRecognized() || !slot->IsStoreReady() || !store->IsTokenInitialized()) {
    return CKR_OK;
  }
  return store->AttachPrivateSegment();
}

// True when the table has an entry for the slot or room for one more.
bool CSlotManager::TableHasRoomFor(uint32_t slotId) {
  ScopedLock<CShareMemory> held(table_);
  if (held.Result() != kIpcOk) return false;
  const SharedSlotTable table(table_.GetData());
  return table.Find(slotId) >= 0 || table.Count() < SharedSlotTable::kMaxEntries;
}

CK_RV CSlotManager::OnDeviceEvent(const SlotEventRecord* record) {
  if (record == nullptr) return CKR_ARGUMENTS_BAD;
  firstProcess_ = true;
  CSlot* slot = GetSlot(record->slotId);
  bool report = false;
  const CK_RV rv = record->eventCode == kSlotEventArrived ? OnArrival(*record, slot, &report)
                                                          : OnRemovalOrOther(*record, slot, &report);
  if (rv != CKR_OK || !report) return rv;
  QueueDeviceEvent(*record, true);
  PostAuxEvent(record->slotId, record->eventCode, 0, record->devicePath, record->slotName, record->deviceCode);
  return CKR_OK;
}

CK_RV CSlotManager::OnArrival(const SlotEventRecord& record, CSlot* slot, bool* report) {
  if (!SharedSlotTable::Fits(record.slotName, record.devicePath)) return CKR_ARGUMENTS_BAD;
  if (slot != nullptr && slot->IsTokenPresent()) return CKR_OK;
  // A device the shared table has no room for is refused before it is connected.
  if (!TableHasRoomFor(record.slotId)) return CKR_HOST_MEMORY;
  if (slot != nullptr) {
    slot->Initialize(record.slotId, record.slotName, firstProcess_);
    CK_RV rv = ConnectSlot(slot, record);
    if (rv != CKR_OK) return rv;
    rv = AttachPrivateSegment(slot);
    if (rv != CKR_OK) {
      // Nobody is told of a token this process could not attach: it does not keep it.
      slot->Disconnect(false);
      return rv;
    }
  } else {
    // The monitor's own arrival: the table learns the card from this connect.
    const CK_RV rv = CreateConnectedSlot(record, &slot, SharedSlotTable::Entry{});
    if (rv != CKR_OK) return rv;
  }

  bool written = false;
  {
    ScopedLock<CShareMemory> held(table_);
    if (held.Result() != kIpcOk) return CKR_CANT_LOCK;
    SharedSlotTable table(table_.GetData());
    const uint32_t count = table.Count();
    if (count == 0) return CKR_OK;
    const SharedSlotTable::Entry entry = EntryOf(record, slot->GetCardSerial());
    int found = table.Find(record.slotId);
    if (found >= 0) {
      written = table.WriteDevice(static_cast<uint32_t>(found), entry);
    } else if (count < SharedSlotTable::kMaxEntries && table.WriteNew(count, entry)) {
      table.SetCount(count + 1);
      found = static_cast<int>(count);
      written = true;
    }
    if (written) {
      // The other processes tell this token from the one before it by this count.
      slot->SetSharedAttachment(table.CountAttachment(static_cast<uint32_t>(found)));
      stamp_ = table_.IncrementChangeCounter();
    }
  }
  if (!written) {
    // Another process's monitor took the last entry meanwhile.
    slot->Disconnect(false);
    return CKR_HOST_MEMORY;
  }
  *report = true;
  return CKR_OK;
}

CK_RV CSlotManager::OnRemovalOrOther(const SlotEventRecord& record, CSlot* slot, bool* report) {
  if (slot != nullptr) {
    slot->HandleEvent(record);
    // The token's lock goes with the token, and only then: other processes still use it
    // for a token that stays.
    if (record.eventCode == kSlotEventRemoved && slot->GetToken() != nullptr) slot->GetToken()->DestroyMutex();
  }
  bool changed = false;
  {
    ScopedLock<CShareMemory> held(table_);
    if (held.Result() != kIpcOk) return CKR_CANT_LOCK;
    SharedSlotTable table(table_.GetData());
    if (table.Count() == 0) return CKR_OK;
    const int found = record.eventCode == kSlotEventRemoved ? table.Find(record.slotId) : -1;
    if (found >= 0 && table.MarkAbsent(static_cast<uint32_t>(found))) {
      table.ClearPin(static_cast<uint32_t>(found));  // the login went with the token
      stamp_ = table_.IncrementChangeCounter();
      changed = true;
    }
  }
  if (changed && slot != nullptr) slot->Disconnect(true);
  *report = true;
  return CKR_OK;
}

void CSlotManager::CountLoginEvent(CK_SLOT_ID slotId) {
  if (!table_.IsAttached()) return;
  ScopedLock<CShareMemory> held(table_);
  if (held.Result() != kIpcOk) return;
  SharedSlotTable table(table_.GetData());
  const int found = table.Find(static_cast<uint32_t>(slotId));
  if (found >= 0) loginEventsSeen_[slotId] = table.CountLoginEvent(static_cast<uint32_t>(found));
}

// Any process of the user can write a frame that says a login failed or a PIN changed,
// and every other process would log out on it: such a frame counts only for an event
// that its poster counted in the shared table, and each counted event only once.
bool CSlotManager::LoginEventConfirmed(const SlotEventRecord& record) {
  if (!table_.IsAttached()) return false;
  ScopedLock<CShareMemory> held(table_);
  if (held.Result() != kIpcOk) return false;
  const SharedSlotTable table(table_.GetData());
  const int found = table.Find(record.slotId);
  if (found < 0) return false;
  const uint32_t counted = table.LoginEvents(static_cast<uint32_t>(found));
  // An entry made after this process read the table counts from 0.
  uint32_t& seen = loginEventsSeen_[record.slotId];
  if (static_cast<int32_t>(counted - seen) <= 0) return false;
  ++seen;
  return true;
}

void CSlotManager::OnProcessNotify(const uint8_t* message, size_t length) {
  SlotEventRecord record;
  if (!ProcessNotifyMessage::Parse(message, length, &record)) return;
  if (!SharedSlotTable::Fits(record.slotName, record.devicePath)) return;
  if (record.eventCode == kSlotFrameStaleAttachment) {
    if (monitor_.RunsPcscMonitor()) RecheckIfCurrent(record.slotId, record.extra);
    return;
  }
  if (IsDeviceEvent(record.eventCode)) {
    // A device frame only says that the slot's entry changed: the entry itself, as the
    // monitor keeps it under the table's lock, says how. Frames may come late, or be
    // overtaken by the next change of the same slot.
    SharedSlotTable::Entry entry;
    if (record.slotId != 0 && ReadEntry(record.slotId, &entry)) MirrorEntry(entry);
    return;
  }
  if (IsLoginStateEvent(record.eventCode) && !LoginEventConfirmed(record)) return;
  CSlot* slot = GetSlot(record.slotId);
  if (slot == nullptr) {
    // Nothing here to mirror: an aux waiter wakes and finds nothing new.
    ScopedLock<ThreadMutex> hold(eventMutex_);
    if (auxWait_.semaphore) auxWait_.semaphore->Post();
    return;
  }
  slot->HandleEvent(record);
  QueueDeviceEvent(record, false);
}

void CSlotManager::QueueDeviceEvent(const SlotEventRecord& record, bool pending) {
  ScopedLock<ThreadMutex> hold(eventMutex_);
  if (pending) {
    pending_.insert(record.slotId);
    if (slotWait_.semaphore) slotWait_.semaphore->Post();
  }
  if (!auxWait_.semaphore || !auxQueueing_) return;
  auxQueue_.push_back(record);
  if (auxQueue_.size() > kMaxAuxEvents) {
    // Nobody is keeping up: start again from the next aux wait.
    auxQueue_.clear();
    auxQueueing_ = false;
    return;
  }
  auxWait_.semaphore->Post();
}

void CSlotManager::ReportStaleAttachment(CK_SLOT_ID slotId, uint32_t attachments) {
  if (monitor_.RunsPcscMonitor()) {
    RecheckIfCurrent(slotId, attachments);
    return;
  }
  const SlotEventRecord record{static_cast<uint32_t>(slotId), kSlotFrameStaleAttachment, attachments, kDeviceNone,
                               "", ""};
  const std::vector<uint8_t> message = ProcessNotifyMessage::Build(record);
  if (!message.empty()) channel_.Send(0, message.data(), message.size());
}

bool CSlotManager::IsAttachmentCurrent(CK_SLOT_ID slotId, uint32_t attachments) {
  SharedSlotTable::Entry entry;
  return !ReadEntry(slotId, &entry) || (entry.present && entry.attachments == attachments);
}

// Any process of the user may ask, and a request that comes late must not end the
// attachment that followed: only the table's current attachment of a reader is looked at
// again. USB tokens come and go with their device, which the USB thread follows.
void CSlotManager::RecheckIfCurrent(CK_SLOT_ID slotId, uint32_t attachments) {
  SharedSlotTable::Entry entry;
  if (!ReadEntry(slotId, &entry) || !entry.present || entry.attachments != attachments) return;
  if (entry.devicePath.empty() || IsUsbLocationText(entry.devicePath)) return;
  monitor_.RequestRecheck(entry.devicePath);
}

void CSlotManager::PostAuxEvent(CK_SLOT_ID slotId, uint32_t eventCode, uint32_t extra, const std::string& devicePath,
                                const std::string& slotName, uint32_t deviceCode) {
  const SlotEventRecord record{static_cast<uint32_t>(slotId), eventCode, extra, deviceCode, devicePath, slotName};
  const std::vector<uint8_t> message = ProcessNotifyMessage::Build(record);
  if (message.empty()) return;
  if (IsLoginStateEvent(eventCode)) CountLoginEvent(slotId);
  channel_.Send(0, message.data(), message.size());
}

CSlot* CSlotManager::GetSlot(CK_SLOT_ID slotId) {
  ScopedLock<ThreadMutex> hold(eventMutex_);
  const auto found = slots_.find(slotId);
  return found == slots_.end() ? nullptr : found->second.get();
}

CSlot* CSlotManager::FindSlotByName(const std::string& slotName) {
  ScopedLock<ThreadMutex> hold(eventMutex_);
  for (const auto& [slotId, slot] : slots_) {
    if (slot && slot->GetReaderName() == slotName) return slot.get();
  }
  return nullptr;
}

std::map<CK_SLOT_ID, CSlot*> CSlotManager::CopySlots(bool readyOnly) {
  std::map<CK_SLOT_ID, CSlot*> copy;
  ScopedLock<ThreadMutex> hold(eventMutex_);
  for (const auto& [slotId, slot] : slots_) {
    if (!slot) continue;
    if (!readyOnly || (slot->IsTokenPresent() && slot->IsTokenRecognized())) copy.emplace(slotId, slot.get());
  }
  return copy;
}

CK_RV CSlotManager::RefreshSlots() {
  std::vector<CSlot*> slots;
  {
    ScopedLock<ThreadMutex> hold(eventMutex_);
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (!it->second) {
        it = slots_.erase(it);
        continue;
      }
      slots.push_back(it->second.get());
      ++it;
    }
  }
  // Each slot is taken on its own, never while the event mutex is held.
  CK_RV firstFailure = CKR_OK;
  for (CSlot* slot : slots) {
    ScopedLock<CSlot> held(slot);
    CK_RV rv = held.Result();
    if (rv == CKR_OK && slot->IsTokenPresent()) rv = slot->Refresh();
    if (rv != CKR_OK && firstFailure == CKR_OK) firstFailure = rv;
  }
  return firstFailure;
}

CK_RV CSlotManager::PostFirstSlotEvent(uint32_t eventCode) {
  CSlot* first = nullptr;
  {
    ScopedLock<ThreadMutex> hold(eventMutex_);
    if (slots_.empty() || !slots_.begin()->second) return CKR_SLOT_ID_INVALID;
    first = slots_.begin()->second.get();
  }
  const CK_SLOT_ID slotId = first->GetSlotId();
  const SlotEventRecord record{static_cast<uint32_t>(slotId), eventCode, 0,
                               static_cast<uint32_t>(GetDeviceCode(slotId)), first->GetDevicePath(),
                               first->GetReaderName()};
  return OnDeviceEvent(&record);
}

CK_RV CSlotManager::PostFirstSlotEvent274() { return PostFirstSlotEvent(kSlotEventReformatBegin); }

CK_RV CSlotManager::PostFirstSlotEvent275() { return PostFirstSlotEvent(kSlotEventNoReaction); }

CK_RV CSlotManager::GetSlotList(bool tokenPresentOnly, CK_SLOT_ID* list, CK_ULONG* count) {
  ScopedLock<CShareMemory> held(table_);
  if (held.Result() != kIpcOk) return CKR_CANT_LOCK;
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  std::vector<CK_SLOT_ID> ids;
  {
    ScopedLock<ThreadMutex> hold(eventMutex_);
    for (const auto& [slotId, slot] : slots_) {
      if (!tokenPresentOnly || slot->IsTokenPresent()) ids.push_back(slotId);
    }
  }
  if (list != nullptr && *count < ids.size()) {
    *count = ids.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  if (list != nullptr) std::copy(ids.begin(), ids.end(), list);
  *count = ids.size();
  return CKR_OK;
}

void CSlotManager::WaitForReadersInStep(unsigned patienceMs) {
  if (!table_.IsAttached()) return;  // never initialised: no slots to wait for
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
  for (;;) {
    std::set<std::string> readers;
    // Without the service there is nothing to be in step with.
    if (!monitor_.ListReadersWithCard(&readers)) return;
    if (ReadersWithToken() == readers) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    usleep(kReaderStepPollUs);
  }
}

std::set<std::string> CSlotManager::ReadersWithToken() {
  std::set<std::string> readers;
  ScopedLock<ThreadMutex> hold(eventMutex_);
  for (const auto& [slotId, slot] : slots_) {
    if (!slot->IsTokenPresent()) continue;
    std::string path = slot->GetDevicePath();
    if (!path.empty() && !IsUsbLocationText(path)) readers.insert(std::move(path));
  }
  return readers;
}

CK_RV CSlotManager::WaitFor(EventWait& wait, CK_FLAGS flags, const std::function<bool()>& take) {
  if (closing_) return CKR_CRYPTOKI_NOT_INITIALIZED;
  AnonSemaphore* semaphore = nullptr;
  uint64_t round = 0;
  {
    ScopedLock<ThreadMutex> hold(eventMutex_);
    if (!waitsOpen_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!wait.semaphore) {
      auto made = std::make_unique<AnonSemaphore>();
      if (made->Open() != 0) return CKR_HOST_MEMORY;
      wait.semaphore = std::move(made);
    }
    if (take()) return CKR_OK;
    if (flags == CKF_DONT_BLOCK) return CKR_NO_EVENT;
    semaphore = wait.semaphore.get();
    round = wait.wakeRound;
    ++wait.waiters;
  }
  for (;;) {
    semaphore->Wait();
    ScopedLock<ThreadMutex> hold(eventMutex_);
    if (closing_ || wait.wakeRound != round) {
      --wait.waiters;
      return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (take()) {
      --wait.waiters;
      return CKR_OK;
    }
  }
}

CK_RV CSlotManager::WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slotId) {
  if (slotId == nullptr) return CKR_ARGUMENTS_BAD;
  return WaitFor(slotWait_, flags, [&] {
    if (pending_.empty()) return false;
    *slotId = *pending_.begin();
    pending_.erase(pending_.begin());
    return true;
  });
}

CK_RV CSlotManager::WaitForAuxEvent(CK_FLAGS flags, CK_SLOT_ID* slotId, CK_ULONG* eventCode, CK_ULONG* extra,
                                    void*) {
  if (slotId == nullptr || eventCode == nullptr || extra == nullptr) return CKR_ARGUMENTS_BAD;
  {
    ScopedLock<ThreadMutex> hold(eventMutex_);
    auxQueueing_ = true;
  }
  return WaitFor(auxWait_, flags, [&] {
    if (auxQueue_.empty()) return false;
    const SlotEventRecord& oldest = auxQueue_.front();
    *slotId = oldest.slotId;
    *eventCode = oldest.eventCode;
    *extra = oldest.extra;
    auxQueue_.pop_front();
    return true;
  });
}

void CSlotManager::CloseWaits() {
  ScopedLock<ThreadMutex> hold(eventMutex_);
  waitsOpen_ = false;
  WakeWaiters();
}

void CSlotManager::OpenWaits() {
  ScopedLock<ThreadMutex> hold(eventMutex_);
  waitsOpen_ = true;
}

void CSlotManager::WakeWaiters() {
  ScopedLock<ThreadMutex> hold(eventMutex_);
  for (EventWait* wait : {&slotWait_, &auxWait_}) {
    ++wait->wakeRound;
    // One post for each waiter; a post left over from an event only makes a later
    // waiter look once more.
    for (int i = 0; wait->semaphore && i < wait->waiters; ++i) wait->semaphore->Post();
  }
}

void CSlotManager::SetCachedPin(CK_SLOT_ID slotId, const unsigned char* pin, CK_ULONG length) {
  if (!table_.IsAttached()) return;
  ScopedLock<CShareMemory> held(table_);
  if (held.Result() != kIpcOk) return;
  SharedSlotTable table(table_.GetData());
  const int found = table.Find(static_cast<uint32_t>(slotId));
  if (found >= 0) table.StorePin(static_cast<uint32_t>(found), pin, length);
}

void CSlotManager::GetCachedPin(CK_SLOT_ID slotId, unsigned char* out, CK_ULONG* length) {
  if (!table_.IsAttached()) return;
  ScopedLock<CShareMemory> held(table_);
  if (held.Result() != kIpcOk) return;
  const SharedSlotTable table(table_.GetData());
  const int found = table.Find(static_cast<uint32_t>(slotId));
  if (found < 0) return;
  unsigned char pin[SharedSlotTable::kPinField] = {};
  const size_t pinLength = table.LoadPin(static_cast<uint32_t>(found), pin);
  if (out != nullptr) std::memcpy(out, pin, sizeof pin);
  if (length != nullptr) *length = pinLength;
  SecureWipe(pin, sizeof pin);
}

void CSlotManager::ClearCachedPin(CK_SLOT_ID slotId) {
  // The slot's own encrypted copy, if it keeps one, goes with the remembered login.
  if (CSlot* slot = GetSlot(slotId)) slot->WipeEncryptedPinBlock();
  if (!table_.IsAttached()) return;
  ScopedLock<CShareMemory> held(table_);
  if (held.Result() != kIpcOk) return;
  SharedSlotTable table(table_.GetData());
  const int found = table.Find(static_cast<uint32_t>(slotId));
  if (found >= 0) table.ClearPin(static_cast<uint32_t>(found));
}

unsigned long CSlotManager::GetDeviceCode(CK_SLOT_ID slotId) {
  if (!table_.IsAttached()) return 0;
  ScopedLock<CShareMemory> held(table_);
  if (held.Result() != kIpcOk) return 0;
  const SharedSlotTable table(table_.GetData());
  const int found = table.Find(static_cast<uint32_t>(slotId));
  return found < 0 ? kDeviceNone : table.Read(static_cast<uint32_t>(found)).deviceCode;
}

void CSlotManager::RefreshStamp() { stamp_ = table_.GetChangeCounter(); }

bool CSlotManager::IsSlotTableChanged() { return table_.IsAttached() && table_.GetChangeCounter() != stamp_; }

void CSlotManager::Teardown() {
  monitor_.StopThreads();
  ScopedLock<CProcessMutex> held(globalMutex_.IsOpen() ? &globalMutex_ : nullptr);
  channel_.Unregister(0);  // joins the listener: nothing mirrors any more
  closing_ = true;
  WakeWaiters();
  // A semaphore is never destroyed under a waiter: wait for the woken ones to leave,
  // and keep (leak) a semaphore that someone still waits on.
  for (int i = 0; i < kWaiterDrainPolls; ++i) {
    {
      ScopedLock<ThreadMutex> hold(eventMutex_);
      if (slotWait_.waiters == 0 && auxWait_.waiters == 0) break;
    }
    usleep(kWaiterDrainPollUs);
  }
  {
    ScopedLock<ThreadMutex> hold(eventMutex_);
    for (EventWait* wait : {&slotWait_, &auxWait_}) {
      if (wait->waiters != 0) {
        wait->semaphore.release();
      } else if (wait->semaphore) {
        wait->semaphore->Close();
      }
    }
    slots_.clear();
  }
  unsigned long others = 1;
  if (channel_.IsRegistered() || channel_.GetCount(&others) != kIpcOk) others = 1;
  if (others != 0) {
    table_.Close();
  } else {
    monitor_.RemoveStartMutexes();
  }
}
