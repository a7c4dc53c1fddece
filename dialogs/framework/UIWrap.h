#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BR_ROZeroz_TM.h"
#include "framework/DialogSession.h"
#include "framework/PinRequest.h"

// Behind the Frm functions: opens each window through the dialog program, hands PINs to
// the calling thread and runs its callback there, and keeps the stack of open dialogs so
// that a close or an alert finds the newest dialog of its slot. One instance per process.
class UIWrap {
 public:
  static constexpr long kCancelled = 15;

  static UIWrap& getUIWrap();

  long verifyPin(uint32_t slotId, long langId, VerifyPinCallBack callback, void* args, char* userPin, size_t len);
  long setPin(uint32_t slotId, long langId, char* userPin);
  long changeUPin(uint32_t slotId, long langId, ChangeUserPinCallBack callback, void* args, char* oldPin,
                  char* newPin);
  void showTransInfo(const char* text, uint32_t slotId, long langId);
  void showPressConfirm(const char* msg, uint32_t slotId, long langId);
  void showWaitControll(const char* msg, uint32_t slotId, long langId);
  void alertMsg(uint32_t slotId, int flag, int retryTimes);
  void closeWindow(uint32_t slotId);
  // New buffers for the PINs of the newest open verify (or change) dialog of the slot: its
  // next PIN goes there. Each must hold as many bytes as the buffer it replaces (the
  // verify request's length; 8 for a change dialog's), and no more is written to it.
  // False when the slot's newest dialog is not of that kind.
  bool userPin(uint32_t slotId, char* userPin);
  bool oldPinNewPin(uint32_t slotId, char* oldPin, char* newPin);
  // The name of the token in the slot, shown in the titles of the windows opened for it
  // from now on; empty: none.
  void setTokenName(uint32_t slotId, const std::string& name);
  // A change-PIN dialog of its own, freshly drawn, for the slot and language of the latest
  // request, that hands its PINs to nobody: an accepted OK ends it with 0, Cancel (or no
  // display) with 15.
  long changeUPinThread();

  // The dialog stack, newest last; the key is the slot id.
  void addCurrentClass(const std::shared_ptr<DialogSession>& dialog);
  // Takes the newest dialog of the slot off the stack; null when it has none.
  std::shared_ptr<DialogSession> getAndRemoveCurrentClassByKey(uint32_t slotId);
  std::shared_ptr<DialogSession> getCurrentClassByKey(uint32_t slotId);
  // Takes one dialog off the stack, wherever it stands.
  void removeCurrentClass(const DialogSession* dialog);
  std::size_t openDialogs();

 private:
  UIWrap() = default;
  // pinLimit: the longest PIN the window may take (0: its own limit).
  std::shared_ptr<DialogSession> Open(DialogSession::Kind kind, uint32_t slotId, long langId, const char* text,
                                      std::size_t pinLimit = 0);
  // Runs a PIN dialog: each PIN it hands over goes to the request on this thread.
  long RunPinDialog(DialogSession::Kind kind, uint32_t slotId, long langId, bool onStack,
                    std::unique_ptr<PinRequest> request, std::size_t pinLimit = 0, bool* newPinWritten = nullptr);
  // The slot's newest dialog when it is a PIN dialog of the kind; null otherwise.
  std::shared_ptr<DialogSession> OpenPinDialog(uint32_t slotId, DialogSession::Kind kind);
  // Waits until a window that the application closes is closed.
  void RunUntilClosed(const std::shared_ptr<DialogSession>& dialog);

  std::mutex stackLock_;
  std::vector<std::shared_ptr<DialogSession>> m_arrayCurrentClass;
  std::string m_slotId;  // of the latest request
  long m_langId = 0;
  std::map<uint32_t, std::string> tokenNames_;
};
