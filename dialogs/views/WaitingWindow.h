/*
 * A notice window that owns the controller handed to its private constructor and keeps the message
 * and language id it was given.
 */
#pragma once

#include <memory>

#include "controllers/WaitingController.h"
#include "views/NoticeWindow.h"

// The waiting window: its message only.
class WaitingWindow : public NoticeWindow {
 public:
  WaitingWindow(const std::string& message, int64_t languageId);

  void Show() override;
  WaitingController& controller() { return *controller_; }
  QLabel* messageLabel() const { return message_; }

 private:
  WaitingWindow(const std::string& message, int64_t languageId, std::unique_ptr<WaitingController> controller);

  // controller() dereferences this without a check, so it must hold a controller.
  std::unique_ptr<WaitingController> controller_;
  std::string messageGiven_;
  int64_t languageId_;
  QLabel* message_ = nullptr;
};
