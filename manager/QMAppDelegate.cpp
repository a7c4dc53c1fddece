/*
 * Runs the manager's main window. Slot events fill a map of tokens and a list of table rows, and
 * reloadData rebuilds the tree and the table from these two. The tree's current node is what the
 * sheet buttons act on, and the table selection is kept in step with it. A semaphore with a count
 * of one lets a single sheet open; later requests queue until funEnd gives the count back and
 * schedules the next. applicationDidFinishLaunching has to come before any slot event, because it
 * makes the window and controllers the handlers use.
 */
#include "QMAppDelegate.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMainWindow>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QPushButton>
#include <QSplitter>
#include <QStyle>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>
#include <algorithm>

#include "QMStrings.h"
#include "Utilities/PKCS11/QMMgrCPKCS11.h"

namespace {

// These serve both as keys for the localised headers and as the column names that CellText
// compares, so the two uses must stay the same.
constexpr const char* kTokenColumn = "USBKEY";
constexpr const char* kCertColumn = "CERTIFICATE";

// The button starts without a parent; Qt gives it one when the row's layout is added to the
// window's layout.
QPushButton* AddButton(QHBoxLayout* row, const char* key, const char* objectName) {
  auto* button = new QPushButton(QMLocalized(key));
  button->setObjectName(objectName);
  row->addWidget(button);
  return button;
}

}  // namespace

QMAppDelegate::QMAppDelegate() = default;

QMAppDelegate::~QMAppDelegate() { closeWindow(); }

// Each widget gets a Qt parent under m_window, so the raw member pointers set here stay valid as
// long as the window does.
void QMAppDelegate::MakeWindow() {
  m_window = std::make_unique<QMainWindow>();
  m_window->setObjectName("mainWindow");
  m_window->setWindowTitle(QMLocalized("App Title"));
  auto* central = new QWidget(m_window.get());
  auto* layout = new QVBoxLayout(central);
  auto* splitter = new QSplitter(central);
  m_outlineView = new QTreeWidget(splitter);
  m_outlineView->setObjectName("outlineView");
  m_outlineView->setHeaderHidden(true);
  m_outlineView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_certBox = new QGroupBox(QMLocalized("Cert"), splitter);
  auto* boxLayout = new QVBoxLayout(m_certBox);
  m_tokenView = new QTableWidget(0, 2, m_certBox);
  m_tokenView->setObjectName("tokenView");
  m_tokenView->setHorizontalHeaderLabels({QMLocalized(kTokenColumn), QMLocalized(kCertColumn)});
  m_tokenView->horizontalHeader()->setStretchLastSection(true);
  m_tokenView->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  m_tokenView->setWordWrap(false);
  m_tokenView->setTextElideMode(Qt::ElideMiddle);
  m_tokenView->verticalHeader()->hide();
  m_tokenView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_tokenView->setSelectionBehavior(QAbstractItemView::SelectRows);
  boxLayout->addWidget(m_tokenView);
  splitter->setStretchFactor(1, 2);
  layout->addWidget(splitter);
  auto* buttons = new QHBoxLayout;
  m_refreshButton = AddButton(buttons, "Refresh", "refreshButton");
  buttons->addStretch();
  m_showCertButton = AddButton(buttons, "ShowCert", "showCertButton");
  m_changePasswordButton = AddButton(buttons, "ChangePassword", "changePasswordButton");
  m_changeTokenNameButton = AddButton(buttons, "ChangeName", "changeTokenNameButton");
  layout->addLayout(buttons);
  m_window->setCentralWidget(central);
  m_window->resize(780, 420);
  // A row chosen in the table is the token or certificate the buttons act on, as a node
  // chosen in the tree is: each view follows the other's selection.
  QObject::connect(m_tokenView, &QTableWidget::currentCellChanged, m_window.get(),
                   [this](int row, int, int, int) { SelectNodeOfRow(row); });
  // The window is the context object of these connections, so they end with it and the lambdas
  // cannot run after it is destroyed.
  QObject::connect(m_outlineView, &QTreeWidget::currentItemChanged, m_window.get(),
                   [this](QTreeWidgetItem*, QTreeWidgetItem*) { SelectRowOfNode(); });
  QObject::connect(m_refreshButton, &QPushButton::clicked, m_window.get(), [this] { refresh(); });
  QObject::connect(m_showCertButton, &QPushButton::clicked, m_window.get(), [this] { showCert(); });
  QObject::connect(m_changePasswordButton, &QPushButton::clicked, m_window.get(), [this] { changePassword(); });
  QObject::connect(m_changeTokenNameButton, &QPushButton::clicked, m_window.get(), [this] { changeTokenName(); });
}

