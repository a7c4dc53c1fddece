#pragma once

#include <p11-kit/pkcs11.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QMCertInfoController.h"
#include "QMChangePasswordController.h"
#include "QMChangeTokenNameController.h"
#include "QMNodeData.h"
#include "QMSemaphore.h"
#include "QMSheetController.h"
#include "Utilities/PKCS11/QMSlotMgr.h"

class QGroupBox;
class QMessageBox;
class QSystemTrayIcon;
class QMainWindow;
class QPushButton;
class QTableWidget;
class QTreeWidget;

// One row of the certificate table: a certificate, or a token without certificates.
struct QMCertRow {
  CK_SLOT_ID slotId = 0;
  std::string certIndex;             // empty in a token-only row
  const QMCertInfo* cert = nullptr;  // null in a token-only row
  std::string tokenName;
};

// The main window and its controller: the token tree (each token with its certificates),
// the certificate table, and the Refresh, ShowCert, ChangePassword and ChangeName buttons.
// Slot events, button actions and sheet completions all run on the GUI thread.
class QMAppDelegate : public QMSlotEventSink, public QMSheetDelegate {
 public:
  QMAppDelegate();
  ~QMAppDelegate() override;
  QMAppDelegate(const QMAppDelegate&) = delete;
  QMAppDelegate& operator=(const QMAppDelegate&) = delete;

  // Builds the window (buttons disabled), loads the module and starts the slot monitor.
  // False when the module cannot be loaded: the application cannot run without it.
  bool applicationDidFinishLaunching();
  // Stops the monitor, lets go of every token and finalises and closes the module.
  void closeWindow();
  QMainWindow* window() const { return m_window.get(); }

  void insertSlot(QMSlot* slot) override;
  void removeSlot(QMSlot* slot) override;
  // Reads the token's PIN state again; a PIN that has just locked shows at once.
  void pinStateChanged(CK_SLOT_ID slotId) override;
  void funEnd(long code, CK_SLOT_ID slotIdKey) override;

  // Tells the user that the token's PIN is locked and what to do: an alert over the main
  // window, naming the token, until dismissed (one per token).
  void showKeyLocked(CK_SLOT_ID slotId);
  QMessageBox* keyLockedAlert(CK_SLOT_ID slotId) const;
  // The application's icon in the desktop's status area: none is shown (null).
  QSystemTrayIcon* statusItem() const { return _statusItem.get(); }

  // The button actions.
  void refresh();
  void showCert();
  void changePassword();
  void changeTokenName();

  const QMNodeData::TokenMap& tokens() const { return m_dictToken; }
  const std::vector<QMCertRow>& certRows() const { return m_certArray; }
  // The text of a table cell: column "USBKEY" or "CERTIFICATE".
  static QString CellText(const QMCertRow& row, const std::string& column);

 private:
  enum class SheetKind { kForcedPassword, kPassword, kTokenName, kCert };
  struct SheetRequest {
    SheetKind kind;
    CK_SLOT_ID slotId;
    std::string certIndex;
  };

  void MakeWindow();
  // The name the window shows for the token in the slot ("" when it shows none).
  QString TokenDisplayName(CK_SLOT_ID slotId) const;
  bool TokenLocked(CK_SLOT_ID slotId) const;
  // Marks a locked token's tree node and table rows.
  void ShowPinStates();
  void _insertSlot(CK_SLOT_ID slotId, bool isRefresh);
  void insertToken(const std::shared_ptr<QMToken>& token, bool isRefresh);
  void setButtonEnable(bool enable);
  void reloadData();
  const QMNodeData* SelectedNode() const;
  void SelectNodeOfRow(int row);
  void SelectRowOfNode();
  // At most one sheet at a time: a request made while one is open waits for its end.
  void RequestSheet(const SheetRequest& request);
  bool OpenSheet(const SheetRequest& request);
  void OpenPendingSheet();
  void addCurrentClass(QMSheetController* controller, CK_SLOT_ID slotIdKey);
  QMSheetController* getAndRemoveCurrentClassByKey(CK_SLOT_ID slotIdKey);

  std::unique_ptr<QMainWindow> m_window;
  QGroupBox* m_certBox = nullptr;
  QPushButton* m_refreshButton = nullptr;
  QPushButton* m_showCertButton = nullptr;
  QPushButton* m_changePasswordButton = nullptr;
  QPushButton* m_changeTokenNameButton = nullptr;
  QTableWidget* m_tokenView = nullptr;
  QTreeWidget* m_outlineView = nullptr;

  std::vector<QMCertRow> m_certArray;
  QMNodeData::TokenMap m_dictToken;
  std::vector<std::unique_ptr<QMNodeData>> m_rootNodes;  // what the tree shows now
  std::map<CK_SLOT_ID, QMSheetController*> m_dictCurrentClass;
  std::deque<SheetRequest> m_pendingSheets;
  QMSemaphore m_sigSem;  // the sheet semaphore
  bool m_bIsRefresh = false;
  bool m_reloading = false;  // reloadData is rebuilding the views

  std::unique_ptr<QMCertInfoController> m_certInfoController;
  std::unique_ptr<QMChangePasswordController> m_changePasswordWithOld;
  std::unique_ptr<QMChangePasswordController> m_changePasswordWithOutOld;
  std::unique_ptr<QMChangeTokenNameController> m_changeTokenName;
  std::unique_ptr<QMSlotMgr> m_slotMgr;
  std::unique_ptr<QSystemTrayIcon> _statusItem;  // never made: the manager has no tray icon
  std::map<CK_SLOT_ID, QPointer<QMessageBox>> m_keyLockedAlerts;
  bool m_closed = false;
};
