#pragma once

#include <string>
#include <vector>

namespace talmor::test {

// The user at the virtual X server, through xdotool: finds the dialog program's windows,
// types and presses keys into the window that has the focus.
class XDoTool {
 public:
  // xdotool's output, or nullopt-like empty with ok false when it failed.
  static bool Run(const std::vector<std::string>& args, std::string* output = nullptr);

  // The visible windows of the dialog program, in stacking order.
  static std::vector<std::string> DialogWindows();
  // Waits until the dialog program shows a window with this title (alone, or followed by
  // " - " and the name of the token the window is for); its id, or "".
  static std::string WaitForWindow(const std::string& title);
  // Waits until the dialog program shows exactly count windows.
  static bool WaitForWindowCount(std::size_t count);
  static bool Type(const std::string& text);
  // Presses keys named as xdotool names them ("Return", "Tab", "Escape", "BackSpace").
  static bool Key(const std::string& keys);
  // Presses Escape in every window the dialog program still shows (a failed test's leftovers).
  static void EscapeAll();
  // The window's geometry on the screen: x, y, width, height.
  static bool Geometry(const std::string& window, int* x, int* y, int* width, int* height);
};

}  // namespace talmor::test
