/*
 * Shows one reusable notice dialog whose wording follows the stored retry count. setRetryTime only
 * stores the number; showChangeWindow reads it through noticeName, so a queued needShowWindow uses
 * the count that holds when it runs. closeNeedWindow hides the dialog and keeps it for the next
 * showing.
 */
#include "QMNeedClickButtonWindowController.h"

#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QMetaObject>
#include <QVBoxLayout>

#include "QMStrings.h"

// The QPointer is null once the parent window has destroyed the dialog, and deleting null does
// nothing.
QMNeedClickButtonWindowController::~QMNeedClickButtonWindowController() { delete m_window; }

void QMNeedClickButtonWindowController::setRetryTime(long retryTime) { m_retryTime = retryTime; }

const char* QMNeedClickButtonWindowController::noticeName() const {
  if (m_retryTime == 2) return "verifyPinNeedClickButton2";
  if (m_retryTime == 1) return "verifyPinNeedClickButton";
  return "changePasswordNeedClickButton";
}

void QMNeedClickButtonWindowController::showChangeWindow(QWidget* window) {
  // A notice over another window is made anew for that window.
  if (m_window && m_window->parentWidget() != window) delete m_window;
  if (!m_window) {
    m_window = new QDialog(window, Qt::Sheet);
    m_window->setWindowModality(Qt::WindowModal);
    m_text = new QLabel(m_window);
    m_text->setObjectName("noticeText");
    m_text->setWordWrap(true);
    m_text->setMinimumWidth(300);
    auto* layout = new QVBoxLayout(m_window);
    layout->addWidget(m_text);
  }
  // Set on each showing, since a reused dialog still carries the previous notice.
  m_window->setObjectName(noticeName());
  m_window->setWindowTitle(QMLocalized("NeedClickButton Title"));
  m_text->setText(QMLocalized(noticeName()));
  m_window->adjustSize();
  m_window->open();
  m_window->raise();
}

void QMNeedClickButtonWindowController::needShowWindow(QWidget* window) {
  QPointer<QWidget> target(window);
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [this, target] {
        // The window may be destroyed while the call is queued; target is then null and nothing is
        // shown.
        if (target) showChangeWindow(target);
      },
      Qt::QueuedConnection);
}

void QMNeedClickButtonWindowController::closeNeedWindow() {
  if (m_window && m_window->isVisible()) m_window->hide();
}
