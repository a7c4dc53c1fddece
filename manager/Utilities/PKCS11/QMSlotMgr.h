#pragma once

#include <p11-kit/pkcs11.h>

#include <QObject>
#include <QThread>
#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "Utilities/PKCS11/QMSlot.h"
#include "core/VendorInterface.h"

// Receives the slot events on the GUI thread: the manager's stored snapshot of the slot.
class QMSlotEventSink {
 public:
  virtual ~QMSlotEventSink() = default;
  virtual void insertSlot(QMSlot* slot) = 0;
  virtual void removeSlot(QMSlot* slot) = 0;
  // The module reported a PIN event of the slot (a wrong PIN, a locked or changed PIN),
  // possibly from another process: the token's PIN state may have changed.
  virtual void pinStateChanged(CK_SLOT_ID /*slotId*/) {}
};

// The known slots and the monitor thread that follows token arrivals and removals. The
// thread only talks to the module and posts what it saw to the GUI thread; the slot
// dictionary and the sink are used on the GUI thread only. Create it on the GUI thread.
class QMSlotMgr {
 public:
  enum class MessageType { kNone, kAdd, kDel };
  struct SlotEventMessage {
    CK_SLOT_ID slotId = 0;
    MessageType type = MessageType::kNone;
  };

  explicit QMSlotMgr(QMSlotEventSink* sink);
  // Stops the monitor first.
  ~QMSlotMgr();
  QMSlotMgr(const QMSlotMgr&) = delete;
  QMSlotMgr& operator=(const QMSlotMgr&) = delete;

  // Initialises the module once more for the monitor (CKR_OK or "already initialised"
  // count as success) and starts the thread: first the tokens present now, then every
  // slot event. A second thread follows the module's PIN events through the vendor
  // list's event wait. False when the module is not loaded or refuses.
  bool startMonitor();
  // Ends the monitor: C_Finalize wakes the waits, then the threads are joined.
  void stopMonitor();

  // A second thread object for a time-out, made here and never started: nothing in the
  // application needs it yet. True when this call made it; stopMonitor drops it.
  bool startTimeOut();
  bool hasTimeOutThread() const { return m_timeOutThread != nullptr; }

  QMSlot* getSlot(CK_SLOT_ID slotId) const;
  // Every known snapshot, in slot-id order; the manager keeps owning them.
  std::vector<QMSlot*> copySlots() const;
  void insertSlot(std::unique_ptr<QMSlot> slot, CK_SLOT_ID slotId);
  void deleteSlot(CK_SLOT_ID slotId);

  // GUI thread: one event message, handed to the sink.
  void slotMgr(const SlotEventMessage& message);
  // GUI thread: the monitor's first pass, in slot-list order.
  void firstFindSlot(const std::vector<std::pair<CK_SLOT_ID, bool>>& present);

 private:
  bool _addSlot(CK_SLOT_ID slotId);
  bool _tokenInserted(CK_SLOT_ID slotId);
  bool _tokenRemoved(CK_SLOT_ID slotId);
  void monitorThread(CK_FUNCTION_LIST* functions);
  void pinEventThread(_AUX_FUNC_LIST* aux);
  // Wakes the module's event waits until both threads have ended: a thread that was
  // between its stop check and its wait when the first wake-up came missed it.
  void WakeUntilEnded();
  void timeOutThread() {}
  // Monitor thread: the slots that hold a token now, each with its present flag.
  std::vector<std::pair<CK_SLOT_ID, bool>> ListPresentSlots(CK_FUNCTION_LIST* functions);
  template <typename Task>
  void PostToGuiThread(Task task);

  QMSlotEventSink* m_sink;
  // Queued calls to the GUI thread go through this object, so the ones still waiting
  // when the manager goes are dropped with it.
  QObject m_eventContext;
  std::thread m_monitorThread;
  std::thread m_pinEventThread;
  std::atomic<bool> m_monitorEnded{true};
  std::atomic<bool> m_pinEventEnded{true};
  std::unique_ptr<QThread> m_timeOutThread;
  std::atomic<bool> m_bNeedStopMonitor{false};
  CK_FUNCTION_LIST* m_monitorFunctions = nullptr;
  std::map<CK_SLOT_ID, std::unique_ptr<QMSlot>> m_slotsDict;
};
