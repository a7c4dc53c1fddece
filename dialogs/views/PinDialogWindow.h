#pragma once

#include <QLabel>
#include <QPushButton>
#include <memory>
#include <vector>

#include "controllers/PinDialogController.h"
#include "views/DialogWindow.h"
#include "views/ExpandableView.h"

class CustomTextField;
class QMessageBox;

// The window of a verify, set or change PIN dialog: a label and a PIN field per PIN, the
// tip line, the soft-keyboard switch, OK and Cancel; alerts appear over it. Everything it
// shows and does is its controller's decision.
class PinDialogWindow : public ExpandableView, public PinDialogView, public DialogWindow {
 public:
  PinDialogWindow(std::unique_ptr<PinDialogController> controller, int64_t languageId);
  ~PinDialogWindow() override;

  PinDialogController& controller() const { return *controller_; }
  CustomTextField* field(int index) const { return fields_[index]; }
  // The line under a field that says why it refused a character (empty: nothing refused).
  QLabel* refusal(int index) const { return refusals_[index]; }
  QPushButton* okButton() const { return ok_; }
  QPushButton* cancelButton() const { return cancel_; }
  // The alert on screen, or null.
  QMessageBox* alert() const { return alert_; }

  // DialogWindow
  void Show() override;
  void Alert(int flag, int triesLeft) override;
  void Resume() override;
  void CloseFromCaller() override;

  // PinDialogView
  void SetFieldText(int field, const std::string& text) override;
  void SetOkEnabled(bool enabled) override;
  void FocusField(int field) override;
  void ShowRefusal(int field, const std::string& message) override;
  void ShowAlert(const DialogAlert& alert) override;
  void SetBusy(bool busy) override;
  void CloseWindow() override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  QWidget* BuildMiddleBox(const PinDialogController::Texts& texts);

  std::unique_ptr<PinDialogController> controller_;
  int64_t languageId_;
  std::vector<CustomTextField*> fields_;
  std::vector<QLabel*> refusals_;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QMessageBox* alert_ = nullptr;
  bool closed_ = false;
};
