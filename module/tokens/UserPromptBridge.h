#pragma once

#include <p11-kit/pkcs11.h>

class CTokenBase;

// On-screen PIN entry for one slot: shows the verify-PIN dialog, verifies each PIN the
// user confirms on the token as the user PIN and remembers the one the token accepts.
// The caller holds the slot lock and the token transaction throughout.
//
// Stand-in: no dialog can be shown yet, so every request ends as if the user had
// closed the dialog.
class UserPromptBridge {
 public:
  UserPromptBridge(CK_SLOT_ID slotId, CTokenBase* token);
  virtual ~UserPromptBridge();
  UserPromptBridge(const UserPromptBridge&) = delete;
  UserPromptBridge& operator=(const UserPromptBridge&) = delete;

  // 0 when the user entered a PIN the token accepted; CKR_CANCEL when the dialog was
  // closed; another code when it closed after a device failure.
  CK_RV VerifyPin(unsigned long languageId);

 private:
  CK_SLOT_ID slotId_;
  CTokenBase* token_;
};
