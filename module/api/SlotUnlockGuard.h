#pragma once

#include "platform/ScopedLock.h"
#include "slots/CSlot.h"

// Holds a slot's lock and lets go of it when the scope ends, whichever way the call
// leaves; empty until a call locks a slot into it.
using SlotUnlockGuard = ScopedLock<CSlot>;
