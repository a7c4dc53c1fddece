#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <string>

// What a slot needs of the slot manager that made it and keeps it: the application's
// session count, the remembered login in the shared slot table, and the way to tell the
// other processes about the slot's events. The manager hands itself to every slot it
// makes; a slot made without one (tests, tools) has no sessions, remembers no login and
// tells nobody.
class SlotHost {
 public:
  // How many sessions the application has open on the slot.
  virtual CK_ULONG CountSessions(CK_SLOT_ID slotId) const = 0;
  // The slot's remembered user PIN: out must hold 31 bytes; outputs untouched when the
  // slot has none.
  virtual void GetCachedPin(CK_SLOT_ID slotId, unsigned char* out, CK_ULONG* length) = 0;
  virtual void SetCachedPin(CK_SLOT_ID slotId, const unsigned char* pin, CK_ULONG length) = 0;
  virtual void ClearCachedPin(CK_SLOT_ID slotId) = 0;
  // Tells every other process about an event of the slot (nothing is queued here).
  virtual void PostAuxEvent(CK_SLOT_ID slotId, uint32_t eventCode, uint32_t extra, const std::string& devicePath,
                            const std::string& slotName, uint32_t deviceCode) = 0;
  // The slot's token, connected for that attachment of the shared slot table, lost its
  // device or found another card in its place: the device is to be reported gone and the
  // one in its place anew. It must not wait for anything: the slot is held.
  virtual void ReportStaleAttachment(CK_SLOT_ID slotId, uint32_t attachments) {
    (void)slotId;
    (void)attachments;
  }
  // Whether the shared slot table still has that attachment of the slot's device (no
  // process saw it go yet).
  virtual bool IsAttachmentCurrent(CK_SLOT_ID slotId, uint32_t attachments) {
    (void)slotId;
    (void)attachments;
    return true;
  }

 protected:
  ~SlotHost() = default;
};
