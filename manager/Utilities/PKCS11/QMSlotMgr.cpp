/*
 * Follows a PKCS#11 module's slot events on worker threads and hands them to a sink on the GUI
 * thread. The workers only call the module and queue lambdas on m_eventContext; firstFindSlot and
 * slotMgr then run there, update the slot dictionary and call the sink, so neither needs a lock.
 * stopMonitor has to join both threads before the object goes, because their lambdas hold this.
 */
#include "Utilities/PKCS11/QMSlotMgr.h"

#include <QMetaObject>
#include <chrono>
#include <utility>

#include "Utilities/PKCS11/QMMgrCPKCS11.h"
#include "core/VendorInterface.h"

namespace {

// The events after which a token's user PIN may be in another state.
bool IsPinEvent(CK_ULONG event) {
  return event == kSlotEventLoginFailed || event == kSlotEventPinLocked || event == kSlotEventPinChanged;
}

}  // namespace

QMSlotMgr::QMSlotMgr(QMSlotEventSink* sink) : m_sink(sink) {}

QMSlotMgr::~QMSlotMgr() { stopMonitor(); }

// The task runs in the thread m_eventContext belongs to, once its event loop gets there. The
// posting function may have returned by then, so a task must capture its data by value.
template <typename Task>
void QMSlotMgr::PostToGuiThread(Task task) {
  QMetaObject::invokeMethod(&m_eventContext, std::move(task), Qt::QueuedConnection);
}

bool QMSlotMgr::startMonitor() {
  if (m_monitorThread.joinable()) return false;
  QMMgrCPKCS11* loader = QMMgrCPKCS11::getQMMgrCPKCS11Inst();
  CK_FUNCTION_LIST* functions = loader != nullptr ? loader->GetP11Func() : nullptr;
  if (functions == nullptr) return false;
  const CK_RV rv = functions->C_Initialize(nullptr);
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return false;
  m_monitorFunctions = functions;
  m_bNeedStopMonitor = false;
  // Cleared before the thread exists: cleared inside it, the flag could still read true when
  // stopMonitor asks, and the wake-ups would end too early.
  m_monitorEnded = false;
  m_monitorThread = std::thread([this, functions] {
    monitorThread(functions);
    m_monitorEnded = true;
  });
  // The vendor wait is optional; without it m_pinEventEnded stays true and WakeUntilEnded waits
  // for the monitor thread alone.
  if (_AUX_FUNC_LIST* aux = loader->GetP11AuxFunc(); aux != nullptr && aux->E_WaitForSlotEventEx != nullptr) {
    m_pinEventEnded = false;
    m_pinEventThread = std::thread([this, aux] {
      pinEventThread(aux);
      m_pinEventEnded = true;
    });
  }
  return true;
}

void QMSlotMgr::stopMonitor() {
  // The flag goes up before the wake-up so that a woken thread leaves its loop. joinable covers a
  // manager that was never started, whose flag is false too.
  if (!m_bNeedStopMonitor.exchange(true) && m_monitorThread.joinable()) {
    // Counts down the monitor's own initialisation; the module wakes every waiter.
    m_monitorFunctions->C_Finalize(nullptr);
    WakeUntilEnded();
    m_monitorThread.join();
    if (m_pinEventThread.joinable()) m_pinEventThread.join();
    m_monitorFunctions = nullptr;
  }
  // Never started, so there is nothing to wait for.
  m_timeOutThread.reset();
}

void QMSlotMgr::WakeUntilEnded() {
  using namespace std::chrono_literals;
  auto waiting = [this] { return !m_monitorEnded || !m_pinEventEnded; };
  for (int round = 0; waiting(); ++round) {
    std::this_thread::sleep_for(round == 0 ? 1ms : 20ms);
    if (!waiting()) return;
    // One initialisation more and its end: the count stays, and the end wakes the waits.
    const CK_RV rv = m_monitorFunctions->C_Initialize(nullptr);
    if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) m_monitorFunctions->C_Finalize(nullptr);
  }
}

bool QMSlotMgr::startTimeOut() {
  if (m_timeOutThread != nullptr) return false;
  m_timeOutThread.reset(QThread::create([this] { timeOutThread(); }));
  return true;
}

std::vector<QMSlot*> QMSlotMgr::copySlots() const {
  std::vector<QMSlot*> known;
  for (const auto& [slotId, slot] : m_slotsDict) known.push_back(slot.get());
  return known;
}

void QMSlotMgr::monitorThread(CK_FUNCTION_LIST* functions) {
  std::vector<std::pair<CK_SLOT_ID, bool>> present = ListPresentSlots(functions);
  PostToGuiThread([this, present] { firstFindSlot(present); });
  while (!m_bNeedStopMonitor) {
    CK_SLOT_ID slot = 0;
    // Flags 0 makes the call block. Any result but CKR_OK ends the thread, which is how C_Finalize
    // gets it out of the wait.
    if (functions->C_WaitForSlotEvent(0, &slot, nullptr) != CKR_OK) return;
    CK_SLOT_INFO info{};
    if (functions->C_GetSlotInfo(slot, &info) != CKR_OK) continue;
    SlotEventMessage message;
    message.slotId = slot;
    // The event names only the slot, so the direction comes from the slot's state now: a token
    // pulled before this read gives kDel even for its insertion event.
    message.type = (info.flags & CKF_TOKEN_PRESENT) != 0 ? MessageType::kAdd : MessageType::kDel;
    PostToGuiThread([this, message] { slotMgr(message); });
  }
}

