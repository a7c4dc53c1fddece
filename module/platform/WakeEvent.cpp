/*
 * Wakes add to an eventfd counter that a read sets back to zero, so several wakes before a Clear
 * count as one.
 */
#include "platform/WakeEvent.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/PathWatchFunctions.h"

WakeEvent::WakeEvent() { fd_.Reset(PathWatchCalls().EventFd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

void WakeEvent::Wake() {
  const uint64_t one = 1;
  if (fd_.Valid()) (void)!write(fd_.Get(), &one, sizeof one);
}

void WakeEvent::Clear() {
  uint64_t count = 0;
  if (fd_.Valid()) (void)!PathWatchCalls().Read(fd_.Get(), &count, sizeof count);
}
