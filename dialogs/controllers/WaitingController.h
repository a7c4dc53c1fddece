#pragma once

#include <string>

#include "controllers/ExpandableViewController.h"

// The waiting window: tells the user that the token is busy. Not modal; it stays until the
// application closes it.
class WaitingController : public ExpandableViewController {
 public:
  // The message given is not shown (text 2022 is).
  void Promptlet(const std::string& message, int64_t languageId);
  const std::string& message() const { return m_strMsg; }
  // The window's title, in the message's language.
  std::string title() const { return titleFromMessage(m_strMsg); }

 private:
  std::string m_strMsg;
};
