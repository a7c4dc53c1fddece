/*
 * Runs the windows behind the exported functions and tracks the open ones per slot. A PIN call
 * builds a PinRequest, opens a DialogSession that takes it over, and then loops on the calling
 * thread, passing each message to the request until a kResult message arrives. Other threads, or
 * the callback itself, reach a session through the stack. stackLock_ guards the stack, the token
 * names and the latest slot and language; it is released before a session is opened, waited on,
 * alerted or closed, so a callback can call back in without a deadlock.
 */
#include "framework/UIWrap.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Only 15 counts as cancelled; another number, such as 1, is reported as 0.
long PinDialogResult(const DialogMessage& ended) {
  return ended.number(0, UIWrap::kCancelled) == UIWrap::kCancelled ? UIWrap::kCancelled : 0;
}

// changeUPinThread's callback: with nobody to check the PINs, an accepted OK ends the dialog.
struct CloseOnPins {
  UIWrap* wrap;
  uint32_t slotId;
};

// args points to a local of changeUPinThread. That is valid here because RunPinDialog calls this
// on the same thread before that function returns.
long CloseAfterPins(void* args, char*, char*) {
  const auto* close = static_cast<CloseOnPins*>(args);
  close->wrap->closeWindow(close->slotId);
  return 0;
}

}  // namespace

UIWrap& UIWrap::getUIWrap() {
  static UIWrap instance;
  return instance;
}

std::shared_ptr<DialogSession> UIWrap::Open(DialogSession::Kind kind, uint32_t slotId, long langId, const char* text,
                                            std::size_t pinLimit) {
  std::string tokenName;
  {
    // The name is copied out under the lock, so a later setTokenName has no effect on this
    // opening. Slot and language are recorded together before the window opens, and so even when
    // opening fails; changeUPinThread reads them back.
    std::lock_guard<std::mutex> hold(stackLock_);
    m_slotId = std::to_string(slotId);
    m_langId = langId;
    const auto named = tokenNames_.find(slotId);
    if (named != tokenNames_.end()) tokenName = named->second;
  }
  return DialogSession::Open(kind, langId, slotId, text != nullptr ? text : "", tokenName, pinLimit);
}

void UIWrap::setTokenName(uint32_t slotId, const std::string& name) {
  std::lock_guard<std::mutex> hold(stackLock_);
  if (name.empty()) {
    tokenNames_.erase(slotId);
  } else {
    tokenNames_[slotId] = name;
  }
}

long UIWrap::RunPinDialog(DialogSession::Kind kind, uint32_t slotId, long langId, bool onStack,
                          std::unique_ptr<PinRequest> request, std::size_t pinLimit, bool* newPinWritten) {
  const std::shared_ptr<DialogSession> dialog = Open(kind, slotId, langId, nullptr, pinLimit);
  if (!dialog) return kCancelled;
  // The session now owns the request, so that userPin and oldPinNewPin can find it there. The
  // reference stays usable because the local dialog pointer keeps the session alive.
  PinRequest& pins = dialog->setRequest(std::move(request));
  // Pushed only after setRequest, so a thread that finds the dialog on the stack also finds its
  // request.
  if (onStack) addCurrentClass(dialog);
  long result = kCancelled;
  for (;;) {
    const DialogMessage event = dialog->WaitForUser();
    if (event.type() == DialogMessage::kResult) {
      result = PinDialogResult(event);
      break;
    }
    // The caller deals with the PIN here, on its own thread, and may close the dialog or
    // ask for an alert; otherwise input goes on.
    pins.HandOver(event);
    // HandOver's result is not used: a PIN that was refused simply lets input go on. After a close
    // request the loop does not resume input but waits for the kResult message.
    if (!dialog->closeRequested()) dialog->Resume();
  }
  // closeWindow may already have taken the dialog off; then this does nothing. Removing by address
  // also leaves a newer dialog of the same slot in place.
  removeCurrentClass(dialog.get());
  if (newPinWritten != nullptr) *newPinWritten = pins.newPinWritten();
  return result;
}

