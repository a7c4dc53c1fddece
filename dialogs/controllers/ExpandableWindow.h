#pragma once

// A rectangle on the screen in points, the origin at the top left, y growing downwards.
struct Frame {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  int bottom() const { return y + height; }
  bool operator==(const Frame&) const = default;
};

// What a window controller asks of its window (the Qt view, or a plain one in tests).
class ExpandableWindow {
 public:
  virtual ~ExpandableWindow() = default;
  virtual Frame WindowFrame() const = 0;
  // The part of the window's screen that windows may occupy.
  virtual Frame ScreenFrame() const = 0;
  virtual void SetWindowFrame(const Frame& frame) = 0;
  // Shows the soft-keyboard panel at the window's bottom, or hides it.
  virtual void SetPanelShown(bool shown) = 0;
  // The soft-keyboard switch.
  virtual void SetSwitchOn(bool on) = 0;
};
