#pragma once

#include <QWidget>
#include <functional>
#include <vector>

#include "keyboard/SoftKeyboardViewController.h"

class CustomCursorButton;

// The soft keyboard's panel: ten digit and 26 letter positions titled from the
// controller's layout, the 32 symbol keys, and backspace, caps lock and new-layout keys.
class SoftKeyboardView : public QWidget {
 public:
  SoftKeyboardView(SoftKeyboardViewController& controller, QWidget* parent = nullptr);

  // Re-titles the digit and letter positions from the controller.
  void setKeyTitles();
  CustomCursorButton* digitKey(int position) const { return digitKeys_[position]; }
  CustomCursorButton* letterKey(int position) const { return letterKeys_[position]; }
  CustomCursorButton* symbolKey(int index) const { return symbolKeys_[index]; }
  CustomCursorButton* backspaceKey() const { return backspace_; }
  CustomCursorButton* capsLockKey() const { return capsLock_; }
  CustomCursorButton* randomKey() const { return random_; }

 private:
  CustomCursorButton* AddKey(QLayout* row, std::function<void()> action);

  SoftKeyboardViewController& controller_;
  std::vector<CustomCursorButton*> digitKeys_;
  std::vector<CustomCursorButton*> letterKeys_;
  std::vector<CustomCursorButton*> symbolKeys_;
  CustomCursorButton* backspace_ = nullptr;
  CustomCursorButton* capsLock_ = nullptr;
  CustomCursorButton* random_ = nullptr;
};
