/*
 * Sets the module path, lets the delegate start up, then runs the event loop. The path is set
 * before the delegate starts, and a failed start returns before the window is shown. The
 * QApplication, declared first, outlives the delegate.
 */
#include "QMApplication.h"

#include <QApplication>
#include <QMainWindow>
#include <cstdio>

#include "QMAppDelegate.h"
#include "Utilities/PKCS11/QMMgrCPKCS11.h"

int QMApplicationMain(int& argc, char** argv, const std::string& modulePath) {
  QApplication application(argc, argv);
  QApplication::setApplicationName("TALMORTools");
  QMMgrCPKCS11::setModulePath(modulePath);
  QMAppDelegate delegate;
  if (!delegate.applicationDidFinishLaunching()) {
    std::fprintf(stderr, "TALMORTools: cannot use the token module %s: %s\n", modulePath.c_str(),
                 QMMgrCPKCS11::lastLoadError().c_str());
    return 1;
  }
  delegate.window()->show();
  const int status = QApplication::exec();
  delegate.closeWindow();
  return status;
}
