#pragma once

#include <atomic>
#include <climits>
#include <memory>
#include <semaphore>

// The application's counting semaphore. The value mirror is kept by the operations and is
// informative only (-1 before Init and after Destroy). Results: 0, or -1 on failure.
class QMSemaphore {
 public:
  int Init(unsigned int value);
  int Destroy();
  // Waits without time limit.
  int Wait();
  // Takes the semaphore only when that needs no wait; -1 otherwise.
  int TryWait();
  int Post();
  // Writes the mirror to *value and returns it.
  int GetValue(int* value) const;

 private:
  std::unique_ptr<std::counting_semaphore<INT_MAX>> m_sem;
  std::atomic<int> m_value{-1};
};
