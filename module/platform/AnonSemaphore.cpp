/*
 * Wraps a POSIX semaphore with an open_ flag: a repeated Open or Close does nothing, and posting
 * or waiting while closed returns 4.
 */
#include "platform/AnonSemaphore.h"

#include <cerrno>
#include <ctime>

#include "platform/ClockTime.h"

int AnonSemaphore::Open() {
  if (open_) return 0;
  if (sem_init(&sem_, 0, 0) != 0) return 4;
  open_ = true;
  return 0;
}

int AnonSemaphore::Post() {
  if (!open_ || sem_post(&sem_) != 0) return 4;
  return 0;
}

int AnonSemaphore::Wait() {
  if (!open_) return 4;
  while (sem_wait(&sem_) != 0) {
    if (errno != EINTR) return 4;
  }
  return 0;
}

int AnonSemaphore::TimedWait(unsigned long timeoutMs) {
  if (!open_) return 4;
  const timespec deadline = ClockDeadline(CLOCK_REALTIME, timeoutMs);  // sem_timedwait's clock
  // The deadline is absolute, so a wait resumed after a signal does not start the time-out afresh.
  while (sem_timedwait(&sem_, &deadline) != 0) {
    if (errno != EINTR) return 4;
  }
  return 0;
}

int AnonSemaphore::Close() {
  if (!open_) return 0;
  open_ = false;
  return sem_destroy(&sem_) == 0 ? 0 : 4;
}
