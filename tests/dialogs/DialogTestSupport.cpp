/*
 * Prepares the dialog tests' Qt application, saves pictures of windows and runs the dialog program
 * as a child process. A picture is grabbed again until something is painted, then written as a PNG
 * under the build directory. A child gets one end of a socket pair, and the test talks to it
 * through the other. Its pid and stored status together tell whether it still has to be reaped.
 */
#include "DialogTestSupport.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <chrono>

#include "XDoTool.h"
#include "BuildConfig.h"
#include "support/Eventually.h"

extern char** environ;

namespace talmor::test {

QApplication& TestApplication() {
  // QApplication keeps references to argc and argv, so both are static and live as long as it
  // does.
  static int argc = 1;
  static char name[] = "talmor-dialog-tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

std::string ScreenshotPath(const std::string& name) {
  const std::string dir = std::string(TALMOR_TEST_BINARY_DIR) + "/screenshots";
  mkdir(dir.c_str(), 0755);
  return dir + "/" + name + ".png";
}

namespace {

// A window is mapped before the program has painted it: until then a grab shows one flat
// colour. Grabs again until the picture has more than one colour (or patience runs out).
bool IsFlat(const QImage& image) {
  if (image.isNull()) return true;
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixel(x, y) != first) return false;
    }
  }
  return true;
}

QImage GrabPainted(WId window, const QRect& area) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return {};
  QImage image;
  Eventually([&] {
    // Windows of this very process paint only when their events are handled, so this has to happen
    // between grabs.
    QCoreApplication::processEvents();
    image = screen->grabWindow(window, area.x(), area.y(), area.width(), area.height()).toImage();
    return !IsFlat(image);
  });
  return image;
}

QImage SaveShot(const QImage& image, const std::string& name) {
  if (!image.isNull()) image.save(QString::fromStdString(ScreenshotPath(name)));
  return image;
}

}  // namespace

QImage SaveWindowShot(WId window, const std::string& name) {
  // Qt reads a width and height of -1 as everything up to the window's right and bottom edges.
  return SaveShot(GrabPainted(window, QRect(0, 0, -1, -1)), name);
}

QImage SaveDialogShot(const std::string& name) {
  QRect area;
  for (const std::string& window : XDoTool::DialogWindows()) {
    int x = 0, y = 0, width = 0, height = 0;
    // A window that closed after it was listed has no geometry and is passed over. Windows at
    // (0,0) and (200,100), each 100x50, give the area (0,0) 300x150.
    if (XDoTool::Geometry(window, &x, &y, &width, &height)) area = area.united(QRect(x, y, width, height));
  }
  if (area.isEmpty()) return {};
  return SaveShot(GrabPainted(0, area), name);
}

DialogProgramRun::DialogProgramRun(const char* display) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  std::vector<std::string> variables;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    if (v.rfind("DISPLAY=", 0) != 0 && v.rfind("WAYLAND_DISPLAY=", 0) != 0 && v.rfind("QT_QPA_PLATFORM=", 0) != 0) {
      variables.push_back(v);
    }
  }
  if (display != nullptr) variables.push_back(std::string("DISPLAY=") + display);
  variables.push_back("QT_QPA_PLATFORM=xcb");
  std::vector<char*> envp;
  // envp points into the strings of variables, which must not change from here until the spawn.
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The socket ends are close-on-exec; the copy made by dup2 is not, so the program keeps
  // descriptor 3.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  char name[] = "talmor-dialogs";
  char* argv[] = {name, nullptr};
  if (posix_spawn(&pid_, talmor::build::kDialogProgramPath, &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // With this copy closed, the program's exit shows up as end of stream on fds[0].
  close(fds[1]);
  channel_ = std::make_unique<MessageChannel>(fds[0]);
}

DialogProgramRun::~DialogProgramRun() {
  // A status of 0 or more means the child is already reaped and its pid may belong to another
  // process, so it must not be signalled.
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    Wait();
  }
}

int DialogProgramRun::Wait() {
  if (status_ >= 0 || pid_ <= 0) return status_;
  int raw = 0;
  while (waitpid(pid_, &raw, 0) < 0) {
  }
  // An exit code is kept as it is; a child ended by SIGKILL (9) gives 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

void UseOnlyDisplay(const char* display) {
  unsetenv("WAYLAND_DISPLAY");
  if (display == nullptr) {
    unsetenv("DISPLAY");
    return;
  }
  setenv("DISPLAY", display, 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
}

bool ProcessEventsUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

}  // namespace talmor::test
