/*
 * Hands the PIN to the host and leaves the dialog open but busy until the application answers. OK
 * is switched off before the length check. An entry over the limit is cleared and the field
 * focused again, with nothing handed on.
 */
#include "controllers/VerifyPinController.h"

#include "protocol/DialogMessage.h"

namespace strings = xcask::strings;

// A pinLimit of 8 is kept; 0 or 20 becomes 12.
VerifyPinController::VerifyPinController(DialogHost& host, std::size_t pinLimit)
    : PinDialogController(host, 1),
      maxPinBytes_(pinLimit == 0 || pinLimit > kMaxPinBytes ? kMaxPinBytes : pinLimit) {}

PinDialogController::Texts VerifyPinController::setLabelLang() const {
  return {Text(strings::kVerifyPinTitle),      Text(strings::kVerifyPrompt), {Text(strings::kVerifyPinLabel)}, "",
          Text(strings::kSoftKeyboardSwitch), Text(strings::kOk),           Text(strings::kCancel)};
}

void VerifyPinController::okBtn() {
  // A second OK during the check would hand the PIN over again.
  if (busy()) return;
  setOk(false);
  m_bIntensity = cache(0).Bytes() <= maxPinBytes_;
  if (!m_bIntensity) {
    showRuleAlert(Text(strings::kPinLengthRange, {static_cast<long>(kMinPinBytes), static_cast<long>(maxPinBytes_)}));
    clearPinCache();
    if (view_ != nullptr) view_->FocusField(0);
    return;
  }
  std::string pin = cache(0).Joined();
  m_lenPin = pin.size();
  // The application checks the PIN; until it answers, the dialog takes no input.
  setBusy(true);
  host_.HandOverPin(pin);
  WipeString(pin);
}
