/*
 * Sets the language first, because the message is looked up in it.
 */
#include "controllers/WaitingController.h"

void WaitingController::Promptlet(const std::string&, int64_t languageId) {
  setLanguageId(languageId);
  m_strMsg = Text(xcask::strings::kWaitingMessage);
}
