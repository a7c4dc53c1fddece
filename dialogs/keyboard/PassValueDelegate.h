#pragma once

#include <string>

// What a dialog that owns the soft keyboard receives from it.
class PassValueDelegate {
 public:
  virtual ~PassValueDelegate() = default;
  // One character (or one piece of text) typed on the keyboard.
  virtual void passValue(const std::string& text) = 0;
  // The keyboard's backspace key.
  virtual void backspaceLastInput() = 0;
};
