#pragma once

#include <string>

// Runs the token manager with the module at modulePath: the main window until it is
// closed (status 0). When the module cannot be loaded the program ends at once with
// status 1 and one line on standard error, showing no window.
int QMApplicationMain(int& argc, char** argv, const std::string& modulePath);