long UIWrap::verifyPin(uint32_t slotId, long langId, VerifyPinCallBack callback, void* args, char* userPin,
                       size_t len) {
  auto request = std::make_unique<PinRequest>();
  request->callBack(callback, args, userPin, len);
  // The field takes no more than the caller's buffer holds. A buffer too short for the
  // shortest PIN the dialog accepts could never be given one: the request ends at once as
  // cancelled, with no window shown.
  const std::size_t limit = request->verifyPinLimit();
  // A len of 4 gives limit 4 and returns 15 here; 8 gives 8, and 20 is capped at 12. The limit has
  // to be read before the request is moved away below.
  if (limit < PinRequest::kMinPinBytes) return kCancelled;
  return RunPinDialog(DialogSession::Kind::kVerify, slotId, langId, true, std::move(request), limit);
}

// No callback takes part: HandOver copies the PIN in its kNewPin case. Since the session owns the
// request by then, the written flag comes back through RunPinDialog's last parameter.
long UIWrap::setPin(uint32_t slotId, long langId, char* userPin) {
  auto request = std::make_unique<PinRequest>();
  request->newPin(userPin);
  bool written = false;
  // Never on the stack: no close or alert reaches this dialog.
  const long result = RunPinDialog(DialogSession::Kind::kSet, slotId, langId, false, std::move(request), 0, &written);
  // Done only when a PIN was written.
  return result == 0 && written ? 0 : kCancelled;
}

long UIWrap::changeUPin(uint32_t slotId, long langId, ChangeUserPinCallBack callback, void* args, char* oldPin,
                        char* newPin) {
  auto request = std::make_unique<PinRequest>();
  request->callBack(callback, args, oldPin, newPin);
  return RunPinDialog(DialogSession::Kind::kChange, slotId, langId, true, std::move(request));
}

long UIWrap::changeUPinThread() {
  uint32_t slotId = 0;
  long langId = 0;
  {
    std::lock_guard<std::mutex> hold(stackLock_);
    slotId = static_cast<uint32_t>(std::strtoul(m_slotId.c_str(), nullptr, 10));
    langId = m_langId;
  }
  // On the stack like any change dialog, so that a close finds it. With nobody to check
  // the PINs, an accepted OK ends it.
  CloseOnPins close{this, slotId};
  auto request = std::make_unique<PinRequest>();
  // The null buffers do not stop the callback: the PINs are still checked for length, the copying
  // is skipped, and CloseAfterPins then closes the dialog.
  request->callBack(&CloseAfterPins, &close, nullptr, nullptr);
  return RunPinDialog(DialogSession::Kind::kChange, slotId, langId, true, std::move(request));
}

bool UIWrap::userPin(uint32_t slotId, char* userPin) {
  const std::shared_ptr<DialogSession> dialog = OpenPinDialog(slotId, DialogSession::Kind::kVerify);
  if (!dialog) return false;
  // The request's own mutex orders this swap against HandOver, and the shared pointer keeps the
  // session alive if the dialog ends meanwhile.
  dialog->request()->userPin(userPin);
  return true;
}

bool UIWrap::oldPinNewPin(uint32_t slotId, char* oldPin, char* newPin) {
  const std::shared_ptr<DialogSession> dialog = OpenPinDialog(slotId, DialogSession::Kind::kChange);
  if (!dialog) return false;
  dialog->request()->oldPinNewPin(oldPin, newPin);
  return true;
}

// Looks at the slot's newest dialog only. If a waiting notice was opened above a verify dialog,
// the result is null; the older one is not searched for.
std::shared_ptr<DialogSession> UIWrap::OpenPinDialog(uint32_t slotId, DialogSession::Kind kind) {
  std::shared_ptr<DialogSession> dialog = getCurrentClassByKey(slotId);
  if (!dialog || dialog->kind() != kind || dialog->request() == nullptr) return nullptr;
  return dialog;
}

