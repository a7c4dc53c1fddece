#pragma once

#include "api/CSession.h"

// The session the session table creates; a CSession with nothing added.
class CP11Session : public CSession {
 public:
  explicit CP11Session(CK_SLOT_ID slotId) : CSession(slotId) {}
  ~CP11Session() override;
};
