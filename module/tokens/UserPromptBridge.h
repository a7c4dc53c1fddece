#pragma once

#include <p11-kit/pkcs11.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "tokens/StatusWords.h"

class CTokenBase;
class TokenSlot;

// Connects one slot's token to the dialog framework: the verify, change and set PIN
// dialogs, the press-confirm, waiting and transaction windows, and the button poller
// that ends a press-confirm wait when the bank token reports its button.
//
// The bridge is made for a slot (null for none: the windows then carry slot id 0, name no
// token and a PIN the token accepted is remembered nowhere).
//
// The PIN dialogs hand each confirmed PIN back to the thread that opened them; the
// bridge verifies it on the token there (that thread holds the slot lock and the token
// transaction, which are recursive for it) and answers the dialog with a close or an
// alert. Every window is opened and closed under the bridge's own slot id, so one
// token's poller never closes another token's window.
class UserPromptBridge {
 public:
  // The language of every window the module opens.
  static constexpr unsigned long kLanguage = 2052;
  // How long the press-confirm window counts down; a wait for the button ends there.
  static constexpr std::chrono::milliseconds kPressConfirmLimit{180000};
  // How often the poller reads the button.
  static constexpr std::chrono::milliseconds kButtonPollInterval{1100};
  // What a wait that ends at the window's countdown returns: the module stopped waiting.
  static constexpr CK_RV kButtonWaitExpired = CKR_FUNCTION_CANCELED;

  UserPromptBridge(TokenSlot* slot, CTokenBase* token);
  ~UserPromptBridge();
  UserPromptBridge(const UserPromptBridge&) = delete;
  UserPromptBridge& operator=(const UserPromptBridge&) = delete;

  // The verify-PIN dialog: 0 once the token accepted a PIN (the slot then remembers it);
  // CKR_CANCEL when the user cancelled or the dialog closed without an accepted PIN;
  // the token's PIN code after the locked or last-try alert.
  CK_RV VerifyPin(unsigned long languageId);
  // The change-PIN dialog: 0 once the token changed the PIN; otherwise as VerifyPin.
  CK_RV ChangeUserPin(unsigned long languageId);
  // The set-PIN dialog: 0 with the new PIN copied to pinOut (at most 31 bytes, no
  // terminator; *pinLen its length), CKR_CANCEL when cancelled.
  CK_RV SetPin(unsigned char* pinOut, unsigned long* pinLen, unsigned long languageId);
  // Waits for the token's button behind the press-confirm window: 0 after the press,
  // CKR_CANCEL, CKR_VENDOR_6F87 (refused), CKR_PIN_INCORRECT, the failed button read's code,
  // or kButtonWaitExpired at the end of the window's countdown. *sw receives the status
  // word the token reported with its final button state (0xFFFF when it reported none).
  // The verdict is the poller's: without a display the window returns at once and the
  // wait still ends only with the token's answer.
  CK_RV PressConfirm(const char* message, unsigned long languageId, uint16_t* sw);
  // The waiting notice, which stays until the window is closed; no poller.
  CK_RV ShowWaiting(const char* message, unsigned long languageId, uint16_t* sw);
  // The transaction-details window, closed by the poller as PressConfirm's is.
  CK_RV ShowTransInfo(const char* text, unsigned long languageId);
  // Starts the poller alone, for a window its caller opens (nothing in the module does): it
  // reads the button until a verdict or the end of the countdown, then closes the bridge's
  // newest window. Returns the status word of the last wait. A poller started before is
  // waited for first; the bridge's end stops one that still reads.
  uint16_t StartPollThread();
  // Closes the newest window of the bridge's slot.
  void CloseWindow();
  // The alert over the open PIN dialog: flag 1 locked, flag 2 wrong PIN with tries left.
  void Alert(int flag, int retryCount);
  // The bridge's token; without one, the token of its slot, which it then keeps.
  CTokenBase* GetToken();

  CK_SLOT_ID SlotId() const { return slotId_; }

  // The framework's callbacks (args is the bridge).
  static long VerifyPinCallBack(void* args, char* pin, size_t pinLen);
  static long ChangeUserPinCallBack(void* args, char* oldPin, char* newPin);

  // Test seam: how often the poller reads the button and when a wait gives up. Zero
  // durations restore the defaults above.
  static void SetButtonTiming(std::chrono::milliseconds interval, std::chrono::milliseconds limit);

 private:
  static constexpr size_t kPinBufferSize = 31;

  // One wait for the button: the poller's verdict, the window's return and the close
  // that hands one to the other.
  CK_RV WaitForButton(const char* message, bool transactionWindow, const char* text);
  void PollButton();
  // The poller that StartPollThread started: told to stop (when asked) and waited for.
  void EndStartedPoller(bool stop);
  // Reads the button until a verdict, a failed read or the end of the countdown.
  void ReadButtonUntilVerdict();
  // Closes the window until its opener has seen it close (the close may come before the
  // window is up).
  void CloseUntilReturned();
  // Answers one verify or change outcome on the token: the bridge result and the window.
  void AnswerPinResult(CK_RV tokenResult, uint16_t sw, bool closeOnDeviceError);
  void WipePins();
  // Tells the dialog framework the label of the slot's token, for the windows it opens
  // next: with two tokens in, the user sees which one asks.
  void NameToken();

  unsigned char keyState_[3] = {};
  uint16_t statusWord_ = kSwSuccess;
  TokenSlot* slot_;
  CTokenBase* token_;
  CK_SLOT_ID slotId_;
  unsigned long languageId_ = 0;
  CK_RV result_ = CKR_OK;
  char pin_[kPinBufferSize] = {};
  char oldPin_[kPinBufferSize] = {};
  char newPin_[kPinBufferSize] = {};
  unsigned long pinLen_ = 0;
  unsigned long oldPinLen_ = 0;
  unsigned long newPinLen_ = 0;
  unsigned long pressCount_ = 0;

  // Between the poller and the thread that waits in the window.
  std::mutex waitLock_;
  std::condition_variable waitChanged_;
  bool windowReturned_ = false;
  bool stopPolling_ = false;
  std::thread startedPoller_;
};
