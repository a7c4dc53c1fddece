#pragma once

#include "controllers/PinDialogController.h"

// The change-PIN dialog: the old PIN, the new one and its confirmation. OK hands both PINs
// to the application while the dialog stays open, when the old PIN has at most 8 bytes,
// differs from the new one, and the new one is confirmed and has 6 to 8 bytes; otherwise a
// rule alert leaves everything as it was. The application then closes the dialog or asks
// for the wrong-PIN or locked-PIN alert, as with the verify dialog.
class ChangeUserPinController : public PinDialogController {
 public:
  static constexpr int kOld = 0;
  static constexpr int kNew = 1;
  static constexpr int kConfirm = 2;
  // The lengths a PIN may have: the tip names them, OK holds to them.
  static constexpr long minLen = 6;
  static constexpr long maxLen = 8;

  explicit ChangeUserPinController(DialogHost& host);

  Texts setLabelLang() const override;
  void okBtn() override;
  bool checkPinIntensity();

 protected:
  int inputField() const override { return focusedField(); }
  bool takesSoftKeys() const override { return true; }
  std::size_t maxTypedBytes() const override { return static_cast<std::size_t>(-1); }
  int fieldAfterWrongPin() const override { return kOld; }
};
