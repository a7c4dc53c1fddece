#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "controllers/ExpandableViewController.h"

// The press-confirm window: asks the user to press OK (or C) on the token and counts down
// 180 seconds, then stands at 0. It has no action of its own and stays until the
// application closes it.
class PressConfirmController : public ExpandableViewController {
 public:
  static constexpr int kCountdownSeconds = 180;
  using Clock = std::function<std::time_t()>;

  explicit PressConfirmController(Clock clock = [] { return std::time(nullptr); });

  // Notes the start; the message given is not shown (text 1015 is).
  void Promptlet(const std::string& message, int64_t languageId);
  // The countdown label now: 180 minus the whole seconds since the start, never below 0.
  std::string countDownTime();
  void closeWindow() { m_endSession = true; }
  bool endSession() const { return m_endSession; }
  const std::string& message() const { return m_strMsg; }
  // The window's title, in the message's language.
  std::string title() const { return titleFromMessage(m_strMsg); }

 private:
  Clock clock_;
  std::time_t start_ = 0;
  std::string m_strMsg;
  bool m_endSession = false;
  std::string label_;
};
