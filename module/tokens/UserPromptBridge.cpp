/*
 * Runs the PIN dialogs and button windows of a token and turns what the user and the token do into
 * one result. In a PIN dialog the framework calls back with the PIN, the callback tries it on the
 * token, and the outcome is stored in the bridge and shown as an alert or a closed window. For a
 * button, a second thread polls the token while the window blocks the caller, then closes the
 * window so that the caller can go on. That thread and the caller share the result, the status
 * word and the wait flags, so it must be joined before the bridge is reused or destroyed.
 */
#include "tokens/UserPromptBridge.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "BR_ROZeroz_TM.h"
#include "core/VendorDefs.h"
#include "crypto/SecureWipe.h"
#include "tokens/CTokenBase.h"
#include "tokens/TokenSlot.h"

namespace {

// The dialog framework's answer for a cancelled PIN dialog.
constexpr long kDialogCancelled = 15;
// Alert flags of FrmAlert.
constexpr int kAlertLocked = 1;
constexpr int kAlertRetry = 2;
// Flag bits of the button state.
constexpr unsigned char kButtonPressed = 0x01;
constexpr unsigned char kButtonPinError = 0x02;
constexpr unsigned char kButtonRefused = 0x04;
constexpr unsigned char kButtonCancelled = 0x08;
// How often a close is repeated while the window has not returned: the close may have
// come before the window was up.
constexpr std::chrono::milliseconds kCloseRetry{1000};

// Shared by all bridges of the process and atomic, because pollers read them on their own threads.
std::atomic<long long> pollIntervalMs{UserPromptBridge::kButtonPollInterval.count()};
std::atomic<long long> waitLimitMs{UserPromptBridge::kPressConfirmLimit.count()};

// The framework takes the slot id as 32 bits.
unsigned int FrameworkSlot(CK_SLOT_ID slotId) { return static_cast<unsigned int>(slotId); }

}  // namespace

UserPromptBridge::UserPromptBridge(TokenSlot* slot, CTokenBase* token)
    : slot_(slot), token_(token), slotId_(slot != nullptr ? slot->GetSlotId() : 0) {}

// The poller works on this object's members, so it is stopped and joined before they go away.
UserPromptBridge::~UserPromptBridge() {
  EndStartedPoller(true);
  WipePins();
}

// Polls in the background while the caller shows a window of its own. It returns the status word
// left by the previous poll, not by the one it starts.
uint16_t UserPromptBridge::StartPollThread() {
  EndStartedPoller(false);
  // Read between the join of the old poller and the start of the new one, as both write it.
  const uint16_t sw = statusWord_;
  pressCount_ = 1;
  try {
    startedPoller_ = std::thread([this] {
      ReadButtonUntilVerdict();
      CloseWindow();
    });
  } catch (const std::system_error&) {
    // Without a thread nothing reads the button: the caller's window keeps its countdown.
    std::fprintf(stderr, "talmor: the button poller could not be started\n");
  }
  return sw;
}

// Joins the background poller. With stop it is told to give up at its next pause; without, this
// blocks until the poller has its verdict or its time limit runs out.
void UserPromptBridge::EndStartedPoller(bool stop) {
  if (!startedPoller_.joinable()) return;
  if (stop) {
    // Set under the lock, so that a poller about to sleep cannot miss it between testing the flag
    // and waiting.
    std::lock_guard<std::mutex> hold(waitLock_);
    stopPolling_ = true;
  }
  waitChanged_.notify_all();
  startedPoller_.join();
  // Reset only after the join, so that the old poller has seen the flag and the next one does not
  // stop at once.
  std::lock_guard<std::mutex> hold(waitLock_);
  stopPolling_ = false;
}

// Zero or negative values restore the defaults. A wait already under way keeps the interval and
// deadline it started with.
void UserPromptBridge::SetButtonTiming(std::chrono::milliseconds interval, std::chrono::milliseconds limit) {
  pollIntervalMs = interval.count() > 0 ? interval.count() : kButtonPollInterval.count();
  waitLimitMs = limit.count() > 0 ? limit.count() : kPressConfirmLimit.count();
}

void UserPromptBridge::WipePins() {
  SecureWipe(pin_, sizeof pin_);
  SecureWipe(oldPin_, sizeof oldPin_);
  SecureWipe(newPin_, sizeof newPin_);
}

