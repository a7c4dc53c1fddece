#pragma once

#include <sys/types.h>

#include <QApplication>
#include <functional>
#include <memory>

#include "protocol/MessageChannel.h"
#include <QImage>
#include <QWidget>
#include <string>

namespace talmor::test {

// The Qt application of a dialog test program, made on first use (off screen, or on the
// virtual X server for the *_xvfb_ tests).
QApplication& TestApplication();

// Where the tests leave their screenshots: <build>/screenshots/<name>.png.
std::string ScreenshotPath(const std::string& name);

// What the X server shows of a window, saved as a screenshot; the image (null on failure).
QImage SaveWindowShot(WId window, const std::string& name);

// What the X server shows of the dialog program's visible windows (the smallest rectangle
// holding them all), saved as a screenshot; the image (null when nothing is shown).
QImage SaveDialogShot(const std::string& name);

// The dialog program started as the framework starts it (its end of a socket pair on
// descriptor 3), with the display given (null: none) and the rest of this environment.
class DialogProgramRun {
 public:
  explicit DialogProgramRun(const char* display);
  ~DialogProgramRun();
  MessageChannel& channel() { return *channel_; }
  // Closes this end of the socket.
  void Disconnect() { channel_.reset(); }
  // The program's exit status (128 + signal when a signal ended it).
  int Wait();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::unique_ptr<MessageChannel> channel_;
};

// Leaves this process the given display (null: none) and nothing else to draw on: for a
// child process that tries the framework where no window can open.
void UseOnlyDisplay(const char* display);

// Runs Qt's event loop until done() holds or the test's patience runs out.
bool ProcessEventsUntil(const std::function<bool()>& done);

}  // namespace talmor::test
