#pragma once

#include "QMCertInfo.h"
#include "QMSheetController.h"

class QGroupBox;
class QLabel;
class QPushButton;

// The certificate sheet: issuer, subject and validity of one certificate, with a Close
// button. Without a certificate it shows the no-certificate alert instead.
class QMCertInfoController : public QMSheetController {
 public:
  explicit QMCertInfoController(QWidget* mainWindow);

  // Records the completion when none is pending (true), then shows cert; a second
  // request while one is open shows its certificate in the same sheet.
  bool showCertificate(const QMCertInfo* cert, QMSheetDelegate* delegate, CK_SLOT_ID contextInfo);
  void stop() override;

 protected:
  void methodDidEnd(int code) override;

 private:
  void showCertificateThread(const QMCertInfo* cert);
  void MakeSheet();
  void initNormalInfo();

  QPushButton* m_closeButton = nullptr;
  QLabel* m_issureTextFieldCell = nullptr;
  QLabel* m_subjectTextFieldCell = nullptr;
  QLabel* m_usefulLifeTextFieldCell = nullptr;
  QGroupBox* m_certInfoBox = nullptr;
  QLabel* m_issureName = nullptr;
  QLabel* m_subjectName = nullptr;
  QLabel* m_usefulLife = nullptr;
};
