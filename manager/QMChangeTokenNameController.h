#pragma once

#include <QString>
#include <memory>
#include <string>

#include "QMNameFormatter.h"
#include "QMSheetController.h"
#include "Utilities/PKCS11/QMToken.h"

class QLabel;
class QLineEdit;
class QPushButton;

// The token label sheet: a new label of 4 to 32 characters, written through the vendor
// table. After the result alert the sheet reports kRefreshAfterSheet, so the main window
// shows the token anew; Cancel reports 0.
class QMChangeTokenNameController : public QMSheetController {
 public:
  // The completion code that asks the main window for a refresh.
  static constexpr long kRefreshAfterSheet = 0x8000001;

  explicit QMChangeTokenNameController(QWidget* mainWindow);

  bool setToken(std::shared_ptr<QMToken> token);
  // With a token and no pending completion: records it and shows the sheet (true).
  bool changeTokenName(QMSheetDelegate* delegate, CK_SLOT_ID contextInfo);
  void stop() override;
  // What the sheet says under a label longer than the token's field; empty when it fits.
  static QString TooLongText(const std::u32string& label);

 protected:
  void methodDidEnd(int code) override;

 private:
  void showChangeTokenNameWindow();
  void MakeSheet();
  void okThread();

  QLineEdit* m_newTokenName = nullptr;
  QPushButton* m_okBtn = nullptr;
  QPushButton* m_cancelBtn = nullptr;
  QLabel* m_newTokenLabel = nullptr;
  QLabel* m_tooLongText = nullptr;
  QMNameFormatter m_newTokenNameFormatter;
  std::shared_ptr<QMToken> m_token;
  long m_changeRet = 0;
};
