#pragma once

#include <cstdint>
#include <string>

// Where a dialog hands what the user entered, and says that the user ended it: the
// application that asked for the dialog, behind the dialog program's connection.
class DialogHost {
 public:
  virtual ~DialogHost() = default;
  // The verify dialog's PIN; the caller answers with an alert, a close or nothing.
  virtual void HandOverPin(const std::string& pin) = 0;
  // The change dialog's old and new PIN, answered like HandOverPin.
  virtual void HandOverPins(const std::string& oldPin, const std::string& newPin) = 0;
  // The set dialog's accepted PIN; the dialog then ends with 0.
  virtual void HandOverNewPin(const std::string& pin) = 0;
  // The user ended the dialog (Cancel: 15, otherwise 0).
  virtual void DialogEnded(int64_t result) = 0;
};
