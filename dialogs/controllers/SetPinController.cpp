/*
 * Checks the two entries when OK is pressed, hands an accepted PIN to the host and ends the
 * dialog. A failed check returns early and leaves both caches as they were, so the user can
 * correct them. Answers to two-button questions go to the base class; the dialog's own alert is
 * settled here.
 */
#include "controllers/SetPinController.h"

#include "protocol/DialogMessage.h"

namespace strings = xcask::strings;

SetPinController::SetPinController(DialogHost& host) : PinDialogController(host, 2) {}

PinDialogController::Texts SetPinController::setLabelLang() const {
  return {Text(strings::kSetPinTitle),
          "",
          {Text(strings::kSetNewPinLabel), Text(strings::kConfirmLabel)},
          Text(strings::kPinLengthRange, {minLen, maxLen}),
          Text(strings::kSoftKeyboardSwitch),
          Text(strings::kOk),
          Text(strings::kCancel)};
}

bool SetPinController::checkPinIntensity() {
  const PinCache& entered = cache(kNew);
  // Typing has no byte limit in this dialog, so excess length is caught here: 9 bytes fail against
  // maxLen 8.
  if (entered.Bytes() > static_cast<std::size_t>(maxLen)) {
    showRuleAlert(Text(strings::kPinLengthRange, {minLen, maxLen}));
    return false;
  }
  // Two empty entries are not equal.
  if (entered.empty() || !(entered == cache(kConfirm))) {
    showRuleAlert(Text(strings::kNewPinsDiffer));
    return false;
  }
  m_bIntensity = true;
  return true;
}

void SetPinController::okBtn() {
  if (!checkPinIntensity()) return;
  std::string pin = cache(kNew).Joined();
  host_.HandOverNewPin(pin);
  // The joined copy is wiped once the host call returns.
  WipeString(pin);
  clearPinCache();
  setOk(false);
  endDialog(true);
}

// The argument is ignored, so cancelling through the locked alert also ends with 15.
void SetPinController::cancelBtn(bool) { PinDialogController::cancelBtn(true); }

void SetPinController::alertMsg(int flag, int) {
  m_flag = flag;
  m_alertReturnStatus = -1;
  if (view_ != nullptr) view_->ShowAlert({"Initialize Failed!", "", Text(strings::kOk)});
}

void SetPinController::alertAnswered(int returnCode) {
  // A question (two buttons) is answered as in every PIN dialog.
  if (questionOpen()) {
    PinDialogController::alertAnswered(returnCode);
    return;
  }
  if (returnCode == kAlertFirstButton && m_flag == kAlertLocked) {
    // Cleared first, so a repeated answer does not cancel again.
    m_flag = 0;
    cancelBtn(false);
  }
  m_alertReturnStatus = 1;
  m_bIntensity = false;
}
