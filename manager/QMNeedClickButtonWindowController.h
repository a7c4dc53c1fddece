#pragma once

#include <QPointer>
#include <QString>

class QDialog;
class QLabel;
class QWidget;

// The press-the-button notice: a small window over a sheet that asks the user to press
// the button on the USB Key. Its form follows the retry count it is given: 2 and 1 are
// the two PIN-verification notices, anything else the PIN-change notice.
class QMNeedClickButtonWindowController {
 public:
  QMNeedClickButtonWindowController() = default;
  ~QMNeedClickButtonWindowController();
  QMNeedClickButtonWindowController(const QMNeedClickButtonWindowController&) = delete;
  QMNeedClickButtonWindowController& operator=(const QMNeedClickButtonWindowController&) = delete;

  // Chooses the notice; a shown notice keeps its form until it is shown again.
  void setRetryTime(long retryTime);
  // The name of the chosen notice ("verifyPinNeedClickButton2", "verifyPinNeedClickButton"
  // or "changePasswordNeedClickButton").
  const char* noticeName() const;
  // Shows the notice window-modal over window (the GUI thread only).
  void showChangeWindow(QWidget* window);
  // The same from any thread: the notice shows on the GUI thread, this call does not wait.
  void needShowWindow(QWidget* window);
  // Takes the notice off the screen; nothing when it is not shown.
  void closeNeedWindow();
  QDialog* window() const { return m_window; }

 private:
  long m_retryTime = 0;
  QPointer<QDialog> m_window;
  QLabel* m_text = nullptr;
};
