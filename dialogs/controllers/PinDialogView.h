#pragma once

#include <string>

// An alert over a dialog with one button; its answer comes back through the controller's
// alertAnswered.
struct DialogAlert {
  std::string message;
  std::string iconPath;  // empty: no icon
  std::string buttonTitle;
  // A second button (Cancel) answers kAlertSecondButton; empty: the alert has one button.
  std::string secondButtonTitle;
};

// What a PIN dialog's controller asks of its window.
class PinDialogView {
 public:
  // FocusField's index for the OK button.
  static constexpr int kOkButton = -1;

  virtual ~PinDialogView() = default;
  // The field shows this text (masked) with the caret at its end.
  virtual void SetFieldText(int field, const std::string& text) = 0;
  virtual void SetOkEnabled(bool enabled) = 0;
  virtual void FocusField(int field) = 0;
  // Why the field refused what was typed, shown at the field; empty: nothing refused.
  virtual void ShowRefusal(int field, const std::string& message) = 0;
  virtual void ShowAlert(const DialogAlert& alert) = 0;
  // While the application checks a PIN the dialog takes no input.
  virtual void SetBusy(bool busy) = 0;
  // The dialog's run is over: the window goes.
  virtual void CloseWindow() = 0;
};
