#pragma once

#include <QImage>
#include <QRect>
#include <cstdint>
#include <string>

namespace talmor::test {

// The xvfb fixture's server that openbox manages (TALMOR_TEST_WM_DISPLAY). While an object
// of this class lives, DISPLAY names that server, so the dialog programs the framework
// starts, and xdotool, meet the window manager; the test's own Qt windows stay where they
// are.
class ManagedDisplay {
 public:
  ManagedDisplay();
  ~ManagedDisplay();
  ManagedDisplay(const ManagedDisplay&) = delete;
  ManagedDisplay& operator=(const ManagedDisplay&) = delete;

  bool available() const { return !name_.empty(); }
  const std::string& name() const { return name_; }
  // The window manager's active window (_NET_ACTIVE_WINDOW); 0 for none.
  uint32_t ActiveWindow() const;
  // Where a window is on the screen (its client area; a reparenting window manager's
  // frame around it is not counted).
  QRect WindowRect(uint32_t window) const;
  // What the server shows in the area of the screen.
  QImage Grab(const QRect& area) const;

 private:
  std::string name_;
  std::string previous_;
  bool hadPrevious_ = false;
};

}  // namespace talmor::test