bool QMAppDelegate::applicationDidFinishLaunching() {
  MakeWindow();
  m_certInfoController = std::make_unique<QMCertInfoController>(m_window.get());
  m_changePasswordWithOld = std::make_unique<QMChangePasswordController>(true, m_window.get());
  m_changePasswordWithOutOld = std::make_unique<QMChangePasswordController>(false, m_window.get());
  setButtonEnable(false);
  // The count of one is the single sheet slot. It must be set before the monitor starts, since an
  // inserted token may request a sheet at once.
  m_sigSem.Init(1);
  if (QMMgrCPKCS11::getQMMgrCPKCS11Inst() == nullptr) return false;
  m_slotMgr = std::make_unique<QMSlotMgr>(this);
  // Without the monitor the window stays empty; the module is loaded all the same.
  m_slotMgr->startMonitor();
  return true;
}

void QMAppDelegate::closeWindow() {
  // The destructor calls this as well, so an explicit close followed by destruction does the work
  // only once.
  if (m_closed) return;
  m_closed = true;
  m_pendingSheets.clear();
  // With this map empty, a funEnd that arrives during the teardown finds no controller and returns
  // without scheduling anything.
  m_dictCurrentClass.clear();
  // The sheets and the window let go of their tokens, which close their sessions while
  // the module is still initialised.
  m_changeTokenName.reset();
  m_changePasswordWithOutOld.reset();
  m_changePasswordWithOld.reset();
  m_certInfoController.reset();
  // The null checks cover a close before MakeWindow has run. The tree is emptied before
  // m_rootNodes because its items hold plain pointers to those nodes.
  if (m_outlineView != nullptr) m_outlineView->clear();
  if (m_tokenView != nullptr) m_tokenView->setRowCount(0);
  m_rootNodes.clear();
  m_certArray.clear();
  m_dictToken.clear();
  if (m_slotMgr) m_slotMgr->stopMonitor();
  m_slotMgr.reset();
  QMMgrCPKCS11::removeQMMgrCPKCS11();
}

QString QMAppDelegate::TokenDisplayName(CK_SLOT_ID slotId) const {
  const auto found = m_dictToken.find(slotId);
  if (found == m_dictToken.end()) return QString();
  return QString::fromStdString(found->second->getSlot()->getDisplayName());
}

void QMAppDelegate::showKeyLocked(CK_SLOT_ID slotId) {
  // The entry is a QPointer, which turns null when the dismissed alert deletes itself, so a later
  // lock of the same token shows a new alert.
  QPointer<QMessageBox>& alert = m_keyLockedAlerts[slotId];
  if (alert) return;  // one is on the screen for this token already
  alert = new QMessageBox(m_window.get());
  alert->setObjectName("keyLockedAlert");
  alert->setWindowModality(Qt::WindowModal);
  alert->setWindowTitle(QMLocalized("App Title"));
  alert->setIcon(QMessageBox::Warning);
  alert->setText(QMLocalized("USBKey Locked."));
  QMSheetController::SetInformativeText(
      alert, QMSheetController::TokenLine(TokenDisplayName(slotId)) + "\n" + QMLocalized("USBKey Locked Help"));
  alert->addButton(QMLocalized("OK"), QMessageBox::AcceptRole);
  QObject::connect(alert, &QMessageBox::finished, alert, &QObject::deleteLater);
  // open() returns at once, so slot events go on being handled while the alert is up.
  alert->open();
}

QMessageBox* QMAppDelegate::keyLockedAlert(CK_SLOT_ID slotId) const {
  const auto found = m_keyLockedAlerts.find(slotId);
  return found != m_keyLockedAlerts.end() ? found->second.data() : nullptr;
}

