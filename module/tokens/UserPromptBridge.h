#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

class CTokenBase;

// On-screen PIN entry for one slot: shows the verify-PIN dialog, verifies each PIN the
// user confirms on the token as the user PIN and remembers the one the token accepts.
// The caller holds the slot lock and the token transaction throughout.
//
// Also waits for a bank token's button: the press-confirm window stays open while a
// poller watches the button, and the wait ends with what the token reports.
//
// Stand-in: no dialog can be shown and no button watched yet, so every request ends as if
// the user had closed the dialog or cancelled the wait.
class UserPromptBridge {
 public:
  UserPromptBridge(CK_SLOT_ID slotId, CTokenBase* token);
  virtual ~UserPromptBridge();
  UserPromptBridge(const UserPromptBridge&) = delete;
  UserPromptBridge& operator=(const UserPromptBridge&) = delete;

  // 0 when the user entered a PIN the token accepted; CKR_CANCEL when the dialog was
  // closed; another code when it closed after a device failure.
  CK_RV VerifyPin(unsigned long languageId);
  // Waits for the token's button on behalf of a command the token answered with 9001:
  // 0 with the final status word of the command in *sw once the user pressed it,
  // CKR_CANCEL when the wait was cancelled, or the code of a failed button read. *sw is
  // always written: never the 9000 of an earlier wait, 0xFFFF when the token said nothing.
  CK_RV PressConfirm(const char* message, unsigned long languageId, uint16_t* sw);

 private:
  CK_SLOT_ID slotId_;
  CTokenBase* token_;
};
