#include "platform/AnonSemaphore.h"

#include <cerrno>
#include <ctime>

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
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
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