void QMAppDelegate::pinStateChanged(CK_SLOT_ID slotId) {
  const auto found = m_dictToken.find(slotId);
  if (found == m_dictToken.end()) return;
  QMSlot* slot = found->second->getSlot();
  // The state before the new reading is kept so that only the change from unlocked to locked
  // raises the alert. A token that was locked already gets its marks refreshed and no second
  // alert.
  const bool wasLocked = slot->isUserPinLocked();
  slot->readPinState();
  ShowPinStates();
  // An open PIN sheet of the token shows the new state too.
  const auto sheet = m_dictCurrentClass.find(slotId);
  if (sheet != m_dictCurrentClass.end()) {
    // The map holds base class pointers, and the open sheet may be one for the token's name or a
    // certificate. Only a match with one of the two PIN controllers is updated.
    for (QMChangePasswordController* pin : {m_changePasswordWithOld.get(), m_changePasswordWithOutOld.get()}) {
      if (sheet->second == pin) pin->updatePinState();
    }
  }
  if (!wasLocked && slot->isUserPinLocked()) showKeyLocked(slotId);
}

void QMAppDelegate::setButtonEnable(bool enable) {
  for (QPushButton* button : {m_refreshButton, m_showCertButton, m_changePasswordButton, m_changeTokenNameButton}) {
    button->setEnabled(enable);
  }
}

void QMAppDelegate::insertSlot(QMSlot* slot) {
  if (slot == nullptr) return;
  slot->setIsRefresh(false);
  _insertSlot(slot->getSlotId(), false);
}

// A slot already in m_dictToken keeps its present token, and the new one is dropped on return. For
// this reason refresh empties the map before it calls this.
void QMAppDelegate::_insertSlot(CK_SLOT_ID slotId, bool isRefresh) {
  auto token = std::make_shared<QMToken>();
  token->setSlotId(slotId);
  // A token the module cannot read is not shown.
  if (!token->getSlot()->isTokenRecognized() || m_dictToken.count(slotId) != 0) return;
  // The token goes into the map before insertToken, which may show an alert or open a sheet at
  // once; both look the token up by its slot id.
  m_dictToken[slotId] = token;
  insertToken(token, isRefresh);
  if (!m_certArray.empty()) setButtonEnable(true);
  reloadData();
}

// Adds one row per certificate, or a single row with an empty certIndex when there is none: two
// certificates give two rows, zero give one. The cert pointers are borrowed from the token, so its
// rows must go whenever the token leaves m_dictToken.
void QMAppDelegate::insertToken(const std::shared_ptr<QMToken>& token, bool isRefresh) {
  const CK_SLOT_ID slotId = token->getSlot()->getSlotId();
  // A locked PIN cannot be changed, not even the factory one: the user learns at once
  // that the token is locked, instead of a sheet that can only fail.
  if (!isRefresh && token->getSlot()->isUserPinLocked()) {
    showKeyLocked(slotId);
  } else if (!isRefresh && token->getSlot()->isNeedChangePassword()) {
    RequestSheet({SheetKind::kForcedPassword, slotId, {}});
  }
  // Every token has a row, whatever its label: its buttons must be reachable.
  const std::string name = token->getSlot()->getDisplayName();
  for (const auto& cert : token->getCertArray()) {
    m_certArray.push_back(
        {slotId, QMToken::CertKey(slotId, cert->getCertNum(), cert->getCertType()), cert.get(), name});
  }
  if (token->getCertArray().empty()) m_certArray.push_back({slotId, {}, nullptr, name});
}

void QMAppDelegate::removeSlot(QMSlot* slot) {
  if (slot == nullptr) return;
  const CK_SLOT_ID slotId = slot->getSlotId();
  // A sheet open for the token closes; one still waiting to open is dropped.
  funEnd(0, slotId);
  // funEnd only schedules the next sheet through a zero timer, so these requests are gone before
  // OpenPendingSheet looks at the queue.
  std::erase_if(m_pendingSheets, [slotId](const SheetRequest& r) { return r.slotId == slotId; });
  // The rows go before the token, as they point at certificates it owns.
  std::erase_if(m_certArray, [slotId](const QMCertRow& row) { return row.slotId == slotId; });
  m_dictToken.erase(slotId);
  reloadData();
  m_window->activateWindow();
  if (m_certArray.empty()) setButtonEnable(false);
}

