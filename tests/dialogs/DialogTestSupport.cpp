#include "DialogTestSupport.h"

#include <sys/stat.h>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <chrono>

#include "support/Eventually.h"

namespace talmor::test {

QApplication& TestApplication() {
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

QImage SaveWindowShot(WId window, const std::string& name) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return {};
  const QImage image = screen->grabWindow(window).toImage();
  if (!image.isNull()) image.save(QString::fromStdString(ScreenshotPath(name)));
  return image;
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
