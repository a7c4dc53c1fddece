#include "program/DialogProgram.h"

#include <QCoreApplication>

#include "views/DialogWindow.h"

namespace {

// How long the program waits for its request before it gives up.
constexpr int kRequestPatienceMs = 30000;

}  // namespace

DialogProgram::DialogProgram(int fd) : channel_(fd) {}

DialogProgram::~DialogProgram() = default;

bool DialogProgram::Start(int* exitStatus) {
  DialogMessage request;
  if (channel_.Receive(request, kRequestPatienceMs) != MessageChannel::kReceived ||
      request.type() != DialogMessage::kOpen) {
    *exitStatus = kExitBadRequest;
    return false;
  }
  DialogWindow::Request r{request.field(0), request.number(1, 0), request.field(3), request.field(4)};
  // A limit that is missing or not a positive number leaves the dialog its own.
  const long long pinLimit = request.number(5, 0);
  r.pinLimit = pinLimit > 0 ? static_cast<std::size_t>(pinLimit) : 0;
  window_ = DialogWindow::Create(r, *this);
  if (!window_) {
    *exitStatus = kExitBadRequest;
    return false;
  }
  // The window comes up first (it may turn the event loop while it waits for the screen);
  // what the application says meanwhile waits on the socket.
  window_->Show();
  notifier_ = std::make_unique<QSocketNotifier>(channel_.fd(), QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { OnReadable(); });
  channel_.Send(DialogMessage(DialogMessage::kShown));
  return true;
}

void DialogProgram::OnReadable() {
  DialogMessage message;
  while (!finished_) {
    const auto got = channel_.Receive(message, 0);
    if (got == MessageChannel::kTimedOut) return;
    if (got == MessageChannel::kEnded) {
      // The application is gone: nobody waits for this window any more.
      Finish();
      return;
    }
    switch (message.type()) {
      case DialogMessage::kAlert:
        window_->Alert(static_cast<int>(message.number(0, 0)), static_cast<int>(message.number(1, 0)));
        break;
      case DialogMessage::kResume:
        window_->Resume();
        break;
      case DialogMessage::kClose:
        window_->CloseFromCaller();
        channel_.Send(DialogMessage(DialogMessage::kClosed));
        Finish();
        return;
      default:
        break;
    }
  }
}

void DialogProgram::HandOverPin(const std::string& pin) { channel_.Send(DialogMessage(DialogMessage::kPin, {pin})); }

void DialogProgram::HandOverPins(const std::string& oldPin, const std::string& newPin) {
  channel_.Send(DialogMessage(DialogMessage::kPins, {oldPin, newPin}));
}

void DialogProgram::HandOverNewPin(const std::string& pin) {
  channel_.Send(DialogMessage(DialogMessage::kNewPin, {pin}));
}

void DialogProgram::DialogEnded(int64_t result) {
  if (finished_) return;
  channel_.Send(DialogMessage(DialogMessage::kResult, {std::to_string(result)}));
  Finish();
}

void DialogProgram::Finish() {
  finished_ = true;
  if (notifier_) notifier_->setEnabled(false);
  QCoreApplication::exit(0);
}
