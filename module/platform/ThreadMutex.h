#pragma once

#include <pthread.h>

#include <atomic>

// A mutex of one process, recursive for the thread that holds it.
class ThreadMutex {
 public:
  ThreadMutex();
  virtual ~ThreadMutex();
  ThreadMutex(const ThreadMutex&) = delete;
  ThreadMutex& operator=(const ThreadMutex&) = delete;

  void Lock();
  // Only the owner's unlock has an effect.
  void Unlock();

 private:
  pthread_mutex_t mutex_;
  std::atomic<pthread_t> owner_{0};
  std::atomic<unsigned long> count_{0};
};

// Holds a ThreadMutex for the length of a scope.
class ThreadMutexHolder {
 public:
  explicit ThreadMutexHolder(ThreadMutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
  virtual ~ThreadMutexHolder() { mutex_.Unlock(); }
  ThreadMutexHolder(const ThreadMutexHolder&) = delete;
  ThreadMutexHolder& operator=(const ThreadMutexHolder&) = delete;

 private:
  ThreadMutex& mutex_;
};
