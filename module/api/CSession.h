#pragma once

#include <p11-kit/pkcs11.h>

// One open session. Stand-in: sessions cannot be opened yet.
class CSession {
 public:
  virtual ~CSession() = default;
  virtual CK_SLOT_ID GetSlotId() const = 0;
};
