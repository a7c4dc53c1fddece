/*
 * Collects the PINs for a change, sends them to the token and shows the result. setToken must come
 * before changePassword, which records the completion and opens the sheet; an edit passes a
 * formatter and re-evaluates OK; okThread calls the token and turns its status code into an alert,
 * whose button leads to stop. stop clears the fields, drops the token and reports to the delegate.
 * The PIN state is asked of the token's slot, and a locked PIN disables the fields and OK in both
 * forms of the sheet.
 */
#include "QMChangePasswordController.h"

#include <openssl/crypto.h>

#include <QDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "QMFormatterValidator.h"
#include "QMStrings.h"
#include "platform/Settings.h"

namespace {

// A PIN taken out of a field, wiped when it goes.
struct PinText {
  // The UTF-8 bytes exist twice for a moment, in the QByteArray and in value; the array is wiped
  // at once, value by the destructor. Copying is deleted so that no second PinText comes to hold
  // the PIN.
  explicit PinText(const QString& text) {
    QByteArray bytes = text.toUtf8();
    value.assign(bytes.constData(), static_cast<size_t>(bytes.size()));
    OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
  }
  ~PinText() { OPENSSL_cleanse(value.data(), value.size()); }
  PinText(const PinText&) = delete;
  PinText& operator=(const PinText&) = delete;
  std::string value;
};

bool Complete(const QString& text) { return QMPasswordFormatter().isComplete(text.toStdU32String()); }

}  // namespace

QMChangePasswordController::QMChangePasswordController(bool withOldPassword, QWidget* mainWindow)
    : QMSheetController(mainWindow), m_withOldPassword(withOldPassword) {}

bool QMChangePasswordController::setToken(std::shared_ptr<QMToken> token) {
  m_token = std::move(token);
  return true;
}

bool QMChangePasswordController::changePassword(QMSheetDelegate* delegate, CK_SLOT_ID contextInfo) {
  // The token is tested first, so a call without one returns before a completion is recorded.
  if (!m_token || !setCompletion(delegate, contextInfo)) return false;
  showChangeWindow();
  return true;
}

// Builds one row of the form and hands the caption label back through label, for initNormalInfo to
// fill. The validator keeps a reference to formatter, so it must live as long as the field;
// MakeSheet passes members.
QLineEdit* QMChangePasswordController::AddPinField(QFormLayout* form, const char* objectName, QLabel** label,
                                                   const QMPasswordFormatter& formatter) {
  auto* field = new QLineEdit(m_window);
  field->setObjectName(objectName);
  field->setEchoMode(QLineEdit::Password);
  auto* refusal = new QLabel(m_window);
  refusal->setObjectName(QString(objectName) + "Refusal");
  refusal->setStyleSheet("color: #b00000");
  refusal->setTextFormat(Qt::PlainText);
  refusal->setWordWrap(true);
  refusal->hide();
  m_refusalTexts.push_back(refusal);
  field->setValidator(new QMFormatterValidator(
      formatter,
      [refusal](const QString& text) {
        refusal->setText(text);
        refusal->show();
      },
      field));
  // textEdited comes from the user's editing, not from clear(), which is why ClearFields hides the
  // refusals and updates OK itself. A refused edit leaves the text unchanged and does not arrive
  // here, so its message stays until the next accepted edit.
  QObject::connect(field, &QLineEdit::textEdited, m_window, [this, refusal] {
    refusal->clear();
    refusal->hide();
    setOkBtnEnable();
  });
  *label = new QLabel(m_window);
  form->addRow(*label, field);
  form->addRow(QString(), refusal);
  return field;
}

