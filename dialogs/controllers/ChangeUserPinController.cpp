/*
 * Supplies the texts of a three-field PIN change and runs its OK step on the caches the base class
 * fills. okBtn validates, goes busy, then passes joined copies to the host and wipes them. A
 * failed check shows an alert and leaves the caches untouched.
 */
#include "controllers/ChangeUserPinController.h"

#include "protocol/DialogMessage.h"

namespace strings = xcask::strings;

ChangeUserPinController::ChangeUserPinController(DialogHost& host) : PinDialogController(host, 3) {}

PinDialogController::Texts ChangeUserPinController::setLabelLang() const {
  return {Text(strings::kChangePinTitle),
          "",
          {Text(strings::kOldPinLabel), Text(strings::kChangeNewPinLabel), Text(strings::kConfirmLabel)},
          Text(strings::kPinLengthRange, {minLen, maxLen}),
          Text(strings::kSoftKeyboardSwitch),
          Text(strings::kOk),
          Text(strings::kCancel)};
}

bool ChangeUserPinController::checkPinIntensity() {
  const std::string tooLong = Text(strings::kPinLengthRange, {minLen, maxLen});
  const auto longer = [](const PinCache& pin) { return pin.Bytes() > static_cast<std::size_t>(maxLen); };
  // Just the upper bound is tested here; the lower one rests on the base class, which enables OK
  // once each field holds kMinPinBytes.
  if (longer(cache(kOld))) {
    showRuleAlert(tooLong);
    return false;
  }
  // The fields show their caches, so comparing the caches compares what the user sees.
  if (cache(kOld) == cache(kNew)) {
    showRuleAlert(Text(strings::kNewPinEqualsOld));
    return false;
  }
  if (!cache(kNew).empty() && cache(kNew) == cache(kConfirm)) {
    if (longer(cache(kNew))) {
      showRuleAlert(tooLong);
      return false;
    }
    m_bIntensity = true;
    return true;
  }
  showRuleAlert(Text(strings::kNewPinsDiffer));
  return false;
}

void ChangeUserPinController::okBtn() {
  if (busy()) return;
  m_lastErr = kResultDone;
  if (!checkPinIntensity()) return;
  std::string oldPin = cache(kOld).Joined();
  std::string newPin = cache(kNew).Joined();
  // Busy comes before the hand-over: a host answering from inside the call clears it through
  // alertMsg, and setting it afterwards would leave the dialog locked.
  setBusy(true);
  host_.HandOverPins(oldPin, newPin);
  WipeString(oldPin);
  WipeString(newPin);
}
