#pragma once

#include <utility>

#include "api/CSession.h"

// The session the session table creates; a CSession with nothing added.
class CP11Session : public CSession {
 public:
  CP11Session(CK_SLOT_ID slotId, SlotLookup lookup) : CSession(slotId, std::move(lookup)) {}
  ~CP11Session() override;
};
