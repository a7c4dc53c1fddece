#pragma once

#include <QApplication>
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

// Runs Qt's event loop until done() holds or the test's patience runs out.
bool ProcessEventsUntil(const std::function<bool()>& done);

}  // namespace talmor::test
