/*
 * Shows one certificate's texts in a sheet that is built on first use and then refilled.
 * showCertificate records who is to be told, showCertificateThread fills and opens the sheet, and
 * the Close button ends in stop, which restores the main window's title and sends the completion.
 * Without a certificate only an alert appears, and its first button ends in the same stop.
 */
#include "QMCertInfoController.h"

#include <QDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "QMStrings.h"

QMCertInfoController::QMCertInfoController(QWidget* mainWindow) : QMSheetController(mainWindow) {}

bool QMCertInfoController::showCertificate(const QMCertInfo* cert, QMSheetDelegate* delegate, CK_SLOT_ID contextInfo) {
  // False here means an earlier request is still pending; the certificate is shown all the same,
  // and the completion goes to the delegate recorded first.
  const bool recorded = setCompletion(delegate, contextInfo);
  showCertificateThread(cert);
  return recorded;
}

void QMCertInfoController::MakeSheet() {
  if (m_window) return;
  QDialog* sheet = MakeWindow("certSheet");
  QLabel* tokenLine = MakeTokenLine();
  m_certInfoBox = new QGroupBox(sheet);
  auto* grid = new QGridLayout(m_certInfoBox);
  m_issureTextFieldCell = new QLabel(m_certInfoBox);
  m_subjectTextFieldCell = new QLabel(m_certInfoBox);
  m_usefulLifeTextFieldCell = new QLabel(m_certInfoBox);
  m_issureName = new QLabel(m_certInfoBox);
  m_subjectName = new QLabel(m_certInfoBox);
  m_usefulLife = new QLabel(m_certInfoBox);
  m_issureName->setObjectName("issuerName");
  m_subjectName->setObjectName("subjectName");
  m_usefulLife->setObjectName("usefulLife");
  QLabel* rows[][2] = {{m_issureTextFieldCell, m_issureName},
                       {m_subjectTextFieldCell, m_subjectName},
                       {m_usefulLifeTextFieldCell, m_usefulLife}};
  for (int row = 0; row < 3; ++row) {
    grid->addWidget(rows[row][0], row, 0, Qt::AlignRight | Qt::AlignTop);
    rows[row][1]->setTextInteractionFlags(Qt::TextSelectableByMouse);
    rows[row][1]->setWordWrap(true);
    grid->addWidget(rows[row][1], row, 1, Qt::AlignTop);
  }
  grid->setColumnStretch(1, 1);
  // Row 3 is empty and takes the spare height, which keeps the three filled rows together at the
  // top.
  grid->setRowStretch(3, 1);
  m_closeButton = new QPushButton(sheet);
  m_closeButton->setObjectName("closeButton");
  QObject::connect(m_closeButton, &QPushButton::clicked, sheet, [this] { stop(); });
  auto* layout = new QVBoxLayout(sheet);
  layout->addWidget(tokenLine);
  layout->addWidget(m_certInfoBox);
  layout->addWidget(m_closeButton, 0, Qt::AlignRight);
  sheet->resize(460, 220);
}

void QMCertInfoController::showCertificateThread(const QMCertInfo* cert) {
  if (cert == nullptr) {
    // The button title is the same in every language.
    ShowAlert(m_mainWindow, QMLocalized("There was not cert!"), "OK");
    return;
  }
  MakeSheet();
  m_issureName->setText(QString::fromStdString(cert->getIssureName()));
  m_subjectName->setText(QString::fromStdString(cert->getSubjectName()));
  m_usefulLife->setText(
      QMLocalized("show useful")
          .arg(QString::fromStdString(cert->getNotBefore()), QString::fromStdString(cert->getNotAfter())));
  initNormalInfo();
  // Already visible when a second request arrives while the sheet is open: then only its texts
  // change.
  if (!m_window->isVisible()) BeginSheet();
  m_closeButton->setFocus();
}

void QMCertInfoController::initNormalInfo() {
  // The main window carries the sheet's title while it is open; stop puts the application title
  // back.
  m_mainWindow->setWindowTitle(QMLocalized("Show Cert Title"));
  m_window->setWindowTitle(QMLocalized("Show Cert Title"));
  m_closeButton->setText(QMLocalized("Close"));
  m_certInfoBox->setTitle(QMLocalized("Show Certificate Infomation"));
  m_issureTextFieldCell->setText(QMLocalized("IssuerName"));
  m_subjectTextFieldCell->setText(QMLocalized("SubjectName"));
  m_usefulLifeTextFieldCell->setText(QMLocalized("Useful life"));
}

void QMCertInfoController::methodDidEnd(int code) {
  if (code == kFirstButton) stop();
}

void QMCertInfoController::stop() {
  // Guards the completion: with none pending, nothing is closed or sent.
  if (!isPending()) return;
  m_mainWindow->setWindowTitle(QMLocalized("App Title"));
  EndSheet();
  // Sent last, so the delegate is told once the title is back and the sheet has ended.
  sendCompletion(0);
}
