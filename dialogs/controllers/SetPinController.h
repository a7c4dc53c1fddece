#pragma once

#include "controllers/PinDialogController.h"

// The set-PIN dialog: a new PIN and its confirmation. OK accepts two equal entries of 6 to
// 8 bytes, hands the PIN on and ends the dialog with 0; otherwise a rule alert leaves
// everything as it was. Cancel ends it with 15.
class SetPinController : public PinDialogController {
 public:
  static constexpr int kNew = 0;
  static constexpr int kConfirm = 1;
  // The lengths a new PIN may have: the tip names them, OK holds to them.
  static constexpr long minLen = 6;
  static constexpr long maxLen = 8;

  explicit SetPinController(DialogHost& host);

  Texts setLabelLang() const override;
  void okBtn() override;
  void cancelBtn(bool fromCancelButton) override;
  // Whether the entries pass the rules; shows the rule alert when they do not.
  bool checkPinIntensity();
  // The set dialog's own alert: "Initialize Failed!" with one OK button; its OK with flag 1
  // cancels the dialog. The set dialog is never on the dialog stack, so only a direct
  // caller reaches it.
  void alertMsg(int flag, int retryTimes) override;
  void alertAnswered(int returnCode) override;

 protected:
  int inputField() const override { return focusedField(); }
  bool takesSoftKeys() const override { return true; }
  std::size_t maxTypedBytes() const override { return static_cast<std::size_t>(-1); }
};
