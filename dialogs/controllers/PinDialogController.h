#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "controllers/DialogHost.h"
#include "controllers/ExpandableViewController.h"
#include "controllers/PinCache.h"
#include "controllers/PinDialogView.h"

// What the verify, set and change PIN dialogs share: one cache per PIN field, typing on
// the keyboard and on the soft keyboard, the OK state, the alerts the application asks for
// and the ends of the dialog. Typed, pasted or input-method text is taken whole or not at
// all, so the PIN handed on is always what the field shows. A PIN holds printable ASCII
// characters only, one byte each; a refused piece is named at its field.
class PinDialogController : public ExpandableViewController, public PassValueDelegate {
 public:
  static constexpr std::size_t kMinPinBytes = 6;
  // FrmAlert's flags.
  static constexpr int kAlertLocked = 1;
  static constexpr int kAlertTriesLeft = 2;
  // An alert's first button.
  static constexpr int kAlertFirstButton = 1000;
  static constexpr int kAlertSecondButton = 1001;
  // The locked-PIN alert names this many tries, whatever the application passes.
  static constexpr int kLockedAfterTries = 6;

  // The texts of a dialog, looked up for its language.
  struct Texts {
    std::string title;
    std::string prompt;                    // empty: none
    std::vector<std::string> fieldLabels;  // one per field
    std::string tip;                       // empty: none
    std::string softKeyboard;
    std::string ok;
    std::string cancel;
  };

  PinDialogController(DialogHost& host, std::size_t fieldCount);
  ~PinDialogController() override;

  void setView(PinDialogView* view) { view_ = view; }
  std::size_t fieldCount() const { return caches_.size(); }
  const PinCache& cache(std::size_t field) const { return *caches_[field]; }
  bool okEnabled() const { return okEnabled_; }
  bool busy() const { return busy_; }

  // The request starts: language, texts, OK off, result 0. Loads the keyboard first.
  void Promptlet(int64_t languageId);
  virtual Texts setLabelLang() const = 0;

  // The window's fields.
  void fieldFocused(int field, bool focused);
  // Text typed, pasted or committed by an input method into a field.
  void textOffered(int field, const std::string& text);
  // The field's Backspace.
  void deleteBackward(int field);
  // Tab in a field: the next field, after the last the OK button.
  void insertTab(int field);
  // Return in a field: OK when it is enabled.
  void insertNewline();

  // The soft keyboard.
  void passValue(const std::string& text) override;
  void backspaceLastInput() override;

  virtual void okBtn() = 0;
  // Ends the dialog; fromCancelButton makes its result 15.
  virtual void cancelBtn(bool fromCancelButton);
  // The application's FrmCloseWindow.
  void closeWindow();
  // Ends the dialog from within: any alert goes, the fields and caches are emptied, OK is
  // disabled and the window closes; the request ends with its result as it stands (0
  // unless cancelled).
  void stop();
  // The application's FrmAlert: locked PIN, or wrong PIN with tries left.
  virtual void alertMsg(int flag, int retryTimes);
  // An alert with OK and Cancel (texts 1 and 2): OK makes the verdict true, Cancel false.
  void showAlert2UI(const std::string& message);
  // The answer to the alert on screen.
  virtual void alertAnswered(int returnCode);
  // The verdict of the last rule check or alert, and whether and how it was answered: -1
  // while an alert waits, 1 for its first button, 2 for the second of a two-button alert.
  bool intensity() const { return m_bIntensity; }
  int64_t alertReturnStatus() const { return m_alertReturnStatus; }

  // Whether a text holds a decimal digit, or one of the 52 ASCII letters.
  static bool isContainNum(const std::string& text);
  static bool isContainLetter(const std::string& text);
  // The application is done with the PIN it was handed.
  void resume();

 protected:
  // Where a character from the soft keyboard or a Backspace goes; -1 for nowhere.
  virtual int inputField() const = 0;
  // Whether characters from the soft keyboard count now.
  virtual bool takesSoftKeys() const = 0;
  // The most bytes a field takes while typing.
  virtual std::size_t maxTypedBytes() const = 0;
  // The field that gets the focus after a wrong-PIN alert.
  virtual int fieldAfterWrongPin() const { return 0; }

  void addInput(int field, const std::string& text, bool fromSoftKeyboard);
  void removeLastInput(int field);
  virtual void setOKBtnStat();
  void setOk(bool enabled);
  void clearPinCache();
  // Shows a rule alert (info icon); the dialog stays as it is.
  void showRuleAlert(const std::string& message);
  void setBusy(bool busy);
  void endDialog(bool reportToHost);
  int focusedField() const;
  // A two-button alert waits for its answer.
  bool questionOpen() const { return twoButtonAlert_; }

  DialogHost& host_;
  PinDialogView* view_ = nullptr;
  std::vector<std::unique_ptr<PinCache>> caches_;
  std::vector<bool> focused_;
  int64_t m_flag = 0;
  bool m_bIntensity = false;
  int64_t m_alertReturnStatus = 1;

 private:
  bool twoButtonAlert_ = false;
  bool okEnabled_ = false;
  bool busy_ = false;
  bool ended_ = false;
};
