/*
 * Answers each request for a window with null, whatever it asks for.
 */
#include "program/DialogWindow.h"

std::unique_ptr<DialogWindow> DialogWindow::Create(const Request&, DialogHost&) { return nullptr; }