void QMAppDelegate::refresh() {
  m_bIsRefresh = true;
  std::vector<CK_SLOT_ID> known;
  // The slot ids are copied first because the map is emptied before the tokens are built again.
  for (const auto& [slotId, token] : m_dictToken) known.push_back(slotId);
  m_dictToken.clear();
  m_certArray.clear();
  // Passing true keeps a token that was only read again from raising the locked alert or the
  // forced PIN sheet once more.
  for (CK_SLOT_ID slotId : known) _insertSlot(slotId, true);
  reloadData();
}

QString QMAppDelegate::CellText(const QMCertRow& row, const std::string& column) {
  if (column == kTokenColumn) return QString::fromStdString(row.tokenName);
  if (column != kCertColumn) return QString();
  // A token-only row has no certificate to name, so its cell shows this fixed text.
  if (row.cert == nullptr) return "<NULL>";
  const std::string& name = row.cert->getDisplayName();
  const std::string& serial = row.cert->getSerialNumber();
  // A certificate named by its serial number does not repeat it.
  if (serial.empty() || name == serial) return QString::fromStdString(name);
  // For example, name "Signing" with serial "01AB" gives "Signing[01AB]", while name "01AB" with
  // the same serial gives just "01AB".
  return QString::fromStdString(name + "[" + serial + "]");
}

void QMAppDelegate::reloadData() {
  // Keeps the selected token or certificate selected across the reload.
  const QMNodeData* selected = SelectedNode();
  // The slot id and index are copied out of the node, because replacing m_rootNodes below destroys
  // it.
  const CK_SLOT_ID selectedSlot = selected != nullptr ? selected->getSlotId() : 0;
  const std::string selectedIndex = selected != nullptr ? selected->getCertIndex() : std::string();
  // The views follow each other again once both show the new rows.
  m_reloading = true;
  // The items point into m_rootNodes, so they are removed before the nodes are replaced.
  m_outlineView->clear();
  m_rootNodes = QMNodeData::rootNodes(m_dictToken);
  auto makeItem = [&](const QMNodeData& node) {
    auto* item = new QTreeWidgetItem({QString::fromStdString(node.returnStr())});
    // The item stores the node's address, which NodeOf reads back. The nodes are held by
    // unique_ptr, so moving the vector leaves their addresses unchanged.
    item->setData(0, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(&node)));
    return item;
  };
  QTreeWidgetItem* reselect = nullptr;
  for (const auto& root : m_rootNodes) {
    QTreeWidgetItem* tokenItem = makeItem(*root);
    if (root->getSlotId() == selectedSlot && selectedIndex == root->getCertIndex()) reselect = tokenItem;
    for (const auto& child : root->childrenNodes()) {
      QTreeWidgetItem* certItem = makeItem(*child);
      if (child->getCertIndex() == selectedIndex) reselect = certItem;
      tokenItem->addChild(certItem);
    }
    m_outlineView->addTopLevelItem(tokenItem);
  }
  m_outlineView->expandAll();
  if (reselect != nullptr) m_outlineView->setCurrentItem(reselect);
  m_tokenView->setRowCount(static_cast<int>(m_certArray.size()));
  for (size_t i = 0; i < m_certArray.size(); ++i) {
    const int row = static_cast<int>(i);
    m_tokenView->setItem(row, 0, new QTableWidgetItem(CellText(m_certArray[i], kTokenColumn)));
    auto* cert = new QTableWidgetItem(CellText(m_certArray[i], kCertColumn));
    // The table elides long text in the middle, so the tooltip gives the whole of it.
    cert->setToolTip(cert->text());
    m_tokenView->setItem(row, 1, cert);
  }
  // This must be cleared before SelectRowOfNode, which does nothing while it is set. ShowPinStates
  // comes after the rebuild because the new items carry no lock marks yet.
  m_reloading = false;
  ShowPinStates();
  SelectRowOfNode();
}

// The node a table row stands for: its certificate's node, or the token's for a token-only
// row.
static bool NodeShowsRow(const QMNodeData& node, const QMCertRow& row) {
  if (row.certIndex.empty()) return node.isContainer() && node.getSlotId() == row.slotId;
  return !node.isContainer() && node.getCertIndex() == row.certIndex;
}

