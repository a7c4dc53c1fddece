#pragma once

#include <pthread.h>

#include <atomic>

#include "platform/ScopedLock.h"

// A mutex of one process, recursive for the thread that holds it.
class ThreadMutex {
 public:
  ThreadMutex();
  virtual ~ThreadMutex();
  ThreadMutex(const ThreadMutex&) = delete;
  ThreadMutex& operator=(const ThreadMutex&) = delete;

  void Lock();
  // Lock without waiting; false when another thread holds it.
  bool TryLock();
  // Lock, waiting at most ms; false when another thread still holds it by then.
  bool LockWithin(unsigned ms);
  // Only the owner's unlock has an effect.
  void Unlock();

 private:
  // Records the calling thread as the holder, once the mutex is taken.
  void TakeOwnership();

  pthread_mutex_t mutex_;
  std::atomic<pthread_t> owner_{0};
  std::atomic<unsigned long> count_{0};
};
