/*
 * Shows the message over a large countdown that a timer keeps current. Each tick only asks the
 * controller for the text to show, so late or lost ticks cannot make the countdown drift. Closing
 * stops the ticks.
 */
#include "views/PressConfirmWindow.h"

#include <QVBoxLayout>

namespace {

constexpr int kTickMs = 200;

}  // namespace

PressConfirmWindow::PressConfirmWindow(const std::string& message, int64_t languageId,
                                       PressConfirmController::Clock clock)
    : PressConfirmWindow(message, languageId, std::make_unique<PressConfirmController>(std::move(clock))) {}

// The controller is made before this constructor runs because the base needs a reference to it;
// the member then takes ownership.
PressConfirmWindow::PressConfirmWindow(const std::string& message, int64_t languageId,
                                       std::unique_ptr<PressConfirmController> controller)
    : NoticeWindow(*controller), controller_(std::move(controller)), messageGiven_(message), languageId_(languageId) {
  connect(&ticks_, &QTimer::timeout, this, [this] { refreshCountdown(); });
}

void PressConfirmWindow::Show() {
  controller_->Promptlet(messageGiven_, languageId_);
  setDialogTitle(controller_->title());
  auto* box = new QWidget;
  auto* rows = new QVBoxLayout(box);
  rows->setContentsMargins(20, 18, 20, 18);
  rows->setSpacing(12);
  message_ = MessageLabel(controller_->message());
  message_->setMinimumWidth(440);
  rows->addWidget(message_);
  countdown_ = new QLabel;
  QFont big = countdown_->font();
  big.setPointSizeF(big.pointSizeF() * 2);
  big.setBold(true);
  countdown_->setFont(big);
  countdown_->setAlignment(Qt::AlignCenter);
  rows->addWidget(countdown_);
  // Fills the label before the box is placed, so it does not wait empty for the first tick.
  refreshCountdown();
  setMiddleBox(box, 480);
  present();
  ticks_.start(kTickMs);
}

void PressConfirmWindow::refreshCountdown() {
  // There is no label until Show() has made it.
  if (countdown_ != nullptr) countdown_->setText(QString::fromStdString(controller_->countDownTime()));
}

void PressConfirmWindow::CloseFromCaller() {
  controller_->closeWindow();
  ticks_.stop();
  NoticeWindow::CloseFromCaller();
}
