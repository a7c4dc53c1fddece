#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class DialogHost;

// One window of the dialog program, whatever its kind, as the program drives it.
class DialogWindow {
 public:
  // What the application asks for.
  struct Request {
    std::string kind;  // "verify", "set", "change", "trans", "press" or "wait"
    int64_t languageId = 0;
    std::string text;  // the transaction text; the message of the notice windows
    std::string tokenName;  // the label of the token the window is for; empty: none
    std::size_t pinLimit = 0;  // verify: the longest PIN the caller's buffer takes; 0: the dialog's own
  };

  virtual ~DialogWindow() = default;
  virtual void Show() = 0;
  // The application's FrmAlert: flag 1 locked PIN, 2 wrong PIN with tries left. Windows
  // without a PIN take no alert.
  virtual void Alert(int flag, int triesLeft) {}
  // The application is done with the PIN it was handed; input goes on.
  virtual void Resume() {}
  // The application's FrmCloseWindow.
  virtual void CloseFromCaller() = 0;

  // The window for a request, or null for an unknown kind.
  static std::unique_ptr<DialogWindow> Create(const Request& request, DialogHost& host);
};
