#include "QMSheetController.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <utility>

QMSheetController::~QMSheetController() {
  delete m_alert;
  delete m_window;
}

bool QMSheetController::setCompletion(QMSheetDelegate* delegate, CK_SLOT_ID contextInfo) {
  if (delegate == nullptr || isPending()) return false;
  m_opDelegate = delegate;
  m_contextInfo = contextInfo;
  return true;
}

void QMSheetController::sendCompletion(long code) {
  QMSheetDelegate* delegate = m_opDelegate;
  m_opDelegate = nullptr;
  if (delegate != nullptr) delegate->funEnd(code, m_contextInfo);
}

QDialog* QMSheetController::MakeWindow(const char* objectName) {
  if (m_window) return m_window;
  m_window = new QDialog(m_mainWindow, Qt::Sheet);
  m_window->setObjectName(objectName);
  m_window->setWindowModality(Qt::WindowModal);
  // Closing the window from its title bar counts as its Cancel or Close button.
  QObject::connect(m_window, &QDialog::rejected, m_window, [this] { stop(); });
  return m_window;
}

QLayout* QMSheetController::MakeButtons(QPushButton** ok, QPushButton** cancel, std::function<void()> onOk) {
  *ok = new QPushButton(m_window);
  (*ok)->setObjectName("okButton");
  (*ok)->setDefault(true);
  (*ok)->setEnabled(false);
  *cancel = new QPushButton(m_window);
  (*cancel)->setObjectName("cancelButton");
  QPushButton* okButton = *ok;
  QObject::connect(okButton, &QPushButton::clicked, m_window, [okButton, onOk = std::move(onOk)] {
    okButton->setEnabled(false);
    onOk();
  });
  QObject::connect(*cancel, &QPushButton::clicked, m_window, [this] { stop(); });
  auto* row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(*cancel);
  row->addWidget(*ok);
  return row;
}

void QMSheetController::BeginSheet() {
  m_window->open();
  m_window->raise();
  m_window->activateWindow();
}

void QMSheetController::EndSheet() {
  if (m_alert) {
    m_alert->hide();
    m_alert->deleteLater();
  }
  if (m_window && m_window->isVisible()) m_window->hide();
}

void QMSheetController::ShowAlert(QWidget* parent, const QString& text, const QString& buttonTitle) {
  if (m_alert) m_alert->deleteLater();
  m_alert = new QMessageBox(parent);
  m_alert->setObjectName("resultAlert");
  m_alert->setWindowModality(Qt::WindowModal);
  m_alert->setText(text);
  QPushButton* button = m_alert->addButton(buttonTitle, QMessageBox::AcceptRole);
  m_alert->setDefaultButton(button);
  m_alert->setEscapeButton(button);
  QMessageBox* alert = m_alert;
  QObject::connect(alert, &QMessageBox::finished, alert, [this, alert](int) {
    alert->deleteLater();
    methodDidEnd(kFirstButton);
  });
  m_alert->open();
}
