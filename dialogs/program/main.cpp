// talmor-dialogs: draws one window of the dialog framework for the application that
// started it, and talks to it over the socket it finds on descriptor 3.
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "program/DialogProgram.h"

namespace {

bool NamesADisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

// Qt ends the process when it cannot reach the display; this program ends instead with
// its own status, and the application reads that as a dialog that could not be shown.
void QuietFatal(QtMsgType type, const QMessageLogContext&, const QString& message) {
  std::fprintf(stderr, "talmor-dialogs: %s\n", message.toLocal8Bit().constData());
  if (type == QtFatalMsg) _exit(DialogProgram::kExitNoDisplay);
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing of the application's but the channel is this program's business.
  close_range(DialogProgram::kChannelFd + 1, ~0U, 0);
  if (!NamesADisplay()) {
    std::fprintf(stderr, "talmor-dialogs: no display\n");
    return DialogProgram::kExitNoDisplay;
  }
  qInstallMessageHandler(QuietFatal);
  QApplication app(argc, argv);
  qInstallMessageHandler(nullptr);
  QApplication::setQuitOnLastWindowClosed(false);
  DialogProgram program(DialogProgram::kChannelFd);
  int status = 0;
  if (!program.Start(&status)) return status;
  return QApplication::exec();
}
