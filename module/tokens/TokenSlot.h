#pragma once

#include <p11-kit/pkcs11.h>

#include <string>

class CTokenBase;

// The slot a token driver sits in, as far as the driver and its dialogs need to know it:
// the driver opens its windows under the slot's id and names the token in them by its
// label, and a PIN the token accepted in a dialog becomes the slot's remembered login.
// The slot layer implements it; a driver made outside a slot (tests, tools) has none.
class TokenSlot {
 public:
  virtual CK_SLOT_ID GetSlotId() const = 0;
  // The token the slot holds; null while it holds none.
  virtual CTokenBase* GetToken() const = 0;
  // The label of the slot's token without the blanks that pad it; empty when the slot
  // holds no recognised token.
  virtual std::string TokenLabel() = 0;
  // Remembers a PIN the slot's token has just accepted.
  virtual void RememberPin(const unsigned char* pin, CK_ULONG length) = 0;
  // The token found its device gone for good, or another card in its place: the slot has
  // it reported gone and the device in its place reported anew.
  virtual void OnDeviceLost() {}
  // The card lost the login of this process (a reset took it) and did not take it back:
  // the slot is logged out.
  virtual void OnLoginLost() {}

 protected:
  ~TokenSlot() = default;
};
