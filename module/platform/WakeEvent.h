#pragma once

#include "platform/UniqueFd.h"

// A descriptor that a thread polls beside what it waits for, so that any other thread
// can end that wait (or the next one) at once: an eventfd. Where the system gives none,
// Valid says so and the sleeper has to be woken some other way.
class WakeEvent {
 public:
  WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  bool Valid() const { return fd_.Valid(); }
  // What to poll for POLLIN.
  int Fd() const { return fd_.Get(); }
  // Ends the current or the next wait on the descriptor. Any thread, at any time.
  void Wake();
  // Back to not set, once a wait has seen it set.
  void Clear();

 private:
  UniqueFd fd_;
};
