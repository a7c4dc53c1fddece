/*
 * Picks the concrete window for a request by its kind and hands it over as a DialogWindow. The
 * three PIN kinds share one window class and differ in the controller it is given; only those
 * controllers receive the host. The notice kinds take the request's text instead.
 */
#include "views/DialogWindow.h"

#include <utility>

#include "controllers/ChangeUserPinController.h"
#include "controllers/SetPinController.h"
#include "controllers/VerifyPinController.h"
#include "views/PinDialogWindow.h"
#include "views/PressConfirmWindow.h"
#include "views/TransInfoWindow.h"
#include "views/WaitingWindow.h"

namespace {

// The window, told which token it is for.
template <typename Window>
std::unique_ptr<DialogWindow> Named(std::unique_ptr<Window> window, const std::string& tokenName) {
  // Called while the concrete type is still known; the return then converts the pointer to the
  // base class.
  window->setTokenName(tokenName);
  return window;
}

}  // namespace

std::unique_ptr<DialogWindow> DialogWindow::Create(const Request& request, DialogHost& host) {
  const std::string& kind = request.kind;
  const int64_t language = request.languageId;
  const std::string& name = request.tokenName;
  if (kind == "verify") {
    // Only this kind passes the caller's PIN limit on; for the others it has no effect.
    auto controller = std::make_unique<VerifyPinController>(host, request.pinLimit);
    return Named(std::make_unique<PinDialogWindow>(std::move(controller), language), name);
  }
  if (kind == "set") {
    return Named(std::make_unique<PinDialogWindow>(std::make_unique<SetPinController>(host), language), name);
  }
  if (kind == "change") {
    return Named(std::make_unique<PinDialogWindow>(std::make_unique<ChangeUserPinController>(host), language), name);
  }
  if (kind == "trans") return Named(std::make_unique<TransInfoWindow>(request.text, language), name);
  if (kind == "press") return Named(std::make_unique<PressConfirmWindow>(request.text, language), name);
  if (kind == "wait") return Named(std::make_unique<WaitingWindow>(request.text, language), name);
  // Kinds are compared exactly, case included, so the caller must be ready for null.
  return nullptr;
}
