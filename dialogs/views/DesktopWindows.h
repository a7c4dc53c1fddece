#pragma once

#include <QRect>
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

struct xcb_connection_t;

// The dialog program's view of the X11 desktop it draws on: the other dialog windows that
// are up (of this program, in whatever process), and the window manager's active window,
// to give the focus back when a dialog closes. Elsewhere (Wayland, no X server) there is
// none, and windows are placed and focused as the platform does.
class DesktopWindows {
 public:
  // The WM_CLASS instance of the dialog program's windows.
  static constexpr const char* kDialogClass = "talmor-dialogs";

  // The desktop of the running Qt application, or null when it is not an X11 one.
  static std::unique_ptr<DesktopWindows> OfApplication();
  explicit DesktopWindows(xcb_connection_t* connection);

  struct Shown {
    uint32_t window;  // the program's window
    QRect frame;      // on the screen, a window manager's borders included
  };
  // The dialog windows that are up, other than own, lowest first.
  std::vector<Shown> OtherDialogs(uint32_t own) const;
  // Whether a window manager runs that keeps the active window (_NET_ACTIVE_WINDOW).
  bool ManagerRuns() const;
  // The active window; 0 when none is known.
  uint32_t ActiveWindow() const;
  // Asks the window manager to activate the window (as a pager would, so that no focus
  // stealing prevention holds it back).
  void Activate(uint32_t window) const;
  bool Exists(uint32_t window) const;
  bool IsDialogWindow(uint32_t window) const;
  // Whether the window takes the keyboard focus (its WM_HINTS input field).
  bool AcceptsFocus(uint32_t window) const;
  // The window given back the focus when the dialog on window closes, kept on the window
  // itself so that a dialog opened over another finds the first one's.
  void SetReturnWindow(uint32_t window, uint32_t returnTo) const;
  uint32_t ReturnWindow(uint32_t window) const;

 private:
  uint32_t Atom(const char* name) const;
  uint32_t WindowProperty(uint32_t window, const char* name) const;
  std::vector<uint32_t> TopLevelWindows() const;
  // The window of a top-level that holds the program's properties (under a window
  // manager's frame, its client), or 0.
  uint32_t ClientOf(uint32_t window) const;
  QString ClassOf(uint32_t window) const;
  QRect FrameOf(uint32_t window) const;

  xcb_connection_t* connection_;
  uint32_t root_ = 0;
};
