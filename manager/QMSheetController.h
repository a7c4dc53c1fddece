#pragma once

#include <p11-kit/pkcs11.h>

#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>

// Learns of the end of a sheet: the code the sheet reports and the slot it was for.
class QMSheetDelegate {
 public:
  virtual ~QMSheetDelegate() = default;
  virtual void funEnd(long code, CK_SLOT_ID slotIdKey) = 0;
};

// A sheet over the main window: a window-modal dialog, open from its request until stop,
// which closes it and reports its completion once.
class QMSheetController {
 public:
  // The code of an alert's first (and only) button.
  static constexpr int kFirstButton = 1000;

  explicit QMSheetController(QWidget* mainWindow) : m_mainWindow(mainWindow) {}
  virtual ~QMSheetController();
  QMSheetController(const QMSheetController&) = delete;
  QMSheetController& operator=(const QMSheetController&) = delete;

  // Closes the sheet and reports the completion; nothing when none is pending.
  virtual void stop() = 0;
  bool isPending() const { return m_opDelegate != nullptr; }
  QDialog* window() const { return m_window; }
  // The token the sheet acts on, as the window names it: every sheet and its alerts say
  // it, since the list can hold more than one token.
  void setTokenName(const QString& name);
  const QString& tokenName() const { return m_tokenName; }
  // "USB Key: <name>", the line that names the token.
  static QString TokenLine(const QString& name);
  // Puts text under an alert's message as plain text: a token label is never markup.
  static void SetInformativeText(QMessageBox* alert, const QString& text);

 protected:
  // Records the completion; false when one is pending already.
  bool setCompletion(QMSheetDelegate* delegate, CK_SLOT_ID contextInfo);
  // Sends the pending completion with code, once.
  void sendCompletion(long code);
  // The sheet's window, made on first use: window-modal over the main window.
  QDialog* MakeWindow(const char* objectName);
  // The line at the top of the sheet that names its token.
  QLabel* MakeTokenLine();
  // The sheet's Cancel and OK buttons in a row: Cancel runs stop, OK disables itself and
  // runs onOk. OK is the default button, whichever button had the focus before: Return
  // confirms what was typed (while OK is enabled) and never discards it.
  QLayout* MakeButtons(QPushButton** ok, QPushButton** cancel, std::function<void()> onOk);
  void BeginSheet();
  void EndSheet();
  // A result alert over parent with one button, naming the sheet's token; whichever way
  // it is dismissed, methodDidEnd runs with the first button's code.
  void ShowAlert(QWidget* parent, const QString& text, const QString& buttonTitle);
  virtual void methodDidEnd(int code) = 0;

  QWidget* m_mainWindow;
  QPointer<QDialog> m_window;
  QPointer<QMessageBox> m_alert;
  QPointer<QLabel> m_tokenLine;

 private:
  QMSheetDelegate* m_opDelegate = nullptr;
  CK_SLOT_ID m_contextInfo = 0;
  QString m_tokenName;
};
