/*
 * Shows a message while the application is at work, with the title and text taken from the
 * controller once it has been prompted.
 */
#include "views/WaitingWindow.h"

#include <QVBoxLayout>

WaitingWindow::WaitingWindow(const std::string& message, int64_t languageId)
    : WaitingWindow(message, languageId, std::make_unique<WaitingController>()) {}

// The base binds to the controller before the member takes it over.
WaitingWindow::WaitingWindow(const std::string& message, int64_t languageId,
                             std::unique_ptr<WaitingController> controller)
    : NoticeWindow(*controller), controller_(std::move(controller)), messageGiven_(message), languageId_(languageId) {}

void WaitingWindow::Show() {
  // Must come before title() and message() are read, as it gives the controller the message and
  // language.
  controller_->Promptlet(messageGiven_, languageId_);
  setDialogTitle(controller_->title());
  auto* box = new QWidget;
  auto* rows = new QVBoxLayout(box);
  rows->setContentsMargins(20, 18, 20, 18);
  message_ = MessageLabel(controller_->message());
  message_->setMinimumWidth(360);
  rows->addWidget(message_);
  setMiddleBox(box, 400);
  present();
}