// The pointer is valid only while m_rootNodes still holds the node; the result is null when there
// is no item.
static const QMNodeData* NodeOf(const QTreeWidgetItem* item) {
  if (item == nullptr) return nullptr;
  return reinterpret_cast<const QMNodeData*>(item->data(0, Qt::UserRole).value<quintptr>());
}

void QMAppDelegate::SelectNodeOfRow(int row) {
  // Row -1 arrives when SelectRowOfNode clears the current cell. Ignoring it leaves the token node
  // selected in the tree.
  if (m_reloading || row < 0 || static_cast<size_t>(row) >= m_certArray.size()) return;
  for (QTreeWidgetItemIterator it(m_outlineView); *it != nullptr; ++it) {
    const QMNodeData* node = NodeOf(*it);
    if (node == nullptr || !NodeShowsRow(*node, m_certArray[row])) continue;
    // Setting the node makes the tree signal back to SelectRowOfNode. With row 2 clicked, that
    // call finds row 2 current already and stops, so the two views do not keep calling each other.
    if (m_outlineView->currentItem() != *it) m_outlineView->setCurrentItem(*it);
    return;
  }
}

void QMAppDelegate::SelectRowOfNode() {
  const QMNodeData* node = SelectedNode();
  if (m_reloading || node == nullptr) return;
  for (size_t i = 0; i < m_certArray.size(); ++i) {
    if (!NodeShowsRow(*node, m_certArray[i])) continue;
    if (m_tokenView->currentRow() != static_cast<int>(i)) m_tokenView->selectRow(static_cast<int>(i));
    return;
  }
  // A token node with certificates has no row: no row stays marked as chosen.
  m_tokenView->setCurrentCell(-1, -1);
  m_tokenView->clearSelection();
}

bool QMAppDelegate::TokenLocked(CK_SLOT_ID slotId) const {
  const auto token = m_dictToken.find(slotId);
  return token != m_dictToken.end() && token->second->getSlot()->isUserPinLocked();
}

// Writes both states, so a token that is no longer locked loses its icon and tooltip. Only
// top-level tree items are marked, but in the table each row of the token is.
void QMAppDelegate::ShowPinStates() {
  const QIcon lockedIcon = m_window->style()->standardIcon(QStyle::SP_MessageBoxWarning);
  const QString lockedText = QMLocalized("USBKey Locked.");
  for (int i = 0; i < m_outlineView->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = m_outlineView->topLevelItem(i);
    const QMNodeData* node = NodeOf(item);
    const bool locked = node != nullptr && TokenLocked(node->getSlotId());
    item->setIcon(0, locked ? lockedIcon : QIcon());
    item->setToolTip(0, locked ? lockedText : QString());
  }
  for (size_t i = 0; i < m_certArray.size(); ++i) {
    QTableWidgetItem* item = m_tokenView->item(static_cast<int>(i), 0);
    if (item == nullptr) continue;
    const bool locked = TokenLocked(m_certArray[i].slotId);
    item->setIcon(locked ? lockedIcon : QIcon());
    item->setToolTip(locked ? lockedText : QString());
  }
}

const QMNodeData* QMAppDelegate::SelectedNode() const {
  return NodeOf(m_outlineView->currentItem());
}

void QMAppDelegate::changePassword() {
  const QMNodeData* node = SelectedNode();
  if (node == nullptr || node->getSlotId() < 1) return;
  RequestSheet({SheetKind::kPassword, node->getSlotId(), {}});
}

void QMAppDelegate::changeTokenName() {
  const QMNodeData* node = SelectedNode();
  if (node == nullptr || node->getSlotId() < 1) return;
  RequestSheet({SheetKind::kTokenName, node->getSlotId(), {}});
}

void QMAppDelegate::showCert() {
  const QMNodeData* node = SelectedNode();
  if (node == nullptr) return;
  // If the node's index is empty, OpenSheet matches no row, returns false, and nothing opens.
  RequestSheet({SheetKind::kCert, node->getSlotId(), node->getCertIndex()});
}

void QMAppDelegate::RequestSheet(const SheetRequest& request) {
  // A result of 0 means the count was taken, and it stays taken while the sheet is open. A second
  // request then finds none and waits in the queue.
  if (m_sigSem.TryWait() != 0) {
    m_pendingSheets.push_back(request);
    return;
  }
  // No sheet opened, so no funEnd will follow to give the count back; it is returned here.
  if (!OpenSheet(request)) m_sigSem.Post();
}