// --- PIN dialogs ------------------------------------------------------------------------------

CK_RV UserPromptBridge::VerifyPin(unsigned long languageId) {
  languageId_ = languageId;
  SecureWipe(pin_, sizeof pin_);
  // A dialog that ends without a PIN the token accepted is never a login.
  result_ = CKR_CANCEL;
  NameToken();
  const long answer = FrmVerifyPin(FrameworkSlot(slotId_), static_cast<long>(languageId), &VerifyPinCallBack, this,
                                   pin_, sizeof pin_);
  WipePins();
  // A cancel overrides what an earlier try left: after one wrong PIN and a cancel the result is
  // CKR_CANCEL, not CKR_PIN_INCORRECT.
  if (answer == kDialogCancelled) result_ = CKR_CANCEL;
  return result_;
}

long UserPromptBridge::VerifyPinCallBack(void* args, char* pin, size_t pinLen) {
  auto* bridge = static_cast<UserPromptBridge*>(args);
  if (bridge->token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  // Input of an impossible length never reaches the token and so uses up no try; the result of the
  // try before stands.
  if (pin == nullptr || pinLen == 0 || pinLen > kPinBufferSize) return static_cast<long>(bridge->result_);
  uint16_t sw = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(pin);
  const CK_RV rv = bridge->token_->VerifyPin(true, CKU_USER, bytes, pinLen, &sw);
  if (rv == CKR_OK) {
    // Remembered here, while the PIN is still there: VerifyPin wipes the buffer when the dialog
    // returns.
    if (bridge->slot_ != nullptr) bridge->slot_->RememberPin(bytes, pinLen);
  }
  bridge->AnswerPinResult(rv, sw, false);
  return static_cast<long>(bridge->result_);
}

CK_RV UserPromptBridge::ChangeUserPin(unsigned long languageId) {
  languageId_ = languageId;
  SecureWipe(oldPin_, sizeof oldPin_);
  SecureWipe(newPin_, sizeof newPin_);
  result_ = CKR_CANCEL;
  NameToken();
  const long answer = FrmChangeUPin(FrameworkSlot(slotId_), static_cast<long>(languageId), &ChangeUserPinCallBack,
                                    this, oldPin_, newPin_);
  WipePins();
  if (answer == kDialogCancelled) result_ = CKR_CANCEL;
  return result_;
}

long UserPromptBridge::ChangeUserPinCallBack(void* args, char* oldPin, char* newPin) {
  auto* bridge = static_cast<UserPromptBridge*>(args);
  if (bridge->token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  if (oldPin == nullptr || newPin == nullptr || oldPin[0] == '\0') return static_cast<long>(bridge->result_);
  // The dialog's buffers hold the PINs without terminators; they are the bridge's own.
  bridge->oldPinLen_ = strnlen(bridge->oldPin_, kPinBufferSize);
  // The bound matters for a PIN that fills the whole buffer, where no zero byte would end the
  // count.
  bridge->newPinLen_ = strnlen(bridge->newPin_, kPinBufferSize);
  uint16_t sw = 0;
  const CK_RV rv = bridge->token_->ChangePin(CKU_USER, reinterpret_cast<const unsigned char*>(bridge->oldPin_),
                                             bridge->oldPinLen_, reinterpret_cast<const unsigned char*>(bridge->newPin_),
                                             bridge->newPinLen_, &sw);
  // A refused change leaves no PIN behind for the next try.
  if (rv != CKR_OK) bridge->WipePins();
  bridge->AnswerPinResult(rv, sw, true);
  return static_cast<long>(bridge->result_);
}

// What the dialog sees of the token's answer: a close when the matter is settled, an
// alert when the PIN is locked or wrong with tries left (flag 1 ends the dialog by itself).
void UserPromptBridge::AnswerPinResult(CK_RV tokenResult, uint16_t sw, bool closeOnDeviceError) {
  // A change that meets 63C0 comes back as an incorrect PIN although no try is left. It gets the
  // locked alert, but the caller still receives CKR_PIN_INCORRECT.
  if (tokenResult == CKR_PIN_LOCKED || (tokenResult == CKR_PIN_INCORRECT && sw == kSwWrongPin)) {
    result_ = tokenResult;
    Alert(kAlertLocked, 0);
    return;
  }
  if (tokenResult == CKR_PIN_INCORRECT) {
    // The low digit is the count: 63C3 shows three tries left. 63C9 exceeds the limit of five, so
    // no alert is raised and the result stays as it was.
    const int triesLeft = sw & 0x0F;
    if ((sw & kSwWrongPinMask) != kSwWrongPin || triesLeft > 5) return;  // no count to show: the user tries again
    result_ = CKR_PIN_INCORRECT;
    Alert(kAlertRetry, triesLeft);
    return;
  }
  // Other failures are folded into CKR_GENERAL_ERROR. A device error is passed on for a PIN change
  // only.
  const bool passedOn = tokenResult == CKR_OK || tokenResult == CKR_CANCEL || tokenResult == CKR_VENDOR_6F87 ||
                        (closeOnDeviceError && tokenResult == CKR_DEVICE_ERROR);
  result_ = passedOn ? tokenResult : CKR_GENERAL_ERROR;
  CloseWindow();
}

CK_RV UserPromptBridge::SetPin(unsigned char* pinOut, unsigned long* pinLen, unsigned long languageId) {
  languageId_ = languageId;
  SecureWipe(newPin_, sizeof newPin_);
  NameToken();
  // This dialog has no callback: the PIN is only collected here, and the token is not asked.
  const long answer = FrmSetPin(FrameworkSlot(slotId_), static_cast<long>(languageId), newPin_);
  if (answer == kDialogCancelled) {
    WipePins();
    result_ = CKR_CANCEL;
    return result_;
  }
  newPinLen_ = strnlen(newPin_, kPinBufferSize);
  // No terminator is written and *pinLen is not read as a capacity, so pinOut needs room for
  // kPinBufferSize bytes.
  if (pinOut != nullptr) std::memcpy(pinOut, newPin_, newPinLen_);
  if (pinLen != nullptr) *pinLen = newPinLen_;
  WipePins();
  result_ = CKR_OK;
  return result_;
}

// --- Windows and the button ---------------------------------------------------------------------

CK_RV UserPromptBridge::PressConfirm(const char* message, unsigned long languageId, uint16_t* sw) {
  languageId_ = languageId;
  const CK_RV rv = WaitForButton(message, false, nullptr);
  // WaitForButton has joined its poller by now. Without a verdict from the button this is still
  // kSwTransportFailure.
  if (sw != nullptr) *sw = statusWord_;
  return rv;
}

CK_RV UserPromptBridge::ShowTransInfo(const char* text, unsigned long languageId) {
  languageId_ = languageId;
  return WaitForButton(nullptr, true, text);
}

// Starts no poller of its own: the result and the status word are those the bridge last recorded,
// for example from the poller of StartPollThread, which closes the window of this same slot.
CK_RV UserPromptBridge::ShowWaiting(const char* message, unsigned long languageId, uint16_t* sw) {
  languageId_ = languageId;
  NameToken();
  FrmWaitControll(message, FrameworkSlot(slotId_), static_cast<long>(languageId));
  if (sw != nullptr) *sw = statusWord_;
  return result_;
}

CK_RV UserPromptBridge::WaitForButton(const char* message, bool transactionWindow, const char* text) {
  // Never two pollers on one bridge.
  EndStartedPoller(false);
  NameToken();
  pressCount_ = 1;
  // Each wait starts as a failure: only the token's answer makes it anything else.
  std::memset(keyState_, 0, sizeof keyState_);
  statusWord_ = kSwTransportFailure;
  result_ = CKR_DEVICE_ERROR;
  {
    // Must come before the poller starts: a value left true by the last wait would make the poller
    // skip closing the new window.
    std::lock_guard<std::mutex> hold(waitLock_);
    windowReturned_ = false;
  }
  std::thread poller;
  try {
    // Started before the window opens, because the window call holds this thread until the window
    // is gone.
    poller = std::thread(&UserPromptBridge::PollButton, this);
  } catch (const std::system_error&) {
    // Without a poller nothing would ever close the window.
    result_ = CKR_GENERAL_ERROR;
    return result_;
  }
  const long language = static_cast<long>(languageId_);
  if (transactionWindow) {
    FrmTransInfo(FrameworkSlot(slotId_), language, text);
  } else {
    FrmPressConfirm(message, FrameworkSlot(slotId_), language);
  }
  {
    // Ends the poller's closing loop; the notification spares it the rest of its pause of up to a
    // second.
    std::lock_guard<std::mutex> hold(waitLock_);
    windowReturned_ = true;
  }
  waitChanged_.notify_all();
  // Without a display the window returns at once; the verdict is still the token's.
  poller.join();
  return result_;
}

void UserPromptBridge::PollButton() {
  ReadButtonUntilVerdict();
  CloseUntilReturned();
}

// Reads the button until it gives a verdict, the token fails, the time runs out or the bridge
// stops it. The result is stored before the window is closed, so it is there when the window call
// returns.
void UserPromptBridge::ReadButtonUntilVerdict() {
  if (token_ == nullptr) {
    result_ = CKR_TOKEN_NOT_PRESENT;
    return;
  }
  const auto interval = std::chrono::milliseconds(pollIntervalMs.load());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitLimitMs.load());
  unsigned long pressesSeen = 0;
  for (;;) {
    unsigned char state[3] = {};
    const CK_RV rv = token_->GetButtonState(state);
    std::memcpy(keyState_, state, sizeof keyState_);
    // A failed read ends the wait with the token's own error and leaves the status word as it was.
    if (rv != CKR_OK) {
      result_ = rv;
      return;
    }
    // The state is a flag byte and then a status word, high byte first: 01 90 00 is a press with
    // 9000.
    const uint16_t sw = static_cast<uint16_t>(state[1] << 8 | state[2]);
    const unsigned char flags = state[0];
    CK_RV verdict = CKR_OK;
    bool ended = false;
    // A press is tested first and wins over the other bits. Each reading that shows it counts
    // once, and the wait ends when the count reaches pressCount_.
    if (flags & kButtonPressed) {
      ended = ++pressesSeen == pressCount_;
    } else if (flags & kButtonCancelled) {
      verdict = CKR_CANCEL;
      ended = true;
    } else if (flags & kButtonRefused) {
      verdict = CKR_VENDOR_6F87;
      ended = true;
    } else if (flags & kButtonPinError) {
      verdict = CKR_PIN_INCORRECT;
      ended = true;
    }
    if (ended) {
      statusWord_ = sw;
      result_ = verdict;
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    // Checked after the reading, so the token is asked at least once and a press found in the last
    // reading still counts.
    if (now >= deadline) {
      // The limit is rounded up to whole seconds: 1500 ms is printed as 2.
      std::fprintf(stderr, "talmor: the token's button was not pressed within %lld seconds\n",
                   (waitLimitMs.load() + 999) / 1000);
      result_ = kButtonWaitExpired;
      return;
    }
    std::unique_lock<std::mutex> lock(waitLock_);
    // Sleeps for the interval or the time left, whichever is shorter: with 100 ms to go, a 300 ms
    // interval is cut to 100. The window's return signals the same condition, and the predicate
    // keeps that from ending the wait.
    if (waitChanged_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(interval, deadline - now),
                              [this] { return stopPolling_; })) {
      // The bridge ends: nobody waits for a verdict any more.
      result_ = kButtonWaitExpired;
      return;
    }
  }
}

void UserPromptBridge::CloseUntilReturned() {
  std::unique_lock<std::mutex> lock(waitLock_);
  while (!windowReturned_) {
    // Released during the close, since the window's thread needs this lock to report that the
    // window has returned.
    lock.unlock();
    CloseWindow();
    lock.lock();
    waitChanged_.wait_for(lock, kCloseRetry, [this] { return windowReturned_; });
  }
}

// Called before each dialog or window, so that it shows the current label; without a slot the name
// is empty.
void UserPromptBridge::NameToken() {
  const std::string label = slot_ != nullptr ? slot_->TokenLabel() : std::string();
  FrmSetTokenName(FrameworkSlot(slotId_), label.c_str());
}

void UserPromptBridge::CloseWindow() { FrmCloseWindow(FrameworkSlot(slotId_)); }

void UserPromptBridge::Alert(int flag, int retryCount) { FrmAlert(FrameworkSlot(slotId_), flag, retryCount); }

// Asks the slot only while no token is known and keeps the answer. The callbacks and the poller
// read token_ directly, so a bridge made without a token reports CKR_TOKEN_NOT_PRESENT until this
// has found one.
CTokenBase* UserPromptBridge::GetToken() {
  if (token_ != nullptr) return token_;
  if (slot_ != nullptr) token_ = slot_->GetToken();
  return token_;
}
