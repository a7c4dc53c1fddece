#pragma once

#include <string>
#include <vector>

#include "controllers/DialogHost.h"
#include "controllers/PinDialogView.h"

namespace talmor::test {

// The application's side of a PIN dialog as the tests see it: what was handed over and
// how the dialog ended.
struct RecordingHost : DialogHost {
  void HandOverPin(const std::string& pin) override { handed.push_back(pin); }
  void HandOverPins(const std::string& oldPin, const std::string& newPin) override {
    handed.push_back(oldPin + "/" + newPin);
  }
  void HandOverNewPin(const std::string& pin) override { handed.push_back("new " + pin); }
  void DialogEnded(int64_t result) override { ended.push_back(result); }

  std::vector<std::string> handed;
  std::vector<int64_t> ended;
};

// A PIN dialog's window reduced to what it shows.
struct RecordingView : PinDialogView {
  void SetFieldText(int field, const std::string& text) override { fields.at(field) = text; }
  void SetOkEnabled(bool enabled) override { ok = enabled; }
  void FocusField(int field) override { focus = field; }
  void ShowRefusal(int field, const std::string& message) override { refusals.at(field) = message; }
  void ShowAlert(const DialogAlert& alert) override { alerts.push_back(alert); }
  void SetBusy(bool b) override { busy = b; }
  void CloseWindow() override { closed = true; }

  std::vector<std::string> fields = std::vector<std::string>(3);
  std::vector<std::string> refusals = std::vector<std::string>(3);
  bool ok = false;
  int focus = -2;
  std::vector<DialogAlert> alerts;
  bool busy = false;
  bool closed = false;
};

}  // namespace talmor::test
