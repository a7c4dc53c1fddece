#pragma once

#include <p11-kit/pkcs11.h>

// The slot a token driver sits in, as far as the driver needs to know it: the driver
// opens its windows under the slot's id. The slot layer implements it; a driver made
// outside a slot (tests, tools) has none.
class TokenSlot {
 public:
  virtual CK_SLOT_ID GetSlotId() const = 0;

 protected:
  ~TokenSlot() = default;
};
