/*
 * Puts a PIN dialog on screen and carries events between its widgets and the controller. Show()
 * prompts the controller, takes its texts, builds the widgets from them and only then presents the
 * window. After that, typing, buttons, Escape and the window's close button go to the controller,
 * which answers through the PinDialogView methods. A field is known on both sides by its index,
 * which is its position in fields_ and refusals_. closed_ tells a close the controller has ordered
 * from one the user asks for.
 */
#include "views/PinDialogWindow.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPixmap>
#include <QVBoxLayout>

#include "views/CustomTextField.h"
#include "views/SoftKeyboardView.h"

namespace {

constexpr int kWindowWidth = 480;

QString FromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

// The base takes its reference from the parameter before the member moves it. The move hands over
// the pointer only, so the reference stays good.
PinDialogWindow::PinDialogWindow(std::unique_ptr<PinDialogController> controller, int64_t languageId)
    : ExpandableView(*controller), controller_(std::move(controller)), languageId_(languageId) {
  controller_->setView(this);
}

PinDialogWindow::~PinDialogWindow() {
  // The fields outlive the controller while the window goes: they report nothing more.
  for (CustomTextField* field : fields_) {
    field->offered = nullptr;
    field->deleteBackward = nullptr;
    field->insertTab = nullptr;
    field->insertNewline = nullptr;
    field->focusChanged = nullptr;
  }
  // The controller is destroyed with the members after this body, so it still exists here to drop
  // its pointers to the view and the window.
  controller_->setView(nullptr);
  controller_->setWindow(nullptr);
}

// Each call appends to fields_ and refusals_, so one call per window keeps their positions equal
// to the controller's indexes. The texts need a field label for every field the controller counts.
QWidget* PinDialogWindow::BuildMiddleBox(const PinDialogController::Texts& texts) {
  auto* box = new QWidget;
  auto* rows = new QVBoxLayout(box);
  rows->setContentsMargins(16, 14, 16, 10);
  rows->setSpacing(8);
  if (!texts.prompt.empty()) {
    auto* prompt = new QLabel(FromUtf8(texts.prompt));
    prompt->setWordWrap(true);
    rows->addWidget(prompt);
  }
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(2);
  for (std::size_t i = 0; i < controller_->fieldCount(); ++i) {
    const int index = static_cast<int>(i);
    auto* field = new CustomTextField;
    // The index is captured by value, as each callback runs long after the loop. toStdString()
    // gives UTF-8, which FromUtf8() reads back in SetFieldText().
    field->offered = [this, index](const QString& text) { controller_->textOffered(index, text.toStdString()); };
    field->deleteBackward = [this, index] { controller_->deleteBackward(index); };
    field->insertTab = [this, index] { controller_->insertTab(index); };
    field->insertNewline = [this] { controller_->insertNewline(); };
    field->focusChanged = [this, index](bool focused) { controller_->fieldFocused(index, focused); };
    auto* label = new QLabel(FromUtf8(texts.fieldLabels[i]));
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Every field takes two grid rows: field 1 has its label and input in row 2 and its refusal
    // line in row 3.
    grid->addWidget(label, 2 * index, 0);
    grid->addWidget(field, 2 * index, 1);
    fields_.push_back(field);
    // Under the field, ending where it ends: why it refused a character. The line keeps
    // its room while empty, so the window does not change size under the user.
    auto* refusal = new QLabel;
    QPalette warning = refusal->palette();
    warning.setColor(QPalette::WindowText, QColor(0xB0, 0x00, 0x20));
    refusal->setPalette(warning);
    refusal->setMinimumHeight(refusal->fontMetrics().height());
    refusal->setTextFormat(Qt::PlainText);
    grid->addWidget(refusal, 2 * index + 1, 0, 1, 2, Qt::AlignRight | Qt::AlignTop);
    refusals_.push_back(refusal);
  }
  rows->addLayout(grid);
  if (!texts.tip.empty()) {
    auto* tip = new QLabel(FromUtf8(texts.tip));
    tip->setWordWrap(true);
    rows->addWidget(tip);
  }
  auto* bottom = new QHBoxLayout;
  keyboardSwitch()->setText(FromUtf8(texts.softKeyboard));
  bottom->addWidget(keyboardSwitch());
  bottom->addStretch();
  ok_ = new QPushButton(FromUtf8(texts.ok));
  cancel_ = new QPushButton(FromUtf8(texts.cancel));
  ok_->setDefault(true);
  connect(ok_, &QPushButton::clicked, this, [this] { controller_->okBtn(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { controller_->cancelBtn(true); });
  bottom->addWidget(ok_);
  bottom->addWidget(cancel_);
  rows->addLayout(bottom);
  return box;
}

// Promptlet() gets the language before the texts are read. OK is enabled or disabled only after
// BuildMiddleBox() has made the button, since SetOkEnabled() does nothing without it. The focus
// goes to the first field last, once the window is up, so the controller must have at least one
// field.
void PinDialogWindow::Show() {
  controller_->Promptlet(languageId_);
  const PinDialogController::Texts texts = controller_->setLabelLang();
  setDialogTitle(texts.title);
  setMiddleBox(BuildMiddleBox(texts), kWindowWidth);
  keyboardPanel();
  SetOkEnabled(controller_->okEnabled());
  present();
  fields_.front()->setFocus(Qt::ActiveWindowFocusReason);
}

void PinDialogWindow::Alert(int flag, int triesLeft) { controller_->alertMsg(flag, triesLeft); }

void PinDialogWindow::Resume() { controller_->resume(); }

// Goes through the controller instead of hiding the window here; CloseWindow() is the step that
// hides it.
void PinDialogWindow::CloseFromCaller() { controller_->closeWindow(); }

// An index outside the fields is ignored, which also covers a call before Show() has built them.
void PinDialogWindow::SetFieldText(int field, const std::string& text) {
  if (field >= 0 && field < static_cast<int>(fields_.size())) fields_[field]->showText(FromUtf8(text));
}

void PinDialogWindow::ShowRefusal(int field, const std::string& message) {
  if (field >= 0 && field < static_cast<int>(refusals_.size())) refusals_[field]->setText(FromUtf8(message));
}

void PinDialogWindow::SetOkEnabled(bool enabled) {
  if (ok_ != nullptr) ok_->setEnabled(enabled);
}

void PinDialogWindow::FocusField(int field) {
  // Compared before the index range is tested, so the constant means the OK button whatever its
  // value.
  if (field == PinDialogView::kOkButton) {
    if (ok_ != nullptr) ok_->setFocus(Qt::TabFocusReason);
  } else if (field >= 0 && field < static_cast<int>(fields_.size())) {
    fields_[field]->setFocus(Qt::OtherFocusReason);
  }
}

void PinDialogWindow::ShowAlert(const DialogAlert& alert) {
  // An alert still up is replaced. Deletion waits for the event loop and emits no finished signal,
  // so it brings the controller no answer for the old alert.
  if (alert_ != nullptr) alert_->deleteLater();
  auto* box = new QMessageBox(this);
  box->setWindowTitle(windowTitle());
  box->setText(FromUtf8(alert.message));
  const QPixmap icon(QString::fromStdString(alert.iconPath));
  if (!icon.isNull()) box->setIconPixmap(icon);
  box->addButton(FromUtf8(alert.buttonTitle), QMessageBox::AcceptRole);
  QPushButton* second = nullptr;
  if (!alert.secondButtonTitle.empty()) {
    second = box->addButton(FromUtf8(alert.secondButtonTitle), QMessageBox::RejectRole);
    box->setEscapeButton(second);
  }
  box->setWindowModality(Qt::WindowModal);
  // A one-button alert answers with its first button, whichever way the user dismisses it;
  // a question with Cancel when that was pressed or the alert was dismissed.
  connect(box, &QMessageBox::finished, this, [this, box, second] {
    box->deleteLater();
    // Cleared before the controller hears the answer, as it may put up the next alert from within
    // that call. The comparison keeps a newer alert from being forgotten when an older one
    // finishes.
    if (alert_ == box) alert_ = nullptr;
    const bool cancelled = second != nullptr && (box->clickedButton() == second || box->clickedButton() == nullptr);
    controller_->alertAnswered(cancelled ? PinDialogController::kAlertSecondButton
                                         : PinDialogController::kAlertFirstButton);
  });
  alert_ = box;
  box->open();
  // Over the middle of the dialog, as a sheet would be (a window manager may place it anew).
  box->adjustSize();
  // The box needs its final size first. A dialog at 100,100 of 480 by 300 has its centre at
  // 339,249; a box of 200 by 100 has its own at 99,49, so it goes to 240,200.
  box->move(geometry().center() - box->rect().center());
}

// OK is left alone here, as its state comes through SetOkEnabled().
void PinDialogWindow::SetBusy(bool busy) {
  // The controller takes no input meanwhile; the fields keep the focus for what follows.
  if (cancel_ != nullptr) cancel_->setEnabled(!busy);
  if (keyboardPanel() != nullptr) keyboardPanel()->setEnabled(!busy);
}

// Hiding a message box does not emit finished, so an alert that goes this way is not reported as
// answered. With closed_ set, closeEvent() accepts instead of asking for a cancel.
void PinDialogWindow::CloseWindow() {
  closed_ = true;
  if (alert_ != nullptr) alert_->hide();
  withdraw();
}

void PinDialogWindow::keyPressEvent(QKeyEvent* event) {
  // Escape is the Cancel button.
  if (event->key() == Qt::Key_Escape && !controller_->busy()) {
    controller_->cancelBtn(true);
    return;
  }
  ExpandableView::keyPressEvent(event);
}

void PinDialogWindow::closeEvent(QCloseEvent* event) {
  // Closing the window is the Cancel button; the controller then closes it.
  if (!closed_) {
    event->ignore();
    // While busy, the request to close is dropped, not kept for later.
    if (!controller_->busy()) controller_->cancelBtn(true);
    return;
  }
  event->accept();
}