void QMChangePasswordController::MakeSheet() {
  if (m_window) return;
  QDialog* sheet = MakeWindow(m_withOldPassword ? "changePassword" : "forceChangePassword");
  QLabel* tokenLine = MakeTokenLine();
  m_infoTextFieldCell = new QLabel(sheet);
  m_infoTextFieldCell->setObjectName("descriptionText");
  m_infoTextFieldCell->setWordWrap(true);
  auto* form = new QFormLayout;
  if (m_withOldPassword) {
    m_oldPassword = AddPinField(form, "oldPassword", &m_oldInfoTextFieldCell, m_oldPasswordFormatter);
  }
  m_newPassword = AddPinField(form, "newPassword", &m_newInfoTextFieldCell, m_newPasswordFormatter);
  m_reNewPassword = AddPinField(form, "reNewPassword", &m_reNewInfoTextFieldCell, m_reNewPasswordFormatter);
  m_firstSecureTextField = m_withOldPassword ? m_oldPassword : m_newPassword;
  QLayout* buttons = MakeButtons(&m_okBtn, &m_cancel, [this] { okThread(); });
  auto* layout = new QVBoxLayout(sheet);
  layout->addWidget(tokenLine);
  layout->addWidget(m_infoTextFieldCell);
  layout->addLayout(form);
  layout->addLayout(buttons);
  sheet->resize(440, sheet->sizeHint().height());
}

void QMChangePasswordController::showChangeWindow() {
  MakeSheet();
  initNormalInfo();
  ClearFields();
  // Read before ShowPinState decides between the open and the locked form of the sheet.
  m_token->getSlot()->readPinState();
  ShowPinState();
  BeginSheet();
}

bool QMChangePasswordController::PinLocked() const { return m_token && m_token->getSlot()->isUserPinLocked(); }

QString QMChangePasswordController::Description(bool pinLocked) {
  if (!pinLocked) return QMLocalized("ChangePassword Description");
  return QMLocalized("USB Key password locked.") + "\n" + QMLocalized("USBKey Locked Help");
}

void QMChangePasswordController::updatePinState() {
  if (!isPending()) return;
  ShowPinState();
}

// A locked PIN takes no tries: the fields are closed and the sheet says what to do.
void QMChangePasswordController::ShowPinState() {
  const bool locked = PinLocked();
  m_infoTextFieldCell->setText(Description(locked));
  m_infoTextFieldCell->setStyleSheet(locked ? "color: #b00000" : "");
  // m_oldPassword is null in the forced form.
  for (QLineEdit* field : {m_oldPassword, m_newPassword, m_reNewPassword}) {
    if (field != nullptr) field->setEnabled(!locked);
  }
  if (locked) ClearFields();
  // ClearFields has already done this for a locked PIN; an unlocked one needs it here, since OK
  // also depends on the PIN state.
  setOkBtnEnable();
  if (locked) {
    // The fields are disabled now, so the focus goes to the button that is still of use.
    m_cancel->setFocus();
  } else {
    m_firstSecureTextField->setFocus();
  }
  // The sheet grows with a longer description, so that every line of it shows.
  m_window->resize(m_window->width(), std::max(m_window->height(), m_window->sizeHint().height()));
}

void QMChangePasswordController::initNormalInfo() {
  m_okBtn->setText(QMLocalized("OK"));
  m_cancel->setText(QMLocalized("Cancel"));
  m_newInfoTextFieldCell->setText(QMLocalized("Enter New Password"));
  if (m_oldInfoTextFieldCell != nullptr) m_oldInfoTextFieldCell->setText(QMLocalized("Enter Old Password"));
  m_reNewInfoTextFieldCell->setText(QMLocalized("Re-Enter New Password"));
  m_window->setWindowTitle(QMLocalized("ChangePassword Title"));
  m_mainWindow->setWindowTitle(QMLocalized("ChangePassword Title"));
}

bool QMChangePasswordController::OkEnabled(bool withOldPassword, const QString& oldPin, const QString& newPin,
                                           const QString& again) {
  // The two new PINs are not compared here: abc123 and abc124 enable OK, and okThread then reports
  // the mismatch.
  return (!withOldPassword || Complete(oldPin)) && Complete(newPin) && Complete(again);
}

void QMChangePasswordController::setOkBtnEnable() {
  const QString oldPin = m_oldPassword != nullptr ? m_oldPassword->text() : QString();
  m_okBtn->setEnabled(!PinLocked() &&
                      OkEnabled(m_withOldPassword, oldPin, m_newPassword->text(), m_reNewPassword->text()));
}

std::optional<std::string> QMChangePasswordController::FactoryDefaultPin() {
  std::string pin;
  if (!Settings::Module().RequireText("manager", "factory_default_pin", &pin)) return std::nullopt;
  return pin;
}