void QMSlotMgr::pinEventThread(_AUX_FUNC_LIST* aux) {
  while (!m_bNeedStopMonitor) {
    CK_SLOT_ID slot = 0;
    CK_ULONG event = 0, extra = 0;
    if (aux->E_WaitForSlotEventEx(0, &slot, &event, &extra, nullptr) != CKR_OK) return;
    if (!IsPinEvent(event)) continue;
    PostToGuiThread([this, slot] {
      if (m_sink != nullptr) m_sink->pinStateChanged(slot);
    });
  }
}

std::vector<std::pair<CK_SLOT_ID, bool>> QMSlotMgr::ListPresentSlots(CK_FUNCTION_LIST* functions) {
  std::vector<std::pair<CK_SLOT_ID, bool>> present;
  CK_ULONG count = 0;
  if (functions->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0) return present;
  std::vector<CK_SLOT_ID> slotIds(count);
  if (functions->C_GetSlotList(CK_TRUE, slotIds.data(), &count) != CKR_OK || count == 0) return present;
  // The list may have shrunk between the two calls: sized for 3 with 2 now reported, the unused
  // third entry must go.
  slotIds.resize(count);
  for (CK_SLOT_ID slot : slotIds) {
    CK_SLOT_INFO info{};
    if (functions->C_GetSlotInfo(slot, &info) != CKR_OK) break;
    present.emplace_back(slot, (info.flags & CKF_TOKEN_PRESENT) != 0);
  }
  return present;
}

void QMSlotMgr::firstFindSlot(const std::vector<std::pair<CK_SLOT_ID, bool>>& present) {
  for (const auto& [slotId, tokenPresent] : present) {
    // A slot known already means an event reported it before this pass arrived.
    if (m_slotsDict.count(slotId) != 0) return;
    SlotEventMessage message;
    message.slotId = slotId;
    if (tokenPresent) {
      // This already stores the snapshot; the _tokenInserted in slotMgr then finds the slot known,
      // and only the sink call remains.
      if (_tokenInserted(slotId)) message.type = MessageType::kAdd;
    } else if (_tokenRemoved(slotId)) {
      message.type = MessageType::kDel;
    }
    slotMgr(message);
  }
}

void QMSlotMgr::slotMgr(const SlotEventMessage& message) {
  if (message.type == MessageType::kNone || m_sink == nullptr) return;
  if (message.type == MessageType::kAdd) {
    _tokenInserted(message.slotId);
    if (QMSlot* slot = getSlot(message.slotId)) m_sink->insertSlot(slot);
    return;
  }
  // The snapshot stays known: a later insertion into the slot reports the same one.
  if (QMSlot* slot = getSlot(message.slotId)) m_sink->removeSlot(slot);
}

QMSlot* QMSlotMgr::getSlot(CK_SLOT_ID slotId) const {
  const auto found = m_slotsDict.find(slotId);
  return found != m_slotsDict.end() ? found->second.get() : nullptr;
}

// Replacing or erasing an entry destroys its snapshot, so pointers from getSlot or copySlots to it
// end here.
void QMSlotMgr::insertSlot(std::unique_ptr<QMSlot> slot, CK_SLOT_ID slotId) { m_slotsDict[slotId] = std::move(slot); }

void QMSlotMgr::deleteSlot(CK_SLOT_ID slotId) { m_slotsDict.erase(slotId); }

bool QMSlotMgr::_addSlot(CK_SLOT_ID slotId) {
  if (m_slotsDict.count(slotId) != 0) return false;
  QMMgrCPKCS11* loader = QMMgrCPKCS11::getQMMgrCPKCS11Inst();
  CK_SLOT_INFO info{};
  if (loader == nullptr || loader->GetP11Func()->C_GetSlotInfo(slotId, &info) != CKR_OK) return false;
  auto slot = std::make_unique<QMSlot>();
  slot->setSlotId(slotId);
  insertSlot(std::move(slot), slotId);
  return true;
}

// True says that the slot was unknown, not that _addSlot stored it; slotMgr therefore asks getSlot
// before it calls the sink.
bool QMSlotMgr::_tokenInserted(CK_SLOT_ID slotId) {
  if (m_slotsDict.count(slotId) != 0) return false;
  _addSlot(slotId);
  return true;
}

bool QMSlotMgr::_tokenRemoved(CK_SLOT_ID slotId) {
  if (m_slotsDict.count(slotId) == 0) return false;
  deleteSlot(slotId);
  return true;
}
