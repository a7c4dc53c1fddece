#include "views/DialogWindow.h"

#include "controllers/ChangeUserPinController.h"
#include "controllers/SetPinController.h"
#include "controllers/VerifyPinController.h"
#include "views/PinDialogWindow.h"
#include "views/PressConfirmWindow.h"
#include "views/TransInfoWindow.h"
#include "views/WaitingWindow.h"

std::unique_ptr<DialogWindow> DialogWindow::Create(const Request& request, DialogHost& host) {
  const std::string& kind = request.kind;
  if (kind == "verify") {
    return std::make_unique<PinDialogWindow>(std::make_unique<VerifyPinController>(host), request.languageId);
  }
  if (kind == "set") {
    return std::make_unique<PinDialogWindow>(std::make_unique<SetPinController>(host), request.languageId);
  }
  if (kind == "change") {
    return std::make_unique<PinDialogWindow>(std::make_unique<ChangeUserPinController>(host), request.languageId);
  }
  if (kind == "trans") return std::make_unique<TransInfoWindow>(request.text, request.languageId);
  if (kind == "press") return std::make_unique<PressConfirmWindow>(request.text, request.languageId);
  if (kind == "wait") return std::make_unique<WaitingWindow>(request.text, request.languageId);
  return nullptr;
}