QString QMChangePasswordController::getChangeErr(unsigned long code, const std::function<long()>& retryTimes,
                                                 bool* ownOkButton) {
  *ownOkButton = false;
  switch (code) {
    case kQMStatusOk:
      *ownOkButton = true;
      return QMLocalized("Change USB Key password successfully!");
    case kQMStatusPinIncorrect: {
      // Asks for the tries left, once. 0 and 1 have their own texts; 5 gives the last text, with 5
      // in place of %ld, which QString::arg would not recognise as a marker.
      const long tries = retryTimes();
      if (tries == 0) return QMLocalized("Wrong Old PIN");
      if (tries == 1) {
        return QMLocalized(
            "Incorrect password. \r\nNow is't the last chance to try.\r\nIf the password is still incorrect, the "
            "token will be blocked.");
      }
      return QMLocalized("USB Key password is wrong, you can try %ld times.").replace("%ld", QString::number(tries));
    }
    case kQMStatusRefused:
      // The module refused the change for a reason of its own: never a weak-PIN question.
      return QMLocalized("Change USB Key password failed!");
    case kQMStatusNoInput:
      return QMLocalized("Input password has something error!");
    // The empty text makes okThread close the sheet without an alert; the default case does the
    // same.
    case kQMStatusCancel:
      *ownOkButton = true;
      return QString();
    case kQMStatusPinLocked:
      *ownOkButton = true;
      return QMLocalized("USB Key password locked.");
    default:
      return QString();
  }
}

void QMChangePasswordController::okThread() {
  QString text;
  bool ownOkButton = false;
  // A mismatch is caught before the token is called, so it costs no PIN try.
  if (m_newPassword->text() == m_reNewPassword->text()) {
    const PinText newPin(m_newPassword->text());
    // The normal sheet always sends what the user typed as the old PIN.
    PinText oldPin(m_withOldPassword ? m_oldPassword->text() : QString());
    bool haveOldPin = true;
    if (!m_withOldPassword) {
      std::optional<std::string> factoryPin = FactoryDefaultPin();
      haveOldPin = factoryPin.has_value();
      // swap hands the PIN to oldPin, whose destructor wipes it, and leaves the optional with the
      // empty string oldPin started with.
      if (haveOldPin) oldPin.value.swap(*factoryPin);
    }
    // A missing factory default goes in as a null pointer, which keeps it apart from an empty PIN.
    const unsigned long code = m_token->changePassword(haveOldPin ? &oldPin.value : nullptr, &newPin.value);
    text = getChangeErr(
        code, [this] { return m_token->getRetryTimes(); }, &ownOkButton);
    // The window shows the token's PIN state as this try left it.
    m_token->getSlot()->readPinState();
  } else {
    text = QMLocalized("Please ensure the new USB Key password is consistent!");
  }
  if (text.isEmpty()) {
    stop();
    return;
  }
  // Every alert has the one button that ends the sheet.
  ShowAlert(m_window, text, QMLocalized("OK"));
}

void QMChangePasswordController::methodDidEnd(int code) {
  if (code == kFirstButton) {
    stop();
    return;
  }
  // Any other code keeps the sheet open for a new try, with the typed PINs removed.
  ClearFields();
  m_firstSecureTextField->setFocus();
}

void QMChangePasswordController::ClearFields() {
  for (QLineEdit* field : {m_oldPassword, m_newPassword, m_reNewPassword}) {
    if (field != nullptr) field->clear();
  }
  for (QLabel* refusal : m_refusalTexts) {
    refusal->clear();
    refusal->hide();
  }
  setOkBtnEnable();
}

void QMChangePasswordController::okChangeThread() {
  // Made on the first call and kept, so needClickButton() returns null until then; later calls
  // reuse it.
  if (!m_needClickButton) m_needClickButton = std::make_unique<QMNeedClickButtonWindowController>();
  m_needClickButton->needShowWindow(m_window);
}

void QMChangePasswordController::stop() {
  if (!isPending()) return;
  m_mainWindow->setWindowTitle(QMLocalized("App Title"));
  EndSheet();
  if (m_needClickButton) m_needClickButton->closeNeedWindow();
  // MakeSheet reuses an existing sheet and its fields, so the typed PINs are removed now and not
  // left for the next change.
  ClearFields();
  // From here changePassword is refused until setToken supplies a token again.
  m_token.reset();
  sendCompletion(0);
}
