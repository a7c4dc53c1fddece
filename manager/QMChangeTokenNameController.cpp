#include "QMChangeTokenNameController.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <utility>

#include "QMFormatterValidator.h"
#include "QMStrings.h"

QMChangeTokenNameController::QMChangeTokenNameController(QWidget* mainWindow) : QMSheetController(mainWindow) {
  m_newTokenNameFormatter.setMinmumLength(4);
  m_newTokenNameFormatter.setMaxmumLength(32);
}

bool QMChangeTokenNameController::setToken(std::shared_ptr<QMToken> token) {
  m_token = std::move(token);
  return true;
}

bool QMChangeTokenNameController::changeTokenName(QMSheetDelegate* delegate, CK_SLOT_ID contextInfo) {
  if (!m_token || !setCompletion(delegate, contextInfo)) return false;
  showChangeTokenNameWindow();
  return true;
}

void QMChangeTokenNameController::showChangeTokenNameWindow() {
  if (!m_window) MakeSheet();
  m_changeRet = 0;
  m_newTokenName->clear();
  BeginSheet();
  m_newTokenName->setFocus();
}

void QMChangeTokenNameController::MakeSheet() {
  QDialog* sheet = MakeWindow("changeTokenName");
  m_newTokenLabel = new QLabel(sheet);
  m_newTokenName = new QLineEdit(sheet);
  m_newTokenName->setObjectName("newTokenName");
  m_newTokenName->setValidator(new QMFormatterValidator(m_newTokenNameFormatter, nullptr, m_newTokenName));
  QLayout* buttons = MakeButtons(&m_okBtn, &m_cancelBtn, [this] { okThread(); });
  // OK follows the label as it stands: 4 to 32 characters.
  QObject::connect(m_newTokenName, &QLineEdit::textChanged, sheet, [this](const QString& text) {
    m_okBtn->setEnabled(m_newTokenNameFormatter.isComplete(text.toStdU32String()));
  });
  auto* layout = new QVBoxLayout(sheet);
  layout->addWidget(m_newTokenLabel);
  layout->addWidget(m_newTokenName);
  layout->addLayout(buttons);
  m_newTokenLabel->setText(QMLocalized("ChangeName Title"));
  m_okBtn->setText(QMLocalized("OK"));
  m_cancelBtn->setText(QMLocalized("Cancel"));
  sheet->setWindowTitle(QMLocalized("ChangeName"));
  sheet->resize(420, sheet->sizeHint().height());
}

void QMChangeTokenNameController::okThread() {
  const unsigned long code = m_token->changeTokenName(m_newTokenName->text().toStdString());
  const char* text = code == kQMStatusOk ? "Change USB Key Name Successfully!" : "Change USB Key Name Failed!";
  ShowAlert(m_window, QMLocalized(text), QMLocalized("OK"));
}

void QMChangeTokenNameController::methodDidEnd(int) {
  // Whatever the result, the list shows the token as it is now.
  m_changeRet = kRefreshAfterSheet;
  stop();
}

void QMChangeTokenNameController::stop() {
  if (!isPending()) return;
  m_mainWindow->setWindowTitle(QMLocalized("App Title"));
  m_newTokenName->clear();
  EndSheet();
  m_token.reset();
  sendCompletion(m_changeRet);
}
