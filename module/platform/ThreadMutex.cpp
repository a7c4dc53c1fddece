/*
 * A plain pthread mutex is made recursive by keeping its owner and a depth count beside it. Lock
 * and LockWithin try TryLock first, which handles nesting, and block only when that fails.
 */
#include "platform/ThreadMutex.h"

#include <cerrno>

#include "platform/ClockTime.h"

namespace {

bool IsOwner(const std::atomic<pthread_t>& owner, const std::atomic<unsigned long>& count) {
  // Another thread may change these meanwhile, but only the calling thread can have stored its own
  // handle as owner.
  return count.load() > 0 && pthread_equal(owner.load(), pthread_self());
}

}  // namespace

ThreadMutex::ThreadMutex() { pthread_mutex_init(&mutex_, nullptr); }

ThreadMutex::~ThreadMutex() { pthread_mutex_destroy(&mutex_); }

void ThreadMutex::Lock() {
  if (TryLock()) return;
  pthread_mutex_lock(&mutex_);
  TakeOwnership();
}

bool ThreadMutex::TryLock() {
  if (IsOwner(owner_, count_)) {
    ++count_;
    return true;
  }
  if (pthread_mutex_trylock(&mutex_) != 0) return false;
  TakeOwnership();
  return true;
}

bool ThreadMutex::LockWithin(unsigned ms) {
  // The deadline, and with it the clock, only for a mutex that another thread holds.
  if (TryLock()) return true;
  const timespec deadline = ClockDeadline(CLOCK_MONOTONIC, ms);
  int rc;
  do {
    rc = pthread_mutex_clocklock(&mutex_, CLOCK_MONOTONIC, &deadline);
  } while (rc == EINTR);
  if (rc != 0) return false;
  TakeOwnership();
  return true;
}

void ThreadMutex::TakeOwnership() {
  owner_ = pthread_self();
  count_ = 1;
}

void ThreadMutex::Unlock() {
  if (!IsOwner(owner_, count_)) return;
  // After two locks the first Unlock goes from 2 to 1 and keeps the mutex.
  if (--count_ > 0) return;
  // Cleared while still held; after the unlock it could wipe out the next owner's handle.
  owner_ = 0;
  pthread_mutex_unlock(&mutex_);
}
