#include "tokens/UserPromptBridge.h"

UserPromptBridge::UserPromptBridge(CK_SLOT_ID slotId, CTokenBase* token) : slotId_(slotId), token_(token) {}

UserPromptBridge::~UserPromptBridge() = default;

CK_RV UserPromptBridge::VerifyPin(unsigned long) { return CKR_CANCEL; }

CK_RV UserPromptBridge::PressConfirm(const char*, unsigned long, uint16_t* sw) {
  // Nobody can press the button for a wait that is never shown: cancelled, and no status
  // word of the token's.
  if (sw != nullptr) *sw = 0xFFFF;
  return CKR_CANCEL;
}
