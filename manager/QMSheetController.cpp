#include "QMSheetController.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <utility>

#include "QMStrings.h"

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

void QMSheetController::setTokenName(const QString& name) {
  m_tokenName = name;
  if (m_tokenLine) m_tokenLine->setText(TokenLine(name));
}

QString QMSheetController::TokenLine(const QString& name) { return QMLocalized("USB Key: %1").arg(name); }

void QMSheetController::SetInformativeText(QMessageBox* alert, const QString& text) {
  alert->setInformativeText(text);
  if (auto* label = alert->findChild<QLabel*>("qt_msgbox_informativelabel")) label->setTextFormat(Qt::PlainText);
}

QLabel* QMSheetController::MakeTokenLine() {
  m_tokenLine = new QLabel(TokenLine(m_tokenName), m_window);
  m_tokenLine->setObjectName("tokenNameText");
  m_tokenLine->setTextFormat(Qt::PlainText);
  m_tokenLine->setWordWrap(true);
  QFont bold = m_tokenLine->font();
  bold.setBold(true);
  m_tokenLine->setFont(bold);
  return m_tokenLine;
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
  *cancel = new QPushButton(m_window);
  (*cancel)->setObjectName("cancelButton");
  // A dialog's push buttons become its default button while they have the focus, and the
  // dialog keeps the last one it saw: after a Cancel (or an OK that disabled itself and
  // passed the focus on) Return would cancel the next use of the sheet. Neither button
  // takes the default with the focus; OK holds it for good.
  (*ok)->setAutoDefault(false);
  (*cancel)->setAutoDefault(false);
  (*ok)->setDefault(true);
  (*ok)->setEnabled(false);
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
  if (!m_tokenName.isEmpty()) SetInformativeText(m_alert, TokenLine(m_tokenName));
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
