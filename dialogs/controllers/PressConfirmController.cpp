/*
 * Derives the countdown label from the clock on each call, so a skipped tick loses no time;
 * Promptlet must run first to set the start.
 */
#include "controllers/PressConfirmController.h"

#include <algorithm>

PressConfirmController::PressConfirmController(Clock clock) : clock_(std::move(clock)) {}

void PressConfirmController::Promptlet(const std::string&, int64_t languageId) {
  setLanguageId(languageId);
  m_strMsg = Text(xcask::strings::kPressConfirmMessage);
  m_endSession = false;
  start_ = clock_();
  label_ = std::to_string(kCountdownSeconds);
}

std::string PressConfirmController::countDownTime() {
  if (m_endSession) return label_;
  // Negative if the clock is set back; the clamp then shows 180.
  const long elapsed = static_cast<long>(clock_() - start_);
  // A late tick past the end still shows 0.
  label_ = std::to_string(std::clamp(kCountdownSeconds - elapsed, 0L, static_cast<long>(kCountdownSeconds)));
  return label_;
}
