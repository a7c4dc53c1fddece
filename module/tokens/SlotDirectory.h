#pragma once

#include <p11-kit/pkcs11.h>

#include <string>

class CTokenBase;

// The slots of this process as a token driver's dialog callbacks see them: the token a
// slot holds, its label, and the slot's memory of the PIN its token last accepted. The slot manager
// implements it and makes itself the process's directory once it is initialised; the
// token layer never sees the slots themselves.
class SlotDirectory {
 public:
  // The directory of this process (the most recently initialised slot manager); null
  // before any.
  static SlotDirectory* Process();

  // The token the slot holds; null when there is no such slot or it holds none.
  virtual CTokenBase* TokenInSlot(CK_SLOT_ID slotId) = 0;
  // The label of the slot's token without the blanks that pad it; empty when the slot
  // holds no recognised token.
  virtual std::string TokenLabel(CK_SLOT_ID slotId) = 0;
  // Remembers a PIN the slot's token has just accepted.
  virtual void RememberPin(CK_SLOT_ID slotId, const unsigned char* pin, CK_ULONG length) = 0;

 protected:
  ~SlotDirectory() = default;
  // Makes the directory the process's.
  static void Publish(SlotDirectory* directory);
  // Withdraws the directory, when it is still the process's.
  static void Withdraw(SlotDirectory* directory);
};
