#pragma once

#include <p11-kit/pkcs11.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

class CSession;
class CSlot;

// The sessions open in this process, by handle.
//
// Entry points of several threads open, use and close sessions at the same time, so the
// map has a lock of its own (taken inside the slot lock, never around it), and a session
// is handed out as a shared reference: one that another thread closes stays alive until
// the call that is using it returns.
class CP11SessionManager {
 public:
  using SessionRef = std::shared_ptr<CSession>;
  using SlotLookup = std::function<CSlot*(CK_SLOT_ID)>;

  // lookup finds a slot by id (the module's looks in the environment's slot manager);
  // every session the table opens is handed it too.
  explicit CP11SessionManager(SlotLookup lookup);
  virtual ~CP11SessionManager();
  CP11SessionManager(const CP11SessionManager&) = delete;
  CP11SessionManager& operator=(const CP11SessionManager&) = delete;

  // A new session of the slot; the caller has made every check (and holds the slot).
  CK_RV OpenSession(CK_SLOT_ID slotId, CK_FLAGS flags, CK_SESSION_HANDLE* handle);
  // Closes one session; the slot's last one logs the slot out.
  CK_RV CloseSession(CK_SESSION_HANDLE handle);
  // Closes every session of the slot and logs it out; the caller holds the slot.
  CK_RV CloseAllSessions(CK_SLOT_ID slotId);
  // Closes every session of the process, each slot's under that slot's lock. A slot whose
  // holder does not let go within kFinalizeSlotWaitMs (one stuck in its reader) is not
  // waited for: its sessions close all the same and its logout comes when it is free.
  void CloseEverySession();
  static constexpr unsigned kFinalizeSlotWaitMs = 2000;
  SessionRef GetSession(CK_SESSION_HANDLE handle) const;

  // Whether the session still belongs to the token of its slot: a session of a token that
  // went (even one that came back since) is closed, as PKCS#11 has it, and no call of it
  // reaches the token in the slot now.
  bool IsLive(const CSession& session) const;

  CK_ULONG CountSlotSessions(CK_SLOT_ID slotId) const;
  CK_ULONG CountSlotRwSessions(CK_SLOT_ID slotId) const;
  bool HasReadOnlySession(CK_SLOT_ID slotId) const;
  // Writes the state each session of the slot would have with these logins into the
  // session information it keeps: read-only sessions CKS_RO_USER_FUNCTIONS or
  // CKS_RO_PUBLIC_SESSION; read-write sessions CKS_RW_SO_FUNCTIONS or
  // CKS_RW_USER_FUNCTIONS, left as they are when nobody is logged in. Always 0.
  CK_RV SetSlotSessionStates(CK_SLOT_ID slotId, bool soLoggedIn, bool userLoggedIn);

 private:
  void EraseSlotSessions(CK_SLOT_ID slotId);
  // Forgets the sessions whose token went; the map's lock is held.
  void EraseEndedSessions() const;

  mutable std::mutex lock_;
  // Mutable: a look-up forgets the sessions that ended with their token.
  mutable std::map<CK_SESSION_HANDLE, SessionRef> sessions_;
  SlotLookup lookup_;
};
