#include "tokens/UserPromptBridge.h"

UserPromptBridge::UserPromptBridge(CK_SLOT_ID slotId, CTokenBase* token) : slotId_(slotId), token_(token) {}

UserPromptBridge::~UserPromptBridge() = default;

CK_RV UserPromptBridge::VerifyPin(unsigned long) { return CKR_CANCEL; }
