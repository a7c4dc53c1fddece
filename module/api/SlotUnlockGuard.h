#pragma once

#include "slots/CSlot.h"

// Unlocks a locked slot when the scope ends, whichever way the call leaves.
class SlotUnlockGuard {
 public:
  SlotUnlockGuard() = default;
  explicit SlotUnlockGuard(CSlot* slot) : slot_(slot) {}
  ~SlotUnlockGuard() {
    if (slot_ != nullptr) slot_->Unlock();
  }
  SlotUnlockGuard(const SlotUnlockGuard&) = delete;
  SlotUnlockGuard& operator=(const SlotUnlockGuard&) = delete;

  void Hold(CSlot* slot) { slot_ = slot; }

 private:
  CSlot* slot_ = nullptr;
};
