#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QMNeedClickButtonWindowController.h"
#include "QMPasswordFormatter.h"
#include "QMSheetController.h"
#include "Utilities/PKCS11/QMToken.h"

class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;

// The PIN-change sheet in its two forms: the normal one (old PIN, new PIN, new PIN again)
// and the forced one for a token that must change its PIN, which has no old-PIN field and
// sends the factory-default PIN (setting [manager] factory_default_pin) as the old one.
class QMChangePasswordController : public QMSheetController {
 public:
  QMChangePasswordController(bool withOldPassword, QWidget* mainWindow);

  bool setToken(std::shared_ptr<QMToken> token);
  // With a token and no pending completion: records it and shows the sheet (true). The
  // token's PIN state is read first: for a locked PIN the sheet says so, and what to do,
  // before anything is typed, and takes no PIN.
  bool changePassword(QMSheetDelegate* delegate, CK_SLOT_ID contextInfo);
  void stop() override;
  // The token's PIN state changed while the sheet is open: the sheet shows the new one.
  void updatePinState();
  // Queues the press-the-button notice over the open sheet (it shows once the GUI thread
  // runs again); stop takes
  // it away with the sheet.
  void okChangeThread();
  const QMNeedClickButtonWindowController* needClickButton() const { return m_needClickButton.get(); }

  // What the sheet says above its fields: the rule for a new PIN, or for a locked PIN
  // that it is locked and what the user can do.
  static QString Description(bool pinLocked);
  // OK is enabled when every field of the sheet holds 6 to 12 letters and digits.
  static bool OkEnabled(bool withOldPassword, const QString& oldPin, const QString& newPin, const QString& again);
  // The alert text for a PIN change's result (empty: no alert); retryTimes is asked only
  // for a wrong PIN. ownOkButton tells whether the alert gets a localised OK button.
  static QString getChangeErr(unsigned long code, const std::function<long()>& retryTimes, bool* ownOkButton);
  // The factory-default PIN from the settings file; none (and one line on standard error)
  // when it is missing.
  static std::optional<std::string> FactoryDefaultPin();

 protected:
  void methodDidEnd(int code) override;

 private:
  void MakeSheet();
  void showChangeWindow();
  void initNormalInfo();
  void setOkBtnEnable();
  void okThread();
  void ClearFields();
  // A PIN field with its label and, under it, the line that says why a character was
  // refused: where the user is typing.
  QLineEdit* AddPinField(QFormLayout* form, const char* objectName, QLabel** label,
                         const QMPasswordFormatter& formatter);
  bool PinLocked() const;
  void ShowPinState();

  bool m_withOldPassword;
  QLineEdit* m_oldPassword = nullptr;
  QLineEdit* m_newPassword = nullptr;
  QLineEdit* m_reNewPassword = nullptr;
  QPushButton* m_okBtn = nullptr;
  QPushButton* m_cancel = nullptr;
  QMPasswordFormatter m_oldPasswordFormatter, m_newPasswordFormatter, m_reNewPasswordFormatter;
  QLabel* m_infoTextFieldCell = nullptr;
  QLabel* m_oldInfoTextFieldCell = nullptr;
  QLabel* m_newInfoTextFieldCell = nullptr;
  QLabel* m_reNewInfoTextFieldCell = nullptr;
  std::vector<QLabel*> m_refusalTexts;
  QLineEdit* m_firstSecureTextField = nullptr;
  std::shared_ptr<QMToken> m_token;
  std::unique_ptr<QMNeedClickButtonWindowController> m_needClickButton;
};
