/*
 * Asks for a new token label, writes it to the token and tells the delegate whether to refresh.
 * changeTokenName needs a token from setToken and opens the sheet; a text change updates OK and
 * the too-long note; okThread writes the label and shows the result. The alert's end sets
 * m_changeRet and calls stop, which drops the token and sends that value as the completion.
 */
#include "QMChangeTokenNameController.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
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
  // Reset for each showing, because Cancel sends this value as it stands and an earlier change may
  // have left kRefreshAfterSheet in it.
  m_changeRet = 0;
  m_newTokenName->clear();
  BeginSheet();
  m_newTokenName->setFocus();
}

void QMChangeTokenNameController::MakeSheet() {
  QDialog* sheet = MakeWindow("changeTokenName");
  QLabel* tokenLine = MakeTokenLine();
  m_newTokenLabel = new QLabel(sheet);
  m_newTokenName = new QLineEdit(sheet);
  m_newTokenName->setObjectName("newTokenName");
  // There is no refusal callback: a refused edit is just not taken. The formatter is a member
  // because the validator keeps a reference to it.
  m_newTokenName->setValidator(new QMFormatterValidator(m_newTokenNameFormatter, nullptr, m_newTokenName));
  m_tooLongText = new QLabel(sheet);
  m_tooLongText->setObjectName("tooLongText");
  m_tooLongText->setStyleSheet("color: #b00000");
  m_tooLongText->setWordWrap(true);
  QLayout* buttons = MakeButtons(&m_okBtn, &m_cancelBtn, [this] { okThread(); });
  // OK follows the label as it stands: 4 to 32 characters that fit the token's 32 bytes.
  // A label too long for the token is said before OK, not found out after it.
  QObject::connect(m_newTokenName, &QLineEdit::textChanged, sheet, [this](const QString& text) {
    const std::u32string label = text.toStdU32String();
    m_okBtn->setEnabled(m_newTokenNameFormatter.canConfirm(label));
    m_tooLongText->setText(TooLongText(label));
    // The sheet grows with the note, so that every line of it shows.
    QWidget* sheet = m_window;
    sheet->resize(sheet->width(), std::max(sheet->height(), sheet->heightForWidth(sheet->width())));
  });
  auto* layout = new QVBoxLayout(sheet);
  layout->addWidget(tokenLine);
  layout->addWidget(m_newTokenLabel);
  layout->addWidget(m_newTokenName);
  layout->addWidget(m_tooLongText);
  layout->addLayout(buttons);
  m_newTokenLabel->setText(QMLocalized("ChangeName Title"));
  m_okBtn->setText(QMLocalized("OK"));
  m_cancelBtn->setText(QMLocalized("Cancel"));
  sheet->setWindowTitle(QMLocalized("ChangeName"));
  sheet->resize(420, sheet->sizeHint().height());
}

QString QMChangeTokenNameController::TooLongText(const std::u32string& label) {
  const size_t bytes = QMNameFormatter::TokenBytes(label);
  // Exactly 32 bytes still fit and give no text; 36 bytes give a text that names 36 and 32. A
  // label can have few enough characters and still be too long in bytes.
  if (bytes <= QMNameFormatter::kTokenLabelBytes) return {};
  return QMLocalized("ChangeName TooLong").arg(bytes).arg(QMNameFormatter::kTokenLabelBytes);
}

void QMChangeTokenNameController::okThread() {
  const unsigned long code = m_token->changeTokenName(m_newTokenName->text().toStdString());
  // Every status other than kQMStatusOk gets the same failure text.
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
