#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

#include "controllers/DialogHost.h"
#include "protocol/MessageChannel.h"

class DialogWindow;

// The dialog program's side of the connection to the application: takes the request,
// shows its window, passes the application's alerts and closes on to it, and reports what
// the user entered and how the dialog ended. The program ends with its window, and when
// the application's end of the connection goes away.
class DialogProgram : public QObject, public DialogHost {
 public:
  // Exit statuses besides 0.
  static constexpr int kExitNoDisplay = 3;
  static constexpr int kExitBadRequest = 4;
  // The descriptor the framework hands the program its end of the socket on.
  static constexpr int kChannelFd = 3;

  explicit DialogProgram(int fd);
  ~DialogProgram() override;

  // Reads the request and shows its window; false (with the exit status) when there is
  // nothing to show.
  bool Start(int* exitStatus);

  void HandOverPin(const std::string& pin) override;
  void HandOverPins(const std::string& oldPin, const std::string& newPin) override;
  void HandOverNewPin(const std::string& pin) override;
  void DialogEnded(int64_t result) override;

 private:
  void OnReadable();
  void Finish();

  MessageChannel channel_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::unique_ptr<DialogWindow> window_;
  bool finished_ = false;
};
