#pragma once

#include <semaphore.h>

// An unnamed counting semaphore shared by the threads of one process. Linux has
// unnamed POSIX semaphores, so no named-and-unlinked workaround is needed.
struct AnonSemaphore {
  // 0, or 4 on failure.
  int Open();
  int Post();
  // Blocks until posted; an interrupted wait is resumed.
  int Wait();
  // Waits at most timeoutMs: 0 when posted, 4 on time-out or failure.
  int TimedWait(unsigned long timeoutMs);
  int Close();

 private:
  sem_t sem_{};
  bool open_ = false;
};