// The token or certificate is looked up now, not when the request was made, since a queued request
// may outlast its token. The caller must hold the semaphore, and keeps it held when this returns
// true.
bool QMAppDelegate::OpenSheet(const SheetRequest& request) {
  if (request.kind == SheetKind::kCert) {
    const auto row = std::find_if(m_certArray.begin(), m_certArray.end(), [&](const QMCertRow& r) {
      return !r.certIndex.empty() && r.certIndex == request.certIndex;
    });
    if (row == m_certArray.end()) return false;
    m_certInfoController->setTokenName(TokenDisplayName(row->slotId));
    // The controller is registered before its sheet shows, so that funEnd can find it by slot id.
    addCurrentClass(m_certInfoController.get(), row->slotId);
    m_certInfoController->showCertificate(row->cert, this, row->slotId);
    return true;
  }
  const auto found = m_dictToken.find(request.slotId);
  if (found == m_dictToken.end()) return false;
  const std::shared_ptr<QMToken>& token = found->second;
  if (request.kind == SheetKind::kTokenName) {
    // This controller is made anew for each sheet, while the others are reused. The previous one
    // lives until this point, so it is still there when its own funEnd runs.
    m_changeTokenName = std::make_unique<QMChangeTokenNameController>(m_window.get());
    m_changeTokenName->setTokenName(TokenDisplayName(request.slotId));
    m_changeTokenName->setToken(token);
    addCurrentClass(m_changeTokenName.get(), request.slotId);
    if (m_changeTokenName->changeTokenName(this, request.slotId)) return true;
  } else {
    QMChangePasswordController* controller =
        request.kind == SheetKind::kPassword ? m_changePasswordWithOld.get() : m_changePasswordWithOutOld.get();
    controller->setTokenName(TokenDisplayName(request.slotId));
    controller->setToken(token);
    addCurrentClass(controller, request.slotId);
    if (controller->changePassword(this, request.slotId)) return true;
  }
  // The sheet did not open, so its entry is taken back. Left in place, it would let a later funEnd
  // for the slot post the semaphore a second time.
  getAndRemoveCurrentClassByKey(request.slotId);
  return false;
}

void QMAppDelegate::OpenPendingSheet() {
  // Requests are tried oldest first. One that cannot open gives the count back and the loop goes
  // on: with a removed token's request ahead of a good one, the first is dropped and the second
  // opens. The loop then returns with the count still taken.
  while (!m_pendingSheets.empty() && m_sigSem.TryWait() == 0) {
    // This is a copy because pop_front destroys the element.
    const SheetRequest request = m_pendingSheets.front();
    m_pendingSheets.pop_front();
    if (OpenSheet(request)) return;
    m_sigSem.Post();
  }
}

void QMAppDelegate::addCurrentClass(QMSheetController* controller, CK_SLOT_ID slotIdKey) {
  m_dictCurrentClass[slotIdKey] = controller;
}

QMSheetController* QMAppDelegate::getAndRemoveCurrentClassByKey(CK_SLOT_ID slotIdKey) {
  const auto found = m_dictCurrentClass.find(slotIdKey);
  if (found == m_dictCurrentClass.end()) return nullptr;
  QMSheetController* controller = found->second;
  m_dictCurrentClass.erase(found);
  return controller;
}

// Taking the entry out of the map makes the end of a sheet count once: a repeated call for the
// same slot finds nothing and returns before the semaphore is posted again.
void QMAppDelegate::funEnd(long code, CK_SLOT_ID slotIdKey) {
  QMSheetController* controller = getAndRemoveCurrentClassByKey(slotIdKey);
  if (controller == nullptr) return;
  controller->stop();
  m_sigSem.Post();
  // refresh ends in reloadData, which marks the PIN states itself, so only the other branch has to
  // do it.
  if (code == QMChangeTokenNameController::kRefreshAfterSheet) {
    refresh();
  } else {
    // A PIN sheet may have left the token's PIN in another state.
    ShowPinStates();
  }
  // A sheet that waited opens once the one that ended is gone from the screen.
  QTimer::singleShot(0, m_window.get(), [this] { OpenPendingSheet(); });
}