void UIWrap::RunUntilClosed(const std::shared_ptr<DialogSession>& dialog) {
  addCurrentClass(dialog);
  // Messages other than kResult are dropped, as these windows have no request to receive them.
  while (dialog->WaitForUser().type() != DialogMessage::kResult) {
  }
  removeCurrentClass(dialog.get());
}

void UIWrap::showTransInfo(const char* text, uint32_t slotId, long langId) {
  const std::shared_ptr<DialogSession> dialog = Open(DialogSession::Kind::kTrans, slotId, langId, text);
  if (dialog) RunUntilClosed(dialog);
}

void UIWrap::showPressConfirm(const char* msg, uint32_t slotId, long langId) {
  const std::shared_ptr<DialogSession> dialog = Open(DialogSession::Kind::kPress, slotId, langId, msg);
  if (dialog) RunUntilClosed(dialog);
}

void UIWrap::showWaitControll(const char* msg, uint32_t slotId, long langId) {
  // The window stays up, held by the stack, until FrmCloseWindow.
  const std::shared_ptr<DialogSession> dialog = Open(DialogSession::Kind::kWait, slotId, langId, msg);
  if (dialog) addCurrentClass(dialog);
}

void UIWrap::alertMsg(uint32_t slotId, int flag, int retryTimes) {
  const std::shared_ptr<DialogSession> dialog = getCurrentClassByKey(slotId);
  // Only the verify and change dialogs take alerts.
  if (dialog && (dialog->kind() == DialogSession::Kind::kVerify || dialog->kind() == DialogSession::Kind::kChange)) {
    dialog->Alert(flag, retryTimes);
  }
}

void UIWrap::closeWindow(uint32_t slotId) {
  // Taken off the stack before Close, so a second call for the slot reaches the next older dialog
  // instead of this one.
  const std::shared_ptr<DialogSession> dialog = getAndRemoveCurrentClassByKey(slotId);
  if (dialog) dialog->Close();
}

void UIWrap::addCurrentClass(const std::shared_ptr<DialogSession>& dialog) {
  std::lock_guard<std::mutex> hold(stackLock_);
  m_arrayCurrentClass.push_back(dialog);
}

std::shared_ptr<DialogSession> UIWrap::getAndRemoveCurrentClassByKey(uint32_t slotId) {
  std::lock_guard<std::mutex> hold(stackLock_);
  for (auto it = m_arrayCurrentClass.rbegin(); it != m_arrayCurrentClass.rend(); ++it) {
    if ((*it)->slotId() != slotId) continue;
    std::shared_ptr<DialogSession> dialog = *it;
    // A reverse iterator's base() points one element past it. With slots 1, 2, 1, 3 and key 1, the
    // match is index 2 and it.base() is index 3, so next(it).base() gives the index 2 that erase
    // needs.
    m_arrayCurrentClass.erase(std::next(it).base());
    return dialog;
  }
  return nullptr;
}

std::shared_ptr<DialogSession> UIWrap::getCurrentClassByKey(uint32_t slotId) {
  std::lock_guard<std::mutex> hold(stackLock_);
  for (auto it = m_arrayCurrentClass.rbegin(); it != m_arrayCurrentClass.rend(); ++it) {
    if ((*it)->slotId() == slotId) return *it;
  }
  return nullptr;
}

void UIWrap::removeCurrentClass(const DialogSession* dialog) {
  std::lock_guard<std::mutex> hold(stackLock_);
  // Compares addresses, not slot ids, because several dialogs of one slot can be on the stack.
  std::erase_if(m_arrayCurrentClass, [dialog](const auto& entry) { return entry.get() == dialog; });
}

std::size_t UIWrap::openDialogs() {
  std::lock_guard<std::mutex> hold(stackLock_);
  return m_arrayCurrentClass.size();
}
