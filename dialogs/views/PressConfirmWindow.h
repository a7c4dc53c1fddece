#pragma once

#include <QLabel>
#include <QTimer>
#include <memory>

#include "controllers/PressConfirmController.h"
#include "views/NoticeWindow.h"

// The press-confirm window: the message and the countdown, refreshed several times a
// second from the controller's clock.
class PressConfirmWindow : public NoticeWindow {
 public:
  PressConfirmWindow(const std::string& message, int64_t languageId,
                     PressConfirmController::Clock clock = [] { return std::time(nullptr); });

  void Show() override;
  void CloseFromCaller() override;

  PressConfirmController& controller() { return *controller_; }
  QLabel* messageLabel() const { return message_; }
  QLabel* countdownLabel() const { return countdown_; }
  // Takes the countdown from the controller now.
  void refreshCountdown();

 private:
  PressConfirmWindow(const std::string& message, int64_t languageId, std::unique_ptr<PressConfirmController> controller);

  std::unique_ptr<PressConfirmController> controller_;
  std::string messageGiven_;
  int64_t languageId_;
  QLabel* message_ = nullptr;
  QLabel* countdown_ = nullptr;
  QTimer ticks_;
};
